"""Where the bytes come from and go to: paths, descriptors, bytes, file objects that can seek
and streams that cannot (pipes, and objects with read() alone); reading in parts; threads."""
import io
import os
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy
import pytest

import brindlewhistle as bw
from conftest import PROGRAM, RAW32, rawfile, run, signal

# Types that each read from a stream in their own way: a length known, a length to the end
# (au's unknown size), channels kept apart (8SVX's body), chunks after the data (AIFF),
# blocks (Creative Voice), Huffman data (HCOM).
STREAMED = [("wav", 2), ("au", 2), ("aiff", 2), ("8svx", 2), ("voc", 1), ("hcom", 1), ("w64", 1)]


def made(tmp, kind, channels, frames=5000):
    """A file the program wrote, its path and what it reads from it."""
    rawfile(f"{tmp}/in.raw", signal(frames, channels))
    rate = 11025 if kind == "hcom" else 8000
    run(*RAW32, "-r", rate, "-c", channels, f"{tmp}/in.raw", f"{tmp}/f.{kind}")
    return f"{tmp}/f.{kind}", bw.read(f"{tmp}/f.{kind}", always_2d=True)[0]


class Trickle:
    """A stream with read() alone that gives a few bytes at a time, as a socket may."""

    def __init__(self, data):
        self.data, self.at, self.step = data, 0, 1

    def read(self, n):
        self.step = self.step % 7 + 1
        piece = self.data[self.at:self.at + min(n, self.step)]
        self.at += len(piece)
        return piece


def cat(path):
    return subprocess.Popen(["cat", path], stdout=subprocess.PIPE)


@pytest.mark.parametrize("kind,channels", STREAMED, ids=[k for k, _ in STREAMED])
@pytest.mark.parametrize("how", ["bytes", "file", "pipe", "descriptor", "trickle"])
def test_every_source_reads_the_samples_of_the_path(tmp, kind, channels, how):
    path, expected = made(tmp, kind, channels)
    data = open(path, "rb").read()
    proc = None
    if how == "bytes":
        source = data
    elif how == "file":
        source = open(path, "rb")
    elif how == "pipe":
        proc = cat(path)
        source = proc.stdout
    elif how == "descriptor":
        proc = cat(path)
        source = proc.stdout.fileno()
    else:
        source = Trickle(data)
    got, info = bw.read(source, type=kind, always_2d=True)
    assert numpy.array_equal(got, expected)
    assert info.seekable == (how in ("bytes", "file"))
    if proc:
        proc.stdout.close()
        proc.wait()


def test_a_file_objects_name_gives_the_type(tmp):
    path, expected = made(tmp, "aiff", 2)
    with open(path, "rb") as f:
        assert numpy.array_equal(bw.read(f, always_2d=True)[0], expected)


def test_reading_starts_where_the_file_object_stands(tmp):
    path, expected = made(tmp, "au", 2)
    stream = io.BytesIO(b"junk" + open(path, "rb").read())
    stream.seek(4)
    assert numpy.array_equal(bw.read(stream, type="au", always_2d=True)[0], expected)


@pytest.mark.parametrize("kind,channels", STREAMED, ids=[k for k, _ in STREAMED])
def test_start_and_frames_give_that_part_on_a_pipe_as_on_a_file(tmp, kind, channels):
    path, expected = made(tmp, kind, channels)
    for start, frames in [(0, 10), (1234, 1), (4990, 100), (1, -1), (5000, -1), (0, 0)]:
        want = expected[start:start + frames] if frames >= 0 else expected[start:]
        assert numpy.array_equal(bw.read(path, start=start, frames=frames, always_2d=True)[0], want)
        proc = cat(path)
        got = bw.read(proc.stdout, type=kind, start=start, frames=frames, always_2d=True)[0]
        proc.stdout.close()
        proc.wait()
        assert numpy.array_equal(got, want), (start, frames)


