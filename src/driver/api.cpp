// The C interface: a handle is a reader or a writer of the format table over a run record of
// its own, whose context takes the caller's message function, and bw_convert is one command
// line through runcommand.
#pragma GCC visibility push(default)
#include "brindlewhistle.h"
#pragma GCC visibility pop

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "core/run.h"
#include "core/stream.h"
#include "driver/cli.h"
#include "driver/help.h"
#include "driver/output.h"
#include "driver/process.h"
#include "driver/registry.h"
#include "encoding/adpcm.h"
#include "encoding/byteorder.h"
#include "encoding/raw.h"

// applyoptions and bw_get_info copy size and style numbers across without translating them, so the
// public constants have to equal the internal ones.
static_assert(BW_SIZE_BYTES == SIZE_BYTES && BW_SIZE_DOUBLES == SIZE_DOUBLES && BW_STYLE_ULAW == STYLE_ULAW &&
              BW_STYLE_MS_ADPCM == STYLE_MS_ADPCM);

namespace {

// Samples per call of a handler, and per conversion of a typed read or write.
constexpr std::size_t CHUNK = 1 << 16;

// A caller's message function behind the run's.
struct CallerMessages {
    bw_message_fn message = nullptr;
    void* user = nullptr;
};

int passmessage(void* user, bw_level level, const char* kind, const char* text)
{
    // The run is given this function even when the caller has none; the text is then dropped here.
    auto* to = static_cast<CallerMessages*>(user);
    if (to->message)
        to->message(to->user, level, kind, text);
    return 0;
}

// A caller's stream behind the table the handle's Stream reads and writes: a count the caller
// gives that is out of range is a failure, and where the caller gives no tell the position is
// counted here.
struct CallerStream {
    bw_io io{};
    void* handle = nullptr;
    std::int64_t position = 0;
};

std::int64_t callerread(void* h, void* buffer, std::size_t bytes)
{
    auto* c = static_cast<CallerStream*>(h);
    std::int64_t n = c->io.read(c->handle, buffer, bytes);
    // Stream takes the count at its word: a larger one would set end_ beyond the buffer in fill
    // and make later reads run past it.
    if (n < 0 || static_cast<std::uint64_t>(n) > bytes) {
        errno = EIO;
        return -1;
    }
    c->position += n;
    return n;
}

std::int64_t callerwrite(void* h, const void* buffer, std::size_t bytes)
{
    auto* c = static_cast<CallerStream*>(h);
    std::int64_t n = c->io.write(c->handle, buffer, bytes);
    // Unlike reading, a count of 0 is a failure here, as nothing would ever go out. errno is set
    // so that the Stream's error number has a cause to show.
    if (n <= 0 || static_cast<std::uint64_t>(n) > bytes) {
        errno = ENOSPC;
        return -1;
    }
    c->position += n;
    return n;
}

int callerseek(void* h, std::int64_t offset, int whence)
{
    auto* c = static_cast<CallerStream*>(h);
    // A seek from the end can't be counted without the caller's tell, since the length is unknown
    // here, so it is refused before the caller's seek runs.
    if (!c->io.seek || (!c->io.tell && whence == SEEK_END) || c->io.seek(c->handle, offset, whence) != 0) {
        errno = ESPIPE;
        return -1;
    }
    // Without a tell, SEEK_SET takes the offset itself and SEEK_CUR adds it: from position 100, an
    // offset of -20 gives 80.
    c->position = c->io.tell ? c->io.tell(c->handle) : whence == SEEK_SET ? offset : c->position + offset;
    if (c->position < 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}

std::int64_t callertell(void* h)
{
    return static_cast<CallerStream*>(h)->position;
}

constexpr IoTable CALLERIO = {callerread, callerwrite, callerseek, callertell};
constexpr IoTable CALLERPIPEIO = {callerread, callerwrite, nullptr, nullptr};

// The caller's stream stays open.
Stream* callerstream(CallerStream& c)
{
    // The Stream keeps the address of c, so c has to outlive it; both are members of the same
    // bw_file. With no close function passed, Stream::close just flushes.
    return new Stream(c.io.seek ? &CALLERIO : &CALLERPIPEIO, &c);
}

// The option fields a caller's struct holds, the rest zero.
bw_options optionsof(const bw_options* given)
{
    // struct_size is the size the caller was built with. A shorter struct leaves the later fields
    // zero, which applyoptions takes as not given; a longer one is cut to the fields known here.
    bw_options o{};
    if (given && given->struct_size > 0)
        std::memcpy(&o, given, std::min(given->struct_size, sizeof o));
    return o;
}

}  // namespace

// One open file, made by newhandle and deleted by bw_close. Its parts point into one another: the
// run's context holds the address of messages, filetype points into type, and the Stream may hold
// the address of caller. So a handle stays where it was allocated, and type must not change while
// filetype points into it.
struct bw_file {
    RunState run;
    bool writing = false;
    bool begun = false;  // the handler's begin ran, its end is due
    bool ready = false;  // opened whole: frames may be read or written
    CallerMessages messages;
    bool verbose = false;
    // The latest failure. A later success does not clear it, and bw_close returns it.
    bw_status status = BW_OK;
    std::string message;
    std::string name;
    std::string type;
    std::unique_ptr<Stream> stream;  // the stream this handle opened and closes
    CallerStream caller;
    // Reading: the options to begin again with, the stream's start, the frames read, samples
    // or units of a frame not yet whole, and a fault met that ends the data.
    AudioParams given{};
    std::uint8_t swap = 0;
    std::int64_t start = 0;
    std::int64_t frame = 0;
    std::vector<Sample> carried;
    std::vector<unsigned char> carriedunits;
    std::vector<Sample> scratch;
    bool ended = false;
    bool broken = false;  // a write failed: the output is only settled
    bw_status endstatus = BW_OK;
    std::string endmessage;
    // Header texts, owned here, with textpointers holding their c_str() for bw_get_info. Changing
    // texts after opening would leave those pointers dangling.
    std::vector<std::string> texts;
    std::vector<const char*> textpointers;

