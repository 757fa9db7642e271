"""Every type written from numpy and read back, against the program's own conversion of the
same samples: the bytes it writes and the samples it reads."""
import os

import numpy
import pytest

import brindlewhistle as bw
from conftest import RAW32, rawfile, run, samples, signal

# (type, rate, channels, holds every 32-bit sample, what a headerless file is read with)
TYPES = [
    ("wav", 44100, 2, True, {}),
    ("w64", 48000, 2, True, {}),
    ("au", 8000, 2, True, {}),
    ("aiff", 22050, 2, True, {}),
    ("aif", 22050, 1, True, {}),
    ("aifc", 22050, 3, True, {}),
    ("sf", 16000, 2, True, {}),
    ("8svx", 8000, 2, False, {}),
    ("iff", 8000, 1, False, {}),
    ("svx", 8000, 4, False, {}),
    ("voc", 8000, 1, False, {}),
    ("hcom", 11025, 1, False, {}),
    ("sndt", 8000, 1, False, {}),
    ("sndr", 8000, 1, False, {}),
    ("raw", 8000, 2, True, {"size": "int32", "style": "signed"}),
    ("ub", 8000, 1, False, {}),
    ("sou", 8000, 1, False, {}),
    ("fssd", 8000, 1, False, {}),
    ("sb", 8000, 2, False, {}),
    ("uw", 8000, 2, False, {}),
    ("sw", 8000, 2, False, {}),
    ("ul", 8000, 1, False, {}),
]

HEADERLESS = {"raw", "ub", "sou", "fssd", "sb", "uw", "sw", "ul"}
# The program's input options for the parameters a headerless file is read with.
OPTION = {"size": lambda v: [{"int32": "-l"}[v]], "style": lambda v: [{"signed": "-s"}[v]],
          "rate": lambda v: ["-r", v], "channels": lambda v: ["-c", v]}


@pytest.mark.parametrize("kind,rate,channels,exact,reading", TYPES, ids=[t[0] for t in TYPES])
def test_written_as_the_program_writes_it_and_read_as_it_reads_it(tmp, monkeypatch, kind, rate, channels, exact, reading):
    data = signal(3001, channels)
    rawfile(f"{tmp}/in.raw", data)
    # By the same name, which a Soundtool header holds.
    os.mkdir(f"{tmp}/program")
    run(*RAW32, "-r", rate, "-c", channels, "../in.raw", f"x.{kind}", cwd=f"{tmp}/program")
    monkeypatch.chdir(tmp)
    bw.write(f"x.{kind}", data, rate)
    with open(f"{tmp}/x.{kind}", "rb") as a, open(f"{tmp}/program/x.{kind}", "rb") as b:
        assert a.read() == b.read()

    if kind in HEADERLESS:
        reading = dict(reading, rate=rate, channels=channels)
    got, info = bw.read(f"{tmp}/x.{kind}", always_2d=True, **reading)
    options = [x for k, v in reading.items() for x in OPTION[k](v)]
    assert numpy.array_equal(got, samples(f"{tmp}/x.{kind}", channels, *options))
    assert (info.rate, info.channels, len(got)) == (rate, channels, 3001)
    if exact:
        assert numpy.array_equal(got, data)


def values(dtype, frames, channels):
    """Values of a dtype that its own width of stored unit holds exactly."""
    s = signal(frames, channels)
    return {"int16": (s >> 16).astype(numpy.int16), "int32": s,
            "float32": ((s >> 8) / 2.0**23).astype(numpy.float32), "float64": s / 2.0**31}[dtype]


@pytest.mark.parametrize("kind", ["wav", "au", "aiff", "w64", "raw"])
@pytest.mark.parametrize("dtype", bw.DTYPES)
def test_each_dtype_is_stored_at_its_width_and_read_back_unchanged(tmp, kind, dtype):
    data = values(dtype, 1000, 2)
    bw.write(f"{tmp}/x.{kind}", data, 8000)
    reading = {"rate": 8000, "channels": 2, "size": dtype, "style": None if "float" in dtype else "signed"} \
        if kind == "raw" else {}
    got, info = bw.read(f"{tmp}/x.{kind}", dtype=dtype, **reading)
    assert got.dtype == numpy.dtype(dtype)
    assert numpy.array_equal(got, data)
    assert info.size == dtype


def test_the_dtypes_are_the_samples_top_bits_or_the_samples_over_two_to_the_31(tmp):
    s = signal(4000, 2)
    s[:4] = [[-2**31, 2**31 - 1], [-1, 1], [0, -65536], [65535, -65537]]
    bw.write(f"{tmp}/x.wav", s, 8000)
    read = {d: bw.read(f"{tmp}/x.wav", dtype=d)[0] for d in bw.DTYPES}
    assert numpy.array_equal(read["int32"], s)
    assert numpy.array_equal(read["int16"], (s >> 16).astype(numpy.int16))
    assert numpy.array_equal(read["float64"], s / 2.0**31)
    assert numpy.array_equal(read["float32"], (s / 2.0**31).astype(numpy.float32))


@pytest.mark.parametrize("dtype", bw.DTYPES)
def test_mono_is_one_dimensional_unless_always_2d(tmp, dtype):
    data = values(dtype, 500, 1)
    bw.write(f"{tmp}/m.au", data[:, 0], 8000)
    flat, _ = bw.read(f"{tmp}/m.au", dtype=dtype)
    square, _ = bw.read(f"{tmp}/m.au", dtype=dtype, always_2d=True)
    assert flat.shape == (500,) and square.shape == (500, 1)
    assert numpy.array_equal(square, data)


# 16-bit files in the host's order and the other: ways int16 can be read (the stored units as
# they are, or through the samples) must agree.
SIXTEEN = [("wav", {}), ("aiff", {}), ("au", {}), ("w64", {}), ("sw", {}), ("sw", {"swap": True}), ("rifx", {})]


@pytest.mark.parametrize("kind,options", SIXTEEN, ids=[k + ("-swapped" if o else "") for k, o in SIXTEEN])
def test_int16_is_the_top_half_of_each_sample_in_either_byte_order(tmp, kind, options):
    soundfile = pytest.importorskip("soundfile")
    data = (signal(20000, 2) >> 16).astype(numpy.int16)
    path = f"{tmp}/x.{'wav' if kind == 'rifx' else kind}"
    if kind == "rifx":
        soundfile.write(path, data, 8000, format="WAV", subtype="PCM_16", endian="BIG")
        assert open(path, "rb").read(4) == b"RIFX"
    else:
        bw.write(path, data, 8000, **options)
    reading = dict(options, rate=8000, channels=2) if kind == "sw" else {}
    assert numpy.array_equal(bw.read(path, dtype="int16", **reading)[0], data)
    assert numpy.array_equal(bw.read(path, **reading)[0], data.astype(numpy.int32) << 16)
    # One dtype after another from one file: each goes on where the last stopped.
    with bw.open(path, **reading) as f:
        parts = [f.read(n, dtype) for n, dtype in [(3, "int32"), (5, "int16"), (70000, "int16")]]
    assert numpy.array_equal(parts[0] >> 16, data[:3]) and numpy.array_equal(numpy.concatenate(parts[1:]), data[3:])
