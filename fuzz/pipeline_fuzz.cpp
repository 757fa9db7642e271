// The whole run, reader -> volume -> effect -> writer, with the command line chosen from
// the first bytes of the input and the rest as the input file.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "inprocess.h"
#include "types.h"

namespace {

// The selector bytes index this table, and the seed writer numbers its types through fuzztypes
// too, so a seed's first byte picks the type its file was written as.
const std::vector<std::string> TYPES = fuzztypes();
const char* const RATES[] = {"8000", "11025", "22050", "44100", "5512", "50000", "100", "8100"};
const char* const CHANNELS[] = {"1", "2", "4", "3", "0"};
const char* const VOLUMES[] = {"0.5", "2", "1", "1000", "1e-30"};

// Each effect with a few argument lists.
const std::vector<std::vector<std::string>> EFFECTS[] = {
    {{"copy"}},
    {{"avg"}, {"avg", "-l"}, {"avg", "-r"}},
    {{"pred", "-c"}, {"pred", "-d"}},
    {{"stat"}, {"stat", "-V"}},
    {{"vibro", "5"}, {"vibro", "30", "1"}, {"vibro", "0.5", "0"}},
    {{"echo", "0.01", "0.9"}, {"echo", "0.001", "1", "0.002", "0.7"}, {"echo", "0.0001", "100"}},
    {{"band", "1000"}, {"band", "-n", "500", "-30"}, {"band", "20", "1e6"}},
    {{"lowp", "1000"}, {"lowp", "16000"}},
    {{"rate"}},
    {{"resample"}, {"resample", "-q"}},
};
constexpr unsigned NEFFECTS = std::size(EFFECTS);

template <class T, std::size_t N>
const T& pick(const T (&table)[N], std::uint8_t byte)
{
    return table[byte % N];
}

const std::string& pick(const std::vector<std::string>& table, std::uint8_t byte)
{
    return table[byte % table.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first eight bytes are selectors, so a shorter input describes no run; exactly eight make
    // an empty input file.
    if (size < 8)
        return 0;
    const std::string intype = pick(TYPES, data[0]);
    const std::string outtype = pick(TYPES, data[1]);
    // Static, so both files and their paths last from one call to the next; fill and empty change
    // just the contents.
    static MemoryFile input("bwfuzz-in"), output("bwfuzz-out");
    if (!input.ok() || !output.ok() || !input.fill(data + 8, size - 8))
        return 0;
    const std::string& inpath = input.path();
    const std::string& outpath = output.path();

    std::vector<std::string> words = {"fuzz"};
    std::uint8_t flags = data[2];
    words.insert(words.end(), {"-t", intype});
    // Only raw is given its rate, size and style on the command line. Of the style bits, 2 wins
    // over 4: flags of 6 give -s.
    if (intype == "raw")
        words.insert(words.end(), {"-r", pick(RATES, data[3]), flags & 1 ? "-w" : "-b",
                                   flags & 2   ? "-s"
                                   : flags & 4 ? "-U"
                                               : "-u"});
    if (flags & 8)
        words.insert(words.end(), {"-v", pick(VOLUMES, data[4])});
    if (flags & 16)
        words.push_back("-x");
    words.push_back(inpath);
    if (flags & 32) {
        words.push_back("-e");
    } else {
        words.insert(words.end(), {"-t", outtype});
        if (flags & 64)
            words.insert(words.end(), {"-r", pick(RATES, data[5])});
        if (flags & 128)
            words.insert(words.end(), {"-c", pick(CHANNELS, data[6])});
        words.push_back(outpath);
    }
    const auto& choices = pick(EFFECTS, data[7]);
    // With ten effects the limit is 160: below it no effect is named, from it on the remainder
    // picks the effect and the quotient its arguments. 173 gives effect 3 and 17 % 2 = 1, so stat
    // -V. With sixteen effects the limit would be 256, which no byte reaches.
    if (data[7] >= NEFFECTS * 16) {
        const auto& args = choices[(data[7] / NEFFECTS) % choices.size()];
        words.insert(words.end(), args.begin(), args.end());
    }
    runinprocess(words);
    input.empty();
    output.empty();
    return 0;
}
