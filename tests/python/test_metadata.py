"""The shower record and its primary-particle enumeration."""

import enum
import struct

import pytest

from rarovaredivar import Background, Metadata

ATTRIBUTES = [
    ("uid", "Unique ID of the shower."),
    ("primary", "Type of primary particle (gamma = 1, proton = 14)."),
    ("energy", "Energy of the primary particle in GeV."),
    ("x", "X position of the shower core in meters."),
    ("y", "Y position of the shower core in meters."),
    ("theta", "Zenith angle of the shower in radians."),
    ("phi", "Azimuth angle of the shower in radians."),
    ("time", "Arrival time of the shower in seconds."),
]


def test_attributes_in_order_with_docstrings():
    properties = [(name, value.__doc__) for name, value in vars(Metadata).items() if isinstance(value, property)]
    assert properties == ATTRIBUTES


def test_new_record_is_zero():
    m = Metadata()
    assert (m.uid, m.energy, m.x, m.y, m.theta, m.phi, m.time) == (0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    # 0 is no primary particle.
    with pytest.raises(ValueError):
        m.primary


# Replays the shower `uid` of a stored record at 0.5 s: a time-ordered shower directory and a model cache.
REPLAY = """\
lib: {provider: ordered, generator: npe, model: replay, num_channels: 1, start_time: 0.0, meta_gen_type: 2}
providers:
  ordered: {class: OrderedProvider, path: showers}
generators:
  npe: {class: NPEGenerator, num_pe: 1}
models:
  replay: {class: CachedModel, cache_file: showers.evt}
"""


def _tagged_file(protocol, items):
    return struct.pack("<i", -1000000001) + protocol.ljust(64, b"\0") + items


def _vector_item(payload, count):
    return struct.pack("<iiii", -3, 4, count, len(payload)) + payload


def _struct_item(payload):
    return struct.pack("<ii", -1, len(payload)) + payload


def _stored_record(directory, primary):
    """The record of a shower whose stored primary is the number `primary`, as generate_metadata returns it."""
    showers = directory / "showers"
    showers.mkdir()
    record = struct.pack("<Qi4x6d", 3, primary, 1000.0, 1.0, -5.0, 0.25, 4.5, 0.0)
    (showers / "OP_META_0.tmio").write_bytes(_tagged_file(b"OP_META", _struct_item(record)))
    no_pes = _struct_item(struct.pack("<Q", 0))
    (showers / "OP_DATA_0.tmio").write_bytes(_tagged_file(b"OP_DATA", _struct_item(struct.pack("<Q", 3)) + no_pes))
    (showers / "OP_HINT.tmio").write_bytes(_tagged_file(b"OP_HINT", _vector_item(struct.pack("<d", 0.0), 1)))
    (directory / "showers.evt").write_bytes(
        _tagged_file(b"EVENT_PROTOCOL", _vector_item(struct.pack("<di4xQ", 0.5, 2, 3), 1)))
    (directory / "showers.cm").write_bytes(_tagged_file(b"NUMBER_PROTOCOL", _vector_item(struct.pack("<2d", 0.0, 1.0), 2)))
    (directory / "settings.yaml").write_text(REPLAY)
    [m] = Background(str(directory / "settings.yaml")).generate_metadata(0.0, 1.0)
    assert (m.uid, m.energy, m.time) == (3, 1000.0, 0.5)
    return m


# What a primary field holding each number reads as: a member, or a ValueError; repr shows every number but 14
# as GAMMA.
PRIMARIES = [
    ("fresh record", None, ValueError("0 is not a valid Metadata.Primary"), "GAMMA"),
    ("stored 0", 0, ValueError("0 is not a valid Metadata.Primary"), "GAMMA"),
    ("stored 7", 7, ValueError("7 is not a valid Metadata.Primary"), "GAMMA"),
    ("stored 15", 15, ValueError("15 is not a valid Metadata.Primary"), "GAMMA"),
    ("stored 1", 1, Metadata.GAMMA, "GAMMA"),
    ("stored 14", 14, Metadata.PROTON, "PROTON"),
]


@pytest.mark.parametrize("stored, read, shown", [case[1:] for case in PRIMARIES], ids=[case[0] for case in PRIMARIES])
def test_a_primary_field_reads_as_a_member_or_raises(tmp_path, stored, read, shown):
    m = Metadata() if stored is None else _stored_record(tmp_path, stored)
    if isinstance(read, Exception):
        with pytest.raises(ValueError) as caught:
            m.primary
        assert str(caught.value) == str(read)
    else:
        assert m.primary is read
    assert f"primary = {shown}," in repr(m)


@pytest.mark.parametrize(
    "name, value",
    [
        ("uid", 2**64 - 1),
        ("primary", Metadata.PROTON),
        ("primary", Metadata.Primary.GAMMA),
        ("energy", 1.5e5),
        ("x", -12.25),
        ("y", 3.0),
        ("theta", 0.5),
        ("phi", 6.0),
        ("time", 1.0e9),
    ],
)
def test_attributes_read_back(name, value):
    m = Metadata()
    setattr(m, name, value)
    assert getattr(m, name) == value
    assert type(getattr(m, name)) is type(value)


@pytest.mark.parametrize(
    "name, value",
    [("primary", 14), ("primary", 1), ("uid", -1), ("uid", 2**64)],
)
def test_assignments_of_the_wrong_type_are_refused(name, value):
    with pytest.raises(TypeError):
        setattr(Metadata(), name, value)


def test_primary_is_a_native_int_enum_exported_into_metadata():
    assert issubclass(Metadata.Primary, enum.IntEnum)
    assert [(p.name, p.value) for p in Metadata.Primary] == [("GAMMA", 1), ("PROTON", 14)]
    assert Metadata.GAMMA is Metadata.Primary.GAMMA and Metadata.PROTON is Metadata.Primary.PROTON
    assert Metadata.GAMMA == 1 and Metadata.Primary.PROTON == 14


def _record(**fields):
    m = Metadata()
    for name, value in fields.items():
        setattr(m, name, value)
    return m


@pytest.mark.parametrize(
    "record, text",
    [
        (
            Metadata(),
            "<Metadata(uid = 0, primary = GAMMA, energy = 0.000e+00 GeV, x = 0 m, y = 0 m, "
            "theta = 0.000, phi = 0.000, time = 0.000e+00 s)>",
        ),
        (
            _record(
                uid=2**64 - 1, primary=Metadata.PROTON, energy=12345.678, x=-12.6, y=0.4, theta=0.12345,
                phi=3.14159, time=1.5e9,
            ),
            "<Metadata(uid = 18446744073709551615, primary = PROTON, energy = 1.235e+04 GeV, x = -13 m, "
            "y = 0 m, theta = 0.123, phi = 3.142, time = 1.500e+09 s)>",
        ),
        (
            _record(uid=5, primary=Metadata.GAMMA, energy=0.5, x=1e3, y=-2.5, theta=1.0, phi=0.0, time=-0.25),
            "<Metadata(uid = 5, primary = GAMMA, energy = 5.000e-01 GeV, x = 1000 m, y = -2 m, "
            "theta = 1.000, phi = 0.000, time = -2.500e-01 s)>",
        ),
    ],
    ids=["zero", "proton", "gamma"],
)
def test_repr(record, text):
    assert repr(record) == text
