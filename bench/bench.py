"""Interleaved timing of brindlewhistle beside cat, dd and the peer converters.

Every round runs every command of a group once, in turn, so that a drifting machine moves
all of them alike; figures are medians over the rounds, and ratios are taken round by round.
Peak RSS comes from GNU time, which runs each command as its own child.
"""
import argparse
import json
import math
import os
import platform
import random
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


# HCOM is measured at these lengths in seconds, against this copy of the same samples.
HCOMLENGTHS = (60, 1000)
HCOMCOPY = "16-bit copy, sw → au16"
# The reference of the 8SVX group: our 16-bit copy of the same samples.
SVXCOPY = "16-bit copy, wav16 → au16"

# The reference of the Wave64 and RF64 group: our 16-bit WAV copy of the same samples.
WAVECOPY = "16-bit copy, wav16 → wav16"
# The reference of the floating-point group, the same copy.
FLOATCOPY = WAVECOPY

# resample against our own copy of the same samples (sw → sw), mono and stereo: these rate
# pairs on 1000 s of 44100 Hz frames (read as 48000 Hz for that pair), and a file of 1 s.
RESAMPLESECONDS = 1000
RESAMPLEPAIRS = ((44100, 48000), (48000, 44100), (44100, 8000))
RESAMPLECOPY = "copy, sw → sw"
# The effects held to 2 times the copy, mono and stereo.
EFFECTSWITHIN2 = ("band 1000", "band -n 1000", "lowp 1000", "stat")

