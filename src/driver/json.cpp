#include "driver/json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// v must be finite, as the search for the exponent mark relies on the "e" that "inf" and "nan"
// lack. The text gets no terminating null, and the length is returned; it is never longer than the
// exponent form, at most 24 characters.
std::size_t shortestdouble(char* text, double v)
{
    // The least count of digits, correctly rounded, that reads back as v.
    char e[32];
    // 0.1 stops at one digit, since "1e-01" reads back as the same double. Seventeen digits
    // suffice for any IEEE double, so that count is not tested.
    int digits = 1;
    for (; digits < 17; ++digits) {
        std::snprintf(e, sizeof e, "%.*e", digits - 1, v);
        if (std::strtod(e, nullptr) == v)
            break;
    }
    // Needed when the loop runs out: e then still holds the 16-digit attempt.
    std::snprintf(e, sizeof e, "%.*e", digits - 1, v);
    const char* mark = std::strchr(e, 'e');
    int exponent = std::atoi(mark + 1);
    std::string sign = e[0] == '-' ? "-" : "";
    std::string d;
    for (const char* c = e + sign.size(); c < mark; ++c)
        if (*c != '.')
            d += *c;
    // A whole number is written in full, every digit of its exact value.
    std::string fixed = sign;
    // No digit falls after the point here: 1500 is "1.5e+03", with 2 digits and exponent 3. The
    // buffer has room for the 309 digits of the largest double.
    if (exponent >= digits - 1) {
        char whole[320];
        std::snprintf(whole, sizeof whole, "%.0f", std::fabs(v));
        fixed += whole;
    } else if (exponent >= 0) {
        // For 12.5 the digits are "125" and the exponent is 1, so the point goes after two of
        // them.
        auto point = static_cast<std::size_t>(exponent) + 1;
        fixed += d.substr(0, point) + "." + d.substr(point);
    } else {
        // 0.05 is "5e-02": exponent -2 gives one zero between the point and the digits.
        fixed += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + d;
    }
    // A tie goes to the plain form: 10000 is as long as "1e+04" and stays, while 100000 is longer
    // than "1e+05" and gives way to it.
    std::string shorter = fixed.size() <= std::strlen(e) ? fixed : std::string(e);
    std::memcpy(text, shorter.data(), shorter.size());
    return shorter.size();
}

bool readdouble(const char* first, const char* last, double& v)
{
    // strtod needs a terminated string, and the range may lie in the middle of a longer text.
    std::string s(first, last);
    errno = 0;
    double got = std::strtod(s.c_str(), nullptr);
    // strtod may also set ERANGE for a subnormal result that is still usable, so only a zero or an
    // infinity is reported. v is left untouched then.
    if (errno == ERANGE && (got == 0 || std::isinf(got)))
        return true;
    v = got;
    return false;
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at s[i], 0 where none does
// (a stray continuation byte, an overlong form, a surrogate, a code point past U+10FFFF, a
// sequence cut short).
std::size_t utf8length(std::string_view s, std::size_t i)
{
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4;
    else
        return 0;
    // The second byte's range catches what the lead byte alone can't: after E0 or F0 a lower byte
    // would make an overlong form, after ED a higher one a surrogate, after F4 a higher one a code
    // point past the end of Unicode.
    if (c == 0xE0)
        lo = 0xA0;
    else if (c == 0xED)
        hi = 0x9F;
    else if (c == 0xF0)
        lo = 0x90;
    else if (c == 0xF4)
        hi = 0x8F;
    // i is below s.size(), so the subtraction can't wrap, and the reads below stay inside the
    // text.
    if (s.size() - i < n)
        return 0;
    auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 0;
    }
    return n;
}

constexpr char HEX[] = "0123456789abcdef";

void appendescape(std::string& out, unsigned code)
{
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += HEX[(code >> shift) & 0xF];
}

