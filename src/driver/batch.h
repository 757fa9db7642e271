// Many conversions in one process:
//
//   brindlewhistle --batch [--threads N] [--skip-existing] [JOBS]
//   brindlewhistle --batch-dir IN OUT --to TYPE [--threads N] [--skip-existing] [ARGS ...]
//
// --batch reads jobs as JSON lines (driver/json.h) from the file JOBS, or from the standard
// input without one or with "-". --batch-dir converts every file under IN whose suffix names
// a type to OUT/the same folders/its name with the suffix TYPE, with ARGS after each input's
// name (the output's options, then an effect), as a job's "args". N jobs run at a time
// (default: the cores). Each output takes its name only when its run succeeds; with
// --skip-existing a job whose output is there is not run. One JSON line a job goes to the standard output as the job
// ends, the report of its run with "job" (and "skipped": true for a job not run). Exit status: 0 when every job
// succeeded, 2 when any failed, 1 for a batch command line that cannot be read.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "driver/report.h"

// Runs one command line (argv[0] the program's name) and fills the report of its run; gives
// the exit status. Its output takes its name only when it succeeds. Runs of different
// reports may go on in different threads at once.
using CommandRunner = int (*)(const std::vector<std::string>& argv, RunReport& report);

// Whether the command line is a batch's: its first word is --batch or --batch-dir.
bool isbatch(int argc, char** argv);

// The batch; result lines to out, the batch's own usage message (after progname) to err.
int runbatch(int argc, char** argv, CommandRunner runner, std::FILE* out, std::FILE* err);
