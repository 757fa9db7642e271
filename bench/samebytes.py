#!/usr/bin/env python3
"""Proof that a change keeps every output byte-identical: builds an earlier revision and the
current tree, runs the same matrix of conversions with both, and compares output bytes,
standard output, standard error and exit status.

    python3 bench/samebytes.py [OLD] [--new REV] [-j N] [--strict] [--keep]

OLD is any git revision (default main); the current tree is the working tree as it stands,
uncommitted changes included, unless --new names a revision. Builds are kept under
build/samebytes/ and reused when their revision is already built.

The matrix: every type in both directions (each written from a 16-bit and, where the current
build reads raw 32-bit input, a 32-bit source, then each file read back) at every width and
style the current build's usage text lists, mono and stereo; volume with and without clipping
(-V, so the clip count is compared); channel counts and the conversions that insert avg or
rate; every effect and the plain copy; pipes on both sides; truncated and corrupted inputs;
ADPCM WAV written (-I, -M) at three block sizes and read back.

A case where the old build refused (exit 2) and the current one succeeds is listed as added,
not as a difference (new widths, mended refusals); --strict counts it as a difference. Exit
status 0 when nothing differs, 1 otherwise.
"""
import argparse
import concurrent.futures
import hashlib
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import io

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Every type name with the options it needs on its own; a new format is one line here.
TYPES = {
    "raw": ["-t", "raw"],
    "ub": ["-t", "ub"],
    "sb": ["-t", "sb"],
    "uw": ["-t", "uw"],
    "sw": ["-t", "sw"],
    "ul": ["-t", "ul"],
    "au": ["-t", "au"],
    "wav": ["-t", "wav"],
    "w64": ["-t", "w64"],
    "voc": ["-t", "voc"],
    "aiff": ["-t", "aiff"],
    "8svx": ["-t", "8svx"],
    "hcom": ["-t", "hcom"],
    "sf": ["-t", "sf"],
    "sndt": ["-t", "sndt"],
    "sndr": ["-t", "sndr"],
}
# The ADPCM styles, written only as WAV.
ADPCM_STYLES = ["-I", "-M"]
# Used where the current build's usage text cannot be read.
FALLBACK_SIZES = ["-b", "-w", "-l", "-f", "-d", "-D"]
FALLBACK_STYLES = ["-s", "-u", "-U", "-A"]
EFFECTS = [
    ["copy"], ["avg"], ["avg", "-l"], ["avg", "-r"], ["pred", "-c"], ["pred", "-d"], ["stat"],
    ["stat", "-V"], ["vibro", "8"], ["vibro", "30", "0.9"], ["echo", "0.1", "0.5"],
    ["echo", "0.05", "0.4", "0.12", "0.2"], ["band", "1000"], ["band", "-n", "800", "300"],
    ["lowp", "1000"], ["rate"], ["echo"], ["vibro", "-3"], ["nosuch"],
]
VOLUMES = ["0.25", "0.5", "1", "1.001", "1.5", "2", "8", "1000"]
RATE = 11025
FRAMES = 24577  # several 4096-sample blocks and a ragged end


