"""Files other programs write, read as their own decoders give them: ffmpeg, sndfile-convert
and python-soundfile (libsndfile), and Python 3.11's wave, aifc and sunau."""
import subprocess
import warnings

import numpy
import pytest

import brindlewhistle as bw
from conftest import have, signal

soundfile = pytest.importorskip("soundfile")


def ffmpeg(*args):
    return subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, capture_output=True).stdout


def ffmpeg_decode(path, channels):
    """ffmpeg's decode as 32-bit samples."""
    raw = ffmpeg("-i", path, "-f", "s32le", "-c:a", "pcm_s32le", "-")
    return numpy.frombuffer(raw, dtype="<i4").reshape(-1, channels)


def source(tmp, channels):
    """A 16-bit WAV of a tone in each channel with noise below, as every peer's input."""
    soundfile.write(f"{tmp}/source.wav", (signal(9000, channels) >> 16).astype(numpy.int16), 22050,
                    subtype="PCM_16")
    return f"{tmp}/source.wav"


def sndfile_decode(path, channels):
    """libsndfile's decode, as 32-bit samples."""
    return soundfile.read(path, dtype="int32", always_2d=True)[0]


# (ffmpeg's codec, container, channels, whose decoder is the reference): IMA ADPCM as libsndfile
# decodes it, which ffmpeg's own decoder does not quite match.
FFMPEG = [
    ("pcm_s16le", "wav", 2, ffmpeg_decode), ("pcm_u8", "wav", 1, ffmpeg_decode),
    ("pcm_s24le", "wav", 2, ffmpeg_decode), ("pcm_s32le", "wav", 2, ffmpeg_decode),
    ("pcm_f32le", "wav", 2, ffmpeg_decode), ("pcm_f64le", "wav", 1, ffmpeg_decode),
    ("pcm_mulaw", "wav", 1, ffmpeg_decode), ("pcm_alaw", "wav", 1, ffmpeg_decode),
    ("pcm_s16be", "aiff", 2, ffmpeg_decode), ("pcm_s24be", "aiff", 1, ffmpeg_decode),
    ("pcm_s16be", "au", 2, ffmpeg_decode), ("pcm_mulaw", "au", 1, ffmpeg_decode),
    ("pcm_s16le", "w64", 2, ffmpeg_decode), ("pcm_u8", "voc", 1, ffmpeg_decode),
    ("pcm_s16le", "voc", 2, ffmpeg_decode), ("adpcm_ms", "wav", 1, ffmpeg_decode),
    ("adpcm_ima_wav", "wav", 2, sndfile_decode),
]


@pytest.mark.skipif(not have("ffmpeg"), reason="ffmpeg missing (package ffmpeg)")
@pytest.mark.parametrize("codec,kind,channels,decode", FFMPEG, ids=[f"{c}-{k}-{n}" for c, k, n, _ in FFMPEG])
def test_ffmpegs_files_read_as_their_decoders_give_them(tmp, codec, kind, channels, decode):
    path = f"{tmp}/ffmpeg.{kind}"
    ffmpeg("-i", source(tmp, channels), "-map_metadata", "-1", "-fflags", "+bitexact", "-c:a", codec, path)
    got, info = bw.read(path, always_2d=True)
    assert info.channels == channels
    assert numpy.array_equal(got, decode(path, channels))


# (sndfile-convert's encoding option, type, channels)
SNDFILE = [
    ("-pcm16", "aiff", 2), ("-pcm24", "aiff", 2), ("-pcm32", "au", 1), ("-float32", "au", 2),
    ("-pcm24", "w64", 1), ("-pcm16", "w64", 2), ("-pcmu8", "voc", 1), ("-ulaw", "au", 1), ("-alaw", "wav", 2),
    ("-float64", "wav", 2), ("-ima-adpcm", "wav", 2),
]


@pytest.mark.skipif(not have("sndfile-convert"), reason="sndfile-convert missing (package sndfile-programs)")
@pytest.mark.parametrize("encoding,kind,channels", SNDFILE, ids=[f"{e[1:]}-{k}-{n}" for e, k, n in SNDFILE])
def test_sndfile_converts_files_read_as_libsndfile_decodes_them(tmp, encoding, kind, channels):
    path = f"{tmp}/sndfile.{kind}"
    subprocess.run(["sndfile-convert", encoding, source(tmp, channels), path], check=True, capture_output=True)
    if "float" in encoding:
        # libsndfile reads floating point as integers unscaled; as floats, each of ours is the
        # value rounded to the nearest 32-bit sample.
        got, _ = bw.read(path, dtype="float64", always_2d=True)
        expected = soundfile.read(path, dtype="float64", always_2d=True)[0]
        assert got.shape == expected.shape and numpy.abs(got - expected).max() <= 2.0**-32
    else:
        got, _ = bw.read(path, always_2d=True)
        assert numpy.array_equal(got, soundfile.read(path, dtype="int32", always_2d=True)[0])


