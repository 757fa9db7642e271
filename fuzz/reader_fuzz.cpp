// Arbitrary bytes to one reader, as a file of type FUZZ_TYPE: header, every sample, end.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "driver/registry.h"
#include "inprocess.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Multi-channel 8SVX opens the file again by name, so its bytes go to a file with one.
    const bool byname = std::string(FUZZ_TYPE) == "8svx";
    static MemoryFile named("bwfuzz-" FUZZ_TYPE);
    if (byname && (!named.ok() || !named.fill(data, size)))
        return 0;
    std::vector<std::uint8_t> copy(data, data + size);
    SoundFile f{};
    f.params = AudioParams{0, -1, -1, -1};
    f.filename = byname ? named.path().c_str() : "fuzz." FUZZ_TYPE;
    f.filetype = FUZZ_TYPE;
    f.seekable = 1;
    // fmemopen refuses an empty buffer, so an empty input gets one byte it cannot see.
    copy.push_back(0);
    f.fp = byname ? std::fopen(f.filename, "rb") : fmemopen(copy.data(), size ? size : 1, "rb");
    if (f.fp && !byname && size == 0)
        std::fgetc(f.fp);
    if (!f.fp)
        return 0;
    // raw has no header: give it a shape from the first byte.
    if (size > 0 && std::string(FUZZ_TYPE) == "raw") {
        f.params.size = data[0] & 1 ? SIZE_SHORTS : SIZE_BYTES;
        f.params.style = 1 + (data[0] >> 1) % 4;
        f.swap = data[0] >> 7;
    }
    try {
        findformat(&f);
        f.handler->beginread(&f);
        Sample buf[4096];
        int n = 1 + (size > 1 ? data[1] : 0) * 16;
        while (f.handler->read(&f, buf, n) > 0) {
        }
        f.handler->endread(&f);
    } catch (const FatalError&) {
    }
    releaseowned(&f);
    std::fclose(f.fp);
    return 0;
}