def sh(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def resolve(rev):
    return subprocess.run(["git", "-C", ROOT, "rev-parse", "--verify", rev + "^{commit}"],
                          check=True, capture_output=True, text=True).stdout.strip()


def configure_and_build(src, obj, jobs):
    sh(["cmake", "-S", src, "-B", obj, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
        "-DBW_TESTS=OFF", "-DBW_PEER_TESTS=OFF", "-Wno-dev", "--no-warn-unused-cli"], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", obj, "-j", str(jobs), "--target", "brindlewhistle"],
       stdout=subprocess.DEVNULL)
    return os.path.join(obj, "brindlewhistle")


def buildrev(rev, jobs):
    sha = resolve(rev)
    base = os.path.join(ROOT, "build", "samebytes", sha[:12])
    program = os.path.join(base, "obj", "brindlewhistle")
    if os.path.exists(program):
        return program, sha[:12]
    src = os.path.join(base, "src")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(src)
    archive = subprocess.run(["git", "-C", ROOT, "archive", sha], check=True,
                             capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as t:
        t.extractall(src)
    return configure_and_build(src, os.path.join(base, "obj"), jobs), sha[:12]


def buildtree(jobs):
    obj = os.path.join(ROOT, "build", "samebytes", "current")
    return configure_and_build(ROOT, obj, jobs), "working tree"


def usagelists(program):
    """The size and style options the program's usage text lists, e.g. '-s/-u/-U/-A'."""
    proc = subprocess.run([program], capture_output=True, text=True)
    sizes, styles = [], []
    for word in re.findall(r"-\w(?:/-\w)+", proc.stderr + proc.stdout):
        letters = word.split("/")
        if "-b" in letters and "-w" in letters:
            sizes = letters
        if "-s" in letters and "-u" in letters:
            styles = letters
    return sizes or FALLBACK_SIZES, styles or FALLBACK_STYLES


def signal(frames, channels, seed):
    """16-bit samples that reach every value class: tones, noise, ramps over the whole range,
    extremes, digital silence, constant runs and steady slopes (the HCOM one-symbol cases)."""
    rnd = random.Random(seed)
    out = []
    for i in range(frames):
        part = (i * 8) // frames
        for c in range(channels):
            if part == 0:
                v = int(30000 * math.sin(i * (0.03 + 0.011 * c)))
            elif part == 1:
                v = rnd.randint(-32768, 32767)
            elif part == 2:
                v = ((i * 37 + c * 1000) % 65536) - 32768
            elif part == 3:
                v = (32767, -32768, 0, -1, 1, 255, -256, 128)[(i + c) % 8]
            elif part == 4:
                v = 0
            elif part == 5:
                v = -32768 + ((i // 300) % 3)
            elif part == 6:
                v = ((i * 256) % 65536) - 32768
            else:
                v = int(8000 * math.sin(i * 0.2)) + rnd.randint(-40, 40)
            out.append(v)
    return out


def skewed(frames):
    """Mono 16-bit samples whose 8-bit differences have Fibonacci frequencies: the deepest
    Huffman tree a file of this length can have, with codes far longer than a byte."""
    counts, a, b = [], 1, 1
    while sum(counts) + a <= frames - 1 and len(counts) < 255:
        counts.append(a)
        a, b = b, a + b
    steps = [k + 1 for k, n in enumerate(counts) for _ in range(n)]
    steps += [0] * (frames - 1 - len(steps))
    random.Random(3).shuffle(steps)
    out, v = [0], 0
    for d in steps:
        v = (v + d) & 0xFF
        out.append(((v ^ 0x80) - 128) * 256)
    return out


class Case:
    """One run: the words after the program name (@OUT stands for the case's output name),
    and the file given on standard input, as a file or through a pipe."""
    __slots__ = ("group", "args", "stdin", "pipe_in", "plain", "produced", "result", "detail")

    def __init__(self, group, args, stdin=None, pipe_in=False, plain=False):
        self.group, self.args, self.stdin, self.pipe_in = group, args, stdin, pipe_in
        self.plain = plain  # a default write of the mono source: read back cut and corrupted
        self.result, self.detail, self.produced = None, "", None


def runone(program, cwd, case, index, tmpdir):
    """Runs one case; returns (status, stdout, stderr, output bytes or None)."""
    args = [a.replace("@OUT", f"o{index}") for a in case.args]
    env = dict(os.environ, TMPDIR=tmpdir, LC_ALL="C")
    stdin = subprocess.DEVNULL
    data = None
    if case.stdin is not None:
        if case.pipe_in:
            with open(case.stdin, "rb") as f:
                data = f.read()
            stdin = None
        else:
            stdin = open(case.stdin, "rb")
    try:
        proc = subprocess.run(["brindlewhistle"] + args, executable=program, cwd=cwd, env=env,
                              input=data, stdin=stdin if data is None else None,
                              capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        proc = subprocess.CompletedProcess(args, "timeout after 60 s", b"", b"")
    finally:
        if hasattr(stdin, "close"):
            stdin.close()
    outputs = []
    for name in sorted(os.listdir(cwd)):
        if name == f"o{index}" or name.startswith(f"o{index}."):
            with open(os.path.join(cwd, name), "rb") as f:
                outputs.append((name, f.read()))
    return proc.returncode, proc.stdout, proc.stderr, outputs


def firstdifference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def compare(old, new, case, index, dirs, keep):
    o = runone(old, dirs["old"], case, index, dirs["tmpold"])
    n = runone(new, dirs["new"], case, index, dirs["tmpnew"])
    notes = []
    if o[0] != n[0]:
        notes.append(f"exit {o[0]} -> {n[0]}")
    if o[1] != n[1]:
        notes.append(f"stdout differs at byte {firstdifference(o[1], n[1])} "
                     f"({len(o[1])} -> {len(n[1])} bytes)")
    if o[2] != n[2]:
        notes.append("stderr: " + repr(o[2].decode(errors="replace")[-300:]) + " -> "
                     + repr(n[2].decode(errors="replace")[-300:]))
    if [x[0] for x in o[3]] != [x[0] for x in n[3]]:
        notes.append(f"files {[x[0] for x in o[3]]} -> {[x[0] for x in n[3]]}")
    else:
        for (name, a), (_, b) in zip(o[3], n[3]):
            if a != b:
                notes.append(f"{name} differs at byte {firstdifference(a, b)} "
                             f"({len(a)} -> {len(b)} bytes)")
    if not keep or not notes:
        for d in (dirs["old"], dirs["new"]):
            for name, _ in o[3] + n[3]:
                try:
                    os.remove(os.path.join(d, name))
                except FileNotFoundError:
                    pass
    if not notes:
        return "same", "", n
    if o[0] != 0 and n[0] == 0:
        return "added", "; ".join(notes), n
    return "differ", "; ".join(notes), n


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old", nargs="?", default="main", help="earlier git revision (default main)")
    ap.add_argument("--new", help="git revision to compare instead of the working tree")
    ap.add_argument("-j", "--jobs", type=int, default=min(8, os.cpu_count() or 2))
    ap.add_argument("--strict", action="store_true", help="count added cases as differences")
    ap.add_argument("--keep", action="store_true", help="keep the outputs of differing cases")
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "samebytes", "work"))
    opts = ap.parse_args()

    old, oldname = buildrev(opts.old, opts.jobs)
    new, newname = buildrev(opts.new, opts.jobs) if opts.new else buildtree(opts.jobs)
    print(f"old: {opts.old} ({oldname})  new: {opts.new or newname}", flush=True)
    sizes, styles = usagelists(new)

    work = opts.work
    shutil.rmtree(work, ignore_errors=True)
    indir = os.path.join(work, "in")
    dirs = {k: os.path.join(work, k) for k in ("old", "new", "tmpold", "tmpnew")}
    for d in [indir] + list(dirs.values()):
        os.makedirs(d)

    def source(name, values, fmt):
        path = os.path.join(indir, name)
        with open(path, "wb") as f:
            f.write(struct.pack("<%d%s" % (len(values), fmt), *values))
        return os.path.relpath(path, dirs["new"])

    stereo = signal(FRAMES, 2, 1)
    mono = signal(FRAMES, 1, 2)
    src16 = {1: source("m1.raw", mono, "h"), 2: source("m2.raw", stereo, "h")}
    raw16 = lambda c: ["-t", "raw", "-r", str(RATE), "-c", str(c), "-s", "-w"]
    # 32-bit values that use every bit, where the program reads them.
    wide = [(v << 16) | ((i * 40503) & 0xFFFF) for i, v in enumerate(stereo)]
    src32 = source("m2w.raw", wide, "i")
    raw32 = ["-t", "raw", "-r", str(RATE), "-c", "2", "-s", "-l"]
    probe = subprocess.run([new] + raw32 + [os.path.join(indir, "m2w.raw"), "-t", "raw",
                           os.path.join(work, "probe.raw")], capture_output=True)
    sources = [(c, raw16(c), src16[c]) for c in (1, 2)]
    sources.append((1, raw16(1), source("m1skew.raw", skewed(FRAMES), "h")))
    if probe.returncode == 0:
        sources.append((2, raw32, src32))

    cases = []
    # Writers: every type at every width and style, from each source.
    for t, topts in TYPES.items():
        for c, iopts, path in sources:
            variants = [[]] + [[s] for s in sizes] + [[y] for y in styles] + \
                       [[s, y] for s in sizes for y in styles]
            for v in variants:
                cases.append(Case("write", iopts + [path] + topts + v + ["@OUT." + t],
                                  plain=(not v and c == 1)))
            cases.append(Case("write", iopts + [path] + topts + ["-x", "@OUT." + t]))
            cases.append(Case("write", iopts + [path] + topts + ["-r", "22050", "@OUT." + t]))
    # ADPCM in WAV, which the usage text does not list: each source at three rates (the
    # block sizes) and as three channels.
    for c, iopts, path in sources:
        for style in ADPCM_STYLES:
            for extra in ([], ["-r", "8000"], ["-r", "22050"], ["-c", "3"]):
                cases.append(Case("adpcm", iopts + [path, "-t", "wav", style] + extra + ["@OUT.wav"]))
    # Pipes: each type written to standard output and read from a pipe.
    for t, topts in TYPES.items():
        cases.append(Case("pipe", raw16(2) + [src16[2]] + topts + ["-"]))

    def runcases(batch, first):
        with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
            futures = {pool.submit(compare, old, new, case, first + i, dirs, opts.keep): case
                       for i, case in enumerate(batch)}
            for fut in concurrent.futures.as_completed(futures):
                case = futures[fut]
                case.result, case.detail, case.produced = fut.result()

    runcases(cases, 0)

    # Readers: each distinct file the current build wrote, read back in several ways.
    seen = {}
    for case in cases:
        if case.group not in ("write", "adpcm") or case.produced[0] != 0 or not case.produced[3]:
            continue
        name, data = case.produced[3][0]
        digest = hashlib.sha1(data).hexdigest()
        if digest in seen:
            continue
        t = name.split(".", 1)[1]
        path = os.path.join(indir, f"r{len(seen)}.{t}")
        with open(path, "wb") as f:
            f.write(data)
        seen[digest] = (os.path.relpath(path, dirs["new"]), t, case)
    cases2 = []
    for rel, t, wcase in seen.values():
        outopts = wcase.args[wcase.args.index("-t", 1):-1]  # the writer's type and options
        if outopts[1] in ("raw", "ub", "sb", "uw", "sw", "ul"):
            # Headerless data reads back as the source's layout with the writer's options.
            inopts = wcase.args[2:6] + wcase.args[6:wcase.args.index("-t", 1) - 1] + outopts
        else:
            inopts = outopts[:2]
        cases2.append(Case("read", inopts + [rel, "-t", "sw", "@OUT.sw"]))
        cases2.append(Case("read", inopts + [rel, "-t", "wav", "@OUT.wav"]))
        cases2.append(Case("read", inopts + [rel, "-t", "raw", "@OUT.raw"]))
        cases2.append(Case("read", inopts + [rel, "-e", "stat"]))
        cases2.append(Case("read-verbose", ["-V"] + inopts + [rel, "-t", "au", "@OUT.au"]))
        # Truncations and one corrupted byte: every reader's refusals and its short data.
        full = os.path.join(dirs["new"], rel)
        size = os.path.getsize(full)
        if wcase.plain:
            for cut in sorted({0, 1, 4, 12, 24, 44, 64, 127, 128, 129, 200, 300, size // 2,
                               size - 3, size - 1}):
                if 0 <= cut < size:
                    cutpath = full + f".cut{cut}"
                    with open(full, "rb") as f, open(cutpath, "wb") as g:
                        g.write(f.read(cut))
                    cases2.append(Case("truncated", inopts + [rel + f".cut{cut}", "-t", "sw",
                                                             "@OUT.sw"]))
            badpath = full + ".bad"
            with open(full, "rb") as f:
                data = bytearray(f.read())
            for at in (size // 3, size - 10):
                if 0 <= at < size:
                    data[at] ^= 0x5A
            with open(badpath, "wb") as g:
                g.write(data)
            cases2.append(Case("corrupt", inopts + [rel + ".bad", "-t", "sw", "@OUT.sw"]))
            for pipe_in in (True, False):
                cases2.append(Case("stdin", inopts + ["-", "-t", "sw", "@OUT.sw"], stdin=full,
                                   pipe_in=pipe_in))

    # Volume, with and without clipping, with the clip count in verbose mode.
    volsources = [(raw16(2), src16[2])]
    for sz, st in (("-b", "-s"), ("-b", "-u"), ("-b", "-U"), ("-b", "-A")):
        conv = os.path.join(indir, f"v{sz}{st}.raw")
        proc = subprocess.run([new] + raw16(2) + [os.path.join(indir, "m2.raw"), "-t", "raw",
                              sz, st, conv], capture_output=True)
        if proc.returncode == 0:
            volsources.append(((raw16(2)[:6] + [st, sz]), os.path.relpath(conv, dirs["new"])))
    if probe.returncode == 0:
        volsources.append((raw32, src32))
    for iopts, path in volsources:
        for v in VOLUMES:
            cases2.append(Case("volume", ["-V"] + iopts + ["-v", v, path, "-t", "raw", "@OUT.raw"]))
            cases2.append(Case("volume", iopts + ["-v", v, path, "-t", "wav", "@OUT.wav"]))
            cases2.append(Case("volume", iopts + ["-v", v, path, "-t", "raw", "-w", "-s",
                                                  "@OUT.raw"]))
        cases2.append(Case("volume", iopts + ["-v", "0", path, "-t", "raw", "@OUT.raw"]))
        cases2.append(Case("volume", iopts + ["-v", "x", path, "-t", "raw", "@OUT.raw"]))

    # Channels and the effects the driver inserts.
    for c in (1, 2, 3, 4):
        for t in ("wav", "aiff", "au", "8svx", "voc", "sf", "sndt", "raw", "hcom"):
            cases2.append(Case("channels", ["-t", "raw", "-r", str(RATE), "-c", str(c), "-s",
                                            "-w", src16[2], "-t", t, "@OUT." + t]))
            for oc in (1, 2, 4):
                if oc != c:
                    cases2.append(Case("channels", ["-t", "raw", "-r", str(RATE), "-c", str(c),
                                                    "-s", "-w", src16[2], "-t", t, "-c",
                                                    str(oc), "@OUT." + t]))
    for r in ("8000", "11025", "22050", "44100", "5512"):
        cases2.append(Case("rates", raw16(2) + [src16[2], "-t", "wav", "-r", r, "@OUT.wav"]))
        cases2.append(Case("rates", raw16(1) + [src16[1], "-t", "hcom", "-r", r, "@OUT.hcom"]))

    # Every effect, the plain copy among them, mono and stereo.
    for c in (1, 2):
        for e in EFFECTS:
            cases2.append(Case("effects", raw16(c) + [src16[c], "-t", "sw", "@OUT.sw"] + e))
            cases2.append(Case("effects", raw16(c) + [src16[c], "-e"] + e))
        cases2.append(Case("effects", ["-V"] + raw16(c) + [src16[c], "-t", "au", "@OUT.au",
                                                             "copy"]))
    runcases(cases2, len(cases))

    allcases = cases + cases2
    groups = {}
    for case in allcases:
        g = groups.setdefault(case.group, {"same": 0, "added": 0, "differ": 0})
        g[case.result] += 1
    print(f"sizes {'/'.join(sizes)}, styles {'/'.join(styles)}"
          f"{', 32-bit source' if probe.returncode == 0 else ''}")
    print(f"{'group':14} {'cases':>6} {'same':>6} {'added':>6} {'differ':>6}")
    for name, g in groups.items():
        print(f"{name:14} {sum(g.values()):6} {g['same']:6} {g['added']:6} {g['differ']:6}")
    bad = [c for c in allcases if c.result == "differ" or (opts.strict and c.result == "added")]
    added = [c for c in allcases if c.result == "added"]
    # Every case in the report file; here the kinds of change, most frequent first, and a
    # few cases of each.
    report = os.path.join(work, "report.txt")
    with open(report, "w") as f:
        for label, listed in (("added (old refused, new succeeds)", added), ("DIFFERENT", bad)):
            f.write(f"{label}: {len(listed)}\n")
            for c in listed:
                f.write(f"  [{c.group}] brindlewhistle {' '.join(c.args)}\n      {c.detail}\n")
    for label, listed in (("added (old refused, new succeeds)", added), ("DIFFERENT", bad)):
        if not listed:
            continue
        kinds = {}
        for c in listed:
            kind = re.sub(r"\bo\d+(\.\w+)?", "OUT", c.detail)
            kind = re.sub(r"at byte \d+ \(\d+ -> \d+ bytes\)", "", kind)
            kinds.setdefault((c.group, kind), []).append(c)
        print(f"\n{label}: {len(listed)}, {len(kinds)} kinds")
        for (group, kind), members in sorted(kinds.items(), key=lambda k: -len(k[1]))[:40]:
            print(f"  {len(members)} × [{group}] {kind}")
            for c in members[:2]:
                print(f"      brindlewhistle {' '.join(c.args)}")
    if added or bad:
        print(f"\nevery case: {report}")
    if opts.keep and bad:
        print(f"\noutputs of the differing cases: {dirs['old']} and {dirs['new']}")
    print(f"\n{len(allcases)} cases: " + ("every output byte-identical" if not bad else
                                           f"{len(bad)} differ"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
