/*
 * Converts a run in large blocks of stored units, from one buffer to another. convertblocks first
 * checks that the run fits and returns false before reading anything if not. Without a volume it
 * converts units directly by a plan; with one, scaleblocks decodes, scales and encodes them. Both
 * loops count what they pass on in RunState, and end at an empty read or after a read error.
 */
#include "driver/blockpath.h"

#include <cstdint>
#include <cstdio>

#include "core/stream.h"
#include "driver/process.h"
#include "effects/effects.h"
#include "encoding/raw.h"

namespace {

// A full read buffer of the narrowest units, each turned into the widest, must still fit the write
// buffer.
static_assert(BLOCKWRITEBYTES >= BLOCKBYTES / narrowestunit() * widestunit());

// Units to ask for first, so that later reads start on a 64 KiB boundary of the input, where
// the stream hands them from the file to the run's buffer without a copy through its own.
int firstrequest(Stream* in, int unitbytes)
{
    std::int64_t at = in->tell();
    int full = BLOCKBYTES / unitbytes;
    if (at < 0)
        return full;
    // At offset 44 with 2-byte units and 65536-byte blocks this asks for 32746 units, ending
    // exactly at 65536. When less than one unit is left before the boundary it gives 0, and a full
    // block is asked for instead.
    int units = static_cast<int>((BLOCKBYTES - at % BLOCKBYTES) / unitbytes);
    return units > 0 ? units : full;
}

}  // namespace

namespace {

// With a volume: each block of units decoded to samples, scaled and encoded again, through
// the rows of the raw codec that rawread and rawwrite use.
void scaleblocks(RunState& run, const RawForm& from, const RawForm& to)
{
    SoundFile& in = run.infile;
    SoundFile& out = run.outfile;
    std::uint16_t* readbuffer = run.blockbuffers->read;
    std::uint16_t* writebuffer = run.blockbuffers->write;
    const auto* units = reinterpret_cast<const unsigned char*>(readbuffer);
    auto* stored = reinterpret_cast<unsigned char*>(writebuffer);
    int want = firstrequest(in.fp, from.bytes);
    for (;;) {
        int n = readinputunits(&in, readbuffer, want);
        if (n <= 0)
            break;
        // Goes through the block in pieces of at most 4096 samples, which keeps the array on the
        // stack small.
        for (int done = 0; done < n;) {
            constexpr int CHUNK = 4096;
            Sample samples[CHUNK];
            int chunk = n - done < CHUNK ? n - done : CHUNK;
            in.clipped +=
                static_cast<std::uint64_t>(from.decode(units + done * from.bytes, samples, chunk, in.swap != 0));
            applyvolumeblock(run, samples, chunk);
            to.encode(samples, stored + done * to.bytes, chunk, out.swap != 0);
            done += chunk;
        }
        run.samplesread += static_cast<std::uint64_t>(n);
        run.output.delivered += static_cast<std::uint64_t>(n);
        out.handler->writeunits(&out, writebuffer, n);
        // Tested after the write, so units that arrived before the error still reach the output.
        if (in.readerror != 0)
            break;
        want = BLOCKBYTES / from.bytes;
    }
}

}  // namespace

bool convertblocks(RunState& run)
{
    SoundFile& in = run.infile;
    SoundFile& out = run.outfile;
    // Any other effect, or a second one, needs samples to work on.
    if (!run.haveoutput || run.stages != 1 || run.chain[0].handler != &copyeffect)
        return false;
    if (!in.handler->readunits || !out.handler->writeunits)
        return false;
    if (run.volumegiven) {
        const RawForm* from = findrawform(in.params.size, in.params.style);
        const RawForm* to = findrawform(out.params.size, out.params.style);
        if (!from || !to)
            return false;
        run.blockbuffers.reset(new BlockBuffers);
        scaleblocks(run, *from, *to);
        return true;
    }
    UnitConversion plan;
    if (!planconversion(&in, &out, &plan))
        return false;
    // Allocated only once no false return is left; the run owns the buffers.
    run.blockbuffers.reset(new BlockBuffers);
    std::uint16_t* readbuffer = run.blockbuffers->read;
    std::uint16_t* writebuffer = run.blockbuffers->write;
    int want = firstrequest(in.fp, plan.inbytes);
    for (;;) {
        int n = readinputunits(&in, readbuffer, want);
        if (n <= 0)
            break;
        in.clipped += static_cast<std::uint64_t>(convertunits(plan, readbuffer, writebuffer, n));
        run.samplesread += static_cast<std::uint64_t>(n);
        run.output.delivered += static_cast<std::uint64_t>(n);
        out.handler->writeunits(&out, writebuffer, n);
        if (in.readerror != 0)
            break;
        want = BLOCKBYTES / plan.inbytes;
    }
    return true;
}
