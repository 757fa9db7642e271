"""Interleaved timing of brindlewhistle beside cat, dd and the peer converters.

Every round runs every command of a group once, in turn, so that a drifting machine moves
all of them alike; figures are medians over the rounds, and ratios are taken round by round.
Peak RSS comes from GNU time, which runs each command as its own child.
"""
import argparse
import math
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import time

TIME = shutil.which("time") or "/usr/bin/time"


def run(cmd, cwd):
    """Wall seconds and peak RSS in KiB of one run of cmd (a list, or a shell string).

    GNU time reports the peak RSS: a child forked from this Python process would count
    Python's own pages until it execs, so its rusage says too much.
    """
    argv = ["sh", "-c", cmd] if isinstance(cmd, str) else list(cmd)
    rssfile = os.path.join(cwd, "rss.txt")
    start = time.perf_counter()
    proc = subprocess.run([TIME, "-f", "%M", "-o", rssfile] + argv, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"command failed ({proc.returncode}): {cmd}")
    with open(rssfile) as f:
        rss = int(f.read().split()[-1])
    return wall, rss


def measure(group, cwd, rounds):
    """group: list of (label, cmd). Returns {label: (walls, rss_max)}."""
    walls = {label: [] for label, _ in group}
    rss = {label: 0 for label, _ in group}
    for label, cmd in group:  # warm-up
        run(cmd, cwd)
    for _ in range(rounds):
        for label, cmd in group:
            w, r = run(cmd, cwd)
            walls[label].append(w)
            rss[label] = max(rss[label], r)
    return walls, rss


def ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def generate(work, bw):
    """600 s of 16-bit stereo at 44100 Hz, plus the derived inputs."""
    sw = os.path.join(work, "in.sw")
    if not os.path.exists(sw) or os.path.getsize(sw) != 600 * 44100 * 4:
        # Ten distinct seconds of two tones with noise, repeated to ten minutes.
        seconds = []
        for s in range(10):
            data = bytearray()
            for i in range(s * 44100, (s + 1) * 44100):
                left = int(20000 * math.sin(i * 0.0627)) + (i * 7919) % 2001 - 1000
                right = int(15000 * math.sin(i * 0.0411)) + (i * 104729) % 1001 - 500
                data += struct.pack("<hh", left, right)
            seconds.append(bytes(data))
        with open(sw, "wb") as f:
            for s in range(600):
                f.write(seconds[s % 10])
    steps = [
        (["-r", "44100", "-c", "2", "in.sw", "in.wav"], "in.wav"),
        (["in.wav", "-U", "-b", "in.au"], "in.au"),
        (["in.wav", "-b", "in8.wav"], "in8.wav"),
        (["-r", "22050", "-c", "2", "in.sw", "-c", "1", "mono22.sw", "avg"], "mono22.sw"),
    ]
    for args, out in steps:
        if not os.path.exists(os.path.join(work, out)):
            subprocess.run([bw] + args, cwd=work, check=True)
    mono = os.path.join(work, "mono22.sw")
    with open(mono, "rb+") as f:
        f.truncate(600 * 22050 * 2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--results", required=True)
    ap.add_argument("--plot", required=True)
    args = ap.parse_args()
    bw = os.path.abspath(args.program)
    work = args.work
    generate(work, bw)
    ffmpeg = shutil.which("ffmpeg")
    sndfile = shutil.which("sndfile-convert")
    ff = [ffmpeg, "-loglevel", "error", "-y", "-i"] if ffmpeg else None
    size = os.path.getsize(os.path.join(work, "in.wav"))

    def limit(src, dst):
        return [("cat", f"cat {src} > {dst}"), ("dd bs=64K", f"dd if={src} of={dst} bs=64K status=none")]

    conversions = [
        ("wav16 → au16", "in.wav",
         [("brindlewhistle", [bw, "in.wav", "out.au"])] +
         ([("ffmpeg", ff + ["in.wav", "-c:a", "pcm_s16be", "-f", "au", "ff.au"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-pcm16", "in.wav", "sf.au"])] if sndfile else [])),
        ("wav16 → au u-law", "in.wav",
         [("brindlewhistle", [bw, "in.wav", "-U", "-b", "out.au"])] +
         ([("ffmpeg", ff + ["in.wav", "-c:a", "pcm_mulaw", "-f", "au", "ff.au"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-ulaw", "in.wav", "sf.au"])] if sndfile else [])),
        ("wav16 → aiff16", "in.wav",
         [("brindlewhistle", [bw, "in.wav", "out.aiff"])] +
         ([("ffmpeg", ff + ["in.wav", "-c:a", "pcm_s16be", "-f", "aiff", "ff.aiff"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-pcm16", "in.wav", "sf.aiff"])] if sndfile else [])),
        ("au u-law → wav16", "in.au",
         [("brindlewhistle", [bw, "in.au", "-w", "out.wav"])] +
         ([("ffmpeg", ff + ["in.au", "-c:a", "pcm_s16le", "-f", "wav", "ff.wav"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-pcm16", "in.au", "sf.wav"])] if sndfile else [])),
        ("wav8 → wav16", "in8.wav",
         [("brindlewhistle", [bw, "in8.wav", "-w", "out.wav"])] +
         ([("ffmpeg", ff + ["in8.wav", "-c:a", "pcm_s16le", "-f", "wav", "ff.wav"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-pcm16", "in8.wav", "sf.wav"])] if sndfile else [])),
        ("sw → sw -x", "in.sw", [("brindlewhistle", [bw, "in.sw", "-x", "out.sw"])]),
        ("sw → ul", "in.sw", [("brindlewhistle", [bw, "in.sw", "out.ul"])]),
        ("wav16 → voc (mono)", "in.wav", [("brindlewhistle", [bw, "in.wav", "-c", "1", "out.voc"])]),
        ("wav16 → 8svx (stereo)", "in.wav", [("brindlewhistle", [bw, "in.wav", "out.8svx"])]),
        ("8svx (stereo) → wav16", "out.8svx", [("brindlewhistle", [bw, "out.8svx", "-w", "back.wav"])]),
        ("sw 22050 mono → hcom", "mono22.sw", [("brindlewhistle", [bw, "-r", "22050", "mono22.sw", "out.hcom"])]),
        ("hcom → sw", "out.hcom", [("brindlewhistle", [bw, "out.hcom", "-t", "sw", "back.sw"])]),
    ]
    rows = []
    for name, src, tools in conversions:
        group = tools + limit(src, "lim.out")
        walls, rss = measure(group, work, args.rounds)
        base = walls["brindlewhistle"]
        row = {"name": name, "bytes": os.path.getsize(os.path.join(work, src)), "tools": []}
        for label, _ in group:
            row["tools"].append((label, statistics.median(walls[label]), rss[label] / 1024,
                                 ratio(walls[label], base)))
        rows.append(row)
        print(name, " ".join(f"{l}={m:.3f}s" for l, m, _, _ in row["tools"]), flush=True)

    samples = size // 2
    effects = [
        ("copy", [], []), ("avg", ["-c", "2"], ["-c", "1"]), ("pred -c", [], []), ("stat", [], []),
        ("vibro 5", [], []), ("echo 0.1 0.5", [], []), ("band 1000", [], []), ("lowp 1000", [], []),
        ("rate", [], ["-r", "48000"]),
    ]
    group = []
    for label, inopts, outopts in effects:
        group.append((label, [bw, "-r", "44100", "-c", "2"] + inopts + ["in.sw"] + outopts + ["out.sw"] + label.split()))
    walls, rss = measure(group, work, args.rounds)
    effectrows = []
    for label, _ in group:
        ns = statistics.median(walls[label]) / samples * 1e9
        effectrows.append((label, ns, ratio(walls[label], walls["copy"]), rss[label] / 1024))
        print(f"effect {label}: {ns:.2f} ns/sample", flush=True)

    write_results(args, rows, effectrows, samples)
    plot(args, rows, work)


def write_results(args, rows, effectrows, samples):
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    lines = ["# Benchmark results", "",
             f"Measured by `bench/run.sh` on {platform.node()}: {os.cpu_count()} cores, {cpu}, "
             f"Linux {platform.release()}, scratch in `{args.work}`; {args.rounds} interleaved rounds, "
             "medians; a ratio is the median of the per-round ratios to brindlewhistle "
             "(above 1 means slower than brindlewhistle).", "",
             "The 16-bit inputs are 600 s of stereo at 44100 Hz (105,840,044 bytes as WAV). "
             "`cat` copies inside the kernel and never touches the data; `dd bs=64K` reads and writes "
             "the same blocks a converter must, and is the practical limit. Both copy the input only, so "
             "for a conversion whose output is larger than its input (u-law or 8-bit to 16-bit) they "
             "understate the limit.", "",
             "![time per conversion](results.png)", "",
             "| conversion | tool | median s | × brindlewhistle | peak RSS MiB |", "|---|---|---|---|---|"]
    for row in rows:
        for label, med, rss, rat in row["tools"]:
            lines.append(f"| {row['name']} | {label} | {med:.3f} | {rat:.2f} | {rss:.1f} |")
    lines += ["", f"Effects on the 16-bit stereo input ({samples:,} samples in, written as `sw`):", "",
              "| effect | ns per sample | × copy | peak RSS MiB |", "|---|---|---|---|"]
    for label, ns, rat, rss in effectrows:
        lines.append(f"| {label} | {ns:.2f} | {rat:.2f} | {rss:.1f} |")
    with open(args.results, "w") as f:
        f.write("\n".join(lines) + "\n")


def plot(args, rows, work):
    if not shutil.which("gnuplot"):
        return
    data = os.path.join(work, "plot.dat")
    tools = ["brindlewhistle", "dd bs=64K", "cat", "sndfile-convert", "ffmpeg"]
    peer = [r for r in rows if len(r["tools"]) > 3]
    with open(data, "w") as f:
        f.write("conversion " + " ".join(f'"{t}"' for t in tools) + "\n")
        for r in peer:
            t = {label: med for label, med, _, _ in r["tools"]}
            f.write(f'"{r["name"]}" ' + " ".join(f"{t.get(x, float('nan')):.4f}" for x in tools) + "\n")
    script = f"""
set terminal pngcairo size 1100,560 noenhanced font ',10'
set output '{os.path.abspath(args.plot)}'
set title 'Time per conversion of 105 MB (median of interleaved rounds)'
set ylabel 'seconds'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key top left
set grid ytics
set yrange [0:*]
plot for [i=2:{len(tools) + 1}] '{data}' using i:xtic(1) title columnheader(i)
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=False)


if __name__ == "__main__":
    sys.exit(main())
