#!/usr/bin/env python3
"""resample against ffmpeg's default aresample, side by side: the time of 44100 -> 48000 and
44100 -> 8000 on 120 s of stereo, and the depth of the stopband (what is left of tones above
the lower Nyquist frequency). Writes its section into RESULTS.md between markers.
    bench/resample.py --program build/brindlewhistle --work DIR --results bench/RESULTS.md [--rounds 7]
"""
import argparse
import array
import math
import os
import re
import struct
import subprocess
import sys
import time


def wav(path, rate, channels, frames, sample, floating=False):
    """A WAV file of 16-bit (or 32-bit float) samples; sample(i, c) is in [-1, 1]."""
    if floating:
        data = array.array("f", (sample(i, c) for i in range(frames) for c in range(channels)))
        fmt, bits = 3, 32
    else:
        data = array.array("h", (max(-32768, min(32767, round(32767 * sample(i, c))))
                                 for i in range(frames) for c in range(channels)))
        fmt, bits = 1, 16
    if sys.byteorder != "little":
        data.byteswap()
    raw = data.tobytes()
    block = channels * bits // 8
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(raw)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, fmt, channels, rate, rate * block, block, bits) +
                b"data" + struct.pack("<I", len(raw)) + raw)


def samples(path):
    """The samples of a WAV file as floats in [-1, 1], found by its data chunk."""
    with open(path, "rb") as f:
        b = f.read()
    pos = 12
    fmt = bits = None
    while pos + 8 <= len(b):
        tag, size = b[pos:pos + 4], struct.unpack("<I", b[pos + 4:pos + 8])[0]
        if tag == b"fmt ":
            fmt, _, _, _, _, bits = struct.unpack("<HHIIHH", b[pos + 8:pos + 24])
        if tag == b"data":
            body = b[pos + 8:pos + 8 + size]
            if fmt == 3:
                a = array.array("f", body)
                scale = 1.0
            else:
                a = array.array("h", body)
                scale = 1 / 32768
            if sys.byteorder != "little":
                a.byteswap()
            return [x * scale for x in a]
        pos += 8 + size + (size & 1)
    raise ValueError("no data chunk in " + path)


def timed(cmd):
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if status != 0:
        raise RuntimeError(" ".join(cmd) + " failed: " + err)
    return wall, usage.ru_utime + usage.ru_stime


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def rms(v):
    return math.sqrt(sum(x * x for x in v) / len(v)) if v else 0.0


