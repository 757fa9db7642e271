"""The README's Python part of its Library section: its install step is the one tests/run-all.sh runs, and each of
its examples runs on files made for it, printing what those files hold."""
import gzip
import os
import subprocess
import sys

import numpy

import brindlewhistle as bw
from conftest import RAW32, rawfile, run, signal

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")


def section(heading):
    """A "### " part of the README, up to the next heading."""
    text = open(os.path.join(SOURCE, "README.md")).read()
    start = text.index(f"\n### {heading}\n")
    end = min(i for i in (text.find("\n## ", start + 1), text.find("\n### ", start + 1), len(text)) if i >= 0)
    return text[start:end]


def codeblocks(text):
    """The indented blocks of a piece of Markdown, unindented."""
    blocks, block = [], None
    for line in text.split("\n"):
        if line.startswith("    ") or (block is not None and line == ""):
            block = (block or []) + [line[4:]]
        elif block is not None:
            blocks.append("\n".join(block).strip() + "\n")
            block = None
    return blocks


def test_the_install_step_is_the_suites():
    install = [b for b in codeblocks(section("Python")) if b.startswith("cmake ")]
    assert install == ["cmake -S . -B build -DBW_PYTHON=ON && cmake --build build -j --target python-install\n"]
    script = open(os.path.join(SOURCE, "tests", "run-all.sh")).read()
    assert "-DBW_PYTHON=ON" in script and "--target python-install" in script


def test_the_examples_run(tmp):
    examples = [b for b in codeblocks(section("Python")) if b.startswith("import ")]
    assert len(examples) == 4
    stereo = signal(16000, 2)
    bw.write(f"{tmp}/voice.wav", (stereo >> 16).astype(numpy.int16), 8000)
    rawfile(f"{tmp}/mono.raw", stereo[:, :1])
    run(*RAW32, "-r", 11025, "-c", 1, f"{tmp}/mono.raw", f"{tmp}/greeting.hcom")
    bw.write(f"{tmp}/a.aiff", stereo, 8000)
    with gzip.open(f"{tmp}/archive.aiff.gz", "wb") as z:
        z.write(open(f"{tmp}/a.aiff", "rb").read())

    printed = [subprocess.run([sys.executable, "-c", code], cwd=tmp, capture_output=True, text=True, check=True).stdout
               for code in examples]
    hcom, _ = bw.read(f"{tmp}/greeting.hcom", dtype="float32")
    assert printed == [
        "wav 8000 2 16000 int32 (16000, 2)\n",
        f"{16000 / 11025:.2f} s at 11025 Hz, peak {abs(hcom).max():.3f}\n",
        "",
        f"2 channels, peak {abs(stereo / 2.0**31).max():.3f}\n",
    ]
    tone, info = bw.read(f"{tmp}/tone.8svx", dtype="int16")
    t = numpy.arange(16000) / 16000
    left = (12000 * numpy.sin(2 * numpy.pi * 440 * t)).astype(numpy.int16)
    assert (info.type, info.rate, info.channels) == ("8svx", 16000, 2)
    assert numpy.array_equal(tone, (numpy.stack([left, left // 2], axis=1) >> 8 << 8).astype(numpy.int16))
