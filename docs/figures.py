"""Measures again the figures that the documentation quotes.

Usage, from the repository root:

    .venv/bin/python docs/figures.py --list         # every NAME, with what it measures
    .venv/bin/python docs/figures.py NAME [NAME ...]
    .venv/bin/python docs/figures.py all

Each NAME reproduces one figure, or a small group of them, and prints it in one or two plain lines: the
figure and what it is compared with. Every random stream has a fixed seed, so a figure is the same in
every run. Settings variants are written to a temporary directory: copies of the example files with
the edits shown in the code (their relative file names made absolute), or small settings files of
their own. The replay of examples/replay.yaml is prepared as scripts/run-example.sh prepares it when
examples/replay/ is missing.

The shower sample checks' refusal rate of random samples is measured natively, by
build/bench/bench_shower_checks (scripts/bench.sh runs it).
"""

import argparse
import math
import pathlib
import re
import subprocess
import sys
import tempfile

import numpy

import rarovaredivar

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
_TEMP = tempfile.TemporaryDirectory(prefix="figures-")  # removed when the program ends
TEMP = pathlib.Path(_TEMP.name)

# The model "showers" of examples/background.yaml and its flux "protons".
E_MIN, E_MAX, R_MAX, THETA_MAX = 1e3, 1e6, 100.0, 0.5
F_REF, E_REF, FLUX_INDEX = 18000.0, 1.0, -2.7


# --- settings -------------------------------------------------------------------------------------


def write(text, name="run.yaml"):
    """Writes a settings file (or a table) into a directory of its own and returns its path."""
    path = pathlib.Path(tempfile.mkdtemp(dir=TEMP)) / name
    path.write_text(text)
    return path


def variant(example, *edits):
    """A copy of an example settings file with each (old, new) edit made once; its relative file names
    are made absolute, since they resolve beside the settings file."""
    text = (EXAMPLES / example).read_text()
    for old, new in edits:
        assert text.count(old) == 1, f"{old!r} is not in {example} exactly once"
        text = text.replace(old, new)
    text = re.sub(r"^(\s*(?:path|cache_file|table): )(?!/)(\S+)", lambda m: f"{m[1]}{EXAMPLES / m[2]}", text,
                  flags=re.M)
    return write(text, example)


SMALL = """\
lib: {{provider: mock, generator: {generator}, model: dark, num_channels: {channels}, start_time: {start},
      meta_gen_type: 2}}
providers:
  mock: {{class: MockProvider, num_showers: 1, index: -2.0, e_min: 1000.0, e_max: 1.0e+6, r_max: 100.0,
          theta_max: 0.5}}
generators:
  npe: {{class: NPEGenerator, num_pe: 1}}
  afterpulses: {{class: AfterpulseGenerator, base_generator: npe, probability: {probability},
                 num_pe_mean: {num_pe_mean}, delay_mean: {delay_mean}, delay_var: {delay_var}, seed: 424242}}
models:
  dark: {{class: DarkCountModel, gen_type: 1, seed: {seed}, num_channels: {channels}, rate: {rate}}}
"""


def dark_counts(channels, rate, start=0.0, seed=20240611, afterpulses=None):
    """An engine of dark counts (one p.e. each), with afterpulses when given their keys."""
    keys = dict(probability=0, num_pe_mean=0, delay_mean=0, delay_var=0)
    keys.update(afterpulses or {})
    return rarovaredivar.Background(str(write(SMALL.format(
        generator="afterpulses" if afterpulses else "npe", channels=channels, start=repr(start), seed=seed,
        rate=repr(rate), **keys))))


COSMIC_RAYS = """\
lib: {{provider: mock, generator: npe, model: showers, num_channels: 1, start_time: 0.0, meta_gen_type: 2}}
providers:
  mock: {{class: MockProvider, num_showers: {num_showers}, index: -2.0, e_min: 1000.0, e_max: 1.0e+6,
          r_max: 100.0, theta_max: 0.5}}
fluxes:
  protons: {{class: PowerLawFlux, index: -2.7, f_ref: 18000.0, e_ref: 1.0}}
generators:
  npe: {{class: NPEGenerator, num_pe: 1}}
models:
  showers: {{class: CosmicRayModel, provider: mock, flux: protons, warn_invalid: false, gen_type: 2, seed: 77,
            e_min: 1000.0, e_max: {e_max}, theta_max: 0.5, r_max: {r_max}, throw_index: {throw_index}}}
"""


