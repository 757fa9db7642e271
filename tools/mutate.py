#!/usr/bin/env python3
"""Mutation testing on demand: make N random small changes to src/, one at a time, and see
whether the test suite notices each one.

    tools/mutate.py [-n 300] [--seed 1] [--jobs 4] [--only src/formats] [--kinds hex,return]
                    [--json out.json] [--list]

Each mutant is one change at one line of src/ (a statement that spans lines is replaced whole),
of one of these kinds:
  relational  < for <=, == for != and so on
  arithmetic  + for -, * for /, << for >>, & for |, ++ for --
  logical     && for ||
  constant    a decimal integer moved by one
  hex         a hexadecimal integer moved by one
  float       a floating constant moved by one unit of its last digit, or by one
  suffixed    an integer with a suffix (1u, 2L) moved by one
  negation    the condition of an if or while negated
  for         the condition of a for negated
  not         a ! dropped
  operand     one operand of && or || dropped, with its operator
  ternary     the two branches of ?: swapped
  arguments   two neighbouring arguments of a call swapped
  return      a return's value changed (to {}, its negation or the other bool), or a bare
              return deleted
  fatal       a fatal... or notify call that stands alone under an if (or else) deleted
  deletion    any other statement deleted
A line is drawn from every line of code in src/ alike, then one of its mutations, so a folder
gets mutants in proportion to its size. The mutants run in parallel worktrees of the committed
HEAD under build/mutate/ (uncommitted changes are not seen); each worktree is built once and
then rebuilt incrementally.

A mutant is killed when the build succeeds and a test fails (or times out); the first failing
test is kept, or "time-out" when the whole run took too long. It survives when every test
passes, and is a compile error when it does not build. The report gives the counts per folder
of src/ and per kind and the diff of every survivor. Judge each survivor: either it cannot
change what the program does (equivalent: dead code, a check already made earlier, a fast path
that falls back to the same result), or it is a gap that a test should close.

Not for CI: a run of 300 mutants takes several minutes of every core.
"""

import argparse
import collections
import concurrent.futures
import decimal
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


# A mutant can make a writer that never stops: no file of a test run may pass 8 GiB, so that
# it fails instead of filling the disk. The runs past 4 GiB write files a little longer.
def limitfiles():
    resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 30, 8 << 30))


def masked_lines(path):
    """Each line of the file with its comments and the insides of its literals blanked."""
    out = []
    in_block = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            masked = []
            i = 0
            while i < len(line):
                if in_block:
                    end = line.find("*/", i)
                    if end < 0:
                        masked.append(" " * (len(line) - i))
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
            out.append("" if text.strip().startswith("#") else text)
    return out


def is_code(masked):
    """A line of code: not blank, a comment, a preprocessor line or a lone brace."""
    stripped = masked.strip()
    return bool(stripped) and stripped not in ("{", "}", "};")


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
# Every kind, in the order of the report's table.
KINDS = ["relational", "arithmetic", "logical", "constant", "hex", "float", "suffixed", "negation", "for",
         "not", "operand", "ternary", "arguments", "return", "fatal", "deletion"]
CONSTANT = re.compile(r"(?<![\w.])(\d+)(?![\w.'])")
HEX = re.compile(r"(?<![\w.])0([xX])([0-9a-fA-F]+)([uUlL]*)(?![\w.])")
FLOAT = re.compile(r"(?<![\w.])(\d+\.\d*|\.\d+)([eE][+-]?\d+)?([fFlL]?)(?![\w.])|(?<![\w.])(\d+)([eE][+-]?\d+)([fFlL]?)(?![\w.])")
SUFFIXED = re.compile(r"(?<![\w.])([1-9]\d*|0)([uU][lL]{0,2}|[lL]{1,2}[uU]?)(?![\w.'])")
# A test that did not pass, in ctest's progress lines.
FAILURE = re.compile(r"Test +#\d+: (\S+) \.*\s*\*\*\*(\w+)")
LISTING = re.compile(r"Error running test executable\.\s*Path: '([^']*)'.*?Result: ([^\n]*)", re.S)
CONDITION = re.compile(r"\b(if|while) \(")
FOR = re.compile(r"\bfor \(")
CALL = re.compile(r"([A-Za-z_]\w*)(<[\w:, *&<>]*>)?\(")
NOTCALLS = {"if", "while", "for", "switch", "return", "sizeof", "alignof", "decltype", "catch", "static_assert",
            "alignas", "noexcept", "defined", "operator"}
