// Arbitrary bytes to one reader, as a file of type FUZZ_TYPE: header, every sample, end.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "core/stream.h"
#include "driver/registry.h"
#include "inprocess.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Multi-channel 8SVX opens the file again by name, so its bytes go to a file with one.
    const bool byname = std::string(FUZZ_TYPE) == "8svx";
    static MemoryFile named("bwfuzz-" FUZZ_TYPE);
    if (byname && (!named.ok() || !named.fill(data, size)))
        return 0;
    Context cx;
    startcontext(cx, nullptr, nullptr);
    MemoryBytes bytes{std::vector<unsigned char>(data, data + size), 0};
    SoundFile f{};
    f.params = AudioParams{0, -1, -1, -1};
    f.filename = byname ? named.path().c_str() : "fuzz." FUZZ_TYPE;
    f.filetype = FUZZ_TYPE;
    f.seekable = 1;
    f.cx = &cx;
    int fd = byname ? open(f.filename, O_RDONLY) : -1;
    if (byname && fd < 0)
        return 0;
    Stream stream(byname ? &fdio : &memoryio, byname ? fdhandle(fd) : &bytes, 1 << 16,
                  byname ? closefdhandle : nullptr);
    f.fp = &stream;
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
    stream.close();
    return 0;
}
