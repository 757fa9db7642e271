// JSON text: a writer for the reports of runs and batches, and a reader for lines of jobs.
//
// Strings are bytes. Valid UTF-8 is written as it is (with the escapes JSON requires); a
// byte that is not part of a valid UTF-8 sequence, as in a file name from an older system,
// is written as the escape of a lone surrogate, \udc80 to \udcff for the bytes 0x80 to 0xff
// (Python's "surrogateescape": os.fsencode(json.loads(text)) gives the bytes back). The
// reader turns those escapes back into the bytes, so a name goes through a job line and a
// result line unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Emscripten's libc++ has no floating-point to_chars and from_chars; there numbers go through
// the C library (shortestdouble and readdouble), to and from the same text.
#if defined(__EMSCRIPTEN__)
#define BW_FLOAT_CHARCONV 0
#else
#define BW_FLOAT_CHARCONV 1
#endif

// Writes the shortest text that reads back as the finite v into text (at least 32 bytes), as
// std::to_chars writes it: the shorter of the fixed and the scientific forms, fixed on a tie.
// Returns its length.
std::size_t shortestdouble(char* text, double v);

// Reads the number in [first, last), as std::from_chars reads it; true when it is out of
// range (v then unchanged).
bool readdouble(const char* first, const char* last, double& v);

// Appends s as a JSON string, quotes included.
void appendjsonstring(std::string& out, std::string_view s);

// Writes one value, compact, with the commas put in: w.beginobject().key("rate").number(8000)...
class JsonWriter {
public:
    JsonWriter& beginobject() { return open('{'); }
    JsonWriter& endobject() { return close('}'); }
    JsonWriter& beginarray() { return open('['); }
    JsonWriter& endarray() { return close(']'); }
    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view s);
    JsonWriter& number(std::int64_t v);
    // The shortest text that reads back as v; null for an infinity or a NaN.
    JsonWriter& number(double v);
    JsonWriter& boolean(bool v);
    JsonWriter& null();
    // A value already written as JSON.
    JsonWriter& raw(std::string_view json);
    const std::string& text() const { return out_; }

private:
    void startvalue();
    JsonWriter& open(char bracket);
    JsonWriter& close(char bracket);
    std::string out_;
    std::vector<bool> empty_;  // per open object or array: nothing in it yet
    bool afterkey_ = false;
};

// A parsed JSON value. Numbers are kept as doubles; an object's members in their order (a
// name given twice: member finds the last).
struct JsonValue {
    enum Type { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
    Type type = NUL;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<JsonValue> items;    // an array's values, an object's member values
    std::vector<std::string> names;  // an object's member names
    const JsonValue* member(const std::string& name) const;
};

// Parses one whole value (blanks around it allowed); on failure returns false and says why
// and at which byte in error. Nesting deeper than 64 levels is refused.
bool parsejson(std::string_view text, JsonValue& value, std::string& error);

// One line of a batch: {"in": NAME, "out": NAME, "args": [WORD, ...], "inargs": [WORD, ...]}.
// args are the words that follow the input's name on a command line (the output's options,
// then an effect and its arguments); inargs the input's options. Both may be left out.
struct Job {
    std::string in;
    std::string out;
    std::vector<std::string> args;
    std::vector<std::string> inargs;
};

// Reads a job line; on failure returns false with the reason in error.
bool parsejob(std::string_view line, Job& job, std::string& error);

// The job as a JSON object, in the form parsejob reads.
std::string jobjson(const Job& job);
