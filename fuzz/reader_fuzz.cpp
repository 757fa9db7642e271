// Arbitrary bytes to one reader, as a file of type FUZZ_TYPE: header, every sample, end.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "driver/registry.h"

namespace {

// Multi-channel 8SVX opens the file again by name, so the bytes go to a real file.
const std::string& scratchpath()
{
    static const std::string path = "/tmp/bwfuzz-" + std::to_string(getpid()) + "." FUZZ_TYPE;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const bool byname = std::string(FUZZ_TYPE) == "8svx";
    std::vector<std::uint8_t> copy(data, data + size);
    if (byname) {
        std::FILE* w = std::fopen(scratchpath().c_str(), "wb");
        if (!w)
            return 0;
        std::fwrite(data, 1, size, w);
        std::fclose(w);
    }
    SoundFile f{};
    f.params = AudioParams{0, -1, -1, -1};
    f.filename = scratchpath().c_str();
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