# (soundfile's format and subtype, suffix, channels)
SOUNDFILE = [
    ("WAV", "PCM_U8", "wav", 2), ("WAV", "PCM_24", "wav", 1), ("WAV", "FLOAT", "wav", 2), ("WAV", "ULAW", "wav", 1),
    ("AIFF", "PCM_S8", "aiff", 2), ("AIFF", "PCM_32", "aiff", 1), ("AIFF", "FLOAT", "aifc", 2),
    ("AU", "ALAW", "au", 2), ("AU", "DOUBLE", "au", 1), ("W64", "PCM_24", "w64", 2), ("SVX", "PCM_S8", "8svx", 1),
    ("VOC", "PCM_16", "voc", 1), ("RAW", "PCM_16", "sw", 2),
]


@pytest.mark.parametrize("format,subtype,kind,channels", SOUNDFILE, ids=[f"{f}-{s}-{n}" for f, s, _, n in SOUNDFILE])
def test_python_soundfiles_files_read_as_it_reads_them(tmp, format, subtype, kind, channels):
    path = f"{tmp}/soundfile.{kind}"
    data = (signal(7000, channels) >> 16).astype(numpy.int16)
    floating = subtype in ("FLOAT", "DOUBLE")
    # libsndfile stores int16 given to a float file unscaled, and reads floats as integers so.
    dtype = "float64" if floating else "int32"
    soundfile.write(path, data / 32768 if floating else data, 16000, format=format, subtype=subtype, endian="FILE")
    raw = {"samplerate": 16000, "channels": channels, "format": "RAW", "subtype": subtype, "endian": "FILE"}
    headerless = {"rate": 16000, "channels": channels} if format == "RAW" else {}
    got, info = bw.read(path, dtype=dtype, always_2d=True, **headerless)
    assert info.rate == 16000
    expected = soundfile.read(path, dtype=dtype, always_2d=True, **(raw if format == "RAW" else {}))[0]
    assert numpy.array_equal(got, expected)


def _standard_modules():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            import aifc
            import sunau
            import wave
        except ImportError:
            return None
    return {"wav": wave, "aiff": aifc, "au": sunau}


STANDARD = _standard_modules()


# (type, sample width in bytes, channels)
WAVE_AIFC_SUNAU = [("wav", 1, 1), ("wav", 2, 2), ("wav", 3, 2), ("wav", 4, 1), ("aiff", 1, 2), ("aiff", 2, 1),
                   ("aiff", 3, 2), ("aiff", 4, 2), ("au", 1, 1), ("au", 2, 2), ("au", 3, 1), ("au", 4, 2)]


@pytest.mark.skipif(STANDARD is None, reason="this Python has no aifc and sunau (gone in 3.13)")
@pytest.mark.parametrize("kind,width,channels", WAVE_AIFC_SUNAU, ids=[f"{k}-{w}-{c}" for k, w, c in WAVE_AIFC_SUNAU])
def test_the_standard_modules_files_read_as_they_read_them(tmp, kind, width, channels):
    module = STANDARD[kind]
    data = signal(5000, channels)
    # Each module's frames: little-endian for wave, big-endian for the others; wave's 8-bit
    # frames are unsigned.
    order = "<" if kind == "wav" else ">"
    units = (data >> (32 - 8 * width)).astype(f"{order}i4")
    frames = units.view(numpy.uint8).reshape(-1, 4)[:, :width] if order == "<" else \
        units.view(numpy.uint8).reshape(-1, 4)[:, 4 - width:]
    frames = frames.copy()
    if kind == "wav" and width == 1:
        frames ^= 0x80
    path = f"{tmp}/standard.{kind}"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with module.open(path, "wb") as f:
            f.setnchannels(channels)
            f.setsampwidth(width)
            f.setframerate(11025)
            if kind == "au":
                f.setcomptype("NONE", "not compressed")  # sunau's own default is μ-law
            f.writeframes(frames.tobytes())
        with module.open(path, "rb") as f:
            assert f.readframes(f.getnframes()) == frames.tobytes()
    got, info = bw.read(path, always_2d=True)
    assert (info.rate, info.channels) == (11025, channels)
    assert numpy.array_equal(got, units.astype(numpy.int32) << (32 - 8 * width))