def builds(num_showers, throw_index=-2.0, e_max=1e6, r_max=100.0):
    """Whether a CosmicRayModel over a MockProvider sample thrown as E^-2 in 1e3-1e6 GeV, 0.5 rad and
    100 m is built with the given parameters: "built", or the refusal."""
    path = write(COSMIC_RAYS.format(num_showers=num_showers, throw_index=throw_index, e_max=e_max, r_max=r_max))
    return refusal(lambda: rarovaredivar.Background(str(path))) or "built"


# --- measuring --------------------------------------------------------------------------------------


def engine(path):
    return rarovaredivar.Background(str(path))


def refusal(call):
    """The exception a call raises, as 'Type "message"', or None when it returns."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the figure is whatever arrives
        return f'{type(error).__name__} "{error}"'
    return None


def chunks(background, count, span, start=0.0):
    """(chunk start, chunk) of `count` chunks; the start follows the engine's own sum."""
    for _ in range(count):
        yield start, background.next_chunk(span)
        start += span


def pes(chunk):
    return sum(len(times) for _, times in chunk)


def times_of(chunk):
    return numpy.concatenate([numpy.asarray(times) for _, times in chunk]) if len(chunk) else numpy.empty(0)


def ensure_replay():
    """Prepares examples/replay/ as scripts/run-example.sh does, when it is missing."""
    replay = EXAMPLES / "replay"
    if all((replay / name).is_file() for name in ("showers.evt", "showers.cm", "showers/OP_HINT.tmio")):
        return
    prepare = pathlib.Path(rarovaredivar.__file__).parent / "examples" / "prepare_replay"
    replay.mkdir(exist_ok=True)
    subprocess.run([str(prepare), str(EXAMPLES / "background.yaml"), "showers", "0", "10",
                    str(replay / "showers.evt"), str(replay / "showers")], check=True, stdout=subprocess.DEVNULL)


def main_job(settings):
    """What examples/run_background.py prints for a settings file: total p.e.s, per-channel mean and
    spread, and √mean."""
    out = subprocess.run([sys.executable, str(EXAMPLES / "run_background.py"), str(settings)], check=True,
                         capture_output=True, text=True).stdout
    total = int(re.search(r"^p\.e\. in the run\s+(\d+)", out, re.M)[1])
    mean, spread, poisson = re.search(r"mean ([\d.]+), spread ([\d.]+) \(Poisson: ([\d.]+)\)", out).groups()
    return total, mean, spread, poisson


def flux_integral():
    g = FLUX_INDEX + 1
    return F_REF * E_REF ** -FLUX_INDEX * (E_MAX**g - E_MIN**g) / g


def showers_in_ten_seconds():
    """Showers of the model "showers" of examples/background.yaml in [0 s, 10 s)."""
    return len(engine(variant("background.yaml", ("model: background", "model: showers"))).generate_metadata(0, 10))


# --- the figures ------------------------------------------------------------------------------------


def composition():
    """Main job: p.e.s of the replay run, dark counts and afterpulses apart, per-channel spread."""
    ensure_replay()
    total, mean, spread, poisson = main_job(EXAMPLES / "replay.yaml")
    dark, dark_mean, dark_spread, dark_poisson = main_job(
        variant("replay.yaml", ("probability: 0.05", "probability: 0")))
    print(f"main job: {total} p.e.s = {dark} dark counts (afterpulse probability 0) + {total - dark} afterpulses;"
          f" per channel mean {mean}, spread {spread} against sqrt(mean) {poisson}")
    print(f"afterpulses off: per channel mean {dark_mean}, spread {dark_spread} against sqrt(mean) {dark_poisson}"
          f" (with afterpulses: spread {spread})")


def shower_pes():
    """Replay: p.e.s of the shower model and its generator alone, in the main job's chunks and in 10 s."""
    ensure_replay()
    settings = variant("replay.yaml", ("model: background", "model: showers"),
                       ("generator: afterpulses", "generator: shower_pes"))
    in_chunks = sum(pes(chunk) for _, chunk in chunks(engine(settings), 200, 0.01))
    whole = pes(engine(settings).next_chunk(10.0))
    print(f"shower p.e.s of the replay: {in_chunks} in 200 chunks of 10 ms, {whole} in one chunk of its whole 10 s")


def placeholders():
    """examples/background.yaml run on: the showers' placeholder p.e.s per second on channel 0."""
    settings = variant("background.yaml", ("model: background", "model: showers"),
                       ("generator: afterpulses", "generator: shower_pes"))
    rates = {}
    for start, chunk in chunks(engine(settings), 120, 100.0):
        if start in (0.0, 900.0, 4900.0, 9900.0, 11900.0):
            channels = sorted({channel for channel, _ in chunk})
            rates[start] = f"{pes(chunk) / 100:.0f} per s in [{start:.0f} s, {start + 100:.0f} s], channels {channels}"
    print("shower placeholder p.e.s of a continuous run: " + "; ".join(rates.values()))


