// Shared test helpers: a byte builder for fixtures, scratch directories, file access, a
// runner for the built program, and drivers for handlers in-process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/sound.h"
#include "core/stream.h"

using Bytes = std::vector<std::uint8_t>;

// An address-sanitised build reports an allocation that a limit of the address space makes
// fail, instead of failing it, so the tests of such failures are left out there.
#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITISED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITISED 1
#endif
#endif

// Builds fixtures that show what they are: tag("FORM").be32(46).le16(1)...
class ByteBuilder {
public:
    ByteBuilder& tag(const std::string& s);
    ByteBuilder& u8(unsigned v);
    ByteBuilder& le16(std::uint32_t v);
    ByteBuilder& be16(std::uint32_t v);
    ByteBuilder& le32(std::uint32_t v);
    ByteBuilder& be32(std::uint32_t v);
    ByteBuilder& zeros(std::size_t n);
    ByteBuilder& bytes(const Bytes& b);
    ByteBuilder& fill(std::size_t n, std::uint8_t v);
    const Bytes& get() const { return data_; }
    operator Bytes() const { return data_; }

private:
    Bytes data_;
};

// RIFF (little-endian length) and IFF (big-endian) chunks: tag, length, body, and a pad
// byte after an odd body.
Bytes riffchunk(const std::string& tag, const Bytes& body);
Bytes iffchunk(const std::string& tag, const Bytes& body);

// A RIFF WAVE file by its parts, the RIFF length the true one.
struct WavSpec {
    int format = 1;
    int channels = 1;
    std::uint32_t rate = 8000;
    int bits = 16;
    Bytes fmtextra;  // after the 16 bytes of "fmt " (a cbSize and what it counts)
    Bytes before;    // chunks before "fmt "
    Bytes between;   // chunks between "fmt " and "data"
    Bytes data;
    Bytes after;  // chunks after "data"
};
// The body of "fmt ": format, channels, rate, bytes a second and block alignment from them,
// bits, then fmtextra.
Bytes wavfmt(const WavSpec& w);
// The fmtextra of WAVE_FORMAT_EXTENSIBLE (0xFFFE): cbSize 22, valid bits, the channel mask
// and the sub-format GUID of a format code (1 PCM, 3 float, 6 A-law, 7 u-law).
Bytes extensiblefmt(int validbits, std::uint32_t mask, std::uint32_t subformat = 1);
Bytes wavfile(const WavSpec& w);
// The 44-byte header of the plain layout, "fmt " then "data" of datalength bytes, the RIFF
// length 36 + datalength; the samples follow.
ByteBuilder wavheader(int channels, std::uint32_t rate, int bits, std::uint32_t datalength);

// The 80-bit extended number of an AIFF rate.
Bytes extended80(double x);
// An AIFF or AIFF-C file by its parts, the FORM length the true one and the frame count
// from the data.
struct AiffSpec {
    std::string form = "AIFF";  // or "AIFC"
    std::string compression;    // AIFF-C: the type after the rate ("NONE", "sowt"...), its name empty
    int channels = 1;
    int bits = 16;
    double rate = 8000;
    std::uint32_t offset = 0;  // SSND offset: this many bytes before the data
    Bytes before;              // chunks before COMM (after FVER in AIFF-C)
    Bytes between;             // chunks between COMM and SSND
    Bytes data;
    Bytes after;  // chunks after SSND
};
Bytes aifffile(const AiffSpec& a);
// The 54-byte header of the plain layout, COMM then SSND of frames frames, the lengths true;
// the samples follow.
ByteBuilder aiffheader(int channels, double rate, int bits, std::uint32_t frames);

Bytes readfile(const std::string& path);
void writefile(const std::string& path, const Bytes& data);
bool fileexists(const std::string& path);

struct RunResult;
struct RunOptions;

