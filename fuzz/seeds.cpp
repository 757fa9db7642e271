// Writes the seed corpora: a short tone converted by our own writers into every type, one
// directory per reader target, and the same files behind selector bytes for the pipeline.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "inprocess.h"
#include "types.h"

namespace {

// Takes the words by value so that the program name runinprocess expects first can be put in front
// without touching the caller's list.
int run(std::vector<std::string> words)
{
    words.insert(words.begin(), "seeds");
    return runinprocess(words);
}

// A file that cannot be opened gives an empty result, which layoutseeds turns into no seeds
// through its length test.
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

// Replaces a file of the same name. The directory must exist already, which is why main makes the
// directories before it writes into them.
void spill(const std::string& path, const std::vector<unsigned char>& data)
{
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
}

using Bytes = std::vector<unsigned char>;

// Appends four bytes in the order asked for: 22 goes out as 16 00 00 00 (hex) when little, as 00
// 00 00 16 otherwise.
void put32(Bytes& b, std::uint32_t v, bool little)
{
    for (int k = 0; k < 4; ++k)
        b.push_back(static_cast<unsigned char>(v >> (little ? 8 * k : 24 - 8 * k)));
}

// Appends the low 16 bits of v and drops the rest.
void put16(Bytes& b, std::uint32_t v, bool little)
{
    for (int k = 0; k < 2; ++k)
        b.push_back(static_cast<unsigned char>(v >> (little ? 8 * k : 8 - 8 * k)));
}

// Builds tag, length and body. The length leaves out the pad byte: a 5-byte body states 5 but
// takes 8 + 5 + 1 = 14 bytes, or 13 with pad false, which puts the next chunk at an odd offset.
Bytes chunk(const char* tag, const Bytes& body, bool little, bool pad = true)
{
    Bytes b(tag, tag + 4);
    put32(b, static_cast<std::uint32_t>(body.size()), little);
    b.insert(b.end(), body.begin(), body.end());
    if (pad && body.size() % 2)
        b.push_back(0);
    return b;
}

// Wraps finished chunks in an outer chunk whose body starts with the form type, so the outer
// length is 4 plus all the chunks, pad bytes included. The outer chunk gets no pad byte of its
// own, even when an unpadded chunk makes the body odd.
Bytes form(const char* magic, const char* type, const std::vector<Bytes>& chunks, bool little)
{
    Bytes body(type, type + 4);
    for (const Bytes& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    return chunk(magic, body, little, false);
}

// The chunk layouts the WAV and AIFF readers walk, around the samples of our own stereo
// files: chunks before and between with pad bytes (and one without), extensible WAV (also
// under another GUID), fewer valid bits than the unit, RIFX, and every AIFF-C compression
// type the reader takes or names in its refusal.
std::vector<std::pair<std::string, Bytes>> layoutseeds(const Bytes& wav, const Bytes& aiff)
{
    std::vector<std::pair<std::string, Bytes>> seeds;
    // The fixed offsets below need this much: 12 + 36 + 24 + 8 = 80 bytes up to the WAV's samples,
    // and 12 + 26 + 8 + 8 = 54 up to the AIFF's. An empty slurp ends here too.
    if (wav.size() < 80 || aiff.size() < 54)
        return seeds;
    // our WAV: RIFF, JUNK of 28 bytes, fmt of 16, data
    const Bytes wavfmt(wav.begin() + 56, wav.begin() + 72);
    const Bytes wavdata(wav.begin() + 80, wav.end());
    const Bytes comm(aiff.begin() + 20, aiff.begin() + 38);
    // Starts right after the SSND chunk's length, so it keeps the 8 bytes of offset and block size
    // that come before the samples.
    const Bytes ssnd(aiff.begin() + 46, aiff.end());
    const Bytes text = {'t', 'e', 'x', 't', '!'};
    Bytes list = {'I', 'N', 'F', 'O'};
    const Bytes isft = chunk("ISFT", text, true);
    list.insert(list.end(), isft.begin(), isft.end());
    seeds.emplace_back("wav/layout-chunks.wav", form("RIFF", "WAVE",
                                                     {chunk("JUNK", text, true), chunk("fmt ", wavfmt, true),
                                                      chunk("LIST", list, true), chunk("fact", {4, 0, 0, 0}, true),
                                                      chunk("data", wavdata, true), chunk("LIST", list, true)},
                                                     true));
    // The two 5-byte chunks have no pad byte, so a reader that always skips one after an odd
    // length lands one byte into the next tag.
    seeds.emplace_back("wav/layout-nopad.wav", form("RIFF", "WAVE",
                                                    {chunk("bext", text, true, false), chunk("fmt ", wavfmt, true),
                                                     chunk("PAD ", text, true, false), chunk("data", wavdata, true)},
                                                    true));
    // Extends the 16-byte fmt to 40: the format tag becomes 0xFFFE, then come the extension's
    // length 22 (2 + 4 + 16), 16 valid bits, the channel mask 3 for front left and right, and the
    // 16-byte GUID for PCM.
    Bytes extensible = wavfmt;
    extensible[0] = 0xFE;
    extensible[1] = 0xFF;
    put16(extensible, 22, true);
    put16(extensible, 16, true);
    put32(extensible, 3, true);
    for (unsigned char c :
         {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
        extensible.push_back(c);
    // RF64: ds64 first, its data length standing for the data chunk's all ones
    Bytes ds64;
    // Three 64-bit fields, each written low half first: the RIFF length, the data length and a
    // sample count of 0. The 72 added to the data is WAVE (4), the ds64 chunk (8 + 28), the fmt
    // chunk (8 + 16) and the data chunk's header (8).
    for (std::uint64_t v : {std::uint64_t{wavdata.size()} + 72, std::uint64_t{wavdata.size()}, std::uint64_t{0}}) {
        put32(ds64, static_cast<std::uint32_t>(v), true);
        put32(ds64, static_cast<std::uint32_t>(v >> 32), true);
    }
    put32(ds64, 0, true);
    Bytes rf64 = form("RF64", "WAVE",
                      {chunk("ds64", ds64, true), chunk("fmt ", wavfmt, true), chunk("data", wavdata, true)}, true);
    // The 32-bit lengths become all ones, which sends a reader to ds64. Offset 4 is the outer
    // length; 76 is the data chunk's, since its tag starts at 12 + 36 + 24 = 72. Adding or
    // resizing a chunk before data moves the second offset.
    for (std::size_t at : {std::size_t{4}, std::size_t{76}})
        for (std::size_t k = 0; k < 4; ++k)
            rf64[at + k] = 0xFF;
    seeds.emplace_back("wav/layout-rf64.wav", rf64);
    seeds.emplace_back("wav/layout-extensible.wav",
                       form("RIFF", "WAVE", {chunk("fmt ", extensible, true), chunk("data", wavdata, true)}, true));
    // Another sub-format GUID (Ambisonic B-format) whose first two bytes name PCM.
    Bytes ambisonic(extensible.begin(), extensible.end() - 16);
    for (unsigned char c :
         {0x01, 0x00, 0x00, 0x00, 0x21, 0x07, 0xD3, 0x11, 0x86, 0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00})
        ambisonic.push_back(c);
    seeds.emplace_back("wav/layout-guid.wav",
                       form("RIFF", "WAVE", {chunk("fmt ", ambisonic, true), chunk("data", wavdata, true)}, true));
    // 12 valid bits in 16-bit units, stated as the bits of plain PCM.
    Bytes narrow = wavfmt;
    // Bytes 14 and 15 are the bits per sample. The block align is left alone, so a stereo frame
    // still takes 4 bytes while the header says 12 bits.
    narrow[14] = 12;
    seeds.emplace_back("wav/layout-narrow.wav",
                       form("RIFF", "WAVE", {chunk("fmt ", narrow, true), chunk("data", wavdata, true)}, true));
    // RIFX: the same fields and samples big-endian.
    Bytes bigfmt;
    for (std::size_t at : {0, 2})
        put16(bigfmt, static_cast<std::uint32_t>(wavfmt[at] | wavfmt[at + 1] << 8), false);
    // Fields are reversed by their own width, so the rate and byte rate go through put32 and the
    // 2-byte fields on both sides through put16; the order of these loops is the order of the
    // fields.
    for (std::size_t at : {4, 8})
        put32(
            bigfmt,
            static_cast<std::uint32_t>(wavfmt[at] | wavfmt[at + 1] << 8 | wavfmt[at + 2] << 16 | wavfmt[at + 3] << 24),
            false);
    for (std::size_t at : {12, 14})
        put16(bigfmt, static_cast<std::uint32_t>(wavfmt[at] | wavfmt[at + 1] << 8), false);
    Bytes bigdata = wavdata;
    // Swaps the two bytes of each 16-bit sample; the bound i + 1 keeps the swap inside the data if
    // the length were odd.
    for (std::size_t i = 0; i + 1 < bigdata.size(); i += 2)
        std::swap(bigdata[i], bigdata[i + 1]);
    seeds.emplace_back("wav/layout-rifx.wav",
                       form("RIFX", "WAVE",
                            {chunk("fmt ", bigfmt, false), chunk("LIST", list, false), chunk("data", bigdata, false)},
                            false));
    seeds.emplace_back("aiff/layout-chunks.aiff",
                       form("FORM", "AIFF",
                            {chunk("NAME", text, false), chunk("COMM", comm, false), chunk("MARK", {0, 0}, false),
                             chunk("AUTH", text, false, false), chunk("SSND", ssnd, false), chunk("ANNO", text, false)},
                            false));
    // Each type reuses the same COMM fields and the same 16-bit sample bytes; only the compression
    // type changes. The name after it is a counted string: 4, its letters and a zero that makes it
    // 6 bytes long, so COMM grows from 18 to 28.
    for (const char* type : {"NONE", "twos", "sowt", "raw ", "ulaw", "ALAW", "fl32", "FL64", "ima4"}) {
        Bytes c = comm;
        c.insert(c.end(), type, type + 4);
        c.insert(c.end(), {4, 'n', 'a', 'm', 'e', 0});
        // The type "raw " ends in a space, which is kept out of the file name.
        std::string name = std::string("aiff/layout-aifc-") + (type[3] == ' ' ? "raw" : type) + ".aiff";
        seeds.emplace_back(name, form("FORM", "AIFC",
                                      {chunk("FVER", {0xA2, 0x80, 0x51, 0x40}, false), chunk("COMM", c, false),
                                       chunk("SSND", ssnd, false)},
                                      false));
    }
    return seeds;
}

// HCOM files whose codes are longer than the reader's lookup of 10 bits: differences with
// Fibonacci frequencies through our writer (a tree 15 levels deep), and a chain of 48 leaves
// by hand, whose deepest codes of 47 bits span two words.
std::vector<std::pair<std::string, Bytes>> hcomseeds(const std::string& dir)
{
    // Needs the hcom directory that main's loop over the types has made, because the writer's
    // output goes there first.
    std::vector<std::pair<std::string, Bytes>> seeds;
    std::vector<unsigned> freq = {1, 1};
    while (freq.size() < 16)
        freq.push_back(freq[freq.size() - 1] + freq[freq.size() - 2]);
    Bytes skewed;
    unsigned value = 0;
    // Difference number d is 5d + 1, from 1 to 76, and occurs freq[d] times, from 1 up to 987,
    // which makes 2583 samples. Frequencies that grow like this make the Huffman tree a chain
    // instead of a balanced tree. The value wraps at 256, so differences hold modulo 256.
    for (std::size_t d = 0; d < freq.size(); ++d) {
        for (unsigned k = 0; k < freq[d]; ++k) {
            value = (value + static_cast<unsigned>(d) * 5 + 1) & 0xFF;
            // The low byte is zero and the value sits in the high byte, so reducing the 16-bit
            // sample to 8 bits loses nothing.
            skewed.push_back(0);
            skewed.push_back(static_cast<unsigned char>(value));
        }
    }
    const std::string source = dir + "/skewed.sw", out = dir + "/hcom/deep.hcom";
    spill(source, skewed);
    if (run({"-t", "sw", "-r", "11025", source, "-t", "hcom", out}) == 0)
        seeds.emplace_back("hcom/deep.hcom", slurp(out));
    // Both files are only steps on the way: main writes the returned bytes to the same
    // hcom/deep.hcom.
    std::remove(source.c_str());
    std::remove(out.c_str());
    // The count of 6 is the five coded samples plus the starting sample 0x80, which is stored as a
    // plain byte after the dictionary.
    const int leaves = 48, count = 6;
    Bytes fork = {'H', 'C', 'O', 'M'};
    put32(fork, count, false);
    // Five samples of the deepest leaf, 47 one bits each: 235 bits in eight words.
    const std::uint32_t words[] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                   0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFE00000};
    // The checksum is the sum of the data words modulo 2^32, here 0xFFDFFFF9. It comes before the
    // words in the file, so it is worked out first, and a change to the words carries through to
    // it.
    std::uint32_t sum = 0;
    for (std::uint32_t w : words)
        sum += w;
    put32(fork, sum, false);
    put32(fork, 1, false);
    put32(fork, 2, false);
    // A binary tree of 48 leaves has 47 internal nodes, 95 in all.
    put16(fork, 2 * leaves - 1, false);
    // Internal node i at index 2i: its left child a leaf at 2i + 1, its right the next internal
    // node, or after the last one the deepest leaf.
    for (int i = 0; i < leaves - 1; ++i) {
        // Each pass writes two nodes of two 16-bit fields: the internal node's children, then a
        // leaf, marked by 0xFFFF, with its value. Pass 0 gives node 0 the children 1 and 2; pass
        // 46 gives node 92 the children 93 and 94, and node 94 is the leaf of value 200 written
        // after the loop. The order of writing is the numbering, so nothing may come between.
        put16(fork, static_cast<std::uint32_t>(2 * i + 1), false);
        put16(fork, static_cast<std::uint32_t>(2 * i + 2), false);
        put16(fork, 0xFFFF, false);
        put16(fork, static_cast<std::uint32_t>(i * 3), false);
    }
    put16(fork, 0xFFFF, false);
    put16(fork, 200, false);
    fork.push_back(0);
    fork.push_back(0x80);
    for (std::uint32_t w : words)
        put32(fork, w, false);
    // A 128-byte MacBinary header in front of the data fork: a name of length 1 at byte 1, the
    // file type at 65 and the fork's length, high byte first, at 83. The fork here is 436 bytes,
    // so those four bytes are 00 00 01 B4.
    Bytes file(128, 0);
    file[1] = 1;
    file[2] = 'A';
    std::copy_n("FSSD", 4, file.begin() + 65);
    for (int k = 0; k < 4; ++k)
        file[static_cast<std::size_t>(83 + k)] = static_cast<unsigned char>(fork.size() >> (24 - 8 * k));
    file.insert(file.end(), fork.begin(), fork.end());
    // Fills the fork up to a multiple of 128: 436 leaves 52 over, so 76 zeros follow and the file
    // is 640 bytes. A fork that already fitted would get a whole extra 128.
    file.resize(file.size() + 128 - fork.size() % 128, 0);
    seeds.emplace_back("hcom/chain.hcom", file);
    return seeds;
}

// Keeps the low 8 bits of each value, so block bytes can be listed as plain numbers or computed
// ones.
void put(Bytes& b, std::initializer_list<unsigned> bytes)
{
    for (unsigned v : bytes)
        b.push_back(static_cast<unsigned char>(v));
}

// Leaves out the terminating zero; a text that needs one in the file must add it with put.
void puttext(Bytes& b, const char* text)
{
    for (; *text; ++text)
        b.push_back(static_cast<unsigned char>(*text));
}

// The 20-byte signature, then three little-endian words: 26 as the offset of the first block,
// version 0x010A, and its check 0x1129, which is the complement of the version plus 0x1234. A new
// version needs a new check.
Bytes vochead()
{
    Bytes b;
    puttext(b, "Creative Voice File\x1A");
    put(b, {26, 0, 0x0A, 0x01, 0x29, 0x11});
    return b;
}

// Builds everything up to the body, which the caller appends. bodylen is written as given and not
// compared with what follows, so a caller can state 0 and still add bytes. The FORM length stays
// 0.
Bytes svxhead(unsigned code, unsigned compression, unsigned bodylen)
{
    Bytes b;
    puttext(b, "FORM");
    put(b, {0, 0, 0, 0});
    puttext(b, "8SVXVHDR");
    // The 20 bytes of VHDR: three zero counts, the rate 0x1F40 = 8000, one octave, the compression
    // and a volume of 0x10000, which is full level.
    put(b, {0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0x40, 1, compression, 0, 1, 0, 0});
    puttext(b, "CHAN");
    put(b, {0, 0, 0, 4, 0, 0, 0, code});
    puttext(b, "BODY");
    put(b, {bodylen >> 24, (bodylen >> 16) & 0xFF, (bodylen >> 8) & 0xFF, bodylen & 0xFF});
    return b;
}

// Files no writer of ours makes, for the readers' other branches: Creative Voice type-9
// blocks, texts, repeats, silence of odd lengths, a byte that is not a block, Creative ADPCM; 8SVX
// Fibonacci-delta and bodies of length 0.
std::vector<std::pair<std::string, Bytes>> craftedseeds()
{
    std::vector<std::pair<std::string, Bytes>> seeds;
    // Block lengths are 3 bytes, low first, and a type-9 block counts 12 bytes of header: 20
    // leaves 8 bytes, two stereo frames of 16 bits. The continuation after it holds 3 bytes, less
    // than one frame.
    Bytes pcm16 = vochead();
    put(pcm16, {9, 20, 0, 0, 0x40, 0x1F, 0, 0, 16, 2, 4, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    put(pcm16, {2, 3, 0, 0, 9, 10, 11, 0});
    seeds.push_back({"voc", pcm16});
    Bytes ulaw = vochead();
    // The repeat count 0xFFFF means without end; the block of type 7 closes the repeat.
    put(ulaw, {5, 4, 0, 0, 'a', 'b', 'c', 0, 6, 2, 0, 0, 0xFF, 0xFF});
    put(ulaw, {9, 16, 0, 0, 0x22, 0x56, 0, 0, 8, 1, 7, 0, 0, 0, 0, 0, 0x00, 0x80, 0xFF, 0x7F, 7, 0, 0, 0});
    // The silence block states 5 bytes instead of the usual 3, so the two 0xEE must be skipped to
    // reach the sound block. Rate code 131 is 1000000 / (256 - 131) = 8000 Hz. 0x2A then stands
    // where a block type belongs.
    put(ulaw, {3, 5, 0, 0, 100, 0, 131, 0xEE, 0xEE, 1, 4, 0, 0, 131, 0, 0x90, 0x70, 0x2A, 0});
    seeds.push_back({"voc", ulaw});
    // Creative ADPCM: each pack code in a sound block (rate code, pack, reference byte) and a
    // continuation; codec 0x0200 and codec 2 in type-9 blocks; an extended block's pack code.
    for (unsigned pack : {1u, 2u, 3u}) {
        Bytes adpcm = vochead();
        put(adpcm, {1, 11, 0, 0, 131, pack, 0x90, 0x17, 0x88, 0x7F, 0x00, 0xF1, 0x3C, 0xC3, 0x55});
        put(adpcm, {2, 4, 0, 0, 0xAA, 0x0F, 0xF0, 0x81, 0});
        seeds.push_back({"voc", adpcm});
    }
    Bytes ct = vochead();
    put(ct, {9, 20, 0, 0, 0x40, 0x1F, 0, 0, 4, 1, 0, 2, 0, 0, 0, 0, 0x17, 0x88, 0x7F, 0x00, 0xF1, 0x3C, 0xC3, 0x55});
    put(ct, {9, 16, 0, 0, 0x40, 0x1F, 0, 0, 3, 1, 2, 0, 0, 0, 0, 0, 0x80, 0x12, 0x34, 0x56, 0});
    seeds.push_back({"voc", ct});
    Bytes extpack = vochead();
    // The extended block's rate and pack code apply to the sound block after it, whose own pack
    // byte says 0. Its time constant 0xD300 gives 256000000 / (65536 - 54016), about 22222 Hz,
    // against 8000 from code 131.
    put(extpack, {8, 4, 0, 0, 0x00, 0xD3, 1, 0, 1, 6, 0, 0, 131, 0, 0x80, 0x12, 0x34, 0x56, 0});
    seeds.push_back({"voc", extpack});
    Bytes fib = svxhead(6, 1, 12);
    // Two channels of 6 bytes, one after the other: a pad byte, the starting value (10, then 200)
    // and four bytes holding eight 4-bit codes.
    put(fib, {0, 10, 0x0F, 0xF0, 0x89, 0xAB, 0, 200, 0x12, 0x34, 0x56, 0x78});
    seeds.push_back({"8svx", fib});
    // The header states a body of 0 bytes but 41 follow, a number that neither 2 nor 4 divides, so
    // the channels cannot share it evenly.
    Bytes open = svxhead(15, 0, 0);
    for (int i = 0; i < 41; ++i)
        open.push_back(static_cast<unsigned char>(i * 13));
    seeds.push_back({"8svx", open});
    return seeds;
}

}  // namespace

// The order matters: the tone is written first, the loop over the types makes the directories and
// converts the tone, and the layout seeds are then cut from the stereo WAV and AIFF files of that
// loop. The exit status is 1 when a type refuses mono.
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
    // The result is not looked at, so a directory left by an earlier run is used again.
    mkdir(dir.c_str(), 0755);
    std::vector<unsigned char> tone;
    for (int i = 0; i < 600; ++i) {
        // The two sines peak at 12000 at most together, within 16 bits. The 600 samples serve as
        // 300 frames in the stereo run.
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
                // Clears away what a refused run may have left, so that it does not join the
                // corpus.
                std::remove(out.c_str());
                if (std::string(channels) == "1")
                    failed = true;
                continue;
            }
            std::vector<unsigned char> file = slurp(out);
            // Eight selector bytes go in front of the file, starting with this type's row and the
            // next row's number; the file itself begins at the ninth byte. The other pipeline
            // seeds below use the same layout.
            std::vector<unsigned char> seed = {
                static_cast<unsigned char>(index), static_cast<unsigned char>(index + 1), 0x00, 0, 0, 0, 0, 0};
            seed.insert(seed.end(), file.begin(), file.end());
            spill(pipeline + "/" + type + channels, seed);
        }
        // Counted per type, outside the channel loop, so a refused run cannot put it out of step
        // with the table.
        ++index;
    }
    const std::vector<std::string>::const_iterator wavrow = std::find(types.begin(), types.end(), "wav");
    const std::vector<std::string>::const_iterator aiffrow = std::find(types.begin(), types.end(), "aiff");
    for (const auto& [name, file] : layoutseeds(slurp(dir + "/wav/seed2.wav"), slurp(dir + "/aiff/seed2.aiff"))) {
        spill(dir + "/" + name, file);
        // rfind from position 0 matches only at the start, so this asks whether the name begins
        // with wav/. The distance from the table's start is the selector.
        auto row = name.rfind("wav/", 0) == 0 ? wavrow : aiffrow;
        auto at = static_cast<unsigned char>(row - types.begin());
        std::vector<unsigned char> seed = {at, static_cast<unsigned char>(at + 1), 0x00, 0, 0, 0, 0, 0};
        seed.insert(seed.end(), file.begin(), file.end());
        // Cuts the directory off, so wav/layout-rifx.wav becomes pipeline/layout-rifx.wav; the
        // names must therefore differ across types.
        spill(pipeline + "/" + name.substr(name.find('/') + 1), seed);
    }
    const std::vector<std::string>::const_iterator hcomrow = std::find(types.begin(), types.end(), "hcom");
    for (const auto& [name, file] : hcomseeds(dir)) {
        spill(dir + "/" + name, file);
        auto at = static_cast<unsigned char>(hcomrow - types.begin());
        std::vector<unsigned char> seed = {at, static_cast<unsigned char>(at + 1), 0x00, 0, 0, 0, 0, 0};
        seed.insert(seed.end(), file.begin(), file.end());
        spill(pipeline + "/" + name.substr(name.find('/') + 1), seed);
    }
    int crafted = 0;
    for (const auto& [type, file] : craftedseeds()) {
        unsigned char selector = 0;
        for (std::size_t i = 0; i < types.size(); ++i)
            if (types[i] == type)
                selector = static_cast<unsigned char>(i);
        // The number runs on across types, because the pipeline copies are named by it alone and
        // would overwrite one another if it restarted.
        const std::string name = "crafted" + std::to_string(++crafted);
        spill(dir + "/" + type + "/" + name + "." + type, file);
        Bytes seed = {selector, static_cast<unsigned char>(selector + 1), 0x00, 0, 0, 0, 0, 0};
        seed.insert(seed.end(), file.begin(), file.end());
        spill(pipeline + "/" + name, seed);
    }
    // Removed only now because every conversion in the type loop reads it.
    std::remove(source.c_str());
    return failed ? 1 : 0;
}