@pytest.mark.parametrize("kind,channels", [("wav", 2), ("hcom", 1), ("8svx", 2), ("voc", 1)])
def test_seek_and_tell_move_through_a_file(tmp, kind, channels):
    path, expected = made(tmp, kind, channels)
    with bw.open(path) as f:
        assert f.tell() == 0
        assert f.seek(3000) == 3000
        assert numpy.array_equal(f.read(5, always_2d=True), expected[3000:3005])
        assert f.tell() == 3005
        assert f.seek(-5, os.SEEK_CUR) == 3000
        assert f.seek(10) == 10
        assert numpy.array_equal(f.read(2, always_2d=True), expected[10:12])
        if f.info.frames is not None:
            assert f.seek(-1, os.SEEK_END) == 4999
        else:
            assert f.seek(4999) == 4999
        assert numpy.array_equal(f.read(always_2d=True), expected[4999:])
        assert f.read().size == 0


def test_a_pipe_cannot_seek(tmp):
    path, _ = made(tmp, "wav", 1)
    proc = cat(path)
    with bw.open(proc.stdout, type="wav") as f:
        with pytest.raises(bw.StateError):
            f.seek(10)
    proc.stdout.close()
    proc.wait()


@pytest.mark.parametrize("blocksize", [1, 999, 5000, 7000])
def test_blocks_cover_the_file_in_order(tmp, blocksize):
    path, expected = made(tmp, "aiff", 2)
    with bw.open(path) as f:
        blocks = list(f.blocks(blocksize, always_2d=True))
    assert all(len(b) == blocksize for b in blocks[:-1]) and 0 < len(blocks[-1]) <= blocksize
    assert numpy.array_equal(numpy.concatenate(blocks), expected)
    with bw.open(path) as f:
        assert numpy.array_equal(numpy.concatenate(list(f.blocks(blocksize, "int16", frames=1500))),
                                 (expected[:1500] >> 16).astype(numpy.int16))


def test_read_into_an_array_fills_what_the_file_holds(tmp):
    path, expected = made(tmp, "wav", 2, frames=100)
    out = numpy.full((64, 2), 7, dtype=numpy.int32)
    with bw.open(path) as f:
        assert numpy.array_equal(f.read(out=out), expected[:64])
        rest = f.read(out=out)
    # What the first read left past the second's frames stays.
    assert numpy.array_equal(rest, expected[64:]) and numpy.array_equal(out[36:], expected[36:64])


@pytest.mark.parametrize("kind,channels", STREAMED, ids=[k for k, _ in STREAMED])
def test_written_to_a_file_object_or_a_pipe_as_the_program_writes_there(tmp, kind, channels):
    data = signal(4000, channels)
    rate = 11025 if kind == "hcom" else 8000
    rawfile(f"{tmp}/in.raw", data)
    buffer = io.BytesIO()
    bw.write(buffer, data, rate, type=kind)
    run(*RAW32, "-r", rate, "-c", channels, f"{tmp}/in.raw", f"{tmp}/f.{kind}")
    assert buffer.getvalue() == open(f"{tmp}/f.{kind}", "rb").read()

    # To a pipe the program leaves the lengths it cannot rewrite, and so must we.
    with open(f"{tmp}/program.{kind}", "wb") as out:
        program = subprocess.Popen(["sh", "-c", '"$0" "$@" | cat', PROGRAM,
                                    *RAW32, "-r", str(rate), "-c", str(channels), f"{tmp}/in.raw", "-t", kind, "-"],
                                   stdout=out)
        assert program.wait() == 0
    for how in ("file object", "descriptor"):
        with open(f"{tmp}/ours.{kind}", "wb") as out:
            consumer = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=out)
            bw.write(consumer.stdin if how == "file object" else consumer.stdin.fileno(), data, rate, type=kind)
            consumer.stdin.close()
            assert consumer.wait() == 0
        assert open(f"{tmp}/ours.{kind}", "rb").read() == open(f"{tmp}/program.{kind}", "rb").read(), how