// A directory that is removed with everything in it when the object goes; runs made through
// it have it as their working directory.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }
    void put(const std::string& name, const Bytes& data) const { writefile(path(name), data); }
    Bytes get(const std::string& name) const { return readfile(path(name)); }
    RunResult run(const std::vector<std::string>& args) const;
    RunResult run(const std::vector<std::string>& args, RunOptions options) const;

private:
    std::string dir_;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    long peakkib = 0;  // the program's peak resident memory in KiB
    Bytes outbytes() const { return Bytes(out.begin(), out.end()); }
};

struct RunOptions {
    Bytes input;                 // standard input (a regular file unless inputpipe)
    bool inputpipe = false;      // give standard input as a pipe
    bool outputpipe = false;     // capture standard output through a pipe, not a file
    std::string cwd;             // working directory, or the current one
    std::string inputpath;       // open standard input on this path, in place of input
    std::string outputpath;      // open standard output on this path (e.g. /dev/full)
    long filesizelimit = 0;      // bytes a file may grow to, as if its file system filled up there
    long addressspacelimit = 0;  // bytes of address space the program may have (RLIMIT_AS)
    bool inputreset = false;     // give standard input as a socket whose other end, after the
                                 // input, is reset: reading fails with ECONNRESET, as a device can
    bool outputappend = false;   // open the standard output file for appending (O_APPEND)
    long inputoffset = 0;        // standard input (a regular file) stands this far into it
    int outputfd = -1;           // standard output is this open descriptor of the caller's,
                                 // sharing its offset, as a shell's { a; b; } > file does
    bool outputisinput = false;  // standard output is the standard input's own file (inputpath),
                                 // opened for reading and writing, as by 1<>file
    std::vector<std::pair<std::string, std::string>> environment;  // variables set (or, with
                                                                   // an empty value, unset) for the program
    std::string smallfs;    // a directory on which the program sees a file system of its
    long smallfsbytes = 0;  // own of this many bytes; status NOMOUNT when none can be made
};

// The status of a run whose small file system could not be mounted here (no privilege).
constexpr int NOMOUNT = 125;

// Standard error without the "Note: " lines of what a writer cannot keep, for the tests of
// other things.
std::string withoutnotes(const std::string& err);

// Runs the built program with argv[0] "brindlewhistle" and the given words.
RunResult runbw(const std::vector<std::string>& args, const RunOptions& options = {});

// A run in dir whose standard input is a pipe the test writes at its own pace, so that a
// signal can come at a chosen point of it. finish closes the input and waits.
class LiveRun {
public:
    LiveRun(const ScratchDir& dir, const std::vector<std::string>& args);
    ~LiveRun();
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;
    bool feed(const Bytes& data);
    void signal(int sig);
    RunResult finish();

private:
    std::unique_ptr<ScratchDir> io_;
    RunOptions options_;
    int pid_ = -1;
    int input_ = -1;
};

// One row of a table of runs: the words, the exit status and the whole standard error.
struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string err;
};
// Runs every row in dir and checks its status and standard error.
void expectruns(const ScratchDir& dir, const std::vector<CliCase>& cases);

// Starts every run in dir at once and gives the results in order. Many short runs one after
// another each wait their turn for a processor on a loaded machine; started together they
// wait once. Only for runs whose standard streams are files of their own (no pipes).
struct DirRun {
    std::vector<std::string> args;
    RunOptions options;
};
std::vector<RunResult> runall(const ScratchDir& dir, const std::vector<DirRun>& runs);

// What the tests know of each type in the program's format table, in its order.
struct TypeTraits {
    std::vector<std::string> names;  // as -t takes them; the first is the type's own
    bool header;                     // a header of its own (raw and the headerless types have none)
    int bits;                        // bits a sample keeps when 16-bit input is written (0: as asked)
    int channels;                    // the most channels it stores (0: as many as the header can state)
    std::string rate;                // a rate its writer takes
    std::size_t headerbytes;         // bytes before the samples of a mono 16-bit write (0: none, or not one block)
};
const std::vector<TypeTraits>& typetraits();
// The row of a name (any of a type's names); a name without a row fails the test.
const TypeTraits& traitsof(const std::string& name);
// The types' own names, of those rows that pass the filter.
std::vector<std::string> typenames(const std::function<bool(const TypeTraits&)>& keep = nullptr);