# The effects row of bench/bandlimit.c: band's filter recurrence on samples in memory, no I/O.
RECURRENCE = "band 1000, its recurrence alone (bandlimit.c)"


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
        (["in.wav", "-3", "in24.wav"], "in24.wav"),
        (["in.wav", "-f", "inf32.wav"], "inf32.wav"),
        (["-r", "22050", "-c", "2", "in.sw", "-c", "1", "mono22.sw", "avg"], "mono22.sw"),
        (["-r", "44100", "-c", "4", "in.sw", "in4.au"], "in4.au"),
        (["in.wav", "in2.8svx"], "in2.8svx"),
        (["in4.au", "in4.8svx"], "in4.8svx"),
        (["in.wav", "in.w64"], "in.w64"),
        (["in.wav", "-M", "inms.wav"], "inms.wav"),
        (["in.wav", "-I", "inima.wav"], "inima.wav"),
    ]
    for args, out in steps:
        if not os.path.exists(os.path.join(work, out)):
            subprocess.run([bw] + args, cwd=work, check=True)
    # RF64 of the same samples: our WAV (RIFF, JUNK of 28 bytes, fmt of 16, data) with JUNK as
    # ds64 and the 32-bit lengths all ones, as the writer makes it past 4 GiB.
    rf64 = os.path.join(work, "in-rf64.wav")
    if not os.path.exists(rf64):
        with open(os.path.join(work, "in.wav"), "rb") as f:
            wav = f.read()
        data = len(wav) - 80
        with open(rf64, "wb") as f:
            f.write(b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVEds64" + struct.pack("<IQQQI", 28, data + 72, data, data // 4, 0))
            f.write(wav[48:72] + b"data" + struct.pack("<I", 0xFFFFFFFF) + wav[80:])
    # resample's inputs: the stereo signal repeated to 1000 s, its mono average, and 1 s of each.
    with open(sw, "rb") as f:
        signal = f.read()
    for channels in (2, 1):
        name = os.path.join(work, f"rs{RESAMPLESECONDS}-{channels}.sw")
        size = RESAMPLESECONDS * 44100 * 2 * channels
        if not os.path.exists(name) or os.path.getsize(name) != size:
            if channels == 2:
                with open(name, "wb") as f:
                    for start in range(0, size, len(signal)):
                        f.write(signal[:min(len(signal), size - start)])
            else:
                subprocess.run([bw, "-r", "44100", "-c", "2", f"rs{RESAMPLESECONDS}-2.sw", "-c", "1",
                                f"rs{RESAMPLESECONDS}-1.sw", "avg"], cwd=work, check=True)
        with open(name, "rb") as f, open(os.path.join(work, f"rs1-{channels}.sw"), "wb") as g:
            g.write(f.read(44100 * 2 * channels))
    mono = os.path.join(work, "mono22.sw")
    with open(mono, "rb+") as f:
        f.truncate(600 * 22050 * 2)
    # HCOM at 60 s and 1000 s of the same mono signal, and the files its writer makes.
    with open(mono, "rb") as f:
        signal = f.read()
    for seconds in HCOMLENGTHS:
        sw = os.path.join(work, f"hcom{seconds}.sw")
        if not os.path.exists(sw) or os.path.getsize(sw) != seconds * 22050 * 2:
            with open(sw, "wb") as f:
                for start in range(0, seconds * 22050 * 2, len(signal)):
                    f.write(signal[:min(len(signal), seconds * 22050 * 2 - start)])
        subprocess.run([bw, "-r", "22050", f"hcom{seconds}.sw", f"hcom{seconds}.hcom"], cwd=work, check=True)


def resamplegroup(bw, work, rounds):
    """resample against the copy of the same samples, each layout and length in rounds of its
    own; the 1 s files in five times as many rounds."""
    resamplerows = []
    for seconds, n in ((RESAMPLESECONDS, rounds), (1, 5 * rounds)):
        for channels in (1, 2):
            src = f"rs{seconds}-{channels}.sw"
            group = [(RESAMPLECOPY, [bw, "-r", "44100", "-c", str(channels), src, "rscopy.sw"])]
            for rin, rout in (RESAMPLEPAIRS if seconds > 1 else ((44100, 48000), (44100, 8000))):
                group.append((f"{rin} → {rout}", [bw, "-r", str(rin), "-c", str(channels), src, "-r", str(rout),
                                                   "rsout.sw", "resample"]))
            walls, rss = measure(group, work, n)
            layout = "mono" if channels == 1 else "stereo"
            for label, _ in group:
                resamplerows.append((seconds, layout, label, statistics.median(walls[label]),
                                     ratio(walls[label], walls[RESAMPLECOPY]), rss[label] / 1024))
                print(f"resample {seconds} s {layout} {label}: {statistics.median(walls[label]):.4f} s", flush=True)
    return resamplerows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--results", required=True)
    ap.add_argument("--plot", required=True)
    ap.add_argument("--program-shared", help="the same program built with BW_STATIC=OFF, for the small files")
    ap.add_argument("--limit", required=True, help="the C limit program")
    ap.add_argument("--limit-static", required=True, help="the same, linked statically")
    ap.add_argument("--bandlimit", help="bench/bandlimit.c built: band's recurrence alone, timed beside the effects")
    ap.add_argument("--save", help="write the figures of this run to this JSON file")
    ap.add_argument("--before", help="JSON figures of an earlier run, shown beside this one")
    ap.add_argument("--label", default="", help="what was measured (a build, a commit)")
    ap.add_argument("--only", choices=["resample", "adpcm"],
                    help="measure this group alone (resample, or the ADPCM conversions): its rows replace "
                         "those of the figures in --save, an earlier full run's, and the results and the plot "
                         "are written from them")
    args = ap.parse_args()
    bw = os.path.abspath(args.program)
    lim = os.path.abspath(args.limit)
    limstatic = os.path.abspath(args.limit_static)
    work = args.work
    generate(work, bw)
    if args.only:
        if not args.save or not os.path.exists(args.save):
            sys.exit("bench.py: --only needs --save naming the figures of a full run")
        with open(args.save) as f:
            figures = json.load(f)
        figures["label"] = f"{figures['label']}; the {args.only} rows: {args.label}, {args.rounds} rounds"
    if args.only == "resample":
        figures["resample"] = resamplegroup(bw, work, args.rounds)
        finish(args, figures, work, os.path.getsize(os.path.join(work, "in.wav")) // 2)
        return
    smallfiles = generatesmall(work)
    ffmpeg = shutil.which("ffmpeg")
    sndfile = shutil.which("sndfile-convert")
    ff = [ffmpeg, "-loglevel", "error", "-y", "-i"] if ffmpeg else None
    size = os.path.getsize(os.path.join(work, "in.wav"))

    def limit(src, dst):
        return [("cat", f"cat {src} > {dst}"), ("dd bs=64K", f"dd if={src} of={dst} bs=64K status=none")]

    conversions = [
        ("wav16 → au16", "in.wav",
         [("brindlewhistle", [bw, "in.wav", "out.au"]), ("C limit", [lim, "in.wav", "lim.au"])] +
         ([("ffmpeg", ff + ["in.wav", "-c:a", "pcm_s16be", "-f", "au", "ff.au"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-pcm16", "in.wav", "sf.au"])] if sndfile else [])),
        ("wav16 → au u-law", "in.wav",
         [("brindlewhistle", [bw, "in.wav", "-U", "-b", "out.au"]), ("C limit", [lim, "-u", "in.wav", "lim.au"])] +
         ([("ffmpeg", ff + ["in.wav", "-c:a", "pcm_mulaw", "-f", "au", "ff.au"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-ulaw", "in.wav", "sf.au"])] if sndfile else [])),
        ("wav16 → au A-law", "in.wav",
         [("brindlewhistle", [bw, "in.wav", "-A", "-b", "out.au"]), ("C limit", [lim, "-a", "in.wav", "lim.au"])] +
         ([("ffmpeg", ff + ["in.wav", "-c:a", "pcm_alaw", "-f", "au", "ff.au"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-alaw", "in.wav", "sf.au"])] if sndfile else [])),
        ("wav16 → aiff16", "in.wav",
         [("brindlewhistle", [bw, "in.wav", "out.aiff"])] +
         ([("ffmpeg", ff + ["in.wav", "-c:a", "pcm_s16be", "-f", "aiff", "ff.aiff"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-pcm16", "in.wav", "sf.aiff"])] if sndfile else [])),
        ("au u-law → wav16", "in.au",
         [("brindlewhistle", [bw, "in.au", "-w", "out.wav"])] +
         ([("ffmpeg", ff + ["in.au", "-c:a", "pcm_s16le", "-f", "wav", "ff.wav"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-pcm16", "in.au", "sf.wav"])] if sndfile else [])),
        ("wav24 → au24", "in24.wav",
         [("brindlewhistle", [bw, "in24.wav", "out.au"]), ("C limit", [lim, "-3", "in24.wav", "lim.au"])] +
         ([("ffmpeg", ff + ["in24.wav", "-c:a", "pcm_s24be", "-f", "au", "ff.au"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-pcm24", "in24.wav", "sf.au"])] if sndfile else [])),
        # The volume stage and 8-bit widening against the copy of the same samples, in one group.
        ("wav16 → au16 -v 0.7", "in.wav",
         [("brindlewhistle", [bw, "-v", "0.7", "in.wav", "out.au"]), ("copy", [bw, "in.wav", "copy.au"])]),
        ("wav8 → wav8 -v 0.7", "in8.wav",
         [("brindlewhistle", [bw, "-v", "0.7", "in8.wav", "out.wav"]), ("copy", [bw, "in8.wav", "copy.wav"]),
          ("16-bit copy", [bw, "in.wav", "copy16.wav"])]),
        ("wav24 → au24 -v 0.7", "in24.wav",
         [("brindlewhistle", [bw, "-v", "0.7", "in24.wav", "out.au"]), ("copy", [bw, "in24.wav", "copy.au"])]),
        ("wav8 → wav16 ÷ 16-bit copy", "in8.wav",
         [("brindlewhistle", [bw, "in8.wav", "-w", "out.wav"]), ("16-bit copy", [bw, "in.wav", "copy16.wav"])]),
        ("wav8 → wav16", "in8.wav",
         [("brindlewhistle", [bw, "in8.wav", "-w", "out.wav"])] +
         ([("ffmpeg", ff + ["in8.wav", "-c:a", "pcm_s16le", "-f", "wav", "ff.wav"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-pcm16", "in8.wav", "sf.wav"])] if sndfile else [])),
        # ADPCM: decoding against the peers' decoders of the same file, coding against our
        # 16-bit copy of the same samples.
        ("MS ADPCM wav → wav16", "inms.wav",
         [("brindlewhistle", [bw, "inms.wav", "out.wav"])] +
         ([("ffmpeg", ff + ["inms.wav", "-c:a", "pcm_s16le", "-f", "wav", "ff.wav"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-pcm16", "inms.wav", "sf.wav"])] if sndfile else [])),
        ("IMA ADPCM wav → wav16", "inima.wav",
         [("brindlewhistle", [bw, "inima.wav", "out.wav"])] +
         ([("ffmpeg", ff + ["inima.wav", "-c:a", "pcm_s16le", "-f", "wav", "ff.wav"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-pcm16", "inima.wav", "sf.wav"])] if sndfile else [])),
        ("wav16 → MS ADPCM wav", "in.wav",
         [("brindlewhistle", [bw, "in.wav", "-M", "out.wav"]), ("16-bit copy", [bw, "in.wav", "copy16.wav"])] +
         ([("ffmpeg", ff + ["in.wav", "-c:a", "adpcm_ms", "-f", "wav", "ff.wav"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-ms-adpcm", "in.wav", "sf.wav"])] if sndfile else [])),
        ("wav16 → IMA ADPCM wav", "in.wav",
         [("brindlewhistle", [bw, "in.wav", "-I", "out.wav"]), ("16-bit copy", [bw, "in.wav", "copy16.wav"])] +
         ([("ffmpeg", ff + ["in.wav", "-c:a", "adpcm_ima_wav", "-f", "wav", "ff.wav"])] if ff else []) +
         ([("sndfile-convert", [sndfile, "-ima-adpcm", "in.wav", "sf.wav"])] if sndfile else [])),
        ("sw → sw -x", "in.sw", [("brindlewhistle", [bw, "in.sw", "-x", "out.sw"])]),
        ("sw → ul", "in.sw", [("brindlewhistle", [bw, "in.sw", "out.ul"])]),
        ("wav16 → voc (mono)", "in.wav", [("brindlewhistle", [bw, "in.wav", "-c", "1", "out.voc"])]),
        ("wav16 → 8svx (stereo)", "in.wav", [("brindlewhistle", [bw, "in.wav", "out.8svx"])]),
        ("8svx (stereo) → wav16", "out.8svx", [("brindlewhistle", [bw, "out.8svx", "-w", "back.wav"])]),
        ("sw 22050 mono → hcom", "mono22.sw", [("brindlewhistle", [bw, "-r", "22050", "mono22.sw", "out.hcom"])]),
        ("hcom → sw", "out.hcom", [("brindlewhistle", [bw, "out.hcom", "-t", "sw", "back.sw"])]),
    ]
    if args.only == "adpcm":
        conversions = [c for c in conversions if "ADPCM" in c[0]]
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
    if args.only == "adpcm":
        measured = {r["name"]: r for r in rows}
        figures["rows"] = [measured.pop(r["name"], r) for r in figures["rows"]] + list(measured.values())
        finish(args, figures, work, os.path.getsize(os.path.join(work, "in.wav")) // 2)
        return

    # The small-files archive: one process per file, as a shell loop (the same loop for all).
    def loop(cmd):
        return f'for f in small/*.wav; do b=${{f##*/}}; {cmd}; done'
    small = [("brindlewhistle", loop(f'{bw} "$f" "smallout/${{b%.wav}}.au"')),
             ("C limit (static)", loop(f'{limstatic} "$f" "smallout/${{b%.wav}}.au"'))]
    if args.program_shared:
        bwshared = os.path.abspath(args.program_shared)
        small.insert(1, ("brindlewhistle BW_STATIC=OFF", loop(f'{bwshared} "$f" "smallout/${{b%.wav}}.au"')))
    if sndfile:
        small.append(("sndfile-convert", loop(f'{sndfile} -pcm16 "$f" "smallout/${{b%.wav}}.au"')))
    if ffmpeg:
        small.append(("ffmpeg", loop(f'{ffmpeg} -loglevel error -y -i "$f" -c:a pcm_s16be -f au "smallout/${{b%.wav}}.au"')))
    os.makedirs(os.path.join(work, "smallout"), exist_ok=True)
    walls, rss = measure(small, work, args.rounds)
    base = walls["brindlewhistle"]
    smallrow = {"name": f"{smallfiles} small WAVs → au16", "files": smallfiles, "tools": []}
    for label, _ in small:
        smallrow["tools"].append((label, statistics.median(walls[label]), rss[label] / 1024,
                                  ratio(walls[label], base)))
    print(smallrow["name"], " ".join(f"{l}={m:.3f}s" for l, m, _, _ in smallrow["tools"]), flush=True)

    # Effects on mono and on stereo 44100 Hz input of the same number of samples.
    samples = size // 2
    effects = [
        ("copy", [], []), ("avg", [], ["-c", "1"]), ("pred -c", [], []), ("stat", [], []),
        ("vibro 5", [], []), ("echo 0.1 0.5", [], []), ("band 1000", [], []), ("band -n 1000", [], []),
        ("lowp 1000", [], []),
        ("rate 48000", [], ["-r", "48000"]), ("rate 22050", [], ["-r", "22050"]),
    ]
    effectrows = []
    for layout, channels in (("mono", "1"), ("stereo", "2")):
        group = []
        for label, inopts, outopts in effects:
            if label == "avg" and channels == "1":
                continue
            name = label.split()[0]
            group.append((label, [bw, "-r", "44100", "-c", channels] + inopts + ["in.sw"] + outopts +
                          ["out.sw", name] + ([] if name == "rate" else label.split()[1:])))
        if channels == "1" and args.bandlimit:
            group.append((RECURRENCE, [os.path.abspath(args.bandlimit), str(samples)]))
        walls, rss = measure(group, work, args.rounds)
        for label, _ in group:
            ns = statistics.median(walls[label]) / samples * 1e9
            effectrows.append((layout, label, ns, ratio(walls[label], walls["copy"]), rss[label] / 1024))
            print(f"effect {layout} {label}: {ns:.2f} ns/sample", flush=True)

    figures = {"label": args.label, "rows": rows, "small": smallrow, "effects": effectrows}
    figures["resample"] = resamplegroup(bw, work, args.rounds)
    # HCOM per sample against our own 16-bit copy of the same mono samples (sw → au16), each
    # length in rounds of its own.
    # The writer's temporary files go on the scratch file system beside the output, as for 8SVX.
    hcomrows = []
    tmpdir = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = os.path.abspath(work)
    for seconds in HCOMLENGTHS:
        group = [
            (HCOMCOPY, [bw, "-r", "22050", f"hcom{seconds}.sw", "-t", "au", "hcomcopy.au"]),
            ("decode, hcom → sw", [bw, f"hcom{seconds}.hcom", "-t", "sw", "hcomback.sw"]),
            ("encode, sw → hcom", [bw, "-r", "22050", f"hcom{seconds}.sw", "hcomout.hcom"]),
        ]
        walls, rss = measure(group, work, args.rounds)
        for label, _ in group:
            ns = statistics.median(walls[label]) / (seconds * 22050) * 1e9
            hcomrows.append((seconds, label, ns, ratio(walls[label], walls[HCOMCOPY]), rss[label] / 1024))
            print(f"hcom {seconds} s {label}: {ns:.2f} ns/sample", flush=True)
    if tmpdir is None:
        del os.environ["TMPDIR"]
    else:
        os.environ["TMPDIR"] = tmpdir
    figures["hcom"] = hcomrows
    # 8SVX keeps its channels one after the other: per sample against our own 16-bit copy of
    # the same samples (wav16 → au16), all five in the same rounds, with the writer's
    # temporary files on the scratch file system beside the output.
    svxgroup = [
        (SVXCOPY, [bw, "in.wav", "copy.au"]),
        ("stereo write, wav16 → 8svx", [bw, "in.wav", "svx2.8svx"]),
        ("stereo read, 8svx → wav16", [bw, "in2.8svx", "-w", "svx2.wav"]),
        ("4-channel write, au16 → 8svx", [bw, "in4.au", "svx4.8svx"]),
        ("4-channel read, 8svx → au16", [bw, "in4.8svx", "-w", "svx4.au"]),
    ]
    tmpdir = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = os.path.abspath(work)
    walls, rss = measure(svxgroup, work, args.rounds)
    if tmpdir is None:
        del os.environ["TMPDIR"]
    else:
        os.environ["TMPDIR"] = tmpdir
    svxrows = []
    for label, _ in svxgroup:
        ns = statistics.median(walls[label]) / samples * 1e9
        svxrows.append((label, ns, ratio(walls[label], walls[SVXCOPY]), rss[label] / 1024))
        print(f"8svx {label}: {ns:.2f} ns/sample", flush=True)

    figures["svx"] = svxrows
    # RF64 and Wave64 against our 16-bit WAV copy of the same samples, per byte (the files
    # differ only in their headers).
    wavegroup = [
        (WAVECOPY, [bw, "in.wav", "copy.wav"]),
        ("RF64 read, rf64 → wav16", [bw, "in-rf64.wav", "rf64.wav"]),
        ("Wave64 read, w64 → wav16", [bw, "in.w64", "w64.wav"]),
        ("Wave64 write, wav16 → w64", [bw, "in.wav", "out.w64"]),
        ("Wave64 copy, w64 → w64", [bw, "in.w64", "copy.w64"]),
    ]
    walls, rss = measure(wavegroup, work, args.rounds)
    waverows = []
    for label, _ in wavegroup:
        ns = statistics.median(walls[label]) / (samples * 2) * 1e9
        waverows.append((label, ns, ratio(walls[label], walls[WAVECOPY]), rss[label] / 1024))
        print(f"wave64 {label}: {ns:.3f} ns/byte", flush=True)
    figures["wave64"] = waverows
    # Floating point against our own 16-bit copy of the same samples, per byte read and written
    # (a float32 file is twice the 16-bit one), all in the same rounds.
    floatgroup = [
        (FLOATCOPY, [bw, "in.wav", "copy16.wav"], "in.wav", "copy16.wav"),
        ("float32 wav → wav16", [bw, "inf32.wav", "-w", "f16.wav"], "inf32.wav", "f16.wav"),
        ("wav16 → float32 wav", [bw, "in.wav", "-f", "f32.wav"], "in.wav", "f32.wav"),
        ("wav24 → float32 wav", [bw, "in24.wav", "-f", "f24.wav"], "in24.wav", "f24.wav"),
        ("float32 wav → float32 au", [bw, "inf32.wav", "f32.au"], "inf32.wav", "f32.au"),
    ]
    walls, rss = measure([(label, cmd) for label, cmd, _, _ in floatgroup], work, args.rounds)
    moved = {label: os.path.getsize(os.path.join(work, src)) + os.path.getsize(os.path.join(work, dst))
             for label, _, src, dst in floatgroup}
    floatrows = []
    for label, _, _, _ in floatgroup:
        perbyte = [w / moved[label] for w in walls[label]]
        copybyte = [w / moved[FLOATCOPY] for w in walls[FLOATCOPY]]
        ns = statistics.median(walls[label]) / moved[label] * 1e9
        floatrows.append((label, ns, ratio(perbyte, copybyte), rss[label] / 1024))
        print(f"float {label}: {ns:.3f} ns/byte", flush=True)
    figures["float"] = floatrows
    finish(args, figures, work, samples)


def finish(args, figures, work, samples):
    """Saves the figures, then writes the results and the plot, beside the earlier run's."""
    if args.save:
        with open(args.save, "w") as f:
            json.dump(figures, f, indent=1, ensure_ascii=False)
    before = None
    if args.before:
        with open(args.before) as f:
            before = json.load(f)
    write_results(args, figures, before, samples)
    plot(args, figures, work)


def generatesmall(work):
    """400 small 16-bit WAVs of 0.05 to 1.5 s at mixed rates, mono and stereo."""
    count = 400
    folder = os.path.join(work, "small")
    if os.path.isdir(folder) and len(os.listdir(folder)) == count:
        return count
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(13)
    noise = rng.randbytes(1 << 20)
    rates = [8000, 11025, 16000, 22050, 32000, 44100, 48000]
    for i in range(count):
        rate = rng.choice(rates)
        channels = rng.choice([1, 2])
        frames = int(rate * rng.uniform(0.05, 1.5))
        length = frames * channels * 2
        start = rng.randrange(0, len(noise) - length) & ~1
        data = noise[start:start + length]
        header = b"RIFF" + struct.pack("<I", length + 36) + b"WAVEfmt " + struct.pack(
            "<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16) + b"data" + struct.pack("<I", length)
        with open(os.path.join(folder, f"s{i:03d}.wav"), "wb") as f:
            f.write(header + data)
    return count


def target(text, value, limit, above):
    ok = value >= limit if above else value <= limit
    return f"| {text} | {value:.2f} | {'≥' if above else '≤'} {limit} | {'met' if ok else 'missed'} |"


def targets(fig):
    """The target figures of one run, each a ratio within that run."""
    out = []

    def tool(row, label):
        return next((t for t in row["tools"] if t[0] == label), None)

    for row in fig["rows"]:
        if row["name"].endswith(" -v 0.7") or row["name"] == "wav8 → wav16 ÷ 16-bit copy":
            base = tool(row, "copy") or tool(row, "16-bit copy")
            need = 1.1 if row["name"].startswith("wav8 → wav16") else 1.5
            out.append((f"{row['name']}: brindlewhistle ÷ {base[0]}", 1 / base[3], need, False))
        if row["name"] == "wav16 → au A-law":
            lim = tool(row, "C limit")
            if lim:
                out.append((f"{row['name']}: brindlewhistle ÷ C limit", 1 / lim[3], 1.0, False))
        if row["name"] in ("wav16 → au16", "wav16 → au u-law", "wav24 → au24"):
            bwt = tool(row, "brindlewhistle")
            lim = tool(row, "C limit")
            if lim:
                out.append((f"{row['name']}: brindlewhistle ÷ C limit", 1 / lim[3],
                            1.1 if row["name"] == "wav16 → au u-law" else 1.15, False))
            for peer, need in (("sndfile-convert", 2.2), ("ffmpeg", 4.5)):
                t = tool(row, peer)
                if t:
                    out.append((f"{row['name']}: {peer} ÷ brindlewhistle", t[3], need, True))
                    if lim:
                        # The most any converter can reach here: the peer against the C limit.
                        out.append((f"{row['name']}: {peer} ÷ C limit (the limit)", t[3] / lim[3], need, True))
            out.append((f"{row['name']}: peak RSS MiB", bwt[2], 4, False))
        # ADPCM: coding within 10 times our 16-bit copy of the same samples, decoding at least
        # as fast as ffmpeg's decoder of the same file.
        if row["name"] in ("wav16 → MS ADPCM wav", "wav16 → IMA ADPCM wav"):
            copy = tool(row, "16-bit copy")
            if copy:
                out.append((f"{row['name']}: brindlewhistle ÷ 16-bit copy", 1 / copy[3], 10, False))
        if row["name"] in ("MS ADPCM wav → wav16", "IMA ADPCM wav → wav16"):
            t = tool(row, "ffmpeg")
            if t:
                out.append((f"{row['name']}: ffmpeg ÷ brindlewhistle", t[3], 1, True))
    small = fig.get("small")
    if small:
        lim = tool(small, "C limit (static)")
        shared = tool(small, "brindlewhistle BW_STATIC=OFF")
        if lim:
            out.append(("small files: brindlewhistle ÷ static C limit", 1 / lim[3], 1.3, False))
            if shared:
                out.append(("small files: brindlewhistle BW_STATIC=OFF ÷ static C limit", shared[3] / lim[3], 1.3, False))
        for peer, need in (("sndfile-convert", 2), ("ffmpeg", 50)):
            t = tool(small, peer)
            if t:
                out.append((f"small files: {peer} ÷ brindlewhistle", t[3], need, True))
                if shared:
                    out.append((f"small files: {peer} ÷ brindlewhistle BW_STATIC=OFF", t[3] / shared[3], need, True))
                if lim:
                    out.append((f"small files: {peer} ÷ static C limit (the limit)", t[3] / lim[3], need, True))
    worst = {}
    for layout, label, _, rat, _ in fig["effects"]:
        if label == RECURRENCE:
            # One thread reads, filters and writes in turn: band can take no less than copy
            # plus the chain of dependent steps of its filter.
            out.append((f"band 1000 ÷ copy, {layout}: the least possible (1 + recurrence alone ÷ copy)", 1 + rat, 2.5, False))
        elif label != "copy" and rat > worst.get(layout, (0, ""))[0]:
            worst[layout] = (rat, label)
    for layout, (rat, label) in worst.items():
        out.append((f"slowest effect ÷ copy, {layout} ({label})", rat, 2.5, False))
    for layout, label, _, rat, _ in fig["effects"]:
        if label in EFFECTSWITHIN2:
            out.append((f"{label} ÷ copy, {layout}", rat, 2, False))
    for seconds, layout, label, _, rat, _ in fig.get("resample", []):
        if label != RESAMPLECOPY:
            out.append((f"resample {label} ÷ copy, {layout}, {seconds} s", rat, 5 if seconds > 1 else 1.5, False))
    for seconds, label, _, rat, _ in fig.get("hcom", []):
        if label != HCOMCOPY:
            out.append((f"HCOM {label.split(',')[0]} ÷ 16-bit copy, per sample, {seconds} s", rat, 2, False))
    for label, _, rat, _ in fig.get("svx", []):
        if label != SVXCOPY:
            out.append((f"8SVX {label} ÷ 16-bit copy, per sample", rat, 1.3 if "write" in label else 1.2, False))
    for label, _, rat, _ in fig.get("wave64", []):
        if label != WAVECOPY:
            out.append((f"{label} ÷ 16-bit copy, per byte", rat, 1.2, False))
    for label, _, rat, _ in fig.get("float", []):
        if label != FLOATCOPY:
            out.append((f"{label} ÷ 16-bit copy, per byte read and written", rat, 1.2, False))
    rssall = max([t[2] for r in fig["rows"] for t in r["tools"] if t[0] == "brindlewhistle"] +
                 [v[3] for v in fig.get("float", [])] +
                 [h[4] for h in fig.get("hcom", [])] +
                 [v[3] for v in fig.get("svx", [])] +
                 [v[3] for v in fig.get("wave64", [])] +
                 [t[2] for t in (small["tools"] if small else []) if t[0].startswith("brindlewhistle")] +
                 [e[4] for e in fig["effects"] if e[1] != RECURRENCE] +
                 [e[5] for e in fig.get("resample", [])])
    out.append(("peak RSS MiB, every brindlewhistle run", rssall, 4, False))
    return out


def write_results(args, fig, before, samples):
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
             "the same blocks a converter must. `C limit` (`bench/limit.c`) is the practical limit of a "
             "converter: read(2), convert and write(2) in 64 KiB blocks, header rewritten at the end.", ""]
    if before:
        lines += [f"This run: {fig['label']}. Before: {before['label']}, measured the same way on the "
                  "same machine; compare the ratios, which hold within one run, rather than the seconds.", ""]
    lines += ["## Targets", "", "| figure | this run | target | |" + (" before |" if before else ""),
              "|---|---|---|---|" + ("---|" if before else "")]
    old = {t[0]: t[1] for t in targets(before)} if before else {}
    for text, value, limit, above in targets(fig):
        line = target(text, value, limit, above)
        if before:
            line += f" {old[text]:.2f} |" if text in old else " |"
        lines.append(line)
    lines += ["", "![time per conversion](results.png)", "",
              "## Conversions", "",
              "| conversion | tool | median s | × brindlewhistle | peak RSS MiB |" + (" before: × brindlewhistle |" if before else ""),
              "|---|---|---|---|---|" + ("---|" if before else "")]

    def beforecell(rowname, label, rows):
        if not before:
            return ""
        for r in rows:
            if r["name"] == rowname:
                for t in r["tools"]:
                    if t[0] == label:
                        return f" {t[3]:.2f} |"
        return " |"
    for row in fig["rows"]:
        for label, med, rss, rat in row["tools"]:
            lines.append(f"| {row['name']} | {label} | {med:.3f} | {rat:.2f} | {rss:.1f} |" +
                         beforecell(row["name"], label, before["rows"] if before else []))
    small = fig["small"]
    lines += ["", "## An archive of small files", "",
              f"{small['files']} WAVs of 0.05 to 1.5 s, 16-bit, 8000 to 48000 Hz, mono and stereo, each "
              "converted to au16 by its own process (one shell loop per tool).", "",
              "| tool | median s | ms per file | × brindlewhistle | peak RSS MiB |" + (" before: × brindlewhistle |" if before else ""),
              "|---|---|---|---|---|" + ("---|" if before else "")]
    for label, med, rss, rat in small["tools"]:
        lines.append(f"| {label} | {med:.3f} | {med / small['files'] * 1000:.2f} | {rat:.2f} | {rss:.1f} |" +
                     beforecell(small["name"], label, [before["small"]] if before else []))
    lines += ["", f"## Effects", "", f"{samples:,} samples of 16-bit input at 44100 Hz, mono and stereo, "
              "written as `sw`; rate converts to the rate named.", "",
              "| input | effect | ns per sample | × copy | peak RSS MiB |" + (" before: × copy |" if before else ""),
              "|---|---|---|---|---|" + ("---|" if before else "")]
    oldeff = {(e[0], e[1]): e[3] for e in before["effects"]} if before else {}
    for layout, label, ns, rat, rss in fig["effects"]:
        cell = ""
        if before:
            cell = f" {oldeff[(layout, label)]:.2f} |" if (layout, label) in oldeff else " |"
        lines.append(f"| {layout} | {label} | {ns:.2f} | {rat:.2f} | {rss:.1f} |" + cell)
    if fig.get("hcom"):
        lines += ["", "## HCOM", "", "The mono signal at 22050 Hz for 60 s and 1000 s (1,323,000 and 22,050,000 "
                  "samples), decoded from and encoded to HCOM, against our own 16-bit copy of the same samples "
                  "in the same rounds, with the writer's temporary files in the scratch directory (TMPDIR).", "",
                  "| length | work | ns per sample | × 16-bit copy | peak RSS MiB |" + (" before: × 16-bit copy |" if before else ""),
                  "|---|---|---|---|---|" + ("---|" if before else "")]
        oldhcom = {(h[0], h[1]): h[3] for h in before.get("hcom", [])} if before else {}
        for seconds, label, ns, rat, rss in fig["hcom"]:
            cell = ""
            if before:
                cell = f" {oldhcom[(seconds, label)]:.2f} |" if (seconds, label) in oldhcom else " |"
            lines.append(f"| {seconds} s | {label} | {ns:.2f} | {rat:.2f} | {rss:.1f} |" + cell)
    if fig.get("resample"):
        lines += ["", "## resample", "", f"{RESAMPLESECONDS} s and 1 s of 16-bit input (44100 Hz frames, read as 48000 Hz "
                  "for that pair), mono and stereo, written as `sw`, against our own copy of the same samples "
                  "(sw → sw) in the same rounds; the 1 s files in five times as many rounds.", "",
                  "| length | input | rates | median s | × copy | peak RSS MiB |" + (" before: × copy |" if before else ""),
                  "|---|---|---|---|---|---|" + ("---|" if before else "")]
        oldrs = {(e[0], e[1], e[2]): e[4] for e in before.get("resample", [])} if before else {}
        for seconds, layout, label, med, rat, rss in fig["resample"]:
            cell = ""
            if before:
                cell = f" {oldrs[(seconds, layout, label)]:.2f} |" if (seconds, layout, label) in oldrs else " |"
            lines.append(f"| {seconds} s | {layout} | {label} | {med:.4f} | {rat:.2f} | {rss:.1f} |" + cell)
    if fig.get("svx"):
        lines += ["", "## 8SVX channels", "", f"{samples:,} samples of 16-bit input at 44100 Hz, stereo and "
                  "4 channels, against our own 16-bit copy of the same samples in the same rounds; the "
                  "writer's temporary channel files in the scratch directory (TMPDIR).", "",
                  "| work | ns per sample | × 16-bit copy | peak RSS MiB |" + (" before: × 16-bit copy |" if before else ""),
                  "|---|---|---|---|" + ("---|" if before else "")]
        oldsvx = {e[0]: e[2] for e in before.get("svx", [])} if before else {}
        for label, ns, rat, rss in fig["svx"]:
            cell = ""
            if before:
                cell = f" {oldsvx[label]:.2f} |" if label in oldsvx else " |"
            lines.append(f"| {label} | {ns:.2f} | {rat:.2f} | {rss:.1f} |" + cell)
    if fig.get("wave64"):
        lines += ["", "## RF64 and Wave64", "", f"{samples:,} samples of 16-bit stereo at 44100 Hz in RF64 "
                  "(as the WAV writer makes it past 4 GiB) and Wave64, against our own 16-bit WAV copy of the same "
                  "samples in the same rounds.", "",
                  "| work | ns per byte | × 16-bit copy | peak RSS MiB |" + (" before: × 16-bit copy |" if before else ""),
                  "|---|---|---|---|" + ("---|" if before else "")]
        oldwave = {e[0]: e[2] for e in before.get("wave64", [])} if before else {}
        for label, ns, rat, rss in fig["wave64"]:
            cell = ""
            if before:
                cell = f" {oldwave[label]:.2f} |" if label in oldwave else " |"
    if fig.get("float"):
        lines += ["", "## Floating point", "", "The 16-bit input, its float32 and 24-bit copies, converted to "
                  "and from float32 WAV, against our own 16-bit WAV copy of the same samples in the same "
                  "rounds, per byte read and written.", "",
                  "| work | ns per byte | × 16-bit copy | peak RSS MiB |" + (" before: × 16-bit copy |" if before else ""),
                  "|---|---|---|---|" + ("---|" if before else "")]
        oldfloat = {e[0]: e[2] for e in before.get("float", [])} if before else {}
        for label, ns, rat, rss in fig["float"]:
            cell = ""
            if before:
                cell = f" {oldfloat[label]:.2f} |" if label in oldfloat else " |"
            lines.append(f"| {label} | {ns:.3f} | {rat:.2f} | {rss:.1f} |" + cell)
    with open(args.results, "w") as f:
        f.write("\n".join(lines) + "\n")


def plot(args, fig, work):
    if not shutil.which("gnuplot"):
        return
    data = os.path.join(work, "plot.dat")
    tools = ["brindlewhistle", "C limit", "dd bs=64K", "cat", "sndfile-convert", "ffmpeg"]
    peer = [r for r in fig["rows"] if len(r["tools"]) > 3]
    with open(data, "w") as f:
        f.write("conversion " + " ".join(f'"{t}"' for t in tools) + "\n")
        for r in peer:
            t = {label: med for label, med, _, _ in r["tools"]}
            f.write(f'"{r["name"]}" ' + " ".join(f"{t.get(x, float('nan')):.4f}" for x in tools) + "\n")
    # Work measured per sample against our own 16-bit copy, with the ratio it must stay within.
    copyrows = [(f"HCOM {label.split(',')[0]} {seconds} s", rat, 2) for seconds, label, _, rat, _ in fig.get("hcom", [])
                if label != HCOMCOPY]
    copyrows += [(f"{label} {layout}", rat, 2) for layout, label, _, rat, _ in fig["effects"] if label in EFFECTSWITHIN2]
    def short(label):
        rin, rout = (int(x) / 1000 for x in label.split(" → "))
        return f"{rin:g}→{rout:g}k"

    copyrows += [(f"resample {short(label)} {layout} {seconds} s", rat, 5 if seconds > 1 else 1.5)
                 for seconds, layout, label, _, rat, _ in fig.get("resample", []) if label != RESAMPLECOPY]
    ratios = os.path.join(work, "copyratios.dat")
    with open(ratios, "w") as f:
        for name, rat, limit in copyrows:
            f.write(f'"{name}" {rat:.4f} {limit}\n')
    script = f"""
set terminal pngcairo size 1400,{960 if copyrows else 560} noenhanced font ',10'
set output '{os.path.abspath(args.plot)}'
{"set multiplot layout 2,1" if copyrows else ""}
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
    if copyrows:
        script += f"""
set title 'Against our own copy of the same samples: HCOM, the effects held to 2, resample (median of per-round ratios)'
set ylabel '× copy'
set xtics rotate by -30
set rmargin 12
set offsets 0, 0, 0.5, 0
set style histogram clustered gap 2
plot '{ratios}' using 2:xtic(1) title 'this run', '' using 3 title 'target (at most)'
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=False)


if __name__ == "__main__":
    sys.exit(main())
