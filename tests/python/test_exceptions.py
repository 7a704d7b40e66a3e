"""Each kind of library error reaches Python as the exception class of the binding layer's translation."""

import json
import os
import pathlib
import resource
import struct
import subprocess
import sys

import pytest

from rarovaredivar import Background

# One engine; each case swaps one instance of "lib" or one value for a faulty one.
SETTINGS = """\
lib:
  provider: {provider}
  generator: {generator}
  model: {model}
  num_channels: {channels}
  start_time: 0.0
  meta_gen_type: {meta_gen_type}
providers:
  mock: {{class: MockProvider, theta_max: 0.5, r_max: 300.0, e_max: 100000.0, e_min: 100.0, index: -2.7,
          num_showers: {showers}}}
  simulation: {{class: SimulationProvider, warn_unverified: false, cutoff_interval: 1.0e-6, cutoff_pes: 10,
                file_limit: -1, input_files: simulation}}
  datasets: {{class: MultiProvider, warn_unverified: false, cutoff_interval: 1.0e-6, cutoff_pes: 10,
              datasets: {{first: {{file_limit: -1, input_files: simulation}}}}}}
  ordered: {{class: OrderedProvider, path: ordered}}
  nowhere: {{class: OrderedProvider, path: nowhere}}
  no_data: {{class: OrderedProvider, path: no_data}}
generators:
  npe: {{class: {npe_class}, num_pe: {num_pe}}}
  replay: {{class: ProviderGenerator, provider: ordered}}
  by_type: {{class: GenericGenerator, generators: {{npe: 0}}}}
models:
  dark: {{class: DarkCountModel, gen_type: {gen_type}, seed: 7, num_channels: 16, {rate_key}: 2000.0}}
  cache: {{class: CachedModel, cache_file: caches/{cache}.evt}}
  showers: {{class: CosmicRayModel, provider: mock, flux: {flux}, warn_invalid: true, e_min: 100.0, e_max: 100000.0,
             theta_max: 0.5, r_max: 300.0, throw_index: -2.7, gen_type: 2, seed: 1}}
fluxes:
  power: {{class: PowerLawFlux, f_ref: 1.0, e_ref: 1.0, index: -2.7}}
  table: {{class: TabulatedFlux, table: {table}, log_interpolate: false, integration_steps: 100}}
"""

DEFAULTS = dict(
    provider="mock", generator="npe", model="dark", channels=16, meta_gen_type=0, showers=100, npe_class="NPEGenerator",
    num_pe=1, gen_type=0, rate_key="rate", cache="one", flux="power", table="flux.txt",
)


def _protocol(name):
    return struct.pack("<i", -1000000001) + name.ljust(64, b"\0")


def _struct_item(payload):
    return struct.pack("<ii", -1, len(payload)) + payload


def _vector_item(payload, count, element_size):
    # The element record's length follows the count, as the writer gives it.
    return struct.pack("<iiii", -3, 4, count, count * element_size) + payload


def _cache(directory, name, events, count=None):
    """A model cache of (time, type, id) events over [0 s, 10 s); `count` overrides the stored count."""
    payload = b"".join(struct.pack("<di4xQ", *event) for event in events)
    (directory / f"{name}.evt").write_bytes(
        _protocol(b"EVENT_PROTOCOL") + _vector_item(payload, len(events) if count is None else count, 24)
    )
    interval = _vector_item(struct.pack("<2d", 0.0, 10.0), 2, 8)
    (directory / f"{name}.cm").write_bytes(_protocol(b"NUMBER_PROTOCOL") + interval)


def _ordered_directory(directory, uid, pe_list):
    """A time-ordered shower directory of one batch holding the one shower `uid` with the stored list `pe_list`."""
    directory.mkdir(exist_ok=True)
    (directory / "OP_HINT.tmio").write_bytes(_protocol(b"OP_HINT") + _vector_item(struct.pack("<d", 0.0), 1, 8))
    metadata = struct.pack("<Qi4x6d", uid, 14, 1000.0, 0.0, 0.0, 0.1, 0.2, 0.5)
    (directory / "OP_META_0.tmio").write_bytes(_protocol(b"OP_META") + _struct_item(metadata))
    (directory / "OP_DATA_0.tmio").write_bytes(_protocol(b"OP_DATA") + _struct_item(struct.pack("<Q", uid)) + pe_list)


# One entry: channel 2, one p.e. 0.25 s after the event.
GOOD_LIST = _struct_item(struct.pack("<Q", 1)) + _struct_item(struct.pack("<i", 2)) + _vector_item(
    struct.pack("<d", 0.25), 1, 8)