// Does not test for surrogates or the upper limit; unicode() passes neither. Example: 0x20AC takes
// the three-byte branch and gives E2 82 AC.
void appendutf8(std::string& out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Each nested bracket costs stack through value, array or object, so the depth is bounded: 64
// levels are read, and the 65th opening bracket is refused.
constexpr int MAXDEPTH = 64;

// For a single parse; the text is only viewed and must outlive the parser. A rule that returns
// false has set error, and its callers pass the false up without touching the message.
class Parser {
public:
    explicit Parser(std::string_view text) : t_(text) {}

    bool whole(JsonValue& v)
    {
        blanks();
        if (!value(v, 0))
            return false;
        blanks();
        // Only blanks may follow: "1 2" fails at byte 3.
        return at_ == t_.size() || fail("text after the value");
    }

    std::string error;

private:
    // Returns false so that a rule can fail in one statement. at_ counts from 0 and the message
    // from 1, so at_ must be on the offending byte when this is called.
    bool fail(const char* what)
    {
        error = std::string(what) + " at byte " + std::to_string(at_ + 1);
        return false;
    }

    void blanks()
    {
        // JSON's four blanks alone; isspace would also accept a vertical tab and a form feed.
        while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r'))
            ++at_;
    }

    bool word(const char* w)
    {
        std::size_t n = std::strlen(w);
        // Near the end substr just comes out shorter, so "tru" is refused without a length test.
        // In "truex" the word matches, and the caller then fails on the x.
        if (t_.substr(at_, n) != w)
            return fail("not a JSON value");
        at_ += n;
        return true;
    }

    // Expects blanks to be skipped already and v to be fresh, since strings and items are appended
    // to it. Whatever starts no other kind goes to number, which refuses it if it is no number
    // either.
    bool value(JsonValue& v, int depth)
    {
        if (at_ == t_.size())
            return fail("the text ends where a value was expected");
        char c = t_[at_];
        if (c == '{' || c == '[') {
            if (depth == MAXDEPTH)
                return fail("nesting too deep");
            return c == '{' ? object(v, depth + 1) : array(v, depth + 1);
        }
        if (c == '"') {
            v.type = JsonValue::STRING;
            return string(v.string);
        }
        if (c == 't' || c == 'f') {
            v.type = JsonValue::BOOLEAN;
            v.boolean = c == 't';
            return word(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            v.type = JsonValue::NUL;
            return word("null");
        }
        return number(v);
    }

    bool digits()
    {
        std::size_t from = at_;
        while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9')
            ++at_;
        return at_ > from;
    }

    // Checks JSON's grammar before converting, because strtod would also take forms such as "inf"
    // or hexadecimal. A leading 0 stands alone: "01" ends after the 0, and the caller fails on the
    // 1.
    bool number(JsonValue& v)
    {
        std::size_t from = at_;
        if (t_[at_] == '-')
            ++at_;
        if (at_ < t_.size() && t_[at_] == '0')
            ++at_;
        else if (!digits())
            return fail("not a JSON value");
        if (at_ < t_.size() && t_[at_] == '.') {
            ++at_;
            if (!digits())
                return fail("a number without digits after its point");
        }
        if (at_ < t_.size() && (t_[at_] == 'e' || t_[at_] == 'E')) {
            ++at_;
            if (at_ < t_.size() && (t_[at_] == '+' || t_[at_] == '-'))
                ++at_;
            if (!digits())
                return fail("a number without digits in its exponent");
        }
        v.type = JsonValue::NUMBER;
#if BW_FLOAT_CHARCONV
        bool outofrange = std::from_chars(t_.data() + from, t_.data() + at_, v.number).ec ==
                          std::errc::result_out_of_range;
#else
        bool outofrange = readdouble(t_.data() + from, t_.data() + at_, v.number);
#endif
        if (outofrange)
            v.number = t_[from] == '-' ? -HUGE_VAL : HUGE_VAL;
        return true;
    }

    bool hex4(unsigned& code)
    {
        if (t_.size() - at_ < 4)
            return fail("a \\u escape cut short");
        code = 0;
        for (int k = 0; k < 4; ++k) {
            char c = t_[at_];
            // The position in HEX is the digit's value, once a capital is lowered. strchr also
            // matches the terminating null, hence the separate test for a null character.
            const char* d = std::strchr(HEX, c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
            if (c == '\0' || !d)
                return fail("a \\u escape with a character that is not a hex digit");
            code = code * 16 + static_cast<unsigned>(d - HEX);
            ++at_;
        }
        return true;
    }

    // After the "\u" of an escape: a code point to append, or a lone low surrogate of
    // \udc80 to \udcff that stands for a byte.
    bool unicode(std::string& out)
    {
        unsigned code = 0;
        if (!hex4(code))
            return false;
        if (code >= 0xD800 && code <= 0xDBFF && t_.substr(at_, 2) == "\\u") {
            std::size_t pair = at_;
            at_ += 2;
            unsigned low = 0;
            if (!hex4(low))
                return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendutf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
                return true;
            }
            // The second escape was no low half, so the position returns to just after the first
            // one, which is then refused below.
            at_ = pair;
        }
        if (code >= 0xDC80 && code <= 0xDCFF) {
            out += static_cast<char>(code - 0xDC00);
            return true;
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
            // Steps back over the six characters of the escape, so the message points at its
            // backslash.
            at_ -= 6;
            return fail("a lone surrogate escape that stands for no byte");
        }
        appendutf8(out, code);
        return true;
    }

    // Starts on the opening quote, which the caller has seen, and appends to out. Bytes from 0x80
    // up are copied as they are, without a check that they form UTF-8.
    bool string(std::string& out)
    {
        ++at_;
        for (;;) {
            if (at_ == t_.size())
                return fail("a string without its closing quote");
            auto c = static_cast<unsigned char>(t_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20)
                return fail("a control character in a string");
            ++at_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ == t_.size())
                return fail("a string without its closing quote");
            char e = t_[at_++];
            // The two lists run in parallel: n is at index 5 in the first, and index 5 of the
            // second is a line feed. A null character would match the terminator, so it is
            // excluded below.
            const char* plain = std::strchr("\"\\/bfnrt", e);
            if (e == 'u') {
                if (!unicode(out))
                    return false;
            } else if (e != '\0' && plain) {
                out += "\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"];
            } else {
                // e was already passed, so the position goes back to it for the message.
                --at_;
                return fail("an unknown escape in a string");
            }
        }
    }

    // Between '[' and ']' or '{' and '}': values (or members) separated by commas.
    template <typename Item>
    bool sequence(char close, Item item)
    {
        ++at_;
        blanks();
        // The closing bracket is accepted without an item only here; after a comma an item must
        // follow, so "[1,]" is refused.
        if (at_ < t_.size() && t_[at_] == close) {
            ++at_;
            return true;
        }
        for (;;) {
            blanks();
            if (!item())
                return false;
            blanks();
            if (at_ < t_.size() && t_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < t_.size() && t_[at_] == close) {
                ++at_;
                return true;
            }
            return fail(close == ']' ? "an array without ',' or ']' after a value"
                                     : "an object without ',' or '}' after a member");
        }
    }

    bool array(JsonValue& v, int depth)
    {
        v.type = JsonValue::ARRAY;
        // The new element is filled in place. Deeper levels append to that element's own vectors,
        // so v.items does not move while the reference is in use.
        return sequence(']', [&] { return value(v.items.emplace_back(), depth); });
    }

    bool object(JsonValue& v, int depth)
    {
        v.type = JsonValue::OBJECT;
        // names and items grow in step, names[i] belonging to items[i]. Repeated names are all
        // kept, and member() decides between them.
        return sequence('}', [&] {
            if (at_ == t_.size() || t_[at_] != '"')
                return fail("an object member without a quoted name");
            if (!string(v.names.emplace_back()))
                return false;
            blanks();
            if (at_ == t_.size() || t_[at_] != ':')
                return fail("an object member without ':' after its name");
            ++at_;
            blanks();
            return value(v.items.emplace_back(), depth);
        });
    }

    std::string_view t_;
    std::size_t at_ = 0;
};

