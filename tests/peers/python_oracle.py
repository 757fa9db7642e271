"""Python's wave, sunau and aifc modules as a second oracle: they read what brindlewhistle
writes, and brindlewhistle reads what they write, sample for sample."""
import math
import os
import struct
import subprocess
import sys
import tempfile
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
try:
    import aifc
    import sunau
    import wave
except ImportError:  # aifc and sunau left the standard library in Python 3.13
    print("skipped: this Python has no aifc/sunau modules")
    sys.exit(77)

PROGRAM = os.path.abspath(sys.argv[1])
FRAMES = 3000


def signal(channels):
    return [int(25000 * math.sin(i * (0.013 + 0.02 * c))) + (i % 5) for i in range(FRAMES) for c in range(channels)]


def run(args, cwd):
    r = subprocess.run([PROGRAM] + args, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"{args}: exit {r.returncode}: {r.stderr}")


def frombytes(data, width, endian, unsigned=False):
    if width == 1:
        return [((b - 128) if unsigned else (b - 256 if b > 127 else b)) << 8 for b in data]
    return list(struct.unpack(f"{endian}{len(data) // 2}h", data))


def tobytes(values, width, endian, unsigned=False):
    if width == 1:
        return bytes(((v >> 8) + (128 if unsigned else 0)) & 0xFF for v in values)
    return struct.pack(f"{endian}{len(values)}h", *values)


def keep(values, width):
    return [v & ~0xFF for v in values] if width == 1 else values


# (type, module, width, endian of the module's frames, unsigned 8-bit, our output options)
CASES = [
    ("wav", wave, 2, "<", False, ["-w"]),
    ("wav", wave, 1, "<", True, ["-b"]),
    ("au", sunau, 2, ">", False, ["-w", "-s"]),
    ("au", sunau, 1, ">", False, ["-b", "-s"]),
    ("aiff", aifc, 2, ">", False, ["-w"]),
    ("aiff", aifc, 1, ">", False, ["-b"]),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        for channels in (1, 2):
            pcm = signal(channels)
            host = "<" if sys.byteorder == "little" else ">"
            with open(os.path.join(d, "in.sw"), "wb") as f:
                f.write(struct.pack(f"{host}{len(pcm)}h", *pcm))
            for kind, module, width, endian, unsigned, options in CASES:
                name = f"{kind}{width}x{channels}"
                # Ours, read by Python.
                out = f"ours-{name}.{kind}"
                run(["-r", "11025", "-c", str(channels), "in.sw"] + options + [out], d)
                with module.open(os.path.join(d, out), "rb") as f:
                    ok = (f.getnchannels(), f.getsampwidth(), f.getframerate()) == (channels, width, 11025)
                    got = frombytes(f.readframes(f.getnframes()), width, endian, unsigned)
                if not ok or got != keep(pcm, width):
                    print(f"FAIL: Python reads our {name} differently")
                    failures += 1
                # Python's, read by us.
                theirs = f"theirs-{name}.{kind}"
                with module.open(os.path.join(d, theirs), "wb") as f:
                    f.setnchannels(channels)
                    f.setsampwidth(width)
                    f.setframerate(11025)
                    if module is sunau:
                        f.setcomptype("NONE", "not compressed")  # sunau writes u-law unless told
                    f.writeframes(tobytes(pcm, width, endian, unsigned))
                run([theirs, "-t", "sw", f"back-{name}.sw"], d)
                with open(os.path.join(d, f"back-{name}.sw"), "rb") as f:
                    data = f.read()
                back = list(struct.unpack(f"{host}{len(data) // 2}h", data))
                if back != keep(pcm, width):
                    print(f"FAIL: we read Python's {name} differently ({len(back)} samples)")
                    failures += 1
                else:
                    print(f"ok: {name} both ways")
        failures += aifc_compressions(d)
        failures += g711_codes(d)
    return 1 if failures else 0


# AIFF-C as aifc writes it (FVER, then COMM with the compression type): read by us exactly as
# aifc reads it back. (compression type, byte order of aifc's frames, our refusal or None):
# aifc hands G.711 frames to audioop, so they are in the host's order.
HOSTORDER = "<" if sys.byteorder == "little" else ">"
AIFC_CASES = [
    (b"NONE", ">", None),
    (b"ULAW", HOSTORDER, None),
    (b"ALAW", HOSTORDER, None),
]


def aifc_compressions(d):
    failures = 0
    host = "<" if sys.byteorder == "little" else ">"
    pcm = signal(1)
    for comptype, order, refusal in AIFC_CASES:
        name = f"aifc-{comptype.decode()}"
        # aifc writes AIFF-C only to a name that does not end in .aiff
        path = os.path.join(d, name + ".aifc")
        with aifc.open(path, "wb") as f:
            f.setnchannels(1)
            f.setsampwidth(2)
            f.setframerate(11025)
            f.setcomptype(comptype, b"from aifc")
            f.writeframes(tobytes(pcm, 2, order))
        with aifc.open(path, "rb") as f:
            want = frombytes(f.readframes(f.getnframes()), 2, order)
        r = subprocess.run([PROGRAM, "-t", "aiff", name + ".aifc", "-t", "sw", name + ".sw"], cwd=d, capture_output=True,
                           text=True)
        if refusal is not None:
            if r.returncode != 2 or refusal not in r.stderr:
                print(f"FAIL: {name} not refused as expected: {r.stderr}")
                failures += 1
            else:
                print(f"ok: {name} refused")
            continue
        with open(os.path.join(d, name + ".sw"), "rb") as f:
            data = f.read()
        back = list(struct.unpack(f"{host}{len(data) // 2}h", data))
        if r.returncode != 0 or back != want:
            print(f"FAIL: we read aifc's {name} differently ({len(back)} samples): {r.stderr}")
            failures += 1
        else:
            print(f"ok: {name} as aifc reads it")
    return failures


def g711_codes(d):
    """Every 16-bit value to A-law, and every code back, as audioop (the G.711 reference
    code) gives them; audioop left the standard library in Python 3.13."""
    try:
        import audioop
    except ImportError:
        print("skipped: this Python has no audioop module")
        return 0
    failures = 0
    host = "<" if sys.byteorder == "little" else ">"
    values = struct.pack(f"{host}65536h", *range(-32768, 32768))
    with open(os.path.join(d, "every.sw"), "wb") as f:
        f.write(values)
    with open(os.path.join(d, "codes.raw"), "wb") as f:
        f.write(bytes(range(256)))
    for style, encode, decode in (("-A", audioop.lin2alaw, audioop.alaw2lin),):
        run(["every.sw", "-t", "raw", "-b", style, "coded.raw"], d)
        with open(os.path.join(d, "coded.raw"), "rb") as f:
            coded = f.read()
        want = encode(values, 2)
        run(["-t", "raw", "-r", "8000", "-b", style, "codes.raw", "-t", "sw", "decoded.sw"], d)
        with open(os.path.join(d, "decoded.sw"), "rb") as f:
            decoded = f.read()
        if coded != want or decoded != decode(bytes(range(256)), 2):
            print(f"FAIL: {style} codes differ from audioop's")
            failures += 1
        else:
            print(f"ok: {style} codes as audioop gives them")
    return failures


if __name__ == "__main__":
    sys.exit(main())