DECLARATION = re.compile(r"[\w:<>,\s\*&]+\s[\*&]?\w+(\[.*\])?\s*(=|;|\{|\()")
NOTSTATEMENT = re.compile(r"(return|case|default|using|namespace|static_assert|extern|const|constexpr|static|struct|"
                          r"class|enum|typedef|template|if|else|for|while|do|switch|public|private)\b")
REPORTS = re.compile(r"(fatal\w*|notify)\(")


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


def depth_split(text, separator):
    """The positions of separator at depth 0 of (), [] and {} in text."""
    depth, at = 0, []
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == separator and depth == 0:
            at.append(i)
    return at


def operand_start(masked, op, stops):
    """Where the operand left of the operator at op begins on its line."""
    depth = 0
    i = op - 1
    while i >= 0:
        c = masked[i]
        if c in ")]":
            depth += 1
        elif c in "([":
            if depth == 0:
                return i + 1
            depth -= 1
        elif depth == 0:
            if masked.startswith(" && ", i - 1) and "&&" in stops or masked.startswith(" || ", i - 1):
                return i + 3
            if c in ",?;{" or c == ":" and masked[i - 1:i] != ":" and masked[i + 1:i + 2] != ":":
                return i + 1
            if c == "=" and masked[i - 1:i] not in ("=", "!", "<", ">") and masked[i + 1:i + 2] != "=":
                return i + 1
            if re.match(r"\breturn\b", masked[i:]) and (i == 0 or not masked[i - 1].isalnum()):
                return i + 6
        i -= 1
    return len(masked) - len(masked.lstrip())


def operand_end(masked, after, stops):
    """Where the operand right of an operator ending at after ends, or -1 past the line's end."""
    depth = 0
    for i in range(after, len(masked)):
        c = masked[i]
        if c in "([":
            depth += 1
        elif c in ")]":
            if depth == 0:
                return i
            depth -= 1
        elif depth == 0:
            if masked.startswith(" || ", i) or "&&" in stops and masked.startswith(" && ", i):
                return i
            if c in ",?;}" or c == ":" and masked[i - 1:i] != ":" and masked[i + 1:i + 2] != ":":
                return i
    return -1


def moved_decimal(text):
    """A float literal moved by one unit of its last digit, and by one."""
    value = decimal.Decimal(text)
    unit = decimal.Decimal(1).scaleb(value.as_tuple().exponent)
    out = []
    for step in (unit, -unit, decimal.Decimal(1), decimal.Decimal(-1)):
        new = value + step
        written = str(new) if new >= 0 else "(%s)" % new
        if "E" not in written and written not in out:
            out.append(written)
    return out


def previous_code(masked, k):
    """The index of the last line before k with code on it, or -1."""
    j = k - 1
    while j >= 0 and not masked[j].strip():
        j -= 1
    return j


def statement_end(masked, k):
    """The index of the line where the statement beginning on line k ends (its ; at depth 0),
    or -1."""
    depth = 0
    for j in range(k, min(k + 12, len(masked))):
        for c in masked[j]:
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
                if depth < 0:
                    return -1
            elif c == ";" and depth == 0:
                return j
    return -1


def control_header(masked, k):
    """The stripped first line of the header that ends on line k (where its parentheses
    balance), or None."""
    depth = 0
    j = k
    while j >= 0 and j > k - 8:
        depth += masked[j].count(")") - masked[j].count("(")
        if depth <= 0:
            return masked[j].strip()
        j = previous_code(masked, j)
    return None


def lone(masked, body, last):
    """Whether the statement ending on line last is all there is under an if or else."""
    if re.match(r"(\} )?(if|else)\b", body):
        return True
    after = last + 1
    while after < len(masked) and not masked[after].strip():
        after += 1
    return body.startswith("block ") and after < len(masked) and masked[after].strip().startswith("}")