// An absent member is fine and adds nothing. All elements are checked before the first is copied,
// so a bad one leaves out unchanged. A null character is refused because it would cut the word
// short as a C string.
bool words(const JsonValue* v, const char* name, std::vector<std::string>& out, std::string& error)
{
    if (!v)
        return true;
    bool ok = v->type == JsonValue::ARRAY;
    for (const JsonValue& w : v->items)
        ok = ok && w.type == JsonValue::STRING && w.string.find('\0') == std::string::npos;
    if (!ok) {
        error = std::string("\"") + name + "\" must be an array of strings";
        return false;
    }
    for (const JsonValue& w : v->items)
        out.push_back(w.string);
    return true;
}

// Unlike words, refuses an absent member, and an empty name too.
bool name(const JsonValue* v, const char* member, std::string& out, std::string& error)
{
    if (!v || v->type != JsonValue::STRING || v->string.empty() || v->string.find('\0') != std::string::npos) {
        error = std::string("\"") + member + "\" must be a file name";
        return false;
    }
    out = v->string;
    return true;
}

void arraymember(JsonWriter& w, const char* key, const std::vector<std::string>& words)
{
    w.key(key).beginarray();
    for (const std::string& word : words)
        w.string(word);
    w.endarray();
}

}  // namespace

void appendjsonstring(std::string& out, std::string_view s)
{
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = utf8length(s, i);
        if (n == 0) {
            appendescape(out, 0xDC00 + c);
            i += 1;
            continue;
        }
        if (n > 1) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        const char* special = std::strchr("\"\\\b\f\n\r\t", c);
        if (c != 0 && special)
            out.append(1, '\\').append(1, "\"\\bfnrt"[special - "\"\\\b\f\n\r\t"]);
        else if (c < 0x20)
            appendescape(out, c);
        else
            out += static_cast<char>(c);
        i += 1;
    }
    out += '"';
}