def rate():
    """Showers of the model "showers" in 10 s against A·Ω·I."""
    count = showers_in_ten_seconds()
    expected = math.pi * R_MAX**2 * 2 * math.pi * (1 - math.cos(THETA_MAX)) * flux_integral() * 10
    print(f"cosmic-ray model: {count} showers in [0 s, 10 s);"
          f" A·Ω·I·10 s = {expected:.0f} ± {math.sqrt(expected):.0f}")


def rate_convention():
    """The model's rates against a horizontal disk with zenith density sin θ cos θ: 2/(1 + cos theta_max)."""
    factor = {theta: 2 / (1 + math.cos(theta)) for theta in (THETA_MAX, math.pi / 4)}
    flat = math.pi * R_MAX**2 * math.pi * math.sin(THETA_MAX) ** 2 * flux_integral() * 10
    count = showers_in_ten_seconds()
    print(f"A·Ω·I over A·π·sin²(theta_max)·I = 2/(1 + cos theta_max): {factor[THETA_MAX]:.4f} at 0.5 rad"
          f" (+{(factor[THETA_MAX] - 1) * 100:.1f} %), {factor[math.pi / 4]:.4f} at 45°"
          f" (+{(factor[math.pi / 4] - 1) * 100:.1f} %)")
    print(f"measured at 0.5 rad: {count} showers in 10 s against A·π·sin²(theta_max)·I·10 s = {flat:.0f}:"
          f" {count / flat:.4f} ± {math.sqrt(count) / flat:.4f}")


def metadata_replay():
    """generate_metadata of a CachedModel: two calls over [0 s, 1 s) of examples/replay.yaml."""
    ensure_replay()
    background = engine(EXAMPLES / "replay.yaml")
    first, second = ([m.uid for m in background.generate_metadata(0, 1)] for _ in range(2))
    print(f"replay, two calls over [0 s, 1 s): {len(first)} and {len(second)} showers,"
          f" uid for uid {'the same' if first == second else 'different'}")


def metadata_draws():
    """generate_metadata of a CosmicRayModel: two calls over [0 s, 1 s) of examples/background.yaml."""
    background = engine(EXAMPLES / "background.yaml")
    first, second = ([m.uid for m in background.generate_metadata(0, 1)] for _ in range(2))
    # Records are counted: a shower drawn twice counts twice, its UID once.
    print(f"cosmic-ray model, two calls over [0 s, 1 s): {len(first)} and {len(second)} showers,"
          f" {len(set(first) & set(second))} UIDs in common")


def twin():
    """A twin engine's generate_metadata against the shower events of the first engine's chunks."""
    # Shower events become one p.e. each on the channel of their UID, at the event time, so that the
    # chunks show which showers they hold; no afterpulses.
    settings = variant("background.yaml", ("generator: afterpulses", "generator: by_type"),
                       ("num_channels: 64\n  start_time", "num_channels: 10000\n  start_time"),
                       ("class: ProviderGenerator\n    provider: showers", "class: NPEGenerator\n    num_pe: 1"))

    def matching(interval):
        background, twin_engine = engine(settings), engine(settings)
        same = 0
        for k, (start, chunk) in enumerate(chunks(background, 100, 0.01)):
            shown = sorted((channel, t) for channel, times in chunk if channel >= 64 for t in times)
            records = twin_engine.generate_metadata(*interval(k, start))
            same += shown == sorted((m.uid, m.time) for m in records if m.uid >= 64)
        return same

    print(f"twin engine, 100 chunks of 10 ms: showers of {matching(lambda k, start: (start, start + 0.01))}"
          f" chunks matched with the engine's own sums as bounds,"
          f" of {matching(lambda k, start: (k * 0.01, (k + 1) * 0.01))} with k * 0.01 and (k + 1) * 0.01")


def metadata_limit():
    """generate_metadata over [0 s, 1e6 s) of examples/background.yaml."""
    print(f"[0 s, 1e6 s): {refusal(lambda: engine(EXAMPLES / 'background.yaml').generate_metadata(0, 1e6))}")


def meta_gen_type():
    """meta_gen_type 1 (the dark counts' type) instead of 2."""
    edit = ("meta_gen_type: 2", "meta_gen_type: 1")
    records = engine(variant("background.yaml", edit)).generate_metadata(0, 1)
    print(f"background.yaml over [0 s, 1 s): {len(records)} records, UIDs {min(m.uid for m in records)}"
          f" to {max(m.uid for m in records)}")
    ensure_replay()
    print(f"replay.yaml: {refusal(lambda: engine(variant('replay.yaml', edit)).generate_metadata(0, 1))}")


