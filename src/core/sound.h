// The shared records: samples, signal parameters, open sound files, the effect in use,
// and the rows through which the driver reaches format handlers and effects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <type_traits>

using Sample = std::int32_t;

// Size codes: the stored unit of one sample.
constexpr int SIZE_BYTES = 1;
constexpr int SIZE_SHORTS = 2;
constexpr int SIZE_24BIT = 3;
constexpr int SIZE_LONGS = 4;
constexpr int SIZE_FLOATS = 5;
constexpr int SIZE_DOUBLES = 6;
constexpr int SIZE_IEEE = 7;

// Sample rates, in Hz, that a file may have; a format whose header holds fewer refuses the
// rest when it is written.
constexpr std::int32_t MINRATE = 1;
constexpr std::int32_t MAXRATE = INT32_MAX;

// Style codes: the stored encoding.
constexpr int STYLE_UNSIGNED = 1;
constexpr int STYLE_SIGNED = 2;
constexpr int STYLE_ULAW = 3;
constexpr int STYLE_ALAW = 4;
// ADPCM, coded in blocks (encoding/adpcm.h); decoded to 16-bit values.
constexpr int STYLE_IMA_ADPCM = 5;
constexpr int STYLE_MS_ADPCM = 6;

// Effect flags.
constexpr std::uint32_t EFFECT_CHANNELS = 1;
constexpr std::uint32_t EFFECT_RATE = 2;
constexpr std::uint32_t EFFECT_MULTICHANNEL = 4;

struct AudioParams {
    std::int32_t rate;
    std::int32_t size;
    std::int32_t style;
    std::int32_t channels;
};

struct FormatHandler;
struct EffectHandler;
struct Context;
class Stream;

constexpr std::size_t SOUNDFILE_PRIV = 52;
constexpr std::size_t EFFECT_PRIV = 56;

struct SoundFile {
    AudioParams params;
    std::uint8_t swap;
    std::uint8_t seekable;
    // The error number of the first read error on any of the file's streams, 0 while none:
    // the data ends there, and the run fails once the output is complete.
    int readerror;
    // A fault of the input file that ended its data early (a file cut short, bytes that are
    // not sound), null while none: like a read error, it fails the run once the output is
    // complete with everything read before it.
    const char* readfailure;
    int readfailurecode;  // its class: a bw_status
    // Floating-point input units that lay beyond -1.0 and 1.0 and were saturated.
    std::uint64_t clipped;
    // The rate a writer's header states when it cannot state params.rate itself (a Creative
    // Voice rate code), 0 when it states params.rate; the samples are not resampled for it.
    int storedrate;
    // For an input: the samples its header states it holds, -1 where it states none.
    std::int64_t statedsamples;
    // For an output: where it begins in its stream (a standard output may stand past 0 when it
    // is handed over), and the end of what was written before a header was rewritten, 0 while
    // none was. Header rewrites are relative to the one and go back to the other. 64-bit,
    // as file offsets are even where long is 32 bits (WebAssembly).
    std::int64_t origin;
    std::int64_t writtenend;
    const char* filename;
    const char* filetype;
    Stream* fp;   // the file's bytes (core/stream.h)
    Context* cx;  // the run's messages and what handlers keep
    const FormatHandler* handler;
    alignas(std::max_align_t) unsigned char priv[SOUNDFILE_PRIV];
};

struct FormatHandler {
    const char* const* names;
    void (*beginread)(SoundFile*);
    int (*read)(SoundFile*, Sample* buf, int n);
    void (*endread)(SoundFile*);
    void (*beginwrite)(SoundFile*);
    void (*write)(SoundFile*, const Sample* buf, int n);
    void (*endwrite)(SoundFile*);
    // Optional: stored units as they are, for runs that convert without an effect. Both
    // keep the handler's own counts as read and write do.
    int (*readunits)(SoundFile*, void* units, int n) = nullptr;
    void (*writeunits)(SoundFile*, const void* units, int n) = nullptr;
    // Optional: after a failure part way through the samples the output, a regular file
    // positioned at its end, holds `end` bytes from its origin. Rewrites the header to state
    // the whole samples and frames that are there and gives the length to keep; 0 when no
    // file that reads back can be made of them. Without it the bytes stay as they are.
    std::uint64_t (*settle)(SoundFile*, std::uint64_t end) = nullptr;
};

struct EffectState {
    const char* name;
    AudioParams inparams;
    AudioParams outparams;
    const EffectHandler* handler;
    Context* cx;
    alignas(std::max_align_t) unsigned char priv[EFFECT_PRIV];
};

// An effect as the driver runs it, alone or as one stage of a chain; a stage knows nothing of
// the others. parseargs takes the words after the effect's name (none when the driver inserts
// the effect); begin runs once inparams and outparams are set. process is offered *isamp
// samples (at most 4096: first those the last call left unconsumed, then new ones) with room
// for *osamp, and sets both to the numbers it consumed and stored. The output of a call that
// consumes nothing is discarded: the same samples come again with more after them, and at the
// end of the input samples still unconsumed are dropped. flush runs after the last input, only
// when there is an output file, with room for *osamp; it is called again as long as it fills
// the room to within one output frame. end runs last, also when there is no output.
struct EffectHandler {
    const char* name;
    std::uint32_t flags;
    void (*parseargs)(EffectState*, int argc, char** argv);
    void (*begin)(EffectState*);
    void (*process)(EffectState*, const Sample* in, Sample* out, int* isamp, int* osamp);
    void (*flush)(EffectState*, Sample* out, int* osamp);
    void (*end)(EffectState*);
};

// A handler overlays its own small state record on the priv area of the record it serves.
// startpriv begins the record's lifetime (zero-initialised); privof reaches it afterwards.
template <class T, class Owner>
T* startpriv(Owner* owner)
{
    static_assert(std::is_trivially_copyable_v<T>, "priv state must be trivially copyable");
    static_assert(sizeof(T) <= sizeof(owner->priv), "priv state does not fit");
    static_assert(alignof(T) <= alignof(std::max_align_t), "priv state is over-aligned");
    return new (owner->priv) T{};
}

template <class T, class Owner>
T* privof(Owner* owner)
{
    static_assert(std::is_trivially_copyable_v<T>, "priv state must be trivially copyable");
    static_assert(sizeof(T) <= sizeof(owner->priv), "priv state does not fit");
    return std::launder(reinterpret_cast<T*>(owner->priv));
}

// Shared slots of the tables.
void nothing(SoundFile*);
void nothing(EffectState*);
void flushnothing(EffectState*, Sample* out, int* osamp);
