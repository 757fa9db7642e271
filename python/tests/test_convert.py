"""convert: a command line's report as the program's --json gives it, and no output left by a
run that fails."""
import json
import os
import subprocess

import pytest

import brindlewhistle as bw
from conftest import PROGRAM, rawfile, signal


def report(*args):
    r = subprocess.run([PROGRAM, "--json", *map(os.fsdecode, args)], capture_output=True)
    return json.loads(r.stderr)


@pytest.mark.parametrize("words", [
    ["in.wav", "out.voc"],
    ["in.wav", "-c", "1", "out.au", "echo", "0.1", "0.5"],
    ["-v", "4", "in.wav", "out.aiff"],
    ["in.wav"],
    ["in.wav", "-e", "stat"],
    ["missing.wav", "out.au"],
    ["-Q", "in.wav", "out.au"],
])
def test_the_report_is_the_programs(tmp_path, monkeypatch, words):
    rawfile(tmp_path / "in.raw", signal(3000, 2))
    subprocess.run([PROGRAM, "-t", "raw", "-l", "-s", "-r", "8000", "-c", "2", tmp_path / "in.raw", tmp_path / "in.wav"], check=True)
    monkeypatch.chdir(tmp_path)
    got = bw.convert(words)
    out = [w for w in words if w.startswith("out.")]
    written = (tmp_path / out[0]).read_bytes() if out and (tmp_path / out[0]).exists() else None
    assert got == report(*words)
    if written is not None:
        assert (tmp_path / out[0]).read_bytes() == written


def test_a_run_that_fails_leaves_no_output(tmp_path):
    # A Creative Voice file whose last block is no block: the run fails after its samples.
    rawfile(tmp_path / "in.raw", signal(3000, 1))
    subprocess.run([PROGRAM, "-t", "raw", "-l", "-s", "-r", "8000", tmp_path / "in.raw", tmp_path / "cut.voc"], check=True)
    cut = bytearray((tmp_path / "cut.voc").read_bytes())
    cut[-1] = 0xC0
    (tmp_path / "cut.voc").write_bytes(bytes(cut))
    got = bw.convert([tmp_path / "cut.voc", tmp_path / "out.au"])
    assert got["status"] == 2 and got["message"].endswith("is not a Creative Voice block")
    assert got["counts"]["frames_written"] == 3000
    assert not (tmp_path / "out.au").exists()
    assert sorted(os.listdir(tmp_path)) == ["cut.voc", "in.raw"]


def test_names_that_are_not_utf8(tmp_path):
    rawfile(tmp_path / "in.raw", signal(100, 1))
    name = os.fsencode(tmp_path) + b"/caf\xe9.wav"
    got = bw.convert([b"-t", b"raw", b"-l", b"-s", b"-r", b"8000", os.fsencode(tmp_path / "in.raw"), name])
    assert got["status"] == 0
    assert os.fsencode(got["output"]["name"]) == name
    assert os.path.exists(name)


def test_types():
    assert {"wav", "aiff", "aifc", "8svx", "hcom", "sndt", "raw"} <= set(bw.TYPES)