// Runs before every key and value. In {"a":1,"b":2} the key a marks the object as no longer empty,
// 1 only clears afterkey_, and the key b then gets its comma. Outside all brackets no comma is
// written.
void JsonWriter::startvalue()
{
    if (afterkey_) {
        afterkey_ = false;
        return;
    }
    if (!empty_.empty()) {
        if (!empty_.back())
            out_ += ',';
        empty_.back() = false;
    }
}

JsonWriter& JsonWriter::open(char bracket)
{
    // Comes before the push, so that the comma is decided by the enclosing bracket and not by the
    // new one.
    startvalue();
    out_ += bracket;
    empty_.push_back(true);
    return *this;
}

// Must match an earlier open, as popping an empty stack is undefined. The enclosing bracket was
// already marked when this one opened.
JsonWriter& JsonWriter::close(char bracket)
{
    out_ += bracket;
    empty_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    startvalue();
    appendjsonstring(out_, name);
    out_ += ':';
    afterkey_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view s)
{
    startvalue();
    appendjsonstring(out_, s);
    return *this;
}

JsonWriter& JsonWriter::number(std::int64_t v)
{
    startvalue();
    out_ += std::to_string(v);
    return *this;
}

JsonWriter& JsonWriter::number(double v)
{
    // JSON has no infinity or NaN. null() calls startvalue itself, so this return has to come
    // before the call here, or the comma would be placed twice.
    if (!std::isfinite(v))
        return null();
    startvalue();
    char text[32];
#if BW_FLOAT_CHARCONV
    out_.append(text, std::to_chars(text, text + sizeof text, v).ptr);
#else
    out_.append(text, shortestdouble(text, v));
#endif
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v)
{
    startvalue();
    out_ += v ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null()
{
    startvalue();
    out_ += "null";
    return *this;
}

// json is not checked: it must be one complete value, or the whole text is broken.
JsonWriter& JsonWriter::raw(std::string_view json)
{
    startvalue();
    out_ += json;
    return *this;
}

const JsonValue* JsonValue::member(const std::string& name) const
{
    // Searched from the end, so the last of several equal names wins. The pointer leads into items
    // and holds only while they are unchanged.
    for (std::size_t i = names.size(); i-- > 0;) {
        if (names[i] == name)
            return &items[i];
    }
    return nullptr;
}

bool parsejson(std::string_view text, JsonValue& value, std::string& error)
{
    Parser p(text);
    // Clears what an earlier call left, since the parser appends. After a failure value may hold
    // the part read before the error.
    value = JsonValue{};
    if (p.whole(value))
        return true;
    error = p.error;
    return false;
}

bool parsejob(std::string_view line, Job& job, std::string& error)
{
    JsonValue v;
    job = Job{};
    if (!parsejson(line, v, error))
        return false;
    if (v.type != JsonValue::OBJECT) {
        error = "a job is an object: {\"in\": ..., \"out\": ..., \"args\": [...]}";
        return false;
    }
    // An unknown name is an error, so a misspelt "arg" is reported instead of being silently
    // ignored.
    for (const std::string& member : v.names) {
        if (member != "in" && member != "out" && member != "args" && member != "inargs") {
            std::string shown;
            appendjsonstring(shown, member);
            error = "unknown member " + shown + " (a job has \"in\", \"out\", \"args\" and \"inargs\")";
            return false;
        }
    }
    // Stops at the first member that fails, so error names that one, and job may already hold the
    // members before it.
    return name(v.member("in"), "in", job.in, error) && name(v.member("out"), "out", job.out, error) &&
           words(v.member("args"), "args", job.args, error) && words(v.member("inargs"), "inargs", job.inargs, error);
}

std::string jobjson(const Job& job)
{
    JsonWriter w;
    w.beginobject().key("in").string(job.in).key("out").string(job.out);
    arraymember(w, "args", job.args);
    // Left out when empty, which parsejob reads back as an empty list; args is written even when
    // empty.
    if (!job.inargs.empty())
        arraymember(w, "inargs", job.inargs);
    w.endobject();
    return w.text();
}
