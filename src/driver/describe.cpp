/*
 * Reports on an open input in one pass: findformat settles the type, the handler's beginread reads
 * the header, and countsamples reads the data to its end, since the length is counted rather than
 * taken from the header. Notes raised in the context meanwhile gather in a local vector and become
 * lines of the report. The text is composed last and sent out with emit; failures recorded on the
 * input are raised only after that, so what could be read is still described.
 */
#include "driver/describe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "driver/process.h"
#include "driver/registry.h"
#include "encoding/adpcm.h"
#include "encoding/byteorder.h"
#include "encoding/raw.h"

namespace {

struct TypeWords {
    const char* name;  // the type's own name
    const char* words;
};

// Keyed by the first name of each handler; a type without a row is still described, with an empty
// phrase before its name in parentheses.
constexpr TypeWords TYPEWORDS[] = {
    {"raw", "headerless"},      {"ub", "headerless"},      {"sb", "headerless"},       {"uw", "headerless"},
    {"sw", "headerless"},       {"ul", "headerless"},      {"au", "Sun/NeXT audio"},   {"wav", "RIFF WAVE"},
    {"w64", "Sony Wave64"},     {"voc", "Creative Voice"}, {"aiff", "AIFF or AIFF-C"}, {"8svx", "IFF 8SVX"},
    {"hcom", "Macintosh HCOM"}, {"sf", "IRCAM SoundFile"}, {"sndt", "Soundtool"},      {"sndr", "Sounder"},
};

const char* typewords(const FormatHandler* h)
{
    for (const TypeWords& t : TYPEWORDS) {
        if (std::strcmp(t.name, h->names[0]) == 0)
            return t.words;
    }
    return "";
}

}  // namespace

// The style is asked before the size, since u-law or A-law would otherwise come out as 8-bit PCM.
// Two bytes in a signed style give 8 * 2, "16-bit signed PCM".
std::string encodingwords(const AudioParams& p)
{
    if (p.style == STYLE_ULAW)
        return "8-bit u-law";
    if (p.style == STYLE_ALAW)
        return "8-bit A-law";
    if (const AdpcmCodec* c = findadpcm(p.style))
        return std::string(c->name) + ", decoded to 16 bits";
    // With no byte width there is no bit count to print, so the names of the size and style stand
    // in.
    int bytes = bytespersample(p.size);
    if (bytes == 0)
        return std::string(sizename(p.size)) + ", " + stylename(p.style);
    if (floatsize(p.size))
        return std::to_string(8 * bytes) + "-bit IEEE float";
    return std::to_string(8 * bytes) + "-bit " + (p.style == STYLE_UNSIGNED ? "unsigned" : "signed") + " PCM";
}

namespace {

std::string frameswords(std::int64_t frames)
{
    return std::to_string(frames) + (frames == 1 ? " frame" : " frames");
}

// Every sample, counted.
std::int64_t countsamples(RunState& run)
{
    // Owned on the heap, so an exception out of the handler's read still frees it.
    std::unique_ptr<Sample[]> held(new Sample[BUFSIZE]);
    Sample* buf = held.get();
    std::int64_t samples = 0;
    for (;;) {
        int n = run.infile.handler->read(&run.infile, buf, BUFSIZE);
        if (n <= 0)
            break;
        samples += n;
        // A read may deliver samples and record a failure at once: those samples count, but no
        // further read is tried.
        if (run.infile.readerror != 0 || run.infile.readfailure)
            break;
    }
    return samples;
}

}  // namespace

void describefile(RunState& run)
{
    SoundFile& in = run.infile;
    std::vector<std::string> notes;
    run.cx.notes = &notes;
    findformat(&in);
    in.handler->beginread(&in);
    checkparams(&in);
    std::int64_t samples = countsamples(run);
    in.handler->endread(&in);
    // endread comes first, so notes it raises are still collected.
    run.cx.notes = nullptr;
    run.samplesread = static_cast<std::uint64_t>(samples);
    run.headertexts = notes;
    readfailed(&in, in.fp);

    const AudioParams& p = in.params;
    // Division drops a partial frame: 7 samples in 2 channels give 3 frames, and the remainder is
    // reported below as 1 of its 2 samples.
    std::int64_t frames = samples / p.channels;
    char line[160];
    std::string text = std::string(in.filename) + ": " + typewords(in.handler) + " (" + in.handler->names[0] + ")\n";
    text += "  encoding: " + encodingwords(p) + "\n";
    text += "  rate: " + std::to_string(p.rate) + " Hz\n";
    text += "  channels: " + std::to_string(p.channels) + "\n";
    std::snprintf(line, sizeof line, "  frames: %lld, %.3f s\n", static_cast<long long>(frames),
                  static_cast<double>(frames) / p.rate);
    text += line;
    if (samples % p.channels != 0)
        text += "  the last frame is cut short: " + std::to_string(samples % p.channels) + " of its " +
                std::to_string(p.channels) + " samples\n";
    if (in.statedsamples >= 0) {
        std::int64_t stated = in.statedsamples / p.channels;
        if (stated == frames)
            text += "  the header states " + frameswords(stated) + ", and the file holds them all\n";
        else
            text +=
                "  the header states " + frameswords(stated) + ", but the file holds " + std::to_string(frames) + "\n";
    }
    for (const std::string& note : notes)
        text += "  header: " + note + "\n";
    if (!notes.empty())
        text += "  not kept by a conversion: the header's texts and notes above\n";
    // The report goes out before the input's own failures are raised; a failed write therefore
    // takes precedence over them.
    if (int error = emit(&run.cx, BW_OUTPUT, "description", text))
        fatal(BW_ERR_IO, "Can't write to standard output: %s", errortext(error).c_str());
    closekept(&run.cx, in.fp);
    in.fp = nullptr;
    // A failure with its own code and message is preferred to the plain error number.
    if (in.readfailure)
        fatal(static_cast<bw_status>(in.readfailurecode), "%s", in.readfailure);
    if (in.readerror != 0)
        fatal(BW_ERR_IO, "Error reading input file '%s': %s", in.filename, errortext(in.readerror).c_str());
}
