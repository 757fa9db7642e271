#!/usr/bin/env python3
"""Converts a folder's tree of sound files on a Dask cluster with the brindlewhistle module.

    examples/dask_convert.py IN OUT --to TYPE [--scheduler ADDRESS] [--workers N] [ARGS ...]

Every file under IN whose suffix names a type, hidden ones left out, becomes OUT/the same
folders/its name with the suffix TYPE, as `brindlewhistle --batch-dir` makes it; ARGS follow
each input's name (the output's options, then an effect and its arguments). The tasks run on
the scheduler at ADDRESS, or on a LocalCluster of N worker processes (default: the cores).
Each output takes its name only when its run succeeds, so a task run again, after its
worker was lost, starts afresh. The JSON reports of the runs go to standard output, one a
line, and a summary of the failures to standard error. Exit status: 0 when every file was
converted, 2 when any failed.
"""
import argparse
import json
import os
import sys

import brindlewhistle
from dask.distributed import Client, LocalCluster, as_completed

# The scanner's letters that take a value: the words up to the first one that is neither an
# option nor such a value are the output's options; the effect follows the output's name.
VALUED = set("trvc")


def optionwords(args):
    n = 0
    while n < len(args) and args[n].startswith("-") and args[n] != "-":
        word = args[n]
        n += 1
        if word == "--":
            break
        for i, letter in enumerate(word[1:], 1):
            if letter in VALUED:
                n += 1 if i == len(word) - 1 else 0
                break
    return min(n, len(args))


def jobs(indir, outdir, to):
    """(input, output) for every file of the tree, in order."""
    found = []
    for folder, dirs, names in os.walk(indir):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and
                         os.path.realpath(os.path.join(folder, d)) != os.path.realpath(outdir))
        for name in sorted(names):
            stem, suffix = os.path.splitext(name)
            if name.startswith(".") or suffix[1:].lower() not in brindlewhistle.TYPES:
                continue
            rel = os.path.relpath(os.path.join(folder, stem), indir)
            found.append((os.path.join(folder, name), os.path.join(outdir, rel + "." + to)))
    return found


def convert(source, target, args):
    """One run on a worker; its report, with the job."""
    os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
    n = optionwords(args)
    report = brindlewhistle.convert([source, *args[:n], target, *args[n:]])
    report["job"] = {"in": source, "out": target, "args": args}
    return report


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("indir", metavar="IN")
    ap.add_argument("outdir", metavar="OUT")
    ap.add_argument("--to", required=True, metavar="TYPE")
    ap.add_argument("--scheduler", metavar="ADDRESS")
    ap.add_argument("--workers", type=int, default=os.cpu_count())
    options, args = ap.parse_known_args()
    todo = jobs(options.indir, options.outdir, options.to)
    if options.scheduler:
        client = Client(options.scheduler)
    else:
        client = Client(LocalCluster(n_workers=options.workers, threads_per_worker=1, processes=True))
    failed = []
    with client:
        futures = [client.submit(convert, s, t, args, pure=False) for s, t in todo]
        for future in as_completed(futures):
            report = future.result()
            print(json.dumps(report), flush=True)
            if report["status"] != 0:
                failed.append(report)
    for report in failed:
        print("failed: %s: %s" % (report["job"]["in"], report["message"]), file=sys.stderr)
    print("%d of %d files converted, %d failed" % (len(todo) - len(failed), len(todo), len(failed)), file=sys.stderr)
    return 2 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