@pytest.fixture
def engine_settings(tmp_path):
    """Writes the settings with the given changes beside the files they name; returns the path.

    The change `text` writes that text instead of the settings; `path` names a path below the directory,
    which is returned as it is, without writing anything; `as_path` returns a pathlib.Path, not a str.
    """
    # A dataset passes the directory checks before the reader is made.
    (tmp_path / "simulation").mkdir()
    (tmp_path / "simulation" / "run.xcd").write_bytes(b"")
    (tmp_path / "caches").mkdir()
    _cache(tmp_path / "caches", "one", [(0.5, 1, 5)])
    _cache(tmp_path / "caches", "negative_count", [], count=-1)
    _cache(tmp_path / "caches", "shower_53", [(0.5, 2, 53)])
    _ordered_directory(tmp_path / "ordered", 5, GOOD_LIST)
    (tmp_path / "no_data").mkdir()
    (tmp_path / "flux.txt").write_text("10 1.0\n1.0e6 1.0\n")
    (tmp_path / "no_points.txt").write_text("# energy flux\n")
    # Over every shower of the mock provider (the lowest at 100.3 GeV), but not over e_min.
    (tmp_path / "narrow.txt").write_text("100.2 1.0\n1.0e6 1.0\n")
    (tmp_path / "not_yaml.yaml").write_text("lib: [1,\n")

    def write(**changes):
        if "path" in changes:
            return str(tmp_path / changes["path"])
        path = tmp_path / "settings.yaml"
        path.write_text(changes.get("text") or SETTINGS.format(**{**DEFAULTS, **changes}))
        return path if changes.get("as_path") else str(path)

    return write


def _raised(settings, call):
    """The exception that building the engine and then `call` (a method name and its arguments) raises."""
    with pytest.raises(Exception) as caught:
        engine = Background(settings)
        if call is not None:
            getattr(engine, call[0])(*call[1:])
    return caught.value


CHUNK = ("next_chunk", 0.01)

# (id, settings changes, call after construction or None, class, message, cause or None); {dir} in a message is
# the settings' directory, {settings} the settings path.
CASES = [
    ("settings file missing", {"path": "absent.yaml"}, None,
     RuntimeError, "Failed to load yaml file {dir}/absent.yaml: iostream error",
     (RuntimeError, "bad file: {dir}/absent.yaml")),
    ("settings file not YAML", {"path": "not_yaml.yaml"}, None,
     RuntimeError, "Failed to load yaml file {dir}/not_yaml.yaml: iostream error",
     (RuntimeError, "yaml-cpp: error at line 2, column 1: end of sequence flow not found")),
    ("settings path a directory", {"path": "no_data"}, None,
     RuntimeError, "Failed to load yaml file {dir}/no_data: iostream error",
     (RuntimeError, "{dir}/no_data is not a regular file!: iostream error")),
    ("settings path a pathlib.Path", {"as_path": True}, None,
     TypeError, "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
     "    1. rarovaredivar.Background(settings: str)\n\nInvoked with: PosixPath('{settings}')", None),
    ("a key misspelt is the one missing", {"rate_key": "rte"}, None, IndexError, "Key rate not found!", None),
    ("class name in another case", {"npe_class": "npegenerator"}, None,
     IndexError, "Class npegenerator cannot be instantiated by this factory!", None),
    ("a value that does not convert", {"channels": "many"}, None, ValueError, "access failed", None),
    ("runtime_error: simulation files without a reader", {"provider": "simulation"}, None,
     RuntimeError, "XCDF support disabled at build time!", None),
    ("runtime_error: a dataset without a reader", {"provider": "datasets"}, None,
     RuntimeError, "XCDF support disabled at build time!", None),
    ("length_error: negative element count of a model cache", {"model": "cache", "cache": "negative_count"}, None,
     ValueError, "cannot create std::vector larger than max_size()", None),
    ("length_error: negative num_pe, when a chunk is drawn", {"num_pe": -1}, CHUNK,
     ValueError, "cannot create std::vector larger than max_size()", None),
    ("length_error: negative num_showers", {"showers": -1}, None, ValueError, "vector::_M_default_append", None),
    ("length_error: negative num_channels", {"channels": -1}, None, ValueError, "vector::_M_default_append", None),
    ("flux table missing", {"model": "showers", "flux": "table", "table": "absent.txt"}, None,
     RuntimeError, "Failed to open file {dir}/absent.txt!: iostream error", None),
    ("flux table without points", {"model": "showers", "flux": "table", "table": "no_points.txt"}, None,
     RuntimeError, "Flux table {dir}/no_points.txt holds no points! (instance table in {settings}): iostream error",
     None),
    ("flux table not covering the energies", {"model": "showers", "flux": "table", "table": "narrow.txt"}, None,
     IndexError, "Requested energy range 100-1e+05 GeV is out of range 100.2-1e+06 GeV!", None),
    ("model cache missing", {"model": "cache", "cache": "absent"}, None,
     RuntimeError, "Failed to open file {dir}/caches/absent.evt!\nImplementation reports: connection error: "
     "iostream error", None),
    ("shower directory missing", {"provider": "nowhere"}, None,
     RuntimeError, "{dir}/nowhere does not exist or is no directory!: iostream error", None),
    ("shower directory without data files", {"provider": "no_data"}, None,
     RuntimeError, "No OrderedProvider data files found in {dir}/no_data!: iostream error", None),
    ("an event type without a generator", {"generator": "by_type", "gen_type": 3}, CHUNK,
     IndexError, "No generator with type 3 available!", None),
    ("a shower the provider lacks, in a chunk", {"generator": "replay", "model": "cache", "cache": "shower_53"},
     ("next_chunk", 1.0), IndexError, "Shower with UID 53 not found!", None),
    ("a shower the provider lacks, in metadata",
     {"provider": "ordered", "model": "cache", "cache": "shower_53", "meta_gen_type": 2},
     ("generate_metadata", 0.0, 1.0), IndexError, "Shower with UID 53 not found!", None),
    ("metadata interval reversed, of a model cache", {"model": "cache"}, ("generate_metadata", 1.0, 0.0),
     IndexError, "Interval begin time has to be before interval end time! 1 < 0", None),
]


