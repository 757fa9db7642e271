// A run with its report: the messages collected, the account taken from the run's record.
#include "core/diagnostics.h"
#include "core/run.h"
#include "driver/cli.h"
#include "driver/describe.h"
#include "driver/report.h"

namespace {

// A record whose parameters its reader or the writer's inheritance have settled.
bool settled(const SoundFile& f)
{
    // Both describe calls depend on this test, because describe uses the handler and divides by
    // the channel count unchecked.
    const AudioParams& p = f.params;
    return f.handler && p.rate > 0 && p.size > 0 && p.style > 0 && p.channels > 0;
}

void describe(const SoundFile& f, std::uint64_t samples, ReportFile& out)
{
    out.name = f.filename ? f.filename : "";
    out.type = f.handler->names[0];
    out.encoding = encodingwords(f.params);
    out.size = sizeword(f.params.size);
    out.style = styleword(f.params.style);
    out.rate = f.params.rate;
    out.storedrate = f.storedrate;
    out.channels = f.params.channels;
    // The sample count covers all channels together, so 88200 samples of a stereo file are 44100
    // frames.
    out.frames = static_cast<std::int64_t>(samples / static_cast<std::uint64_t>(f.params.channels));
    // A negative statedsamples gives -1 instead of a quotient: -1 / 2 would truncate to 0 and look
    // like a stated length of nothing.
    out.statedframes = f.statedsamples >= 0 ? f.statedsamples / f.params.channels : -1;
}

// Runs as the message hook, so user must be the RunReport that runjson stored in the hooks.
int collect(void* user, bw_level level, const char* kind, const char* text)
{
    reportmessage(*static_cast<RunReport*>(user), level, kind, text);
    return 0;
}

}  // namespace

void fillreport(const RunState& run, RunReport& r)
{
    r.haveinput = settled(run.infile);
    if (r.haveinput) {
        describe(run.infile, run.samplesread, r.input);
        r.input.texts = run.headertexts;
    }
    r.haveoutput = run.haveoutput && settled(run.outfile);
    if (r.haveoutput) {
        describe(run.outfile, run.output.delivered, r.output);
        r.output.statedframes = -1;
    }
    r.effects.clear();
    for (int s = 0; s < run.stages; ++s)
        r.effects.emplace_back(run.chain[s].name);
    r.samplesclipped = static_cast<std::int64_t>(run.clipcount) + static_cast<std::int64_t>(run.infile.clipped);
}

int runreported(const std::vector<std::string>& argv, RunReport& report)
{
    std::vector<const char*> words;
    for (const std::string& w : argv)
        words.push_back(w.c_str());
    // The closing null follows the argv convention and is left out of the count passed below; the
    // pointers stay valid because argv outlives the call.
    words.push_back(nullptr);
    RunHooks hooks;
    hooks.placepartial = false;
    return runjson(static_cast<int>(argv.size()), const_cast<char**>(words.data()), hooks, report);
}

int runjson(int argc, char** argv, const RunHooks& hooks, RunReport& report)
{
    // The caller's hooks are const, so a copy gets its message, user and report replaced; the
    // other hooks pass through unchanged.
    RunHooks reported = hooks;
    reported.message = collect;
    reported.user = &report;
    reported.report = &report;
    RunOutcome outcome = runcommand(argc, argv, reported);
    report.status = outcome.status;
    // A message already in the report wins; the outcome's text only fills an empty one after a
    // nonzero status.
    if (report.status != 0 && report.message.empty())
        report.message = outcome.message;
    return report.status;
}

int runjson(int argc, char** argv, const RunHooks& hooks, std::FILE* err)
{
    RunReport report;
    runjson(argc, argv, hooks, report);
    std::string line = reportjson(report) + "\n";
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
    return report.status;
}
