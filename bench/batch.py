#!/usr/bin/env python3
"""An archive of many short files: the batch mode (--batch-dir) on 1 to 8 threads and on all
cores, beside the README's xargs recipe on all cores, over the same generated WAVs of 0.1 to
2 s converted to Sun audio; and the same batch coding IMA ADPCM WAV, where the work is the
processor's rather than the file system's. Throughput, scaling, and peak memory against one
run's. Writes its section into RESULTS.md between markers, and the scaling curves to a plot.
    bench/batch.py --program build/brindlewhistle --work DIR --results bench/RESULTS.md
                   --plot bench/batch.png [--files 10000] [--rounds 3]
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time

RATES = (8000, 11025, 16000, 22050)


def wav(path, rate, channels, frames, rng):
    raw = rng.randbytes(frames * channels * 2)
    block = channels * 2
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(raw)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * block, block, 16) +
                b"data" + struct.pack("<I", len(raw)) + raw)


def archive(top, files):
    """files WAVs in folders of 100, 0.1 to 2 s each, mono and stereo, at several rates."""
    rng = random.Random(39)
    total = 0
    for i in range(files):
        folder = os.path.join(top, "tape%03d" % (i // 100))
        os.makedirs(folder, exist_ok=True)
        rate = rng.choice(RATES)
        channels = rng.choice((1, 2))
        frames = int(rate * rng.uniform(0.1, 2.0))
        wav(os.path.join(folder, "take%05d.wav" % i), rate, channels, frames, rng)
        total += 44 + frames * channels * 2
    return total


TIME = shutil.which("time") or "/usr/bin/time"


def timed(cmd, work):
    """Wall seconds and peak resident MiB of one run (by time(1): the interpreter's own memory,
    which a child's count starts from until it executes, is not counted)."""
    rssfile = os.path.join(work, "rss.txt")
    start = time.perf_counter()
    proc = subprocess.run([TIME, "-f", "%M", "-o", rssfile] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(str(cmd) + " failed: " + proc.stderr.decode()[-2000:])
    with open(rssfile) as f:
        return wall, int(f.read().split()[-1]) / 1024


def readme_recipe(readme):
    """The README's xargs recipe: the indented block that starts with find and runs xargs."""
    block = []
    for line in open(readme).read().split("\n") + [""]:
        if line.startswith("    "):
            block.append(line[4:])
            continue
        if block and block[0].startswith("find ") and any("xargs -0" in b for b in block):
            return "\n".join(block)
        block = []
    raise ValueError("no xargs recipe in " + readme)


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def removeoutputs(top):
    for folder, _, names in os.walk(top):
        for n in names:
            if n.endswith(".au"):
                os.unlink(os.path.join(folder, n))


def plot(path, work, curve, adpcm, cores, xargs_rate):
    if not shutil.which("gnuplot"):
        return
    data = os.path.join(work, "batch.dat")
    one = curve[0][1]
    aone = adpcm[0][1]
    with open(data, "w") as f:
        for (threads, rate, _), (_, arate, _) in zip(curve, adpcm):
            f.write("%d %.1f %.1f %.1f %.1f\n" % (threads, rate, one * threads, arate, aone * threads))
    script = f"""
set terminal pngcairo size 900,560 noenhanced font ',10'
set output '{os.path.abspath(path)}'
set title 'Batch mode: files converted per second by thread count ({cores} cores)'
set xlabel 'threads'
set ylabel 'files per second'
set key top left
set grid
set xrange [0:*]
set yrange [0:*]
set logscale y
set yrange [*:*]
plot '{data}' using 1:2 with linespoints lw 2 title 'batch mode, to au', \\
     '' using 1:3 with lines dt 2 title 'linear from 1 thread (au)', \\
     '' using 1:4 with linespoints lw 2 title 'batch mode, to IMA ADPCM wav', \\
     '' using 1:5 with lines dt 2 title 'linear from 1 thread (ADPCM)', \\
     {xargs_rate:.1f} with lines lw 2 title "README's xargs recipe to au, -P {cores}"
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--plot")
    ap.add_argument("--readme", default=os.path.join(os.path.dirname(__file__), "..", "README.md"))
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    cores = os.cpu_count() or 1
    work = os.path.abspath(os.path.join(args.work, "batch"))
    shutil.rmtree(work, ignore_errors=True)
    top = os.path.join(work, "archive")
    out = os.path.join(work, "out")
    size = archive(top, args.files)
    # The recipe calls the program by name.
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir)
    os.symlink(program, os.path.join(bindir, "brindlewhistle"))
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"])
    recipe = readme_recipe(args.readme)
    # One run of the largest kind of file, for its peak memory.
    sample = max((os.path.join(f, n) for f, _, names in os.walk(top) for n in names), key=os.path.getsize)
    _, onerss = timed([program, sample, os.path.join(work, "one.au")], work)

    counts = sorted({1, 2, 3, 4, 6, 8, cores})
    batch = {n: [] for n in counts}
    adpcm = {n: [] for n in counts}
    rss = {n: 0.0 for n in counts}
    xargs = []
    for _ in range(args.rounds):
        for n in counts:
            for walls, words in ((batch, ["au"]), (adpcm, ["wav", "-I"])):
                shutil.rmtree(out, ignore_errors=True)
                wall, peak = timed([program, "--batch-dir", top, out, "--threads", str(n), "--to"] + words, work)
                walls[n].append(wall)
                rss[n] = max(rss[n], peak)
        removeoutputs(top)
        start = time.perf_counter()
        subprocess.run(["sh", "-c", recipe], cwd=top, env=env, check=True, stderr=subprocess.DEVNULL)
        xargs.append(time.perf_counter() - start)
        removeoutputs(top)
    shutil.rmtree(out, ignore_errors=True)

    xw = median(xargs)
    curve = [(n, args.files / median(batch[n]), rss[n]) for n in counts]
    acurve = [(n, args.files / median(adpcm[n]), rss[n]) for n in counts]
    one = curve[0][1]
    aone = acurve[0][1]
    lines = ["<!-- batch -->", "## An archive in one process: the batch mode", "",
             "Measured by `bench/batch.py` (run by `bench/run.sh`), %d rounds, medians: %d WAVs of 0.1 to 2 s "
             "(16-bit, %s Hz, mono and stereo; %.0f MB in all) in folders of 100, converted to Sun audio by "
             "`brindlewhistle --batch-dir IN OUT --to au --threads N`, and by the README's xargs recipe "
             "(one process a file, `-P %d`) on the same %d cores. One run of a single file peaks at %.1f MiB."
             % (args.rounds, args.files, ", ".join(str(r) for r in RATES), size / 1e6, cores, cores, onerss), "",
             "| tool | threads | median s | files per second | × 1 thread | × linear | × xargs | peak RSS MiB | "
             "÷ (threads × one run's) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for n, rate, peak in curve:
        lines.append("| batch mode, to au | %d | %.3f | %.0f | %.2f | %.2f | %.2f | %.1f | %.2f |"
                     % (n, args.files / rate, rate, rate / one, rate / one / n, xw / (args.files / rate), peak,
                        peak / (n * onerss)))
    lines.append("| xargs recipe, to au | %d processes | %.3f | %.0f | | | 1.00 | | |" % (cores, xw, args.files / xw))
    for n, rate, _ in acurve:
        lines.append("| batch mode, to IMA ADPCM wav | %d | %.3f | %.0f | %.2f | %.2f | | | |"
                     % (n, args.files / rate, rate, rate / aone, rate / aone / n))
    lines += ["", "![files per second by thread count](batch.png)", "", "<!-- /batch -->"]
    section = "\n".join(lines) + "\n"
    text = open(args.results).read() if os.path.exists(args.results) else ""
    if "<!-- batch -->" in text:
        text = re.sub(r"<!-- batch -->.*?<!-- /batch -->\n", lambda m: section, text, flags=re.S)
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(args.results, "w") as f:
        f.write(text)
    if args.plot:
        plot(args.plot, work, curve, acurve, cores, args.files / xw)
    shutil.rmtree(work, ignore_errors=True)
    sys.stdout.write(section)


if __name__ == "__main__":
    main()