@pytest.mark.parametrize("changes, call, error, message, cause", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_library_error_class_and_message(engine_settings, tmp_path, changes, call, error, message, cause):
    settings = engine_settings(**changes)

    def filled(text):
        return text.format(dir=tmp_path, settings=settings)

    raised = _raised(settings, call)
    # Exactly the class: a subclass would be another translation.
    assert (type(raised), str(raised)) == (error, filled(message))
    if cause is None:
        assert raised.__cause__ is None
    else:
        assert (type(raised.__cause__), str(raised.__cause__)) == (cause[0], filled(cause[1]))
        assert raised.__cause__.__cause__ is None


def test_nested_error_becomes_the_cause_with_its_own_class(engine_settings, tmp_path):
    # The cached event asks the directory for shower 5, whose list has one p.e. 0.25 s after the event.
    settings = engine_settings(generator="replay", model="cache")
    assert [(channel, list(times)) for channel, times in Background(settings).next_chunk(1.0)] == [(2, [0.75])]

    # An entry count no vector can hold: the provider's std::length_error, nested by the generator.
    _ordered_directory(tmp_path / "ordered", 5, _struct_item(struct.pack("<Q", 1 << 60)))
    raised = _raised(settings, ("next_chunk", 1.0))
    outer = "Event generation failed due to unexpected exception from provider"
    assert (type(raised), str(raised)) == (IndexError, outer)
    cause = raised.__cause__
    assert (type(cause), str(cause)) == (ValueError, "cannot create std::vector larger than max_size()")
    assert cause.__cause__ is None


# Builds the engine of argv[1] and draws a chunk of argv[2] seconds if given; prints what was raised.
CHILD = """
import json, sys
from rarovaredivar import Background
try:
    engine = Background(sys.argv[1])
    if len(sys.argv) > 2:
        engine.next_chunk(float(sys.argv[2]))
    print(json.dumps(None))
except BaseException as error:
    cause = error.__cause__
    print(json.dumps([type(error).__name__, str(error), cause and [type(cause).__name__, str(cause)]]))
"""

MEMORY_LIMIT = 2 << 30


def _limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="under the sanitizers the child's address space is not limited, and their allocator ends the process "
    "on a failed allocation instead of throwing std::bad_alloc",
)
@pytest.mark.parametrize(
    "changes, span",
    [({"channels": 2**31 - 1}, None), ({"num_pe": 2**31 - 1}, 0.01)],
    ids=["channel lists of the engine", "p.e. list of a chunk"],
)
def test_exhausted_memory_is_memory_error(engine_settings, changes, span):
    # Tens of GiB asked for at once: refused by the address-space limit of the child.
    arguments = [sys.executable, "-c", CHILD, engine_settings(**changes)] + ([] if span is None else [str(span)])
    result = subprocess.run(arguments, capture_output=True, text=True, timeout=120, preexec_fn=_limit_memory)
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout) == ["MemoryError", "std::bad_alloc", None]


# Instance names as the bytes of the settings file: well-formed UTF-8 (up to the edges of its ranges) passes
# unchanged; overlong forms, surrogates, code points above U+10FFFF, bytes that never lead a sequence and cut
# sequences are escaped byte by byte.
NAME_BYTES = [
    b"\x7f", b"\xc2\x80", b"\xdf\xbf", b"\xe0\xa0\x80", b"\xed\x9f\xbf", b"\xee\x80\x80", b"\xef\xbf\xbf",
    b"\xf0\x90\x80\x80", b"\xf1\x80\x80\x80", b"\xf4\x8f\xbf\xbf",
    b"\xc0\x80", b"\xc1\xbf", b"\xe0\x9f\xbf", b"\xed\xa0\x80", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80",
    b"\xf5\x80\x80\x80", b"\x80", b"\xbf", b"\xfe", b"\xff", b"\xe1\x80", b"\xf1\x80\x80", b"\xc3", b"\xe2\x82\xe2\x82\xac",
]


@pytest.mark.parametrize("name", NAME_BYTES, ids=[name.hex() for name in NAME_BYTES])
def test_message_bytes_that_are_not_utf8_are_escaped_as_python_escapes_them(engine_settings, name):
    path = engine_settings()
    with open(path, "rb") as file:
        text = file.read()
    with open(path, "wb") as file:
        file.write(text.replace(b"model: dark", b"model: <" + name + b">", 1))
    raised = _raised(path, None)
    shown = (b"<" + name + b">").decode("utf-8", "backslashreplace")
    assert (type(raised), str(raised)) == (IndexError, f"Instance {shown} is not defined in {path}!")