    SoundFile& file() { return writing ? run.outfile : run.infile; }

    // A view, so that nothing is allocated before the assignment, which may fail.
    bw_status fail(bw_status code, std::string_view text) noexcept
    {
        // The code is set before the text is copied. If the copy runs out of memory, the code
        // becomes BW_ERR_MEMORY with an empty message, for which bw_error_message has a fixed
        // text.
        status = code;
        try {
            message.assign(text);
        } catch (...) {
            status = BW_ERR_MEMORY;
            message.clear();
        }
        return status;
    }
};

namespace {

// The handle's failure with a message made here: memory running out on the way is the failure.
template <class Text>
bw_status failwith(bw_file* f, bw_status code, Text&& text) noexcept
{
    // text is a callable and not a finished string, so that building the message happens inside
    // this try; an exception leaving a noexcept function would end the process.
    try {
        return f->fail(code, text());
    } catch (...) {
        return f->fail(BW_ERR_MEMORY, "Out of memory");
    }
}

// Runs body (with the header's notes kept in notes, when given); every failure becomes the
// handle's code and message.
template <class Body>
bw_status guarded(bw_file* f, Body&& body, std::vector<std::string>* notes = nullptr) noexcept
{
    // Everything that may throw runs through here, because no exception may cross into a C caller.
    // The order of the handlers matters: bad_alloc is itself a std::exception and has to be caught
    // before it.
    Context& cx = f->run.cx;
    cx.notes = notes;
    bw_status status = BW_OK;
    try {
        body();
    } catch (const FatalError& e) {
        status = f->fail(e.code, e.message);
    } catch (const UsageError& e) {
        status = f->fail(BW_ERR_USAGE, e.text);
    } catch (const std::bad_alloc&) {
        status = f->fail(BW_ERR_MEMORY, "Out of memory");
    } catch (const std::exception& e) {
        status = failwith(f, BW_ERR_FORMAT, [&] { return std::string("Unexpected failure: ") + e.what(); });
    } catch (...) {
        status = f->fail(BW_ERR_FORMAT, "Unexpected failure");
    }
    // The notes vector can be a local of the caller or of restart, so the context must not keep
    // its address, whichever way body ended.
    cx.notes = nullptr;
    return status;
}

bw_status refuse(bw_file* f, bw_status code, const char* text)
{
    return f->fail(code, text);
}

// The options as the program's file options set them.
void applyoptions(bw_file* f, const bw_options& o)
{
    SoundFile& sf = f->file();
    f->messages = {o.message, o.message_user};
    f->verbose = o.verbose != 0;
    f->run.cx.verbose = f->verbose;
    // A leading dot is dropped, so \".xyz\" and \"xyz\" name the same type. Without a type the
    // file name's suffix decides, and without either filetype is null. The text is copied into the
    // handle because restart needs it long after the caller's options may be gone.
    if (o.type)
        f->type = o.type[0] == '.' ? o.type + 1 : o.type;
    else if (const char* suffix = f->name.empty() ? nullptr : typefromname(f->name.c_str()))
        f->type = suffix;
    sf.filetype = f->type.empty() ? nullptr : f->type.c_str();
    // Zero means not given here and for size, style and channels below, and leaves what resetfile
    // put there.
    if (o.rate != 0)
        sf.params.rate = o.rate;
    if (o.size < 0 || o.size > BW_SIZE_DOUBLES)
        fatal(BW_ERR_PARAMS, "Data size %d for %s file is not one of BW_SIZE_*", o.size, sf.filename);
    if (o.style < 0 || o.style > BW_STYLE_MS_ADPCM)
        fatal(BW_ERR_PARAMS, "Data style %d for %s file is not one of BW_STYLE_*", o.style, sf.filename);
    if (o.size != 0)
        sf.params.size = o.size;
    if (o.style != 0)
        sf.params.style = o.style;
    if (o.channels != 0)
        sf.params.channels = o.channels;
    sf.swap = o.swap ? 1 : 0;
    settlecodes(&sf, !f->writing);
}

bw_file* newhandle(bool writing, const char* name)
{
    // A null result is the one failure that leaves no handle to ask for a message; the open
    // functions turn it into BW_ERR_MEMORY.
    bw_file* f = new (std::nothrow) bw_file;
    if (!f)
        return nullptr;
    f->writing = writing;
    try {
        if (name)
            f->name = name;
        startcontext(f->run.cx, passmessage, &f->messages);
    } catch (...) {
        delete f;
        return nullptr;
    }
    // Messages show the handle's own copy of the path, not the caller's string. The SoundFile for
    // the direction not in use keeps its plain name.
    const char* shown = name ? f->name.c_str() : writing ? "output" : "input";
    resetfile(f->run, &f->run.infile, writing ? "input" : shown);
    resetfile(f->run, &f->run.outfile, writing ? shown : "output");
    f->run.named.cx = &f->run.cx;
    return f;
}

// Where the stream stands, to begin again from.
std::int64_t streamposition(Stream* fp)
{
    // A stream can be handed over in the middle: with a descriptor standing at byte 512, restart
    // later goes back to 512 and not to 0. A position that can't be told counts as 0.
    std::int64_t at = fp->tell();
    return at < 0 ? 0 : at;
}

void beginreading(bw_file* f)
{
    SoundFile& in = f->run.infile;
    findformat(&in);
    in.handler->beginread(&in);
    // Set between the two calls on purpose: if beginread throws, no endread is due, but if
    // checkparams refuses the result, the handler has begun and bw_close must end it.
    f->begun = true;
    checkparams(&in);
}

// The reader on its stream, from the options; its header's texts are kept.
bw_status openreader(bw_file* f, const bw_options& o)
{
    SoundFile& in = f->run.infile;
    in.fp = f->stream.get();
    bw_status status = guarded(
        f,
        [&] {
            applyoptions(f, o);
            // Kept after the options are applied but before the header is read, as the reader may
            // fill in the parameters. restart has to begin from the same state that this first
            // opening had.
            f->given = in.params;
            f->swap = in.swap;
            f->start = streamposition(in.fp);
            beginreading(f);
            f->ready = true;
        },
        &f->texts);
    // Notes gathered before a failed opening are passed on as well, since status is not looked at
    // here.
    if (f->verbose && f->messages.message) {
        for (const std::string& t : f->texts)
            f->messages.message(f->messages.user, BW_NOTE, "note", t.c_str());
    }
    // The pointers are taken once texts is complete, because a vector that grows moves its strings
    // and can leave earlier c_str() results invalid.
    try {
        for (const std::string& t : f->texts)
            f->textpointers.push_back(t.c_str());
    } catch (...) {
        return f->fail(BW_ERR_MEMORY, "Out of memory");
    }
    return status;
}

// The end of the data: what ended it, kept for the first read that has no frame left to give.
void enddata(bw_file* f)
{
    SoundFile& in = f->run.infile;
    f->ended = true;
    readfailed(&in, in.fp);
    // A failure noted by the reader comes before a plain stream error. With neither, endstatus
    // stays BW_OK and the data simply ended.
    if (in.readfailure) {
        f->endstatus = static_cast<bw_status>(in.readfailurecode);
        f->endmessage = in.readfailure;
    } else if (in.readerror != 0) {
        f->endstatus = BW_ERR_IO;
        f->endmessage = std::string("Error reading input file '") + in.filename + "': " + errortext(in.readerror);
    }
}

// Up to count whole frames of samples into out; the samples of a frame cut short wait for
// the next call.
std::size_t readframes(bw_file* f, Sample* out, std::size_t count)
{
    // Reads until count frames are there or the data ends, so fewer frames than asked mean the
    // end. If a stereo file stops after 7 samples, 3 frames are returned and the odd sample is not
    // counted.
    SoundFile& in = f->run.infile;
    std::size_t channels = static_cast<std::size_t>(in.params.channels);
    std::size_t want = count * channels;
    std::size_t have = std::min(f->carried.size(), want);
    std::copy_n(f->carried.begin(), have, out);
    f->carried.erase(f->carried.begin(), f->carried.begin() + static_cast<std::ptrdiff_t>(have));
    while (have < want && !f->ended) {
        // readinput counts in int, and the limit of CHUNK samples keeps the cast in range however
        // large the caller's count is.
        int n = readinput(&in, out + have, static_cast<int>(std::min(want - have, CHUNK)));
        if (n > 0)
            have += static_cast<std::size_t>(n);
        // Samples that came together with an error have already been added, so they still reach
        // the caller before the failure is told.
        if (n <= 0 || in.readerror != 0 || in.readfailure)
            enddata(f);
    }
    std::size_t frames = have / channels;
    if (!f->ended)
        f->carried.assign(out + frames * channels, out + have);
    f->frame += static_cast<std::int64_t>(frames);
    return frames;
}

// The same for stored units, of unit bytes each.
std::size_t readunitframes(bw_file* f, unsigned char* out, std::size_t count, std::size_t unit)
{
    SoundFile& in = f->run.infile;
    // Sizes here are in bytes while readinputunits counts units: two channels of 2-byte units make
    // a frame of 4 bytes, and 400 missing bytes are asked for as 200 units.
    std::size_t frame = static_cast<std::size_t>(in.params.channels) * unit;
    std::size_t want = count * frame;
    std::size_t have = std::min(f->carriedunits.size(), want);
    std::copy_n(f->carriedunits.begin(), have, out);
    f->carriedunits.erase(f->carriedunits.begin(), f->carriedunits.begin() + static_cast<std::ptrdiff_t>(have));
    while (have < want && !f->ended) {
        int n = readinputunits(&in, out + have, static_cast<int>(std::min((want - have) / unit, CHUNK)));
        if (n > 0)
            have += static_cast<std::size_t>(n) * unit;
        if (n <= 0 || in.readerror != 0 || in.readfailure)
            enddata(f);
    }
    std::size_t frames = have / frame;
    if (!f->ended)
        f->carriedunits.assign(out + frames * frame, out + have);
    f->frame += static_cast<std::int64_t>(frames);
    return frames;
}

// A handle whose opening failed keeps that failure.
bool isreader(bw_file* f)
{
    // On false the callers return f->status, so this leaves a failed opening's code and message
    // alone and sets BW_ERR_STATE in the other cases.
    if (!f->writing && !f->ready && f->status != BW_OK)
        return false;
    if (f->writing || !f->ready) {
        f->fail(BW_ERR_STATE, f->writing ? "The handle is open for writing, not reading" : "The input is not open");
        return false;
    }
    return true;
}

// Frames through the Sample scratch buffer, each sample converted as it goes out.
template <class T, class Convert>
bw_status readconverted(bw_file* f, T* out, std::size_t count, std::size_t* got, Convert convert)
{
    *got = 0;
    if (!f || !isreader(f))
        return f ? f->status : BW_ERR_STATE;
    std::size_t channels = static_cast<std::size_t>(f->run.infile.params.channels);
    bw_status status = guarded(f, [&] {
        // Room for CHUNK frames and not just CHUNK samples: 131072 samples for a stereo file.
        f->scratch.resize(CHUNK * channels);
        while (*got < count) {
            std::size_t n = readframes(f, f->scratch.data(), std::min(count - *got, CHUNK));
            std::transform(f->scratch.begin(), f->scratch.begin() + static_cast<std::ptrdiff_t>(n * channels),
                           out + *got * channels, convert);
            *got += n;
            if (n == 0)
                break;
        }
    });
    // A fault after some good frames gives those frames with BW_OK; the next call, which gets
    // none, returns the fault.
    if (status == BW_OK && *got == 0 && f->endstatus != BW_OK)
        return f->fail(f->endstatus, f->endmessage);
    return status;
}

// Stored samples from a writer's values, in chunks.
template <class T, class Convert>
bw_status writeconverted(bw_file* f, const T* in, std::size_t count, Convert convert)
{
    if (!f)
        return BW_ERR_STATE;
    // After a failed write or opening, further writes return the kept code and don't reach the
    // handler.
    if (f->broken || (f->writing && !f->ready && f->status != BW_OK))
        return f->status;
    if (!f->writing || !f->ready)
        return refuse(f, BW_ERR_STATE,
                      f->writing ? "The output is not open" : "The handle is open for reading, not writing");
    SoundFile& out = f->run.outfile;
    std::size_t samples = count * static_cast<std::size_t>(out.params.channels);
    bw_status status = guarded(f, [&] {
        f->scratch.resize(std::min(samples, CHUNK));
        // The handler takes an int count, so the values go out in pieces: 100000 mono samples
        // become calls of 65536 and 34464.
        for (std::size_t done = 0; done < samples;) {
            std::size_t n = std::min(samples - done, CHUNK);
            std::transform(in + done, in + done + n, f->scratch.begin(), convert);
            f->run.output.delivered += n;
            out.handler->write(&out, f->scratch.data(), static_cast<int>(n));
            done += n;
        }
    });
    // bw_close looks at this flag and skips endwrite for an output that had a failed write.
    f->broken = status != BW_OK;
    return status;
}

// The writer's header goes to memory first, so that a refused one touches no file; then the
// output is opened (a path under a temporary name) and the header written there.
bw_status openwriter(bw_file* f, const bw_options& o, Stream* target, std::uint8_t seekable)
{
    return guarded(f, [&] {
        RunState& run = f->run;
        SoundFile& out = run.outfile;
        // This comes first because findformat depends on the type and the checks on the parameters
        // that are set here.
        applyoptions(f, o);
        if (target)
            handoutput(run, target, seekable);
        else
            nameoutput(run, f->name.c_str());
        findformat(&out);
        refuseadpcm(out);
        // Linear units are signed unless asked otherwise; a writer that stores them
        // otherwise says so.
        if (out.params.style == -1 && out.params.size != -1)
            out.params.style = STYLE_SIGNED;
        // Checked once as asked for and again after beginwrite, which may have changed the
        // parameters to what the format stores.
        checkparams(&out);
        out.handler->beginwrite(&out);
        f->begun = true;
        checkparams(&out);
        openoutput(run);
        f->ready = true;
    });
}

// The caller gets the handle before anything else can fail, so that the message of a failed
// opening can be read from it. Such a handle still has to go to bw_close.
bw_file* opened(bw_file** file, bw_file* f)
{
    *file = f;
    return f;
}

// Frames from the start again: the reader begins anew where the stream began and skips.
void restart(bw_file* f)
{
    // The header is read a second time, and its notes go to a local vector: appended to texts they
    // would appear twice and upset the pointers given out by bw_get_info. If something throws,
    // guarded clears the context's pointer to this vector.
    SoundFile& in = f->run.infile;
    std::vector<std::string> notes;
    std::vector<std::string>* kept = f->run.cx.notes;
    f->run.cx.notes = &notes;
    if (f->begun) {
        // Cleared before the call, so that an endread that throws is not run again by bw_close.
        // Its FatalError is ignored, because the old pass over the data is being given up anyway.
        f->begun = false;
        try {
            in.handler->endread(&in);
        } catch (const FatalError&) {
        }
    }
    releaseowned(&in);
    // The stream outlives the reset, so its pointer is saved and put back, followed by the
    // parameters as they were before the header filled them in.
    Stream* fp = in.fp;
    resetfile(f->run, &in, in.filename);
    in.fp = fp;
    in.params = f->given;
    in.swap = f->swap;
    in.filetype = f->type.empty() ? nullptr : f->type.c_str();
    in.seekable = 1;
    // Stream::read stops asking the table once its error or end flag is set, so both are cleared
    // before the new pass.
    fp->clearerror();
    if (fp->seek(f->start, SEEK_SET) != 0)
        fatal(BW_ERR_IO, "Can't seek in input file '%s': %s", in.filename, errortext(errno).c_str());
    // The counters and the kept end are cleared before the reader begins, so that an end met in
    // the earlier pass is not reported in this one.
    f->frame = 0;
    f->ended = false;
    f->endstatus = BW_OK;
    f->endmessage.clear();
    f->carried.clear();
    f->carriedunits.clear();
    beginreading(f);
    f->run.cx.notes = kept;
}

}  // namespace

extern "C" {

unsigned bw_version(void)
{
    return BW_VERSION;
}

const char* bw_version_string(void)
{
    return versionstring();
}

bw_status bw_open_read(bw_file** file, const char* path, const bw_options* options)
{
    bw_file* f = opened(file, newhandle(false, path));
    if (!f)
        return BW_ERR_MEMORY;
    bw_options o = optionsof(options);
    if (!path)
        return refuse(f, BW_ERR_PARAMS, "No input file?");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // errno is captured before the message is built, because building it may allocate and change
    // errno.
    if (fd < 0)
        return failwith(f, BW_ERR_IO, [&, error = errno] {
            return std::string("Can't open input file '") + path + "': " + errortext(error);
        });
    bw_status status = guarded(f, [&] {
        f->run.infile.seekable = streamseekable(fd, false);
        f->stream.reset(new Stream(f->run.infile.seekable ? &fdio : &fdpipeio, fdhandle(fd), 1 << 16, closefdhandle));
        // The Stream already owns the descriptor at this point. If a directory is refused, the
        // handle keeps the Stream and bw_close closes the descriptor.
        refusedirectory(path, fd);
    });
    // No Stream was made, so nothing else will close the descriptor.
    if (!f->stream)
        close(fd);
    if (status != BW_OK)
        return status;
    return openreader(f, o);
}

bw_status bw_open_read_fd(bw_file** file, int fd, const bw_options* options)
{
    bw_file* f = opened(file, newhandle(false, nullptr));
    if (!f)
        return BW_ERR_MEMORY;
    // The handle works on a duplicate, and the caller still has to close the original. Both share
    // one file position, so reading here moves the caller's descriptor too.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return failwith(f, BW_ERR_IO,
                        [error = errno] { return std::string("Can't open input file 'input': ") + errortext(error); });
    bw_status status = guarded(f, [&] {
        f->run.infile.seekable = streamseekable(copy, false);
        f->stream.reset(new Stream(f->run.infile.seekable ? &fdio : &fdpipeio, fdhandle(copy), 1 << 16, closefdhandle));
    });
    // Making the Stream is the last step above, so a failure means that none owns the duplicate
    // yet.
    if (status != BW_OK) {
        close(copy);
        return status;
    }
    return openreader(f, optionsof(options));
}

bw_status bw_open_read_io(bw_file** file, const bw_io* io, void* handle, const bw_options* options)
{
    bw_file* f = opened(file, newhandle(false, nullptr));
    if (!f)
        return BW_ERR_MEMORY;
    if (!io || !io->read)
        return refuse(f, BW_ERR_PARAMS, "A stream to read needs a read function");
    // The table is copied, so the caller's bw_io may go away after this call; what handle points
    // to must last until bw_close. The copy comes before callerstream, which looks at io.seek to
    // choose its table.
    f->caller.io = *io;
    f->caller.handle = handle;
    bw_status status = guarded(f, [&] { f->stream.reset(callerstream(f->caller)); });
    if (status != BW_OK)
        return status;
    f->run.infile.seekable = io->seek && f->stream->tell() >= 0 ? 1 : 0;
    return openreader(f, optionsof(options));
}

bw_status bw_open_write(bw_file** file, const char* path, const bw_options* options)
{
    bw_file* f = opened(file, newhandle(true, path));
    if (!f)
        return BW_ERR_MEMORY;
    if (!path)
        return refuse(f, BW_ERR_PARAMS, "No output file?");
    // The path is not opened here: openwriter does that after the header has been accepted, so a
    // refused format leaves an existing file alone.
    return openwriter(f, optionsof(options), nullptr, 0);
}

bw_status bw_open_write_fd(bw_file** file, int fd, const bw_options* options)
{
    bw_file* f = opened(file, newhandle(true, nullptr));
    if (!f)
        return BW_ERR_MEMORY;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return failwith(f, BW_ERR_IO, [error = errno] {
            return std::string("Can't open output file 'output': ") + errortext(error);
        });
    // Asked of the duplicate, and used twice: to choose the table with or without seek, and by
    // handoutput inside openwriter.
    std::uint8_t seekable = streamseekable(copy, true);
    bw_status status = guarded(
        f, [&] { f->stream.reset(new Stream(seekable ? &fdio : &fdpipeio, fdhandle(copy), 1 << 16, closefdhandle)); });
    if (status != BW_OK) {
        close(copy);
        return status;
    }
    return openwriter(f, optionsof(options), f->stream.get(), seekable);
}

bw_status bw_open_write_io(bw_file** file, const bw_io* io, void* handle, const bw_options* options)
{
    bw_file* f = opened(file, newhandle(true, nullptr));
    if (!f)
        return BW_ERR_MEMORY;
    if (!io || !io->write)
        return refuse(f, BW_ERR_PARAMS, "A stream to write needs a write function");
    f->caller.io = *io;
    f->caller.handle = handle;
    bw_status status = guarded(f, [&] { f->stream.reset(callerstream(f->caller)); });
    if (status != BW_OK)
        return status;
    return openwriter(f, optionsof(options), f->stream.get(), io->seek && f->stream->tell() >= 0 ? 1 : 0);
}

bw_status bw_error_code(const bw_file* file)
{
    // Null stands for the one case in which an open function has no handle to give, which is
    // memory running out.
    return file ? file->status : BW_ERR_MEMORY;
}

const char* bw_error_message(const bw_file* file)
{
    if (!file)
        return "Out of memory";
    if (file->status == BW_ERR_MEMORY && file->message.empty())
        return "Out of memory";
    // The text belongs to the handle: the next failure on it may replace the text, and bw_close
    // frees it.
    return file->message.c_str();
}

bw_status bw_get_info(bw_file* file, bw_info* info)
{
    if (!file || !info)
        return BW_ERR_STATE;
    if (!file->ready)
        return file->status != BW_OK ? file->status : refuse(file, BW_ERR_STATE, "The file is not open");
    // The caller must set struct_size before the call, as it limits how many bytes are written
    // back.
    if (info->struct_size < sizeof info->struct_size)
        return refuse(file, BW_ERR_PARAMS, "bw_info.struct_size is not set");
    const SoundFile& sf = file->file();
    const AudioParams& p = sf.params;
    bw_info full{};
    // The whole struct is copied over the caller's at the end, so the caller's own size is put in
    // first and survives the copy.
    full.struct_size = info->struct_size;
    full.type = sf.handler->names[0];
    full.size = p.size;
    full.style = p.style;
    full.rate = p.rate;
    full.channels = p.channels;
    // -1 means not known, as it is for a writer. A stated 88200 samples in two channels are 44100
    // frames.
    full.frames = !file->writing && sf.statedsamples >= 0 ? sf.statedsamples / p.channels : -1;
    // A unit size of 0 tells that samples have no plain stored form to hand out; bw_read_units
    // refuses on the same value.
    bool coded = findadpcm(p.style) != nullptr || !sf.handler->readunits;
    full.unit_bytes = file->writing || coded ? 0 : bytespersample(p.size);
    full.seekable = !file->writing && sf.seekable ? 1 : 0;
    full.text_count = file->textpointers.size();
    full.texts = file->textpointers.empty() ? nullptr : file->textpointers.data();
    // Copies no more than the caller's struct holds: a program built with a shorter bw_info gets
    // the fields it knows, and one with a longer struct keeps its extra fields as they were.
    std::memcpy(info, &full, std::min(info->struct_size, sizeof full));
    return BW_OK;
}

bw_status bw_read(bw_file* file, int32_t* frames, size_t count, size_t* got)
{
    return readconverted(file, frames, count, got, [](Sample s) { return s; });
}

namespace {

// 16-bit signed units in the host's order are the int16 values themselves (each Sample is
// the unit in its top half): read as they are, straight into the caller's frames.
bool unitsareint16(const bw_file* f)
{
    const SoundFile& in = f->run.infile;
    // begun comes before the handler is touched, because the handler is not known until findformat
    // has run. Samples still carried from readframes would be skipped by a direct read, so they
    // rule it out.
    return !f->writing && f->begun && in.handler->readunits && in.params.size == SIZE_SHORTS &&
           in.params.style == STYLE_SIGNED && in.swap == 0 && f->carried.empty();
}

}  // namespace

bw_status bw_read_int16(bw_file* file, int16_t* frames, size_t count, size_t* got)
{
    if (file && unitsareint16(file))
        return bw_read_units(file, frames, count, got);
    // Keeps the top half without rounding: 0x12345678 becomes 0x1234.
    return readconverted(file, frames, count, got, [](Sample s) { return static_cast<int16_t>(s >> 16); });
}

// As the float writer stores a Sample.
bw_status bw_read_float(bw_file* file, float* frames, size_t count, size_t* got)
{
    // Full scale is 2^31, so 1073741824 becomes 0.5 and the lowest sample -1.0. A float has 24
    // significant bits, so the highest sample, 2147483647, rounds up to 1.0.
    return readconverted(file, frames, count, got,
                         [](Sample s) { return static_cast<float>(s) * (1.0f / 2147483648.0f); });
}

bw_status bw_read_double(bw_file* file, double* frames, size_t count, size_t* got)
{
    // Exact for 32-bit samples: a double holds 53 significant bits, and dividing by a power of two
    // loses none.
    return readconverted(file, frames, count, got, [](Sample s) { return static_cast<double>(s) / 2147483648.0; });
}

bw_status bw_read_units(bw_file* file, void* units, size_t count, size_t* got)
{
    *got = 0;
    if (!file || !isreader(file))
        return file ? file->status : BW_ERR_STATE;
    bw_info info{};
    info.struct_size = sizeof info;
    // unit_bytes is taken from bw_get_info, so that both functions agree on which files have plain
    // units. The caller's buffer needs count times channels times that many bytes.
    bw_get_info(file, &info);
    if (info.unit_bytes == 0)
        return refuse(file, BW_ERR_STATE, "The file's units are coded in blocks and cannot be read as they are");
    bw_status status = guarded(file, [&] {
        *got =
            readunitframes(file, static_cast<unsigned char*>(units), count, static_cast<std::size_t>(info.unit_bytes));
    });
    if (status == BW_OK && *got == 0 && file->endstatus != BW_OK)
        return file->fail(file->endstatus, file->endmessage);
    return status;
}

bw_status bw_seek(bw_file* file, int64_t frame)
{
    if (!file || !isreader(file))
        return file ? file->status : BW_ERR_STATE;
    if (!file->run.infile.seekable)
        return refuse(file, BW_ERR_STATE, "The input cannot seek");
    if (frame < 0)
        return refuse(file, BW_ERR_PARAMS, "A frame to seek to cannot be negative");
    bool past = false;
    bw_status status = guarded(file, [&] {
        // There is no jump to a frame: going forward reads and discards, going back restarts
        // first. From frame 1000, a seek to 1500 skips 500 frames, while one to 400 reads the
        // header again and skips 400.
        if (frame < file->frame)
            restart(file);
        std::size_t channels = static_cast<std::size_t>(file->run.infile.params.channels);
        file->scratch.resize(CHUNK * channels);
        while (file->frame < frame) {
            std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(frame - file->frame, CHUNK));
            // No frame means the data ended before the target; the position then stays at the end.
            if (readframes(file, file->scratch.data(), want) == 0) {
                past = true;
                break;
            }
        }
    });
    // A fault that cut the data short is told in preference to a frame past the end, which would
    // hide the cause.
    if (status == BW_OK && past && file->endstatus != BW_OK)
        return file->fail(file->endstatus, file->endmessage);
    if (status == BW_OK && past)
        return failwith(file, BW_ERR_PARAMS, [&] {
            // The whole file has been read by now, so file->frame is its true length in frames.
            return "Frame " + std::to_string(frame) + " lies past the end, at frame " + std::to_string(file->frame);
        });
    return status;
}

