"""The module as a whole: its version, the library inside it, what info() gives."""
import os
import re
import struct

import brindlewhistle as bw

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")


def test_the_version_is_the_headers():
    header = open(os.path.join(SOURCE, "include", "brindlewhistle.h")).read()
    parts = [re.search(rf"#define BW_VERSION_{p} (\d+)", header).group(1) for p in ("MAJOR", "MINOR", "PATCH")]
    assert bw.__version__ == ".".join(parts)


def test_no_shared_library_of_ours_is_loaded():
    maps = open("/proc/self/maps").read()
    assert "_brindlewhistle" in maps
    assert "libbrindlewhistle" not in maps


def test_info_gives_the_header_and_its_texts(tmp):
    data = bytes(range(200))
    with open(f"{tmp}/t.au", "wb") as f:
        f.write(struct.pack(">4sIIIII", b".snd", 32, len(data), 3, 22050, 2) + b"a label\0" + data)
    info = bw.info(f"{tmp}/t.au")
    assert (info.type, info.size, info.style, info.rate, info.channels, info.frames, info.seekable) == \
        ("au", "int16", "signed", 22050, 2, 50, True)
    assert info.duration == 50 / 22050
    assert f"Input file {tmp}/t.au: Sun header info: a label" in info.texts
    assert info.unit_bytes == 2
    # A size of 0xFFFFFFFF: to the end of the file.
    unknown = bw.info(struct.pack(">4sIIIII", b".snd", 24, 0xFFFFFFFF, 3, 22050, 2) + data, type="au")
    assert unknown.frames is None and unknown.duration is None
