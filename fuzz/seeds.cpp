// Writes the seed corpora: a short tone converted by our own writers into every type, one
// directory per reader target, and the same files behind selector bytes for the pipeline.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "inprocess.h"
#include "types.h"

namespace {

int run(std::vector<std::string> words)
{
    words.insert(words.begin(), "seeds");
    return runinprocess(words);
}

std::vector<unsigned char> slurp(const std::string& path)
{
    std::vector<unsigned char> data;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::getc(f)) != EOF)
            data.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
    }
    return data;
}

void spill(const std::string& path, const std::vector<unsigned char>& data)
{
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // --types: every type, in the order of the pipeline's selector byte; --readers: the reader targets.
    if (argc == 2 && (std::string(argv[1]) == "--types" || std::string(argv[1]) == "--readers")) {
        for (const std::string& type : std::string(argv[1]) == "--types" ? fuzztypes() : readertypes())
            std::printf("%s\n", type.c_str());
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR | --types | --readers\n");
        return 1;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    std::vector<unsigned char> tone;
    for (int i = 0; i < 600; ++i) {
        auto v = static_cast<std::int16_t>(9000 * std::sin(i * 0.2) + 3000 * std::sin(i * 0.05));
        tone.push_back(static_cast<unsigned char>(v & 0xFF));
        tone.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    }
    const std::string source = dir + "/tone.sw";
    spill(source, tone);
    const std::vector<std::string> types = fuzztypes();
    const std::string pipeline = dir + "/pipeline";
    mkdir(pipeline.c_str(), 0755);
    int index = 0;
    bool failed = false;
    for (const std::string& type : types) {
        const std::string target = dir + "/" + type;
        mkdir(target.c_str(), 0755);
        for (const char* channels : {"1", "2"}) {
            std::string out = target + "/seed" + channels + "." + type;
            std::string rate = type == "hcom" ? "11025" : "8000";
            // Types that hold one channel refuse the stereo run; every type takes mono.
            if (run({"-t", "sw", "-r", rate, "-c", channels, source, "-t", type, "-c", channels, out, "copy"}) != 0) {
                std::remove(out.c_str());
                if (std::string(channels) == "1")
                    failed = true;
                continue;
            }
            std::vector<unsigned char> file = slurp(out);
            std::vector<unsigned char> seed = {
                static_cast<unsigned char>(index), static_cast<unsigned char>(index + 1), 0x00, 0, 0, 0, 0, 0};
            seed.insert(seed.end(), file.begin(), file.end());
            spill(pipeline + "/" + type + channels, seed);
        }
        ++index;
    }
    std::remove(source.c_str());
    return failed ? 1 : 0;
}
