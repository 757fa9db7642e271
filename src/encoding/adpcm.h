// ADPCM in blocks: codecs whose every block starts again from a header of its own (MS ADPCM,
// IMA ADPCM in WAV, QuickTime's ima4), the table that names them, and the reading and
// writing of a run of such blocks, one block at a time.
#pragma once

#include <cstdint>

#include "core/sound.h"

// How a file lays out its blocks: the header's block size and frames per block, and for MS
// ADPCM the predictor pairs the header lists (each pair in 1/256).
struct AdpcmLayout {
    int channels;
    std::uint32_t blockbytes;
    std::uint32_t frames;
    std::uint32_t ncoefs;
    const std::int16_t* coefs;
};

struct AdpcmCodec {
    const char* name;
    int style;
    // The bytes of one channel's header, and the frames a block of some bytes holds (0 when
    // it holds no whole header).
    std::uint32_t headerbytes;
    std::uint32_t (*framesin)(std::uint32_t bytes, int channels);
    // Decodes the first `frames` frames (at most framesin(bytes)) of a block into interleaved
    // 16-bit values; returns null, or what is wrong with the block's header.
    const char* (*decode)(const AdpcmLayout& l, const unsigned char* block, std::uint32_t frames, std::int16_t* out);
    // Codes `frames` frames (1 to l.frames) into a block of `bytes`, the fewest that hold
    // them (bytesfor) or l.blockbytes; frames the block holds beyond them repeat the last.
    void (*encode)(const AdpcmLayout& l, const std::int16_t* in, std::uint32_t frames, unsigned char* block,
                   std::uint32_t bytes);
    std::uint32_t (*bytesfor)(std::uint32_t frames, int channels);
    // The block size a writer chooses for a rate and channel count.
    std::uint32_t (*blockfor)(std::int32_t rate, int channels);
};

extern const AdpcmCodec msadpcmcodec;
extern const AdpcmCodec imaadpcmcodec;
extern const AdpcmCodec ima4codec;

// The codec of a style, or null for a style no ADPCM codec has.
const AdpcmCodec* findadpcm(int style);

// The IMA step sizes and index changes, shared by the WAV and QuickTime packings.
extern const std::int16_t IMA_STEPS[89];
extern const std::int8_t IMA_INDEXCHANGE[8];

// One IMA channel: the predicted value and the step index.
struct ImaState {
    int predictor;
    int index;
};

inline int imaexpand(ImaState& s, unsigned nibble)
{
    int step = IMA_STEPS[s.index];
    int diff = step >> 3;
    if (nibble & 4)
        diff += step;
    if (nibble & 2)
        diff += step >> 1;
    if (nibble & 1)
        diff += step >> 2;
    int p = (nibble & 8) ? s.predictor - diff : s.predictor + diff;
    s.predictor = p < -32768 ? -32768 : p > 32767 ? 32767 : p;
    int i = s.index + IMA_INDEXCHANGE[nibble & 7];
    s.index = i < 0 ? 0 : i > 88 ? 88 : i;
    return s.predictor;
}

// A block's channels in pairs, each pair coded side by side so that one channel's latency
// hides the other's, and an odd last one alone: pair(c) codes channels c and c + 1, one(c)
// channel c.
template <class Pair, class One>
void adpcmbypairs(int channels, Pair pair, One one)
{
    int c = 0;
    for (; c + 1 < channels; c += 2)
        pair(c);
    if (c < channels)
        one(c);
}

// What libsndfile writes: 256 bytes a channel below 12 kHz, 512 below 23 kHz, else 1024,
// each a multiple of `unit`, and within the 16-bit block size of a WAV header.
std::uint32_t adpcmblocksize(std::int32_t rate, int channels, std::uint32_t unit);
// The most channels a WAV block of ADPCM holds with a header and one byte of data each.
constexpr int ADPCM_MAXCHANNELS = 0xFFFF / 8;

// A run of blocks in a file's data: read a block at a time and handed out as samples.
struct AdpcmStream;
// Starts reading `databytes` of blocks (UINT64_MAX: to the end of the file) at the stream's
// position, keeping the layout's coefficients; at most `total` frames are handed out
// (UINT64_MAX: all the blocks hold). Memory for one block is kept with the file.
AdpcmStream* adpcmreading(SoundFile* ft, const AdpcmCodec& codec, const AdpcmLayout& l, std::uint64_t databytes,
                          std::uint64_t total);
int adpcmread(SoundFile* ft, AdpcmStream* s, Sample* buf, int n);

// Writing: samples gathered to whole blocks and coded. adpcmfinish codes the last, short
// block and returns the frames written.
AdpcmStream* adpcmwriting(SoundFile* ft, const AdpcmCodec& codec, const AdpcmLayout& l);
void adpcmwrite(SoundFile* ft, AdpcmStream* s, const Sample* buf, int n);
std::uint64_t adpcmfinish(SoundFile* ft, AdpcmStream* s);
std::uint64_t adpcmbyteswritten(const AdpcmStream* s);
std::uint64_t adpcmframeswritten(const AdpcmStream* s);
// For an output cut short: keeps the whole blocks of `bytes` written, drops the block still
// gathering, and returns the bytes kept.
std::uint64_t adpcmsettle(AdpcmStream* s, std::uint64_t bytes);
