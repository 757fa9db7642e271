// The account of one run as a JSON object (--json, and each result line of a batch):
//
//   {"version": 1, "status": 0, "message": null,
//    "input": FILE, "output": FILE, "effects": ["avg", "resample"],
//    "warnings": [{"kind": "narrowed", "text": "Note: ..."}],
//    "counts": {"frames_read": N, "frames_written": N, "samples_clipped": N}}
//
// status is the exit status and message the failure's message (null after a success). A
// member whose run never came to it is null (the output of a run refused before it read a
// header). README.md, "Archives", describes every member.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "brindlewhistle.h"

struct ReportFile {
    std::string name;
    std::string type;      // the format's first name, "wav"
    std::string encoding;  // in words, as the description gives it: "16-bit signed PCM"
    std::string size;      // sizeword and styleword of the codes
    std::string style;
    std::int32_t rate = 0;
    std::int32_t storedrate = 0;  // what the header states in place of rate, 0 when rate
    std::int32_t channels = 0;
    std::int64_t frames = -1;        // frames read or written, -1 when not known
    std::int64_t statedframes = -1;  // frames the header states, -1 when it states none
    std::vector<std::string> texts;  // the header's texts and notes, as the description lists them
};

struct ReportMessage {
    std::string kind;
    std::string text;
};

struct RunReport {
    int status = 0;
    std::string message;
    bool haveinput = false;
    ReportFile input;
    bool haveoutput = false;
    ReportFile output;
    std::vector<std::string> effects;
    std::vector<ReportMessage> warnings;
    std::vector<ReportMessage> notes;  // what -V shows
    std::string report;                // an effect's account (stat), as it prints it
    std::string description;           // the input alone: the text description
    std::int64_t samplesclipped = 0;
};

// Stable words for the size and style codes, as the Python module names them: "int8",
// "int16", "int24", "int32", "float32", "float64"; "unsigned", "signed", "ulaw", "alaw",
// "ima-adpcm", "ms-adpcm". Empty for a code without one.
const char* sizeword(int size);
const char* styleword(int style);

// The input, output, effects, counts and header texts, as far as the run came.
struct RunState;
void fillreport(const RunState& run, RunReport& r);

// Runs one command line (argv[0] the program's name) with every message going to the report,
// which it then fills; gives the exit status. A run that fails leaves no output, not even a
// partial one. Runs in different threads may call it at once.
int runreported(const std::vector<std::string>& argv, RunReport& report);

// The run of one command line with the hooks given, but for its messages, which go to its
// report, written to err as one JSON line when it ends; gives the exit status (--json).
struct RunHooks;
int runjson(int argc, char** argv, const RunHooks& hooks, std::FILE* err);
// The same with the report kept.
int runjson(int argc, char** argv, const RunHooks& hooks, RunReport& report);

// Takes one message of a run, as the C interface passes them.
void reportmessage(RunReport& r, bw_level level, const char* kind, const char* text);

// The report as one JSON object without a line end; extra, when not empty, is members
// written as JSON ("\"job\":{...}") put in before the closing brace.
std::string reportjson(const RunReport& r, const std::string& extra = "");
