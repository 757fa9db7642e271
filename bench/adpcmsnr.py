#!/usr/bin/env python3
"""Signal to noise of our MS and IMA ADPCM coding beside ffmpeg's and libsndfile's encoders.

    /usr/bin/python3 bench/adpcmsnr.py --program build/brindlewhistle [--work DIR] [--seconds S]

Signals of S seconds (default 4) at 22050 Hz, 16-bit: a speech-like signal (glottal pulses
through three moving formants under a syllable envelope), a 50 Hz to 10 kHz tone sweep and
Gaussian white noise, and where espeak-ng is installed two sentences it speaks (at its own
22050 Hz); mono, and stereo as the signal beside its reverse. Our files and
libsndfile's are decoded by our reader, ffmpeg's by ffmpeg (its IMA decoder differs from the
recommended practice in the low bits, so its encoder is judged by its own decoder). Prints one
Markdown table, dB.
"""
import argparse
import math
import os
import random
import shutil
import struct
import subprocess
import tempfile

RATE = 22050


def speech(n, glottal=True):
    """Voiced syllables: a pitch that glides, through three resonators whose centres move
    from syllable to syllable, and a little breath noise. The source is a glottal pulse (a
    rising and a quicker falling half cosine, the fold closed for the rest of the period), or
    with glottal=False a single-sample impulse a period, which no ADPCM coder follows well."""
    rnd = random.Random(5)
    out = []
    # Each formant: two-pole resonator state.
    state = [[0.0, 0.0] for _ in range(3)]
    phase = 0.0
    syllable = RATE // 4
    targets = [(700, 1200, 2600), (300, 2300, 3000), (500, 900, 2500), (400, 1900, 2700), (600, 1500, 2900)]
    for i in range(n):
        s = i // syllable
        t = (i % syllable) / syllable
        a = targets[s % len(targets)]
        b = targets[(s + 1) % len(targets)]
        f0 = 110 + 40 * math.sin(2 * math.pi * i / (RATE * 1.7))
        previous = phase
        phase = (phase + f0 / RATE) % 1.0
        if glottal:
            # Rosenberg's pulse, as a flow derivative: opening for 40 % of the period,
            # closing for 16 %.
            if phase < 0.4:
                source = math.sin(math.pi * phase / 0.4) * math.pi / 0.4 / 2
            elif phase < 0.56:
                source = -math.sin(math.pi * (phase - 0.4) / 0.32) * math.pi / 0.32
            else:
                source = 0.0
            source *= 0.05
        else:
            source = 1.0 if phase < previous else 0.0
        excitation = source + 0.02 * rnd.gauss(0, 1)
        y = 0.0
        for k in range(3):
            f = a[k] + (b[k] - a[k]) * t
            bw = 80 + 40 * k
            r = math.exp(-math.pi * bw / RATE)
            c1 = 2 * r * math.cos(2 * math.pi * f / RATE)
            c2 = -r * r
            v = excitation * (1 - r) + c1 * state[k][0] + c2 * state[k][1]
            state[k][1] = state[k][0]
            state[k][0] = v
            y += v / (k + 1)
        envelope = math.sin(math.pi * t) ** 2
        out.append(y * envelope)
    peak = max(abs(v) for v in out) or 1.0
    return [int(round(v * 24000 / peak)) for v in out]


def sweep(n):
    out = []
    phase = 0.0
    for i in range(n):
        phase += 2 * math.pi * 50 * (200.0 ** (i / n)) / RATE
        out.append(int(20000 * math.sin(phase)))
    return out


def noise(n):
    rnd = random.Random(11)
    return [max(-32768, min(32767, int(round(rnd.gauss(0, 6000))))) for _ in range(n)]


def wav(path, channels, values):
    data = struct.pack("<%dh" % len(values), *values)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, channels, RATE, RATE * 2 * channels, 2 * channels, 16) +
                b"data" + struct.pack("<I", len(data)) + data)


def raw16(path):
    with open(path, "rb") as f:
        data = f.read()
    return list(struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2]))


def snr(ref, got):
    signal = sum(v * v for v in ref)
    noise = sum((a - b) ** 2 for a, b in zip(ref, got))
    return 10 * math.log10(signal / noise) if noise else float("inf")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--work")
    ap.add_argument("--seconds", type=float, default=4)
    opts = ap.parse_args()
    bw = os.path.abspath(opts.program)
    work = opts.work or tempfile.mkdtemp(prefix="adpcmsnr-")
    os.makedirs(work, exist_ok=True)
    ff = shutil.which("ffmpeg")
    sf = shutil.which("sndfile-convert")
    n = int(opts.seconds * RATE)
    signals = {"speech": speech(n), "pulses": speech(n, glottal=False), "sweep": sweep(n), "noise": noise(n)}
    if shutil.which("espeak-ng"):
        spoken = os.path.join(work, "spoken.wav")
        subprocess.run(["espeak-ng", "-w", spoken, "The quick brown fox jumps over the lazy dog. "
                        "She sells sea shells by the sea shore, and the shells she sells are surely seashells."],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([bw, spoken, "-r", str(RATE), "-c", "1", "-t", "raw", "-w", "-s", os.path.join(work, "spoken.raw")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        signals["espeak-ng"] = raw16(os.path.join(work, "spoken.raw"))

    def run(cmd):
        subprocess.run(cmd, cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ours(name):
        run([bw, name, "-t", "raw", "-w", "-s", "dec.raw"])
        return raw16(os.path.join(work, "dec.raw"))

    codecs = (("IMA", "-I", "adpcm_ima_wav", "-ima-adpcm"), ("MS", "-M", "adpcm_ms", "-ms-adpcm"))
    header = ["signal"]
    for name, *_ in codecs:
        header += [f"{name} ours", "ffmpeg", "libsndfile", "margin"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for label, mono in signals.items():
        for channels in (1, 2):
            if channels == 1:
                values = mono
            else:
                values = [v for pair in zip(mono, reversed(mono)) for v in pair]
            wav(os.path.join(work, "src.wav"), channels, values)
            row = [f"{label} {'mono' if channels == 1 else 'stereo'}"]
            for _, style, ffcodec, sfopt in codecs:
                run([bw, "src.wav", style, "ours.wav"])
                mine = snr(values, ours("ours.wav"))
                theirs = peer = float("nan")
                if ff:
                    run([ff, "-nostdin", "-y", "-i", "src.wav", "-c:a", ffcodec, "ff.wav"])
                    run([ff, "-nostdin", "-y", "-i", "ff.wav", "-f", "s16le", "-c:a", "pcm_s16le", "ffdec.raw"])
                    theirs = snr(values, raw16(os.path.join(work, "ffdec.raw")))
                if sf:
                    run([sf, sfopt, "src.wav", "sf.wav"])
                    peer = snr(values, ours("sf.wav"))
                row += [f"{mine:.2f}", f"{theirs:.2f}", f"{peer:.2f}", f"{mine - theirs:+.2f}"]
            print("| " + " | ".join(row) + " |", flush=True)
    if not opts.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
