"""Exact reading and writing of digitised sound files into and out of numpy arrays.

read() gives a file's frames and its Info, write() makes a file of an array, open() gives a
File for reading in parts (read, blocks, seek, tell) or writing in parts. A file is a path,
a file descriptor, bytes (for reading) or a binary file object; a pipe or another stream that
cannot seek is read and written whole, in order. Failures raise Error or one of its
subclasses, with the message the brindlewhistle program prints for them.
"""

import json
import os

import numpy

from ._brindlewhistle import Error, FormatError, ParameterError, StateError, StreamError, Reader, Writer
from ._brindlewhistle import convert as _convert, types as _types, version as _version

__all__ = ["read", "write", "open", "info", "Info", "File", "Error", "FormatError", "ParameterError",
           "StreamError", "StateError", "SIZES", "STYLES", "__version__", "convert", "TYPES"]

__version__ = _version()

# The stored units and encodings, by the names Info gives and write() takes.
SIZES = ("int8", "int16", "int24", "int32", "float32", "float64")
STYLES = ("unsigned", "signed", "ulaw", "alaw", "ima-adpcm", "ms-adpcm")
DTYPES = ("int32", "int16", "float32", "float64")
# Every type name, as -t takes them and a suffix gives them.
TYPES = tuple(_types())


def _code(name, names, what):
    if name is None:
        return 0
    if name not in names:
        raise ValueError(f"{what} must be one of {', '.join(names)}, not {name!r}")
    return names.index(name) + 1


def _error(cls, text):
    """An exception of this package raised here rather than by the library, alike in its fields."""
    e = cls(text)
    e.code = {StateError: 6, ParameterError: 3}.get(cls, 0)
    e.message = text
    return e


def _name(code, names):
    return names[code - 1] if 1 <= code <= len(names) else None


class Info:
    """What a file holds, as its header gives it: type (the format's first name), size and
    style (names from SIZES and STYLES), rate, channels, frames (None where the header states
    none), seekable, and texts (the header's texts and notes)."""

    __slots__ = ("type", "size", "style", "rate", "channels", "frames", "seekable", "texts", "unit_bytes")

    def __init__(self, fields):
        self.type = fields["type"]
        self.size = _name(fields["size"], SIZES)
        self.style = _name(fields["style"], STYLES)
        self.rate = fields["rate"]
        self.channels = fields["channels"]
        self.frames = fields["frames"] if fields["frames"] >= 0 else None
        self.seekable = fields["seekable"]
        self.texts = fields["texts"]
        self.unit_bytes = fields["unit_bytes"]

    @property
    def duration(self):
        """Seconds, where the frames are known."""
        return None if self.frames is None else self.frames / self.rate

    def __repr__(self):
        fields = ", ".join(f"{k}={getattr(self, k)!r}" for k in self.__slots__)
        return f"brindlewhistle.Info({fields})"


def _source(file):
    """A path as str; descriptors, bytes and file objects as they are."""
    if isinstance(file, (str, os.PathLike)):
        path = os.fsdecode(os.fspath(file))
        if "\0" in path:
            raise ValueError("embedded null character in path")
        return path
    return file


def _typename(file, type):
    """The type given, else the suffix of a file object's name."""
    if type is not None or isinstance(file, (str, os.PathLike, int)):
        return type
    name = getattr(file, "name", None)
    if isinstance(name, str):
        suffix = os.path.splitext(name)[1]
        if suffix:
            return suffix[1:]
    return None


def _dtype(dtype):
    """The name of a dtype given as a name, a numpy type or a dtype."""
    try:
        name = numpy.dtype(dtype).name
    except TypeError:
        name = None
    if name not in DTYPES:
        raise ValueError(f"dtype must be one of {', '.join(DTYPES)}, not {dtype!r}")
    return name


def _shape(data, channels, always_2d):
    return data if always_2d or channels != 1 else data.reshape(-1)


