"""Showers, dark counts and afterpulses from the example settings, from Python."""

import io
import math
import pathlib
import re
import string
import sys

import pytest
from rarovaredivar import Background, Metadata

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "background.yaml"


def test_metadata_of_the_showers_behind_the_events():
    engine = Background(str(EXAMPLE))
    showers = engine.generate_metadata(begin=20.0, end=21.0)
    # About 2030 showers per second over the core disk and zenith cone.
    assert abs(len(showers) - 2032) < 5 * math.sqrt(2032)
    for shower in showers:
        assert shower.uid < 10000
        assert 20.0 <= shower.time < 21.0
        assert shower.primary == Metadata.Primary.PROTON
        assert 1e3 <= shower.energy <= 1e6


def test_chunks_carry_dark_counts_with_afterpulses():
    engine = Background(str(EXAMPLE))
    span, chunks = 0.01, 50
    total = 0
    for _ in range(chunks):
        for channel, times in engine.next_chunk(span):
            assert 0 <= channel < 64
            total += len(times)
    # 1.075 p.e.s per dark count: 5 % of the p.e.s bring 1.5 afterpulse p.e.s.
    dark = 64 * 2000 * span * chunks
    assert abs(total - 1.075 * dark) < 5 * math.sqrt(1.34 * dark) + 20



SHOWER_SETTINGS = string.Template(
    """\
lib: {provider: mock, generator: pes, model: showers, num_channels: 4, start_time: 0.0, meta_gen_type: 2}
providers:
  mock: {class: MockProvider, num_showers: 500, index: -2.0, e_min: 10.0, e_max: 1000.0, r_max: 100.0,
         theta_max: 0.5}
generators:
  pes: {class: ProviderGenerator, provider: mock}
fluxes:
  flat: {class: PowerLawFlux, e_ref: 1.0, f_ref: 1.0, index: -2.0}
models:
  showers: {class: CosmicRayModel, provider: mock, flux: flat, warn_invalid: $warn, e_min: 10.0, e_max: $e_max,
            theta_max: $theta_max, r_max: 100.0, throw_index: $index, gen_type: 2, seed: 1}
"""
)

# (id, changes of the settings, error or None, message or warnings): the sample is thrown as E^-2 over
# [10, 1000] GeV with zeniths up to 0.5. Messages are regular expressions matched in full after
# {settings} is filled in.
SHOWER_CHECK_CASES = [
    ("passed", dict(warn="false"), None, ""),
    ("distribution refused", dict(warn="false", index="-1.0"), ValueError,
     r"Energy distribution does not follow E\^-1!"),
    ("distribution warned", dict(warn="true", index="-1.0"), None,
     "[WARNING] Energy distribution does not follow E^-1!\n"),
    ("theta_max above pi/2, named", dict(warn="true", theta_max="2"), ValueError,
     r"theta_max 2 is above pi/2! \(instance showers in {settings}\)"),
    ("parameter refused with warn_invalid", dict(warn="true", theta_max="0.0"), ValueError,
     r"All _max parameters have to be positive!"),
    ("bound refused with warn_invalid", dict(warn="true", e_max="500.0"), ValueError,
     r"Shower with energy [0-9.]+e\+02 GeV found, maximum is 5\.000e\+02 GeV!"),
]


@pytest.mark.parametrize(
    "changes, error, expected", [case[1:] for case in SHOWER_CHECK_CASES], ids=[case[0] for case in SHOWER_CHECK_CASES]
)
def test_shower_checks_refuse_or_warn_on_the_process_standard_error(tmp_path, capfd, monkeypatch, changes, error,
                                                                     expected):
    settings = tmp_path / "run.yaml"
    values = dict(warn="false", e_max="1000.0", theta_max="0.5", index="-2.0")
    settings.write_text(SHOWER_SETTINGS.substitute({**values, **changes}))
    # Warnings are written to descriptor 2 by the library, not through sys.stderr.
    python_stderr = io.StringIO()
    monkeypatch.setattr(sys, "stderr", python_stderr)
    if error is None:
        engine = Background(str(settings))
        assert len(engine.generate_metadata(0.0, 1.0)) > 0
        assert capfd.readouterr().err == expected
    else:
        with pytest.raises(error) as refused:
            Background(str(settings))
        assert re.fullmatch(expected.replace("{settings}", re.escape(str(settings))), str(refused.value))
        assert capfd.readouterr().err == ""
    assert python_stderr.getvalue() == ""
