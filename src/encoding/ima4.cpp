// QuickTime's IMA ADPCM ("ima4" in AIFF-C): packets of 34 bytes, one per channel in channel
// order, each 64 frames of its channel. A packet: 16 bits big-endian, whose top 9 bits are
// the predictor (its low 7 bits taken as zeros) and low 7 the step index; then 32 bytes of
// nibbles, the low one first. Every packet starts from its own header, which is not a frame.
#include "encoding/adpcm.h"

namespace {

constexpr std::uint32_t PACKET = 34;
constexpr std::uint32_t PACKETFRAMES = 64;

// A whole block holds 64 frames; one cut short, what the last channel's packet holds past
// its header.
std::uint32_t ima4frames(std::uint32_t bytes, int channels)
{
    std::uint32_t before = PACKET * (static_cast<std::uint32_t>(channels) - 1);
    if (bytes < before + 2)
        return 0;
    std::uint32_t frames = (bytes - before - 2) * 2;
    return frames < PACKETFRAMES ? frames : PACKETFRAMES;
}

const char* ima4decode(const AdpcmLayout& l, const unsigned char* block, std::uint32_t frames, std::int16_t* out)
{
    const int ch = l.channels;
    for (int c = 0; c < ch; ++c) {
        if ((block[PACKET * static_cast<std::uint32_t>(c) + 1] & 0x7F) > 88)
            return "a step index above 88";
    }
    for (int c = 0; c < ch; ++c) {
        const unsigned char* p = block + PACKET * static_cast<std::uint32_t>(c);
        unsigned head = (unsigned{p[0]} << 8) | p[1];
        ImaState s{static_cast<std::int16_t>(head & 0xFF80), static_cast<int>(head & 0x7F)};
        std::int16_t* o = out + c;
        for (std::uint32_t f = 0; f < frames; ++f, o += ch) {
            unsigned byte = p[2 + (f >> 1)];
            *o = static_cast<std::int16_t>(imaexpand(s, (f & 1) ? byte >> 4 : byte & 15));
        }
    }
    return nullptr;
}

}  // namespace

// Read only.
extern const AdpcmCodec ima4codec = {
    .name = "QuickTime IMA ADPCM",
    .style = STYLE_IMA_ADPCM,
    .headerbytes = 2,
    .framesin = ima4frames,
    .decode = ima4decode,
    .encode = nullptr,
    .bytesfor = nullptr,
    .blockfor = nullptr,
};