// A parsed JSON value written back as text, the members named in leave left out of the top
// object.
struct JsonValue;
std::string jsontext(const JsonValue& v, const std::set<std::string>& leave = {});

// Whether the CLI tests run another command line in place of the built program (the
// WebAssembly build under node, through the CMake setting BW_TEST_PROGRAM).
bool programforeign();

// Whether the compiler targets a little-endian host, for expectations that depend on host order.
bool littlehost();

// Sample words to raw bytes and back in a chosen byte order.
Bytes le16s(const std::vector<int>& values);
Bytes be16s(const std::vector<int>& values);
// The same in the host's order and in the other one.
Bytes hostorder16(const std::vector<int>& values);
Bytes otherorder16(const std::vector<int>& values);
// n 16-bit samples in host order: i * step, wrapped into the 16-bit range.
Bytes hostramp16(int n, int step);

// A SoundFile on a stream in memory holding the given bytes, positioned at the start, with a
// context of its own (messages dropped); what handlers kept is released with the object.
class MemSoundFile {
public:
    explicit MemSoundFile(const Bytes& contents = {});
    ~MemSoundFile();
    MemSoundFile(const MemSoundFile&) = delete;
    MemSoundFile& operator=(const MemSoundFile&) = delete;
    SoundFile* operator->() { return &file_; }
    SoundFile* get() { return &file_; }
    // Everything in the stream, whatever its position.
    Bytes contents();
    Context& context() { return cx_; }

private:
    Context cx_;
    MemoryBytes bytes_;
    std::unique_ptr<Stream> stream_;
    SoundFile file_{};
};

// A context for handlers driven outside a run: messages dropped, the usual temporary files.
Context& testcontext();

// A context whose messages are kept as the program prints them: notes, warnings and errors
// as "brindlewhistle: text" lines and reports as they are on err, output texts on out; and
// every message's level and kind.
struct MessageLog {
    MessageLog();
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;
    Context cx;
    std::string out;
    std::string err;
    std::vector<std::pair<bw_level, std::string>> kinds;
};

// The message of the fatal error that f raises, or "" when it returns normally.
std::string fatalof(const std::function<void()>& f);

// Reads every sample a handler delivers, in calls of n.
std::vector<Sample> readsamples(const FormatHandler& h, SoundFile* f, int n = 4096);

// Drives an effect as the processing loop does: blocks of up to `block` samples, carrying
// what it leaves unconsumed, then the flush loop when `flush` is set.
struct EffectRun {
    std::vector<std::string> args;
    AudioParams in{8000, SIZE_SHORTS, STYLE_SIGNED, 1};
    AudioParams out{8000, SIZE_SHORTS, STYLE_SIGNED, 1};
    int block = 4096;
    bool flush = true;
    std::function<void(EffectState*)> begun;  // called after begin
};
std::vector<Sample> runeffect(const EffectHandler& h, const EffectRun& run, const std::vector<Sample>& input,
                              EffectState* state = nullptr);

// A run with these arguments at one rate for input and output.
EffectRun withargs(std::vector<std::string> args, int rate = 8000);

// A stream that yields these bytes and then fails every read with an error (not end of
// file), as a failing device does.
class FailingStream {
public:
    explicit FailingStream(const Bytes& data);
    ~FailingStream();
    FailingStream(const FailingStream&) = delete;
    FailingStream& operator=(const FailingStream&) = delete;
    Stream* get() { return stream_.get(); }

private:
    std::unique_ptr<Stream> stream_;
};
