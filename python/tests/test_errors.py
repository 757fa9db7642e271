"""Each class of failure raises its exception, with the program's message."""
import io

import numpy
import pytest

import brindlewhistle as bw
from conftest import RAW32, rawfile, run, signal


def voc_with_a_bad_block(tmp):
    """A Creative Voice file whose terminator is a block code no reader knows."""
    rawfile(f"{tmp}/in.raw", signal(3000, 1))
    run(*RAW32, "-r", 8000, "-c", 1, f"{tmp}/in.raw", f"{tmp}/v.voc")
    data = bytearray(open(f"{tmp}/v.voc", "rb").read())
    assert data[-1] == 0
    data[-1] = 0xC0
    open(f"{tmp}/bad.voc", "wb").write(data)
    return f"{tmp}/bad.voc", len(data) - 1


class Failing(io.RawIOBase):
    """A stream that fails once it has moved good bytes of its own."""

    def __init__(self, data=b"", good=0):
        self.data, self.good = data, good

    def readable(self):
        return True

    def writable(self):
        return True

    def readinto(self, b):
        n = min(len(b), 100, self.good)
        if n == 0:
            raise OSError("the wire went dead")
        b[:n] = self.data[:n]
        self.data, self.good = self.data[n:], self.good - n
        return n

    def write(self, b):
        n = min(len(b), self.good)
        if n == 0:
            raise OSError("the wire went dead")
        self.good -= n
        return n


MONO = numpy.zeros(100, dtype=numpy.int16)

# (case, what raises, class, message: {tmp} is the scratch folder)
CASES = [
    ("missing", lambda t: bw.read(f"{t}/none.wav"), bw.StreamError,
     "Can't open input file '{tmp}/none.wav': No such file or directory"),
    ("directory", lambda t: bw.info(t, type="wav"), bw.StreamError, "Can't open input file '{tmp}': Is a directory"),
    ("not riff", lambda t: bw.read(b"NOTRIFF" + bytes(60), type="wav"),
     bw.FormatError, "Not a RIFF file"),
    ("hcom rate", lambda t: bw.write(f"{t}/x.hcom", MONO, 8000), bw.ParameterError,
     "unacceptable output rate for HCOM: try 5512, 7350, 11025 or 22050 hertz"),
    ("no channels", lambda t: bw.open(f"{t}/x.au", "w", rate=8000, channels=-2, size="int16"),
     bw.ParameterError, "Channel count -2 for {tmp}/x.au file is bogus"),
    ("8svx channels", lambda t: bw.write(f"{t}/x.8svx", numpy.zeros((10, 5), dtype=numpy.int16), 8000),
     bw.ParameterError, "8SVX output must have 1 to 4 channels, not 5"),
    ("full disk", lambda t: bw.write("/dev/full", MONO, 8000, type="au"), bw.StreamError,
     "Error writing sample file.  You are probably out of disk space."),
]


@pytest.mark.parametrize("case,action,cls,message", CASES, ids=[c[0] for c in CASES])
def test_each_failure_raises_its_class_with_the_programs_message(tmp, case, action, cls, message):
    with pytest.raises(cls) as e:
        action(tmp)
    text = message.format(tmp=tmp)
    assert str(e.value) == text and e.value.message == text
    assert isinstance(e.value, bw.Error)


def test_a_fault_in_the_data_comes_after_the_frames_before_it(tmp):
    path, at = voc_with_a_bad_block(tmp)
    blocks = []
    with bw.open(path) as f:
        with pytest.raises(bw.FormatError) as e:
            for block in f.blocks(1000):
                blocks.append(block)
    assert str(e.value) == f"File {path}: block code 192 at offset {at} is not a Creative Voice block"
    assert numpy.array_equal(numpy.concatenate(blocks), bw.read(f"{tmp}/v.voc")[0])


@pytest.mark.parametrize("kind", ["au", "wav", "voc"])
def test_a_python_streams_failure_is_the_cause_of_the_stream_error(tmp, kind):
    bw.write(f"{tmp}/x.{kind}", signal(5000, 1), 8000)
    with pytest.raises(bw.StreamError) as e:
        bw.read(Failing(open(f"{tmp}/x.{kind}", "rb").read(), good=3000), type=kind)
    assert str(e.value) == "Error reading input file 'input': Input/output error"
    assert isinstance(e.value.__cause__, OSError) and str(e.value.__cause__) == "the wire went dead"

    with pytest.raises(bw.StreamError) as e:
        bw.write(Failing(good=3000), signal(5000, 1), 8000, type=kind)
    assert e.value.message.startswith("Error writing")
    assert isinstance(e.value.__cause__, OSError) and str(e.value.__cause__) == "the wire went dead"


@pytest.mark.parametrize("call,error", [
    (lambda: bw.read(b"", dtype="int8", type="au"), ValueError),
    (lambda: bw.write(io.BytesIO(), MONO.astype(numpy.int64), 8000, type="au"), TypeError),
    (lambda: bw.write(io.BytesIO(), numpy.zeros((2, 2, 2), dtype=numpy.int16), 8000, type="au"), ValueError),
    (lambda: bw.write(io.BytesIO(), MONO, 8000, type="au", size="int12"), ValueError),
    (lambda: bw.open(io.BytesIO(), "a"), ValueError),
    (lambda: bw.read(3.5), TypeError),
    (lambda: bw.read("x\0.wav"), ValueError),
])
def test_arguments_the_module_cannot_take_are_pythons_own_errors(call, error):
    with pytest.raises(error):
        call()


def test_a_closed_or_other_mode_file_refuses_reads_and_writes(tmp):
    bw.write(f"{tmp}/x.au", MONO, 8000)
    f = bw.open(f"{tmp}/x.au")
    with pytest.raises(bw.StateError):
        f.write(MONO)
    f.close()
    assert f.closed
    with pytest.raises(ValueError):
        f.read()
    f.close()


class Wrong:
    """A stream that answers read with text."""

    def read(self, n):
        return "text"


class Keeper(io.RawIOBase):
    """A stream that keeps what it is handed to write instead of its bytes."""

    def __init__(self):
        self.kept = []

    def writable(self):
        return True

    def write(self, b):
        self.kept.append(b)
        return len(b)


def test_a_stream_that_answers_wrongly_fails_with_the_reason():
    with pytest.raises(bw.Error) as e:
        bw.read(Wrong(), type="au")
    assert isinstance(e.value.__cause__, TypeError)


def test_a_stream_that_keeps_the_librarys_buffer_cannot_reach_it_after():
    keeper = Keeper()
    bw.write(keeper, MONO, 8000, type="au")
    assert keeper.kept
    with pytest.raises(ValueError):
        bytes(keeper.kept[0])
