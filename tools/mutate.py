#!/usr/bin/env python3
"""Mutation testing on demand: make N random small changes to src/, one at a time, and see
whether the test suite notices each one.

    tools/mutate.py [-n 300] [--seed 1] [--jobs 4] [--only src/formats] [--json out.json]

Each mutant is one change on one line of src/: a relational operator swapped (< for <=, == for
!=), an arithmetic one (+ for -, * for /, << for >>), a logical one (&& for ||), an integer
constant moved by one, a condition negated, or a statement deleted. Lines are drawn uniformly
from every line of code in src/, so a folder gets mutants in proportion to its size. The
mutants run in parallel worktrees of the committed HEAD under build/mutate/ (uncommitted
changes are not seen); each worktree is built once and then rebuilt incrementally.

A mutant is killed when the build succeeds and a test fails (or times out), survives when every
test passes, and is a compile error when it does not build. The report gives the three counts
per folder of src/ and the diff of every survivor. Judge each survivor: either it cannot change
what the program does (equivalent: dead code, a check already made earlier, a fast path that
falls back to the same result), or it is a gap that a test should close.

Not for CI: a run of 300 mutants takes several minutes of every core.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import random
import resource
import re
import shutil
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, cwd, timeout=None, env=None, limit=False):
    return subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=timeout, env=env, preexec_fn=limitfiles if limit else None)


# A mutant can make a writer that never stops: no file of a test run may pass 4 GiB, so that
# it fails instead of filling the disk.
def limitfiles():
    resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 30, 4 << 30))


def code_lines(path):
    """(line number, text with comments and literals masked) for each line of code."""
    out = []
    in_block = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            masked = []
            i = 0
            while i < len(line):
                if in_block:
                    end = line.find("*/", i)
                    if end < 0:
                        i = len(line)
                        continue
                    masked.append(" " * (end + 2 - i))
                    i = end + 2
                    in_block = False
                elif line.startswith("/*", i):
                    in_block = True
                elif line.startswith("//", i):
                    masked.append(" " * (len(line) - i))
                    i = len(line)
                elif line[i] in "\"'":
                    quote = line[i]
                    j = i + 1
                    while j < len(line) and line[j] != quote:
                        j += 2 if line[j] == "\\" else 1
                    masked.append(quote + " " * (min(j, len(line)) - i - 1) + (quote if j < len(line) else ""))
                    i = j + 1
                else:
                    masked.append(line[i])
                    i += 1
            text = "".join(masked).rstrip("\n")
            stripped = text.strip()
            if stripped and not stripped.startswith("#") and stripped not in ("{", "}", "};"):
                out.append((number, text))
    return out


SWAPS = [
    ("relational", r" (<=) ", "<"), ("relational", r" (>=) ", ">"),
    ("relational", r" (<) ", "<="), ("relational", r" (>) ", ">="),
    ("relational", r" (==) ", "!="), ("relational", r" (!=) ", "=="),
    ("arithmetic", r" (\+) ", "-"), ("arithmetic", r" (-) ", "+"),
    ("arithmetic", r" (\*) ", "/"), ("arithmetic", r" (/) ", "*"),
    ("arithmetic", r" (%) ", "*"), ("arithmetic", r" (<<) ", ">>"),
    ("arithmetic", r" (>>) ", "<<"), ("arithmetic", r" (\+=) ", "-="),
    ("arithmetic", r" (-=) ", "+="), ("arithmetic", r"(\+\+)", "--"),
    ("arithmetic", r"(--)", "++"), ("arithmetic", r" (&) ", "|"),
    ("arithmetic", r" (\|) ", "&"),
    ("logical", r" (&&) ", "||"), ("logical", r" (\|\|) ", "&&"),
]
CONSTANT = re.compile(r"(?<![\w.])(\d+)(?![\w.'])")
CONDITION = re.compile(r"\b(if|while) \(")


def balanced_end(text, start):
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


def mutations(masked, original, previous):
    """Every (kind, new line) that one change to this line can make."""
    found = []
    for kind, pattern, replacement in SWAPS:
        for m in re.finditer(pattern, masked):
            a, b = m.span(1)
            found.append((kind, original[:a] + replacement + original[b:]))
    for m in CONSTANT.finditer(masked):
        value = int(m.group(1))
        a, b = m.span(1)
        for new in {value + 1, value - 1 if value > 0 else 1}:
            found.append(("constant", original[:a] + str(new) + original[b:]))
    for m in CONDITION.finditer(masked):
        open_at = m.end() - 1
        close_at = balanced_end(masked, open_at)
        if close_at > 0:
            found.append(("negation", original[:open_at + 1] + "!(" + original[open_at + 1:close_at] + ")"
                          + original[close_at:]))
    stripped = masked.strip()
    starts_statement = previous is None or previous.rstrip().endswith((";", "{", "}", ":"))
    if (stripped.endswith(";") and starts_statement and masked.count("(") == masked.count(")")
            and not re.match(r"(return|case|default|using|namespace|static_assert|extern|const|constexpr|"
                             r"static|struct|class|enum|typedef|template)\b", stripped)
            and not re.match(r"[\w:<>,\s\*&]+\s[\*&]?\w+(\[.*\])?\s*(=|;|\{|\()", stripped)):
        indent = original[:len(original) - len(original.lstrip())]
        found.append(("deletion", indent + ";"))
    return found


def sites(only):
    """Every source line with its possible mutations, one entry per line of code."""
    result = []
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.relpath(os.path.join(folder, name), ROOT)
            if only and not any(path.startswith(o.rstrip("/") + "/") or path == o for o in only):
                continue
            with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                lines = f.read().split("\n")
            previous = None
            for number, masked in code_lines(os.path.join(ROOT, path)):
                result.append((path, number, mutations(masked, lines[number - 1], previous)))
                previous = masked
    result.sort()
    return result


def draw(allsites, count, rng):
    chosen, seen = [], set()
    tries = 0
    while len(chosen) < count and tries < count * 200:
        tries += 1
        path, number, options = rng.choice(allsites)
        if not options:
            continue
        kind, line = rng.choice(options)
        key = (path, number, line)
        if key in seen:
            continue
        seen.add(key)
        chosen.append({"file": path, "line": number, "kind": kind, "new": line})
    return chosen


class Worker:
    def __init__(self, index, head, build_jobs):
        self.dir = os.path.join(ROOT, "build", "mutate", "w%d" % index)
        self.build = os.path.join(self.dir, "build")
        self.head = head
        self.jobs = build_jobs

    def prepare(self):
        if not os.path.isdir(self.dir):
            os.makedirs(os.path.dirname(self.dir), exist_ok=True)
            run(["git", "worktree", "add", "-q", "--detach", self.dir, self.head], ROOT).check_returncode()
        run(["git", "checkout", "-q", "--force", "--detach", self.head], self.dir).check_returncode()
        run(["git", "clean", "-q", "-fd", "-e", "build", "-e", "tmp"], self.dir)
        configure = run(["cmake", "-S", ".", "-B", "build", "-DCMAKE_BUILD_TYPE=Release"], self.dir)
        if configure.returncode != 0:
            raise SystemExit("configure failed in %s:\n%s" % (self.dir, configure.stdout[-2000:]))
        if self.compile() != 0:
            raise SystemExit("the unmutated tree does not build in %s" % self.dir)
        if self.test() != "passed":
            raise SystemExit("the unmutated tree fails its tests in %s; fix that first" % self.dir)

    def compile(self):
        return run(["cmake", "--build", "build", "-j", str(self.jobs)], self.dir).returncode

    def test(self):
        # Each worktree's tests keep their scratch files in a folder of its own, emptied after
        # every run: a test that a mutant makes time out leaves its files behind.
        tmp = os.path.join(self.dir, "tmp")
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        env = dict(os.environ, TMPDIR=tmp)
        try:
            # The style check is left out: a mutant's layout is not what it is about.
            r = run(["ctest", "--test-dir", "build", "-j", str(self.jobs), "--timeout", "120",
                     "--stop-on-failure", "--no-tests=error", "-E", "^Style[.]"], self.dir, timeout=1200,
                    env=env, limit=True)
        except subprocess.TimeoutExpired:
            return "killed"
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        return "passed" if r.returncode == 0 else "killed"

    def trial(self, mutant):
        path = os.path.join(self.dir, mutant["file"])
        with open(path, encoding="utf-8") as f:
            text = f.read()
        lines = text.split("\n")
        mutant["old"] = lines[mutant["line"] - 1]
        lines[mutant["line"] - 1] = mutant["new"]
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        try:
            if self.compile() != 0:
                return "compile error"
            return "survived" if self.test() == "passed" else "killed"
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)


def folder_of(path):
    parts = path.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-n", type=int, default=100, help="number of mutants (default 100)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 3),
                        help="worktrees run side by side")
    parser.add_argument("--build-jobs", type=int, default=3, help="make and ctest jobs per worktree")
    parser.add_argument("--only", action="append", help="mutate only under this path (repeatable)")
    parser.add_argument("--json", help="write every mutant and its result to this file")
    parser.add_argument("--list", action="store_true", help="print the drawn mutants and stop")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    mutants = draw(sites(args.only), args.n, rng)
    if args.list:
        for m in mutants:
            print("%s:%d [%s] %s" % (m["file"], m["line"], m["kind"], m["new"].strip()))
        return 0
    head = run(["git", "rev-parse", "HEAD"], ROOT).stdout.strip()
    print("mutate: %d mutants of %s, %d worktrees under build/mutate/" % (len(mutants), head[:10], args.jobs),
          flush=True)
    workers = [Worker(i, head, args.build_jobs) for i in range(args.jobs)]
    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(Worker.prepare, workers))

    free = list(workers)
    lock = threading.Condition()
    done = [0]

    def one(mutant):
        with lock:
            while not free:
                lock.wait()
            worker = free.pop()
        try:
            mutant["result"] = worker.trial(mutant)
        finally:
            with lock:
                free.append(worker)
                done[0] += 1
                if done[0] % 25 == 0:
                    print("mutate: %d of %d done" % (done[0], len(mutants)), flush=True)
                lock.notify()

    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(one, mutants))

    table = collections.defaultdict(collections.Counter)
    for m in mutants:
        table[folder_of(m["file"])][m["result"]] += 1
    print("\n%-16s %8s %8s %8s %14s" % ("folder", "mutants", "killed", "survived", "compile error"))
    total = collections.Counter()
    for folder in sorted(table):
        c = table[folder]
        total.update(c)
        print("%-16s %8d %8d %8d %14d" % (folder, sum(c.values()), c["killed"], c["survived"], c["compile error"]))
    print("%-16s %8d %8d %8d %14d" % ("all", sum(total.values()), total["killed"], total["survived"],
                                       total["compile error"]))
    built = total["killed"] + total["survived"]
    if built:
        print("killed %.1f %% of the %d mutants that built" % (100.0 * total["killed"] / built, built))
    survivors = [m for m in mutants if m["result"] == "survived"]
    if survivors:
        print("\nSurvivors (each is equivalent, or a gap a test should close):")
        for m in survivors:
            print("--- %s:%d [%s]\n-%s\n+%s" % (m["file"], m["line"], m["kind"], m["old"], m["new"]))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"head": head, "seed": args.seed, "mutants": mutants}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