def mutations(masked_lines, lines, k):
    """Every (kind, index of the last line replaced, new text) that one change at line k can
    make; the new text replaces lines k to the last."""
    masked = masked_lines[k]
    original = lines[k]
    p = previous_code(masked_lines, k)
    previous = masked_lines[p] if p >= 0 else None
    indent = original[:len(original) - len(original.lstrip())]
    found = []

    def at(kind, a, b, text, last=k):
        found.append((kind, last, original[:a] + text + original[b:]))

    for kind, pattern, replacement in SWAPS:
        for m in re.finditer(pattern, masked):
            at(kind, *m.span(1), replacement)
    for m in CONSTANT.finditer(masked):
        value = int(m.group(1))
        for new in sorted({value + 1, value - 1 if value > 0 else 1}):
            at("constant", *m.span(1), str(new))
    for m in HEX.finditer(masked):
        digits = m.group(2)
        value = int(digits, 16)
        for new in sorted({value + 1, value - 1 if value > 0 else 1}):
            text = "%0*X" % (len(digits), new)
            at("hex", *m.span(2), text.lower() if re.search("[a-f]", digits) else text)
    for m in FLOAT.finditer(masked):
        if m.group(1):
            a, b = m.span(1)
        else:
            a, b = m.span(4)
        for text in moved_decimal(original[a:b]):
            at("float", a, b, text)
    for m in SUFFIXED.finditer(masked):
        value = int(m.group(1))
        for new in sorted({value + 1, value - 1 if value > 0 else 1}):
            at("suffixed", *m.span(1), str(new))
    for m in CONDITION.finditer(masked):
        open_at = m.end() - 1
        close_at = balanced_end(masked, open_at)
        if close_at > 0:
            at("negation", open_at + 1, close_at, "!(" + original[open_at + 1:close_at] + ")")
    for m in FOR.finditer(masked):
        open_at = m.end() - 1
        close_at = balanced_end(masked, open_at)
        if close_at < 0:
            continue
        semis = depth_split(masked[open_at + 1:close_at], ";")
        if len(semis) == 2:
            a, b = open_at + 1 + semis[0] + 1, open_at + 1 + semis[1]
            condition = original[a:b].strip()
            if condition:
                at("for", a, b, " !(" + condition + ")")
    for m in re.finditer(r"!(?!=)", masked):
        at("not", m.start(), m.end(), "")
    for m in re.finditer(r" (&&|\|\|) ", masked):
        op = m.start(1)
        stops = ("&&", "||") if m.group(1) == "&&" else ("||",)
        left = operand_start(masked, op - 1, stops)
        while left < op and masked[left] == " ":
            left += 1
        if masked[left:op].strip():
            at("operand", left, op + 3, "")
        right = operand_end(masked, op + 3, stops)
        if right > op + 3 and masked[op + 3:right].strip():
            at("operand", len(original[:op].rstrip()), right, " " if masked[right] in "?:" else "")
    for q in [i for i, c in enumerate(masked) if c == "?"]:
        depth, nested, colon = 0, 0, -1
        for i in range(q + 1, len(masked)):
            c = masked[i]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
                if depth < 0:
                    break
            elif depth == 0 and c == "?":
                nested += 1
            elif depth == 0 and c == ":" and masked[i - 1] != ":" and masked[i + 1:i + 2] != ":":
                if nested == 0:
                    colon = i
                    break
                nested -= 1
        if colon < 0:
            continue
        end = operand_end(masked, colon + 1, ("&&", "||"))
        if masked.startswith(" || ", end) or masked.startswith(" && ", end):
            continue
        if end < 0:
            if not masked.rstrip().endswith(";"):
                continue
            end = len(masked.rstrip()) - 1
        a, b = original[q + 1:colon].strip(), original[colon + 1:end].strip()
        if a and b and a != b:
            at("ternary", q + 1, end, " %s : %s" % (b, a) + ("" if original[end:end + 1] in ",;)]}" else " "))
    for m in CALL.finditer(masked if indent else ""):
        if m.group(1) in NOTCALLS:
            continue
        open_at = m.end() - 1
        close_at = balanced_end(masked, open_at)
        if close_at < 0:
            continue
        inner = masked[open_at + 1:close_at]
        commas = depth_split(inner, ",")
        if not commas or "<" in inner and ">" in inner and not re.search(r" [<>]=? ", inner):
            continue
        bounds = [0] + [c + 1 for c in commas] + [len(inner) + 1]
        words = [original[open_at + 1 + bounds[i]:open_at + bounds[i + 1]].strip() for i in range(len(bounds) - 1)]
        for i in range(len(words) - 1):
            quoted = any(w.startswith(("\"", "'")) for w in words[i:i + 2])
            if words[i] and words[i + 1] and words[i] != words[i + 1] and not quoted:
                swapped = words[:i] + [words[i + 1], words[i]] + words[i + 2:]
                at("arguments", open_at + 1, close_at, ", ".join(swapped))

    stripped = masked.strip()
    starts = previous is None or previous.rstrip().endswith((";", "{", "}", ":"))
    body = None
    if previous is not None and (previous.rstrip().endswith(")") or previous.strip() in ("else", "} else")):
        header = control_header(masked_lines, p)
        if header and re.match(r"(\} )?(if|else|for|while)\b", header):
            body, starts = header, True
    elif previous is not None and previous.rstrip().endswith("{"):
        header = control_header(masked_lines, p)
        if header and re.match(r"(\} )?(if|else)\b", header):
            body = "block " + header
    last = statement_end(masked_lines, k) if starts else -1
    if last >= 0 and masked.count("(") >= masked.count(")"):
        # A statement that begins here: a return's value changed, a report under an if
        # deleted, or any other expression statement deleted.
        ret = re.match(r"return\b", stripped)
        if ret:
            value = " ".join(lines[j].strip() for j in range(k, last + 1))[len("return"):].strip()[:-1].strip()
            if not value:
                found.append(("return", last, indent + "{}"))
            elif value in ("true", "false"):
                found.append(("return", last, indent + "return %s;" % ("false" if value == "true" else "true")))
            elif value in ("0", "0u"):
                found.append(("return", last, indent + "return 1;"))
            elif value not in ("nullptr", "{}", "0.0"):
                found.append(("return", last, indent + "return {};"))
                if re.search(r" (==|!=|<|>|<=|>=|&&|\|\|) |^!", value):
                    found.append(("return", last, indent + "return !(%s);" % value))
        elif REPORTS.match(stripped) and body and lone(masked_lines, body, last):
            found.append(("fatal", last, indent + "{}"))
        elif (stripped.endswith((";", "(", ",", "+", "-", "&&", "||", "=")) or last > k) \
                and not NOTSTATEMENT.match(stripped) and not DECLARATION.match(stripped) \
                and not stripped.startswith(("}", "{", ")")):
            found.append(("deletion", last, indent + "{}"))
    return found


