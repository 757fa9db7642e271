"""Helpers of the module's tests: the built program as an oracle, and signals to write.

BW_PROGRAM names the brindlewhistle program built beside the module (tests/run-all.sh sets it)."""
import os
import subprocess
import sys

import numpy
import pytest

PROGRAM = os.environ.get("BW_PROGRAM", "brindlewhistle")


def run(*args, cwd=None, input=None):
    """Runs the program; its standard output, or an AssertionError with its message."""
    r = subprocess.run([PROGRAM, *map(str, args)], cwd=cwd, input=input, capture_output=True)
    if r.returncode != 0:
        raise AssertionError(f"{args}: exit {r.returncode}: {r.stderr.decode(errors='replace')}")
    return r.stdout


def samples(path, channels, *inoptions):
    """The program's 32-bit samples of a file (what it hands its effects), as (frames, channels)."""
    raw = run(*inoptions, path, "-t", "raw", "-l", "-s", "-")
    return numpy.frombuffer(raw, dtype="=i4").reshape(-1, channels)


def rawfile(path, data):
    """A headerless file of 32-bit signed samples in the host's order, read with RAW32."""
    numpy.ascontiguousarray(data, dtype="=i4").tofile(path)


RAW32 = ("-t", "raw", "-l", "-s")


def signal(frames, channels, seed=1):
    """32-bit samples with every bit in use: a tone per channel plus noise in the low bits."""
    rng = numpy.random.default_rng(seed)
    t = numpy.arange(frames)[:, None]
    tone = 0.7 * numpy.sin(t * (0.01 + 0.013 * numpy.arange(channels)))
    return (tone * 2**31).astype(numpy.int32) ^ rng.integers(0, 1 << 20, (frames, channels), dtype=numpy.int32)


@pytest.fixture
def tmp(tmp_path):
    """A scratch folder, as a str."""
    return str(tmp_path)


def have(program):
    return subprocess.run(["sh", "-c", f"command -v {program}"], capture_output=True).returncode == 0


sys.path.insert(0, os.path.dirname(__file__))
