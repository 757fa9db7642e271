#!/usr/bin/python3
"""The Python module reading a 600 s stereo 16-bit WAV into numpy, beside python-soundfile
(libsndfile) and numpy.fromfile of the same bytes, in one process, rounds interleaved. Writes
its section into RESULTS.md between markers.
    bench/python.py --site build/python-site --work DIR --results bench/RESULTS.md [--plot PNG] [--rounds 7]
--site is where the module is installed (bench/run.sh builds it there); --plot draws the
seconds with gnuplot where it is installed."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

DTYPES = ("int16", "int32", "float32", "float64")


def plot(path, work, median):
    if not shutil.which("gnuplot"):
        return
    data = os.path.join(work, "python.dat")
    with open(data, "w") as f:
        f.write('dtype "brindlewhistle.read" "soundfile.read" "numpy.fromfile (the bytes)"\n')
        for dtype in DTYPES:
            base = f"{median('numpy.fromfile', 'int16'):.4f}" if dtype == "int16" else "NaN"
            f.write(f"{dtype} {median('brindlewhistle', dtype):.4f} {median('soundfile', dtype):.4f} {base}\n")
    script = f"""
set terminal pngcairo size 900,500 noenhanced font ',10'
set output '{os.path.abspath(path)}'
set title 'Reading a 600 s stereo 16-bit WAV into numpy (median of interleaved rounds)'
set ylabel 'seconds'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key top left
set grid ytics
set yrange [0:*]
plot for [i=2:4] '{data}' using i:xtic(1) title columnheader(i)
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--site", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--plot")
    args = ap.parse_args()
    sys.path.insert(0, os.path.abspath(args.site))
    import numpy
    import soundfile

    import brindlewhistle

    load = os.getloadavg()[0]
    os.makedirs(args.work, exist_ok=True)
    path = os.path.join(args.work, "python600.wav")
    rate, frames = 44100, 600 * 44100
    if not os.path.exists(path) or os.path.getsize(path) != 44 + frames * 4:
        t = numpy.arange(frames)
        rng = numpy.random.default_rng(7)
        tone = 20000 * numpy.sin(t * 0.0627)[:, None] + rng.normal(0, 2000, (frames, 2))
        soundfile.write(path, tone.astype(numpy.int16), rate, subtype="PCM_16")
    size = os.path.getsize(path)

    # Each: (label, dtype, call). fromfile reads the data chunk's bytes as they are.
    cases = [("numpy.fromfile", "int16", lambda: numpy.fromfile(path, dtype="<i2", offset=44))]
    for dtype in DTYPES:
        cases.append(("brindlewhistle", dtype, lambda d=dtype: brindlewhistle.read(path, dtype=d)[0]))
        cases.append(("soundfile", dtype, lambda d=dtype: soundfile.read(path, dtype=d)[0]))
    expected = brindlewhistle.read(path, dtype="int16")[0]
    assert numpy.array_equal(expected, soundfile.read(path, dtype="int16")[0])
    assert numpy.array_equal(expected.reshape(-1), numpy.fromfile(path, dtype="<i2", offset=44))

    times = {(label, dtype): [] for label, dtype, _ in cases}
    for _ in range(args.rounds):
        for label, dtype, call in cases:
            start = time.perf_counter()
            data = call()
            times[(label, dtype)].append(time.perf_counter() - start)
            del data

    def median(label, dtype):
        return statistics.median(times[(label, dtype)])

    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(times[a], times[b]))

    lines = ["<!-- python -->", "## The Python module reading into numpy", "",
             f"Measured by `bench/python.py` (run by `bench/run.sh`), {args.rounds} interleaved rounds in one "
             f"process, medians; a 600 s stereo 16-bit WAV at 44100 Hz ({size:,} bytes) in `{args.work}`, read "
             "whole into a new array by `brindlewhistle.read(path, dtype=...)`, python-soundfile's "
             "`soundfile.read(path, dtype=...)` (Debian's python3-soundfile over libsndfile) and "
             "`numpy.fromfile` of the data chunk's bytes. Time in seconds; a ratio is the median of the "
             f"per-round ratios. Load average at the start: {load:.0f} on {os.cpu_count()} cores.", "",
             "| dtype | brindlewhistle | soundfile | soundfile ÷ brindlewhistle | brindlewhistle ÷ numpy.fromfile |",
             "|---|---|---|---|---|"]
    base = ("numpy.fromfile", "int16")
    for dtype in DTYPES:
        ours, theirs = ("brindlewhistle", dtype), ("soundfile", dtype)
        lines.append(f"| {dtype} | {median(*ours):.3f} | {median(*theirs):.3f} | {ratio(theirs, ours):.2f} "
                     f"| {ratio(ours, base):.2f} |")
    lines += ["", f"`numpy.fromfile` of the same bytes: {median(*base):.3f} s. Targets: int16 at most 1.5 times "
              f"`numpy.fromfile` ({ratio(('brindlewhistle', 'int16'), base):.2f}), and no dtype slower than "
              f"python-soundfile (least soundfile ÷ brindlewhistle: "
              f"{min(ratio(('soundfile', d), ('brindlewhistle', d)) for d in DTYPES):.2f}).",
              "", "<!-- /python -->"]
    section = "\n".join(lines) + "\n"
    text = open(args.results).read() if os.path.exists(args.results) else ""
    if "<!-- python -->" in text:
        text = re.sub(r"<!-- python -->.*?<!-- /python -->\n", lambda m: section, text, flags=re.S)
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(args.results, "w") as f:
        f.write(text)
    sys.stdout.write(section)
    if args.plot:
        plot(args.plot, args.work, median)


if __name__ == "__main__":
    main()