class File:
    """A sound file open for reading (mode 'r') or writing (mode 'w'); a context manager.

    For reading, type, rate, channels, size, style and swap describe a headerless file (or
    override the suffix's type); for writing they are the output's parameters, of which rate
    and channels are needed, and size (integer sizes are signed unless style says otherwise;
    a type that stores its own size and style, such as 8svx or ul, takes any)."""

    def __init__(self, file, mode="r", *, type=None, rate=None, channels=None, size=None, style=None,
                 swap=False):
        if mode not in ("r", "w"):
            raise ValueError(f"mode must be 'r' or 'w', not {mode!r}")
        self.mode = mode
        if mode == "w" and style is None and size in SIZES[:4]:
            style = "signed"
        args = (_source(file), _typename(file, type), rate or 0, _code(size, SIZES, "size"),
                _code(style, STYLES, "style"), channels or 0, bool(swap))
        if mode == "r":
            self._handle = Reader(*args)
            self.info = Info(self._handle.info())
        else:
            self._handle = Writer(*args)
            self.info = None
            self._channels = channels

    @property
    def closed(self):
        return self._handle.closed

    def read(self, frames=-1, dtype="int32", always_2d=False, out=None):
        """Up to frames frames (all that are left when negative) as an array of shape
        (frames, channels), or (frames,) for mono unless always_2d. With out, a C-contiguous
        array of one of the dtypes, the frames go into it and the part filled is returned."""
        self._need("r")
        if out is not None:
            got = self._handle.readinto(out)
            return out[:got]
        return _shape(self._handle.read(frames, _dtype(dtype)), self.info.channels, always_2d)

    def blocks(self, blocksize, dtype="int32", always_2d=False, frames=-1):
        """Arrays of blocksize frames until the input (or frames, when not negative) ends; the
        last may be shorter."""
        self._need("r")
        if blocksize < 1:
            raise ValueError("blocksize must be at least 1")
        left = frames
        while left != 0:
            n = blocksize if left < 0 else min(blocksize, left)
            block = self.read(n, dtype, always_2d)
            if len(block) == 0:
                return
            if left > 0:
                left -= len(block)
            yield block

    def seek(self, frames, whence=os.SEEK_SET):
        """Moves to a frame of a seekable input (whence as for io: SEEK_SET, SEEK_CUR, or
        SEEK_END where the frames are known); the new position."""
        self._need("r")
        if whence == os.SEEK_CUR:
            frames += self.tell()
        elif whence == os.SEEK_END:
            if self.info.frames is None:
                raise _error(StateError, "the end of a file whose header states no length is not known")
            frames += self.info.frames
        elif whence != os.SEEK_SET:
            raise ValueError(f"whence must be SEEK_SET, SEEK_CUR or SEEK_END, not {whence!r}")
        self._handle.seek(frames)
        return self.tell()

    def tell(self):
        """The frame reading stands at."""
        self._need("r")
        return self._handle.tell()

    def write(self, data):
        """Writes the frames of an array of int16, int32, float32 or float64, each value as
        read() of that dtype gives it: shape (frames, channels), or (frames,) for mono."""
        self._need("w")
        self._handle.write(_frames(data, self._channels))

    def close(self):
        """Ends reading, or settles a written file's header and puts the file in place."""
        self._handle.close()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        # After a failure inside the block its own exception tells why, not the close's.
        if kind is None:
            self.close()
        else:
            try:
                self.close()
            except Error:
                pass

    def __iter__(self):
        return self.blocks(65536)

    def _need(self, mode):
        if self.mode != mode:
            raise _error(StateError, f"a file open for {'reading' if self.mode == 'r' else 'writing'} cannot do that")


def _frames(data, channels):
    data = numpy.asarray(data)
    if data.dtype.name not in DTYPES:
        raise TypeError(f"data must be of dtype {', '.join(DTYPES)}, not {data.dtype.name}")
    if data.ndim == 1:
        data = data.reshape(-1, 1)
    if data.ndim != 2 or (channels is not None and data.shape[1] != channels):
        raise ValueError(f"data of shape {data.shape} is not frames of {channels} channels")
    return numpy.ascontiguousarray(data)


def open(file, mode="r", **parameters):
    """A File: see File for the parameters."""
    return File(file, mode, **parameters)


def info(file, **parameters):
    """The Info of a file (parameters as for reading with open)."""
    with File(file, "r", **parameters) as f:
        return f.info


def read(file, dtype="int32", frames=-1, start=0, always_2d=False, **parameters):
    """(data, info): the frames from start on, up to frames of them (all when negative), as an
    array of shape (frames, channels), or (frames,) for mono unless always_2d.

    int32 gives the 32-bit samples the program converts, exactly; int16 their top 16 bits;
    float32 and float64 the samples divided by 2**31. Parameters as for reading with open."""
    dtype = _dtype(dtype)
    with File(file, "r", **parameters) as f:
        if start:
            if f.info.seekable:
                f.seek(start)
            else:
                for _ in f.blocks(65536, dtype, frames=start):
                    pass
        return f.read(frames, dtype, always_2d), f.info


def write(file, data, rate, type=None, size=None, style=None, **parameters):
    """Writes an array (see File.write) as a sound file of the type given or the path's suffix,
    at the rate given. size defaults to the array's own width (int16, int32, float32, float64):
    a writer whose type stores fewer bits drops those below, as the program does."""
    data = _frames(data, None)
    with File(file, "w", type=type, rate=rate, channels=data.shape[1],
              size=size or data.dtype.name, style=style, **parameters) as f:
        f.write(data)


def convert(args):
    """One command line as the program runs it, args the words after the program's name
    (names as str, bytes or paths), printing nothing: its report, the object that
    `brindlewhistle --json` writes, as a dict. A run that fails leaves no output, not even
    the part it wrote; its exit status and message are the report's "status" and "message"."""
    return json.loads(_convert([os.fsencode(a) for a in args]))
