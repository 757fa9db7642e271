"""examples/dask_convert.py on a LocalCluster of two worker processes over 50 generated files:
the tree is kept, every output is the one the program writes, the reports are the program's
--json objects with the job, and a worker killed midway does not stop the job."""
import json
import os
import random
import signal
import struct
import subprocess
import sys

import pytest

pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "dask_convert.py")
PROGRAM = os.environ.get("BW_PROGRAM", "brindlewhistle")


def wav(path, rate, channels, frames, rng):
    raw = rng.randbytes(frames * channels * 2)
    block = 2 * channels
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(raw)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * block, block, 16) +
                b"data" + struct.pack("<I", len(raw)) + raw)


def workers(pid):
    """The worker processes a LocalCluster started under the example."""
    return [p for p in psutil.Process(pid).children(recursive=True)
            if "multiprocessing.spawn" in " ".join(p.cmdline())]


def test_a_tree_on_two_workers_one_of_them_killed_midway(tmp_path):
    rng = random.Random(39)
    names = []
    for i in range(50):
        name = os.path.join("tape %d" % (i % 4), "take %02d.wav" % i)
        os.makedirs(tmp_path / "in" / os.path.dirname(name), exist_ok=True)
        wav(tmp_path / "in" / name, rng.choice((22050, 44100)), rng.choice((1, 2)), rng.randrange(20000, 80000), rng)
        names.append(name)
    (tmp_path / "in" / "tape 1" / "broken.wav").write_bytes(b"RIFF0000WAVEjunk")
    (tmp_path / "in" / "notes.txt").write_text("not sound")
    args = ["-I", "echo", "0.01", "0.5"]
    proc = subprocess.Popen([sys.executable, EXAMPLE, str(tmp_path / "in"), str(tmp_path / "out"), "--to", "wav",
                             "--workers", "2", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = proc.stdout.readline()
        assert first, proc.stderr.read().decode()
        killed = workers(proc.pid)
        assert len(killed) == 2
        killed[0].send_signal(signal.SIGKILL)
        rest, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    reports = [json.loads(line) for line in (first + rest).decode().splitlines()]
    err = err.decode()
    assert proc.returncode == 2, err
    assert len(reports) == 51 and len({r["job"]["in"] for r in reports}) == 51
    assert "failed: %s: Missing fmt spec" % (tmp_path / "in" / "tape 1" / "broken.wav") in err
    assert "\n50 of 51 files converted, 1 failed\n" in err
    # The worker was lost before every task had ended.
    assert not killed[0].is_running()

    byinput = {r["job"]["in"]: r for r in reports}
    for name in names:
        source = str(tmp_path / "in" / name)
        target = str(tmp_path / "out" / name)
        report = byinput[source]
        assert report.pop("job") == {"in": source, "out": target, "args": args}
        single = str(tmp_path / "single.wav")
        run = subprocess.run([PROGRAM, "--json", source, *args[:1], single, *args[1:]], capture_output=True)
        assert run.returncode == 0
        # The program's report of the same run, its output named as the example's.
        expected = run.stderr.decode().replace(json.dumps(single)[1:-1], json.dumps(target)[1:-1])
        assert report == json.loads(expected)
        with open(target, "rb") as a, open(tmp_path / "single.wav", "rb") as b:
            assert a.read() == b.read(), name
    # Nothing else under an output's name: a run the kill cut short left at most a hidden file.
    kept = sorted(os.path.relpath(os.path.join(f, n), tmp_path / "out")
                  for f, _, ns in os.walk(tmp_path / "out") for n in ns if not n.startswith("."))
    assert kept == sorted(names)


def test_the_readmes_command(tmp_path):
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
    line = [l[4:] for l in readme.split("\n") if l.startswith("    python3 examples/dask_convert.py ")]
    assert len(line) == 1
    rng = random.Random(7)
    os.makedirs(tmp_path / "tapes" / "side a")
    for name in ("one.wav", "side a/two.wav"):
        wav(tmp_path / "tapes" / name, 8000, 1, 4000, rng)
    words = line[0].split()
    words[1] = EXAMPLE
    run = subprocess.run([sys.executable, *words[1:]], cwd=tmp_path, capture_output=True)
    assert run.returncode == 0, run.stderr.decode()
    assert "\n2 of 2 files converted, 0 failed\n" in "\n" + run.stderr.decode()
    for name in ("one", "side a/two"):
        single = subprocess.run([PROGRAM, tmp_path / "tapes" / (name + ".wav"), tmp_path / "single.au"])
        assert single.returncode == 0
        assert (tmp_path / "converted" / (name + ".au")).read_bytes() == (tmp_path / "single.au").read_bytes()