int64_t bw_tell(const bw_file* file)
{
    return file && !file->writing && file->ready ? file->frame : -1;
}

bw_status bw_write(bw_file* file, const int32_t* frames, size_t count)
{
    return writeconverted(file, frames, count, [](int32_t v) { return v; });
}

bw_status bw_write_int16(bw_file* file, const int16_t* frames, size_t count)
{
    // Shifting as unsigned avoids a left shift of a negative number. -1 becomes 0xFFFF0000, which
    // bw_read_int16 turns back into -1.
    return writeconverted(file, frames, count,
                          [](int16_t v) { return static_cast<Sample>(static_cast<std::uint32_t>(v) << 16); });
}

// As the float reader takes a unit.
bw_status bw_write_float(bw_file* file, const float* frames, size_t count)
{
    // The reverse of the scale in bw_read_float: 0.5 goes to roundto32 as 1073741824.
    return writeconverted(file, frames, count, [](float x) { return roundto32(x * 2147483648.0f); });
}

bw_status bw_write_double(bw_file* file, const double* frames, size_t count)
{
    return writeconverted(file, frames, count, [](double x) { return roundto32(x * 2147483648.0); });
}

bw_status bw_close(bw_file* file)
{
    if (!file)
        return BW_OK;
    // An earlier failure on the handle is returned even if closing goes well; a failure of the
    // close itself takes its place further down.
    bw_status status = file->status;
    bw_status own = guarded(file, [&] {
        RunState& run = file->run;
        if (file->writing) {
            try {
                // The order matters: endwrite may still write, closeoutput comes next, and the
                // output counts as complete once both have returned. An exception from either
                // leaves complete unset for settlefailedoutput.
                if (file->begun && !file->broken) {
                    file->begun = false;
                    run.outfile.handler->endwrite(&run.outfile);
                    closeoutput(run);
                    run.output.complete = true;
                    placeoutput(run);
                }
            } catch (FatalError& e) {
                // The exception is caught by reference, so the text added here is still in it when
                // guarded takes the message.
                e.message += settlefailedoutput(run);
                throw;
            }
            // Also reached by an output that was never begun or had a failed write, for which the
            // steps above were skipped.
            settlefailedoutput(run);
        } else if (file->begun) {
            file->begun = false;
            run.infile.handler->endread(&run.infile);
        }
    });
    // The message of the close's own failure has no handle left to be read from.
    if (own != BW_OK) {
        status = own;
        // The handle is deleted below, so the message function is the last way to tell the caller
        // the reason.
        if (file->messages.message)
            file->messages.message(file->messages.user, BW_ERROR, "error", file->message.c_str());
    }
    file->run.cx.owned.releaseall();
    // The Stream is closed in every case, but the result counts for a writer alone, where a failed
    // flush or close can mean lost data.
    if (file->stream && file->stream->close() != 0 && status == BW_OK && file->writing)
        status = BW_ERR_IO;
    // Texts from bw_get_info and the string from bw_error_message go with the handle.
    delete file;
    return status;
}

int bw_convert(int argc, const char* const* argv, bw_message_fn message, void* message_user)
{
    CallerMessages to{message, message_user};
    try {
        // The words are copied to add the closing null pointer that main's argv has and the
        // caller's array may lack. A negative argc counts as no words.
        std::vector<const char*> words(argv, argv + (argc > 0 ? argc : 0));
        words.push_back(nullptr);
        RunHooks hooks;
        hooks.message = passmessage;
        // to lives on this stack frame, which lasts as long as runcommand does.
        hooks.user = &to;
        return runcommand(argc > 0 ? argc : 0, words.data(), hooks).status;
    } catch (...) {
        // The message is a literal, so reporting the failure needs no memory of its own.
        if (message)
            message(message_user, BW_ERROR, "error", "Out of memory");
        return 2;
    }
}

}  // extern "C"