def sites(only, kinds=None):
    """Every line of code in src/ with the mutations that can be made there (of the kinds
    asked for), one entry per line."""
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
            masked = masked_lines(os.path.join(ROOT, path))
            for k, text in enumerate(masked):
                if not is_code(text):
                    continue
                options = []
                for kind, last, new in mutations(masked, lines, k):
                    option = (kind, last + 1, new)
                    if (not kinds or kind in kinds) and (new != lines[k] or last != k) and option not in options:
                        options.append(option)
                result.append((path, k + 1, options))
    result.sort()
    return result


def draw(allsites, count, rng):
    """count mutants: a line drawn from every line of code alike, then one of its mutations."""
    chosen, seen = [], set()
    drawable = [s for s in allsites if s[2]]
    tries = 0
    while drawable and len(chosen) < count and tries < count * 200:
        tries += 1
        path, number, options = rng.choice(drawable)
        kind, last, line = rng.choice(options)
        key = (path, number, line)
        if key in seen:
            continue
        seen.add(key)
        chosen.append({"file": path, "line": number, "last": last, "kind": kind, "new": line})
    return chosen


class Worker:
    def __init__(self, index, head, build_jobs, exclude=None):
        self.dir = os.path.join(ROOT, "build", "mutate", "w%d" % index)
        self.build = os.path.join(self.dir, "build")
        self.head = head
        self.jobs = build_jobs
        # The style check is left out: a mutant's layout is not what it is about.
        self.exclude = "^Style[.]" + ("|" + exclude if exclude else "")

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
        outcome = self.test()
        if outcome != "passed":
            raise SystemExit("the unmutated tree fails its tests in %s (%s); fix that first" % (self.dir, outcome))

    def compile(self):
        return run(["cmake", "--build", "build", "-j", str(self.jobs)], self.dir).returncode

    def test(self):
        """"passed", or what killed the tree: the first failing test's name (with "(time-out)"
        when ctest stopped it), or "time-out" when the whole run took too long."""
        # Each worktree's tests keep their scratch files in a folder of its own, emptied after
        # every run: a test that a mutant makes time out leaves its files behind.
        tmp = os.path.join(self.dir, "tmp")
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        env = dict(os.environ, TMPDIR=tmp)
        try:
            r = run(["ctest", "--test-dir", "build", "-j", str(self.jobs), "--timeout", "120",
                     "--stop-on-failure", "--no-tests=error", "-E", self.exclude], self.dir, timeout=1200,
                    env=env, limit=True)
        except subprocess.TimeoutExpired:
            return "time-out"
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        if r.returncode == 0:
            return "passed"
        for m in FAILURE.finditer(r.stdout):
            if not m.group(2).startswith("Skipped"):
                return m.group(1) + (" (time-out)" if m.group(2).startswith("Timeout") else "")
        # A test program that cannot list its tests (it fails before main ends) runs none.
        listing = LISTING.search(r.stdout)
        if listing:
            return "%s (listing its tests: %s)" % (os.path.basename(listing.group(1)), listing.group(2).strip())
        return "ctest status %d" % r.returncode

    def trial(self, mutant):
        """The mutant's result: "killed" (by mutant["by"]), "survived" or "compile error"."""
        path = os.path.join(self.dir, mutant["file"])
        with open(path, encoding="utf-8") as f:
            text = f.read()
        lines = text.split("\n")
        first, last = mutant["line"], mutant.get("last", mutant["line"])
        mutant["old"] = "\n".join(lines[first - 1:last])
        lines[first - 1:last] = [mutant["new"]]
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        try:
            if self.compile() != 0:
                return "compile error"
            outcome = self.test()
            if outcome == "passed":
                return "survived"
            mutant["by"] = outcome
            return "killed"
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)