def negative_delay():
    """Afterpulses 1 ms before their p.e.: p.e.s that come out before their chunk's start."""
    background = dark_counts(4, 1000.0, afterpulses=dict(probability=1, num_pe_mean=1.5, delay_mean=-1.0e-3,
                                                         delay_var=1.0e-12))
    total = early = 0
    for start, chunk in chunks(background, 100, 0.01):
        times = times_of(chunk)
        total += len(times)
        early += int((times < start).sum())
    print(f"delay_mean -1e-3 s, 4 channels at 1 kHz, 100 chunks of 10 ms: {total} p.e.s,"
          f" {early} before their chunk's start")


def time_grid():
    """Spacing of doubles far from 0, and spans at 1e17 s."""
    print(f"spacing of doubles: {numpy.spacing(1.7e9):.2g} s at 1.7e9 s, {numpy.spacing(1e17):g} s at 1e17 s")
    background = dark_counts(4, 1.0, start=1e17)
    refused = {span: refusal(lambda: background.next_chunk(span)) for span in (7.9, 8.0)}
    latest = times_of(background.next_chunk(8.1)).max() - 1e17
    print(f"at 1e17 s: span 7.9 s {refused[7.9]}; 8 s {refused[8.0]};"
          f" 8.1 s taken, its latest p.e. at 1e17 s + {latest:g} s")


def chunk_end():
    """Dark counts drawn onto the end of a chunk of 1 µs at 1.7e9 s."""
    times = times_of(dark_counts(64, 1.0e7, start=1.7e9).next_chunk(1e-6))
    end = 1.7e9 + 1e-6
    # The chunk is 4 spacings long; a time rounds onto the end from the last half spacing: 1/8 of them.
    print(f"64 channels at 10 MHz, chunk of 1 µs at 1.7e9 s ({end - 1.7e9:.4g} s long): {(times == end).sum()}"
          f" of {len(times)} dark counts on the chunk end (1/8 expected: {len(times) / 8:.0f})")


def flux_order():
    """A flux table out of order: showers in 10 s, and a descending table."""
    points = [line for line in (EXAMPLES / "proton_flux.txt").read_text().splitlines() if not line.startswith("#")]

    def showers(lines):
        table = write("\n".join(lines) + "\n", "table.txt")
        settings = variant("background.yaml", ("model: background", "model: showers_from_table"),
                           ("table: proton_flux.txt", f"table: {table}"),
                           ("log_interpolate: true", "log_interpolate: false"))
        return engine(settings)

    swapped = points[:]
    k = swapped.index(next(p for p in points if p.startswith("1778.28 ")))
    swapped[k], swapped[k + 1] = swapped[k + 1], swapped[k]
    ordered, shuffled = (len(showers(lines).generate_metadata(0, 10)) for lines in (points, swapped))
    print(f"showers_from_table, log_interpolate false: {ordered} showers in 10 s; with the points at"
          f" {points[k].split()[0]} and {points[k + 1].split()[0]} GeV swapped: {shuffled}")
    print(f"descending table: {refusal(lambda: showers(points[::-1]))}")


def integration_steps():
    """examples/proton_flux.txt with log_interpolate true: 10 integration steps against 2000."""
    counts = {}
    for steps in (10, 2000):
        settings = variant("background.yaml", ("model: background", "model: showers_from_table"),
                           ("integration_steps: 2000", f"integration_steps: {steps}"))
        counts[steps] = len(engine(settings).generate_metadata(0, 10))
    print(f"showers_from_table in 10 s: {counts[10]} with 10 integration steps, {counts[2000]} with 2000")


def windows():
    """Two windows at 0 s and 1 s with equal seeds: chunks whose p.e.s agree relative to the start."""

    def relative(start, span):
        background = dark_counts(8, 5000.0, start=start)
        return [[(channel, numpy.asarray(times) - start) for channel, times in chunk]
                for _, chunk in chunks(background, 100, span, start)]

    def same(a, b):
        return [channel for channel, _ in a] == [channel for channel, _ in b] and all(
            len(x) == len(y) and numpy.allclose(x, y, rtol=0, atol=1e-9) for (_, x), (_, y) in zip(a, b))

    parts = []
    for span in (0.0078125, 0.01):
        agree = [same(a, b) for a, b in zip(relative(0.0, span), relative(1.0, span))]
        leading = agree.index(False) if False in agree else len(agree)
        parts.append(f"chunks of {span} s: the same in {sum(agree)} of 100 (the first {leading})")
    print("8 channels at 5 kHz, windows at 0 s and 1 s: " + "; ".join(parts))