def db(x):
    return 20 * math.log10(x) if x > 0 else float("-inf")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    w = lambda name: os.path.join(args.work, name)
    bw = os.path.abspath(args.program)
    ffmpeg = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]

    # Speed: 120 s of stereo at 44100 Hz, tones and noise.
    frames = 44100 * 120
    state = [12345]

    def noise():
        state[0] = (state[0] * 1103515245 + 12345) & 0x7FFFFFFF
        return state[0] / 0x3FFFFFFF - 1.0

    wav(w("speed.wav"), 44100, 2, frames, lambda i, c: 0.4 * math.sin(2 * math.pi * (440 + 220 * c) * i / 44100)
        + 0.2 * math.sin(2 * math.pi * 5000 * i / 44100) + 0.05 * noise())
    speed = []
    for out in (48000, 8000):
        ours, theirs = {"wall": [], "cpu": []}, {"wall": [], "cpu": []}
        for _ in range(args.rounds):
            for who, cmd in (("ours", [bw, w("speed.wav"), "-r", str(out), w("bw.wav"), "resample"]),
                             ("ffmpeg", ffmpeg + ["-i", w("speed.wav"), "-af", "aresample=%d" % out, w("ff.wav")])):
                wall, cpu = timed(cmd)
                d = ours if who == "ours" else theirs
                d["wall"].append(wall)
                d["cpu"].append(cpu)
        speed.append((out, median(ours["wall"]), median(ours["cpu"]), median(theirs["wall"]), median(theirs["cpu"])))

    # Stopband: a tone at -1 dBFS, faded in and out, at places above the lower Nyquist
    # frequency; what is left of it against what is left of a 1 kHz tone, in the middle second.
    amplitude = 10 ** (-1 / 20)

    def tone(hz, rate=44100, seconds=3):
        n = rate * seconds
        fade = rate // 4
        def s(i, c):
            k = min(i, n - 1 - i)
            g = 1.0 if k >= fade else 0.5 - 0.5 * math.cos(math.pi * k / fade)
            return amplitude * g * math.sin(2 * math.pi * hz * i / rate)
        return n, s

    def left(path, rate):
        v = samples(path)
        return rms(v[rate:2 * rate])

    quality = []
    for out in (48000, 8000):
        ny = min(44100, out) / 2
        top = 44100 / 2
        places = [ny + f * (top - ny) for f in (0.005, 0.02, 0.1, 0.5, 0.98)]
        if out > 44100:
            # Raising the rate: the images of tones just below the input's Nyquist frequency.
            places = [0.9 * ny, 0.95 * ny, 0.99 * ny]
        rows = []
        for floating in (False, True):
            for who in ("ours", "ffmpeg"):
                if who == "ours" and floating:
                    continue
                ref = None
                figures = []
                for hz in [1000] + places:
                    n, s = tone(hz)
                    wav(w("q.wav"), 44100, 1, n, s, floating)
                    if who == "ours":
                        subprocess.run([bw, w("q.wav"), "-r", str(out), w("qo.wav"), "resample"], check=True)
                        v = samples(w("qo.wav"))
                    elif floating:
                        subprocess.run(ffmpeg + ["-i", w("q.wav"), "-af", "aresample=%d" % out, "-f", "f32le",
                                                 w("qo.raw")], check=True)
                        a = array.array("f", open(w("qo.raw"), "rb").read())
                        if sys.byteorder != "little":
                            a.byteswap()
                        v = list(a)
                    else:
                        subprocess.run(ffmpeg + ["-i", w("q.wav"), "-af", "aresample=%d" % out, w("qo.wav")],
                                       check=True)
                        v = samples(w("qo.wav"))
                    seg = v[out:2 * out]
                    if ref is None:
                        ref = rms(seg)
                        continue
                    if out > 44100:
                        # What lies beside the tone (its images): the output less the tone
                        # itself, fitted at its frequency over the middle second.
                        cs = [math.cos(2 * math.pi * hz * (out + i) / out) for i in range(len(seg))]
                        sn = [math.sin(2 * math.pi * hz * (out + i) / out) for i in range(len(seg))]
                        c = sum(x * y for x, y in zip(seg, cs)) * 2 / len(seg)
                        d = sum(x * y for x, y in zip(seg, sn)) * 2 / len(seg)
                        seg = [x - c * y - d * z for x, y, z in zip(seg, cs, sn)]
                    figures.append((hz, db(rms(seg) / ref)))
                name = "resample" if who == "ours" else who
                rows.append((name + (" (32-bit float)" if floating else " (16-bit)"), figures))
        quality.append((out, rows))

    lines = ["<!-- resample -->", "## resample against ffmpeg's default aresample", "",
             "Measured by `bench/resample.py` (run by `bench/run.sh`), %d interleaved rounds, medians; "
             "120 s of stereo 16-bit WAV at 44100 Hz; `ffmpeg -i in.wav -af aresample=RATE out.wav` "
             "is ffmpeg's default resampler. Time in seconds: wall clock, and user + system CPU." % args.rounds, "",
             "| conversion | resample wall | resample CPU | ffmpeg wall | ffmpeg CPU | ffmpeg ÷ resample (wall) |",
             "|---|---|---|---|---|---|"]
    for out, ow, oc, fw, fc in speed:
        lines.append("| 44100 → %d stereo | %.3f | %.3f | %.3f | %.3f | %.2f |" % (out, ow, oc, fw, fc, fw / ow))
    lines += ["", "What is left of a tone at -1 dBFS against what is left of a 1 kHz tone, dB (lower is "
              "better; −inf: no sample off zero). Lowering the rate: tones from the lower Nyquist frequency "
              "up, which fold back; raising it: tones just below the input's Nyquist frequency, and "
              "everything in the output but the tone itself (its images and the rounding). 16-bit rows "
              "read what each program writes from a 16-bit input; the float row is ffmpeg's filter itself, "
              "from 32-bit float input to float output. The unit tests measure resample's own filter at "
              "32 bits by FFT (at least 117 dB down lowering the rate, 105 dB raising it, with noise).", ""]
    for out, rows in quality:
        places = [hz for hz, _ in rows[0][1]]
        lines.append("| 44100 → %d | " % out + " | ".join("%.0f Hz" % hz for hz in places) + " |")
        lines.append("|---|" + "---|" * len(places))
        for label, figures in rows:
            lines.append("| %s | " % label + " | ".join("%.1f" % f for _, f in figures) + " |")
        lines.append("")
    lines.append("<!-- /resample -->")
    section = "\n".join(lines) + "\n"
    text = open(args.results).read() if os.path.exists(args.results) else ""
    if "<!-- resample -->" in text:
        text = re.sub(r"<!-- resample -->.*?<!-- /resample -->\n", lambda m: section, text, flags=re.S)
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(args.results, "w") as f:
        f.write(text)
    sys.stdout.write(section)


if __name__ == "__main__":
    main()
