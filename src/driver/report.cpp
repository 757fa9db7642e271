/*
 * Collects what a run says and did in a RunReport and writes it as one JSON object. reportmessage
 * files each message by level while the run goes on; reportjson later walks the filled report in a
 * fixed order through a JsonWriter, where each key is followed by its value. Unknown counts and a
 * missing input or output are written as null so that their keys stay present, while the report,
 * the description and the extra members are left out when empty.
 */
#include "driver/report.h"

#include "driver/json.h"

namespace {

// Indexed by size code, so the order must follow the codes; the array's length is also the upper
// bound in sizeword.
constexpr const char* SIZEWORDS[] = {"", "int8", "int16", "int24", "int32", "float32", "float64"};
constexpr const char* STYLEWORDS[] = {"", "unsigned", "signed", "ulaw", "alaw", "ima-adpcm", "ms-adpcm"};

// A negative count means not known and becomes null; 0 is a real count and is written as 0.
void writecount(JsonWriter& w, const char* key, std::int64_t n)
{
    w.key(key);
    if (n < 0)
        w.null();
    else
        w.number(n);
}

void writefile(JsonWriter& w, const char* key, bool have, const ReportFile& f)
{
    w.key(key);
    if (!have) {
        w.null();
        return;
    }
    w.beginobject().key("name").string(f.name).key("type").string(f.type);
    w.key("encoding").string(f.encoding).key("size").string(f.size).key("style").string(f.style);
    w.key("rate").number(std::int64_t{f.rate});
    // A stored rate of 0 means the header states the rate itself, so rate 8000 with stored rate 0
    // gives 8000 under both keys.
    w.key("stored_rate").number(std::int64_t{f.storedrate != 0 ? f.storedrate : f.rate});
    w.key("channels").number(std::int64_t{f.channels});
    writecount(w, "frames", f.frames);
    writecount(w, "stated_frames", f.statedframes);
    w.key("texts").beginarray();
    for (const std::string& t : f.texts)
        w.string(t);
    w.endarray().endobject();
}

void writemessages(JsonWriter& w, const char* key, const std::vector<ReportMessage>& messages)
{
    w.key(key).beginarray();
    for (const ReportMessage& m : messages)
        w.beginobject().key("kind").string(m.kind).key("text").string(m.text).endobject();
    w.endarray();
}

}  // namespace

// Code 7 has a printed name in sizename but no word here: the table has seven entries, so 7 fails
// the bound and gives an empty string.
const char* sizeword(int size)
{
    return size > 0 && size < static_cast<int>(std::size(SIZEWORDS)) ? SIZEWORDS[size] : "";
}

const char* styleword(int style)
{
    return style > 0 && style < static_cast<int>(std::size(STYLEWORDS)) ? STYLEWORDS[style] : "";
}

void reportmessage(RunReport& r, bw_level level, const char* kind, const char* text)
{
    // A std::string must not be built from a null pointer, so null becomes empty text.
    std::string t = text ? text : "";
    std::string k = kind ? kind : "";
    // Notes and warnings are kept one by one with their kind. Output and report text may come in
    // pieces and is joined without a separator. A later error replaces an earlier one.
    switch (level) {
    case BW_NOTE: r.notes.push_back({k, t}); break;
    case BW_WARNING: r.warnings.push_back({k, t}); break;
    case BW_OUTPUT: r.description += t; break;
    case BW_REPORT: r.report += t; break;
    case BW_ERROR: r.message = t; break;
    }
}

std::string reportjson(const RunReport& r, const std::string& extra)
{
    JsonWriter w;
    w.beginobject().key("version").number(std::int64_t{1}).key("status").number(std::int64_t{r.status});
    w.key("message");
    // The status decides, not the text: a message left in a report with status 0 is not written.
    if (r.status == 0)
        w.null();
    else
        w.string(r.message);
    writefile(w, "input", r.haveinput, r.input);
    writefile(w, "output", r.haveoutput, r.output);
    w.key("effects").beginarray();
    for (const std::string& e : r.effects)
        w.string(e);
    w.endarray();
    writemessages(w, "warnings", r.warnings);
    writemessages(w, "notes", r.notes);
    w.key("counts").beginobject();
    writecount(w, "frames_read", r.haveinput ? r.input.frames : -1);
    writecount(w, "frames_written", r.haveoutput ? r.output.frames : -1);
    w.key("samples_clipped").number(r.samplesclipped).endobject();
    if (!r.report.empty())
        w.key("report").string(r.report);
    if (!r.description.empty())
        w.key("description").string(r.description);
    if (!extra.empty())
        w.raw(extra);
    w.endobject();
    return w.text();
}