def throw_index():
    """throw_index -2.05 over a sample thrown as E^-2, by sample size."""
    sizes = (500, 1000, 2000, 5000, 10000)
    print("throw_index -2.05 over E^-2: " + "; ".join(f"{n}: {builds(n, throw_index=-2.05)}" for n in sizes))


def small_samples():
    """The smallest MockProvider samples that pass the checks of a matching CosmicRayModel."""
    print("MockProvider sample under a matching CosmicRayModel: "
          + "; ".join(f"{n} showers {builds(n)}" for n in (5, 10, 20, 30, 50, 100)))


def small_mismatches():
    """e_max 2e6 and r_max 101 over a sample thrown up to 1e6 GeV and 100 m, by sample size."""
    sizes = (1000, 5000, 10000, 20000, 50000)
    for key, value in (("e_max", 2e6), ("r_max", 101.0)):
        print(f"{key} {value:g}: " + "; ".join(f"{n}: {builds(n, **{key: value})}" for n in sizes))


def afterpulse_mapping():
    """Afterpulses per p.e. against probability × (1 − e^−num_pe_mean) and probability × num_pe_mean."""
    probability, mean = 0.3, 1.5
    # A delay of 0 puts a p.e.'s afterpulses at its own time: each distinct time is one base p.e.
    background = dark_counts(64, 2000.0, afterpulses=dict(probability=probability, num_pe_mean=mean, delay_mean=0,
                                                          delay_var=0))
    base = with_afterpulses = afterpulse_pes = 0
    for _, chunk in chunks(background, 100, 0.01):
        for _, times in chunk:
            counts = numpy.unique(numpy.asarray(times), return_counts=True)[1]
            base += len(counts)
            with_afterpulses += int((counts > 1).sum())
            afterpulse_pes += int((counts - 1).sum())
    share = with_afterpulses / base
    # The count of one p.e. is 0 or Poisson: its variance is p·(m + m²) − (p·m)².
    spread = math.sqrt((probability * (mean + mean**2) - (probability * mean) ** 2) / base)
    print(f"probability {probability}, num_pe_mean {mean}, {base} p.e.s: {share:.4f} ± "
          f"{math.sqrt(share * (1 - share) / base):.4f} got afterpulses (probability × (1 − e^−num_pe_mean) ="
          f" {probability * (1 - math.exp(-mean)):.4f})")
    print(f"{afterpulse_pes / base:.4f} ± {spread:.4f} afterpulse p.e.s per p.e. (probability × num_pe_mean ="
          f" {probability * mean:.4f})")


def yaml_flow():
    """rate: 1,5 in a DarkCountModel, in flow style and in block style."""
    flow = SMALL.format(generator="npe", channels=1, start=0.0, seed=7, rate="1,5", probability=0, num_pe_mean=0,
                        delay_mean=0, delay_var=0)
    count = pes(engine(write(flow)).next_chunk(1000.0))
    print(f"flow style {{..., rate: 1,5}}: {count} dark counts in 1000 s (1 Hz: 1000 ± 32, 1.5 Hz: 1500 ± 39)")
    block = flow.replace("  dark: {class: DarkCountModel, gen_type: 1, seed: 7, num_channels: 1, rate: 1,5}",
                         "  dark:\n    class: DarkCountModel\n    gen_type: 1\n    seed: 7\n    num_channels: 1\n"
                         "    rate: 1,5")
    assert block != flow
    print(f"block style rate: 1,5: {refusal(lambda: engine(write(block)))}")


FIGURES = {function.__name__.replace("_", "-"): function for function in (
    composition, shower_pes, placeholders, rate, rate_convention, metadata_replay, metadata_draws, twin,
    metadata_limit, meta_gen_type, negative_delay, time_grid, chunk_end, flux_order, integration_steps, windows,
    throw_index, small_samples, small_mismatches, afterpulse_mapping, yaml_flow,
)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", metavar="NAME", help="figures to reproduce, or all")
    parser.add_argument("--list", action="store_true", help="list the figures")
    args = parser.parse_args()
    if args.list or not args.names:
        for name, function in FIGURES.items():
            print(f"{name:20} {function.__doc__.splitlines()[0]}")
        return
    names = list(FIGURES) if args.names == ["all"] else args.names
    unknown = [name for name in names if name not in FIGURES]
    if unknown:
        parser.error(f"no figure {', '.join(unknown)} (see --list)")
    for name in names:
        if len(names) > 1:
            print(f"== {name}")
        FIGURES[name]()


if __name__ == "__main__":
    main()