def test_writing_in_parts_gives_the_file_of_one_write(tmp):
    data = signal(10000, 2)
    bw.write(f"{tmp}/whole.wav", data, 44100)
    with bw.open(f"{tmp}/parts.wav", "w", rate=44100, channels=2, size="int32") as f:
        for at in range(0, 10000, 3333):
            f.write(data[at:at + 3333])
    assert open(f"{tmp}/whole.wav", "rb").read() == open(f"{tmp}/parts.wav", "rb").read()


def test_threads_reading_different_files_at_once_read_what_one_reads_alone(tmp):
    files = []
    for i, (kind, channels) in enumerate(STREAMED + STREAMED[:1]):
        os.makedirs(f"{tmp}/{i}")
        files.append(made(f"{tmp}/{i}", kind, channels, frames=40000 + 1000 * i))
    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            got = list(pool.map(lambda f: bw.read(f[0], always_2d=True)[0], files))
            assert all(numpy.array_equal(g, e) for g, (_, e) in zip(got, files))


def test_threads_writing_different_files_at_once_write_what_one_writes_alone(tmp):
    jobs = [(kind, signal(30000, channels, seed=i)) for i, (kind, channels) in enumerate(STREAMED)]
    for i, (kind, data) in enumerate(jobs):
        bw.write(f"{tmp}/alone{i}.{kind}", data, 11025)
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda j: bw.write(f"{tmp}/thread{j[0]}.{j[1][0]}", j[1][1], 11025), enumerate(jobs)))
    for i, (kind, _) in enumerate(jobs):
        assert open(f"{tmp}/alone{i}.{kind}", "rb").read() == open(f"{tmp}/thread{i}.{kind}", "rb").read()


# A call that held the GIL while it waited on a FIFO would keep the thread that works the
# FIFO's other end from running: the two would wait on each other for ever. So each case runs
# in a process of its own, which fails when it does not end in time.
GIL_CASES = {
    "read": """
data = numpy.fromfile(sys.argv[2], dtype=numpy.int32)
t = threading.Thread(target=lambda: out.append(bw.read(fifo, dtype="int32")[0]))
t.start()
with open(fifo, "wb") as w:
    w.write(open(sys.argv[1], "rb").read())
t.join()
assert numpy.array_equal(out[0].reshape(-1), data)
""",
    "write": """
data = numpy.fromfile(sys.argv[2], dtype=numpy.int32).reshape(-1, 2)
t = threading.Thread(target=lambda: out.append(bw.write(fifo, data, 8000, type="au")))
t.start()
with open(fifo, "rb") as r:
    written = r.read()
t.join()
assert out == [None] and numpy.array_equal(bw.read(written, type="au")[0], data)
""",
}


@pytest.mark.parametrize("case", GIL_CASES)
def test_the_gil_is_released_while_a_call_waits_on_a_fifo(tmp, case):
    path, expected = made(tmp, "wav", 2, frames=100000)
    expected.tofile(f"{tmp}/expected.i32")
    fifo = f"{tmp}/fifo.wav"
    os.mkfifo(fifo)
    head = "import sys, threading, numpy, brindlewhistle as bw\nfifo = %r\nout = []\n" % fifo
    subprocess.run([sys.executable, "-c", head + GIL_CASES[case], path, f"{tmp}/expected.i32"],
                   check=True, timeout=120)


@pytest.mark.parametrize("dtype", bw.DTYPES)
def test_a_header_that_states_more_than_the_file_holds_costs_only_what_is_there(dtype):
    # 8-bit mono WAV whose data chunk states 4 GiB: as float64, 32 GiB if taken at its word.
    header = b"RIFF" + struct.pack("<I", 0xFFFFFFF8) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 8000, 8000, 1, 8)
    data = bytes(range(256)) * 40
    wav = header + b"data" + struct.pack("<I", 0xFFFFFFF0) + data
    got, info = bw.read(wav, dtype=dtype, type="wav")
    assert len(got) == len(data)
    assert numpy.array_equal(bw.read(wav, type="wav", frames=5000, start=10)[0], bw.read(wav, type="wav")[0][10:5010])