def folder_of(path):
    parts = path.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else path


def table(title, rows, mutants):
    """Counts per row (a folder or a kind), the killed share of those that built, and a total."""
    counts = collections.defaultdict(collections.Counter)
    for m in mutants:
        counts[rows(m)][m["result"]] += 1
    print("\n%-16s %8s %8s %8s %14s %8s" % (title, "mutants", "killed", "survived", "compile error", "killed %"))
    total = collections.Counter()
    order = [k for k in KINDS if k in counts] if title == "kind" else sorted(counts)
    for key in order + ["all"]:
        c = total if key == "all" else counts[key]
        if key != "all":
            total.update(c)
        built = c["killed"] + c["survived"]
        share = "%.1f" % (100.0 * c["killed"] / built) if built else "-"
        print("%-16s %8d %8d %8d %14d %8s" % (key, sum(c.values()), c["killed"], c["survived"], c["compile error"],
                                               share))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-n", type=int, default=100, help="number of mutants (default 100)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 3),
                        help="worktrees run side by side")
    parser.add_argument("--build-jobs", type=int, default=3, help="make and ctest jobs per worktree")
    parser.add_argument("--only", action="append", help="mutate only under this path (repeatable)")
    parser.add_argument("--kinds", help="make only these kinds, separated by commas: " + ", ".join(KINDS))
    parser.add_argument("--exclude", help="leave out the tests this ctest regular expression matches")
    parser.add_argument("--json", help="write every mutant and its result to this file")
    parser.add_argument("--list", action="store_true", help="print the drawn mutants and stop")
    args = parser.parse_args()

    kinds = None
    if args.kinds:
        kinds = set(k.strip() for k in args.kinds.split(",") if k.strip())
        unknown = sorted(kinds - set(KINDS))
        if unknown:
            parser.error("unknown kind %s (the kinds: %s)" % (", ".join(unknown), ", ".join(KINDS)))
    rng = random.Random(args.seed)
    allsites = sites(args.only, kinds)
    mutants = draw(allsites, args.n, rng)
    drawable = sum(1 for s in allsites if s[2])
    print("mutate: %d of the %d lines of code have a mutant%s" % (drawable, len(allsites),
                                                             " of those kinds" if kinds else ""), flush=True)
    if args.list:
        for m in mutants:
            where = "%d-%d" % (m["line"], m["last"]) if m["last"] != m["line"] else "%d" % m["line"]
            print("%s:%s [%s] %s" % (m["file"], where, m["kind"], m["new"].strip()))
        return 0
    head = run(["git", "rev-parse", "HEAD"], ROOT).stdout.strip()
    print("mutate: %d mutants of %s, %d worktrees under build/mutate/" % (len(mutants), head[:10], args.jobs),
          flush=True)
    workers = [Worker(i, head, args.build_jobs, args.exclude) for i in range(args.jobs)]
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
                print("mutate: %d/%d %s:%d [%s] %s%s" % (done[0], len(mutants), mutant["file"], mutant["line"],
                                                        mutant["kind"], mutant.get("result", "failed"),
                                                        " by " + mutant["by"] if "by" in mutant else ""), flush=True)
                lock.notify()

    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(one, mutants))

    table("folder", lambda m: folder_of(m["file"]), mutants)
    table("kind", lambda m: m["kind"], mutants)
    survivors = [m for m in mutants if m["result"] == "survived"]
    if survivors:
        print("\nSurvivors (each is equivalent, or a gap a test should close):")
        for m in survivors:
            old = "\n".join("-" + line for line in m["old"].split("\n"))
            print("--- %s:%d [%s]\n%s\n+%s" % (m["file"], m["line"], m["kind"], old, m["new"]))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"head": head, "seed": args.seed, "kinds": sorted(kinds or KINDS), "mutants": mutants}, f,
                      indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
