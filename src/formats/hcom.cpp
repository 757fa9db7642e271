// HCOM ("hcom"): Macintosh 8-bit unsigned mono sound, Huffman-coded over the differences
// between successive samples, in the data fork of a file with a 128-byte Macintosh header.
//
// Macintosh header: 0 version, name length, name (65 bytes)  65 type "FSSD"
//   69 creator and finder fields  83 data fork length  87 resource fork length  91 rest
// Data fork (offset 128): "HCOM", sample count, checksum (sum of the code words), compression
//   (1 differences, 0 values), rate divisor (22050 / d Hz), node count N, N nodes of two
//   16-bit fields (left < 0: leaf whose right is the datum), a pad byte, the first sample,
//   then 32-bit code words, bits taken from the most significant end, 0 = left.
// All numbers big-endian. The file is zero-filled to the next multiple of 128 (1 to 128).
#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "core/table.h"
#include "encoding/byteorder.h"
#include "formats/formats.h"

namespace {

constexpr int MAXNODES = 511;
constexpr std::uint32_t GROWTH = 40960;

// The rate divisor d stands for 22050 / d Hz; these four are all a file can hold.
struct HcomRate {
    std::uint32_t divisor;
    std::int32_t rate;
};
constexpr HcomRate HCOM_RATES[] = {{1, 22050}, {2, 11025}, {3, 7350}, {4, 5512}};

const HcomRate* ratebydivisor(std::uint32_t divisor)
{
    return findrow(HCOM_RATES, [divisor](const HcomRate& r) { return r.divisor == divisor; });
}

const HcomRate* ratebyrate(std::int32_t rate)
{
    return findrow(HCOM_RATES, [rate](const HcomRate& r) { return r.rate == rate; });
}

struct Node {
    std::int16_t left;
    std::int16_t right;
};

struct HcomReader {
    Node* nodes;
    std::uint32_t expectedsum;
    std::uint32_t compression;
    std::int64_t samplesleft;  // the header's count taken signed; 64 bits so it cannot wrap
    std::uint32_t runningsum;
    std::int32_t node;
    std::int32_t bitsleft;
    std::uint32_t word;
    std::uint16_t value;
};

struct HcomWriter {
    unsigned char* samples;
    std::uint32_t capacity;
    std::uint32_t stored;
};

void hcomskip(SoundFile* ft, std::size_t count)
{
    if (skipbytes(ft, count) != count)
        fatal("unexpected EOF in Mac header");
}

// A tree that decoding can walk: every child index inside the table, a root that is not
// a leaf, and no cycle (which would let a sample consume bits without end).
bool validtree(const Node* nodes, int count)
{
    if (count < 1 || nodes[0].left < 0)
        return false;
    for (int i = 0; i < count; ++i) {
        if (nodes[i].left >= 0 && (nodes[i].left >= count || nodes[i].right < 0 || nodes[i].right >= count))
            return false;
    }
    // Depth-first walk with colours: 1 = on the current path, 2 = finished.
    std::vector<std::uint8_t> colour(static_cast<std::size_t>(count), 0);
    std::vector<std::pair<int, int>> stack{{0, 0}};
    colour[0] = 1;
    while (!stack.empty()) {
        auto& [n, step] = stack.back();
        if (nodes[n].left < 0 || step == 2) {
            colour[static_cast<std::size_t>(n)] = 2;
            stack.pop_back();
            continue;
        }
        int child = step++ == 0 ? nodes[n].left : nodes[n].right;
        if (colour[static_cast<std::size_t>(child)] == 1)
            return false;
        if (colour[static_cast<std::size_t>(child)] == 0) {
            colour[static_cast<std::size_t>(child)] = 1;
            stack.emplace_back(child, 0);
        }
    }
    return true;
}

void hcombeginread(SoundFile* ft)
{
    hcomskip(ft, 65);
    if (!readtag(ft, "FSSD"))
        fatal("Mac header type is not FSSD");
    hcomskip(ft, 14);
    read32be(ft);
    read32be(ft);
    hcomskip(ft, 37);
    if (!readtag(ft, "HCOM"))
        fatal("Mac data fork is not HCOM");
    std::uint32_t count = read32be(ft);
    std::uint32_t checksum = read32be(ft);
    std::uint32_t compression = read32be(ft);
    if (compression > 1)
        fatal("Bad compression type in HCOM header");
    const HcomRate* rate = ratebydivisor(read32be(ft));
    if (!rate)
        fatal("Bad sampling rate divisor in HCOM header");
    int nodecount = read16be(ft);
    if (nodecount > MAXNODES)
        fatal("HCOM dictionary has %d nodes, more than %d", nodecount, MAXNODES);
    ft->params.style = STYLE_UNSIGNED;
    ft->params.size = SIZE_BYTES;
    ft->params.rate = rate->rate;
    ft->params.channels = 1;
    HcomReader* r = startpriv<HcomReader>(ft);
    r->nodes = static_cast<Node*>(ownedalloc(ft, MAXNODES * sizeof(Node)));
    if (!r->nodes)
        fatal("can't malloc memory for Huffman dictionary");
    for (int i = 0; i < nodecount; ++i) {
        r->nodes[i].left = static_cast<std::int16_t>(read16be(ft));
        r->nodes[i].right = static_cast<std::int16_t>(read16be(ft));
    }
    hcomskip(ft, 1);
    // Only a file with more than one sample decodes anything through the tree.
    if (static_cast<std::int32_t>(count) > 1 && !validtree(r->nodes, nodecount))
        fatal("HCOM dictionary is not a valid Huffman tree");
    r->expectedsum = checksum;
    r->compression = compression;
    if (compression == 0)
        notify("HCOM data using value compression");
    r->samplesleft = static_cast<std::int32_t>(count);
    r->runningsum = 0;
    r->node = 0;
    r->bitsleft = -1;
}

inline Sample hcomsample(std::uint32_t value)
{
    return value == 0 ? static_cast<Sample>(-127 * (1 << 24)) : static_cast<Sample>((value - 128) << 24);
}

int hcomread(SoundFile* ft, Sample* buf, int n)
{
    HcomReader* r = privof<HcomReader>(ft);
    int done = 0;
    if (n <= 0)
        return 0;
    if (r->bitsleft < 0) {
        if (r->samplesleft == 0)
            return 0;
        int byte = std::getc(ft->fp);
        if (byte == EOF && readfailed(ft, ft->fp))
            return 0;
        if (byte == EOF)
            fatal("unexpected EOF at start of HCOM data");
        r->value = static_cast<std::uint16_t>(byte);
        buf[done++] = static_cast<Sample>(static_cast<std::uint32_t>(byte ^ 0x80) << 24);
        r->samplesleft -= 1;
        r->bitsleft = 0;
        if (done == n)
            return done;
    }
    const Node* nodes = r->nodes;
    std::int32_t node = r->node;
    std::int32_t bitsleft = r->bitsleft;
    std::uint32_t word = r->word;
    std::uint32_t value = r->value;
    while (r->samplesleft > 0) {
        if (bitsleft == 0) {
            word = read32be(ft);
            // A read error ends the data after the samples decoded so far.
            if (readfailed(ft, ft->fp))
                break;
            if (std::feof(ft->fp))
                fatal("unexpected EOF in HCOM data");
            r->runningsum += word;
            bitsleft = 32;
        }
        node = (word & 0x80000000u) ? nodes[node].right : nodes[node].left;
        word <<= 1;
        bitsleft -= 1;
        if (nodes[node].left >= 0)
            continue;
        std::uint32_t datum = static_cast<std::uint16_t>(nodes[node].right);
        if (r->compression == 0)
            value = 0;
        value = (value + datum) & 0xFF;
        r->samplesleft -= 1;
        buf[done++] = hcomsample(value);
        node = 0;
        if (done == n)
            break;
    }
    r->node = node;
    r->bitsleft = bitsleft;
    r->word = word;
    r->value = static_cast<std::uint16_t>(value);
    return done;
}

// After a read error the data is short by design; that error is what the run reports.
void hcomendread(SoundFile* ft)
{
    HcomReader* r = privof<HcomReader>(ft);
    if (ft->readerror != 0) {
        ownedfree(r->nodes);
        r->nodes = nullptr;
        return;
    }
    if (r->samplesleft != 0)
        fatal("not all HCOM data read");
    if (r->runningsum != r->expectedsum)
        fatal("checksum error in HCOM data");
    ownedfree(r->nodes);
    r->nodes = nullptr;
}

// Writing: every sample is kept as one byte until the end, when the whole file is made.

void hcombeginwrite(SoundFile* ft)
{
    if (!ratebyrate(ft->params.rate))
        fatal("unacceptable output rate for HCOM: try 5512, 7350, 11025 or 22050 hertz");
    ft->params.size = SIZE_BYTES;
    ft->params.style = STYLE_UNSIGNED;
    ft->params.channels = 1;
    HcomWriter* w = startpriv<HcomWriter>(ft);
    w->capacity = GROWTH;
    w->stored = 0;
    w->samples = static_cast<unsigned char*>(ownedalloc(ft, w->capacity));
    if (!w->samples)
        fatal("can't malloc buffer for uncompressed HCOM data");
}

// The buffer grows by half its size (in steps of 40960 bytes), so that appending stays
// linear however long the signal is.
void hcomwrite(SoundFile* ft, const Sample* buf, int n)
{
    HcomWriter* w = privof<HcomWriter>(ft);
    std::uint64_t needed = std::uint64_t{w->stored} + static_cast<std::uint64_t>(n);
    if (needed > w->capacity) {
        std::uint64_t minimum = (needed / GROWTH + 1) * GROWTH;
        std::uint64_t grown = (std::uint64_t{w->capacity} * 3 / 2 + GROWTH - 1) / GROWTH * GROWTH;
        std::uint64_t capacity = std::max(minimum, grown);
        if (capacity > UINT32_MAX - GROWTH + 1)
            capacity = minimum;
        void* bigger = capacity <= UINT32_MAX ? ownedrealloc(w->samples, capacity) : nullptr;
        if (!bigger)
            fatal("can't realloc buffer for uncompressed HCOM data");
        w->samples = static_cast<unsigned char*>(bigger);
        w->capacity = static_cast<std::uint32_t>(capacity);
    }
    unsigned char* out = w->samples + w->stored;
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>((buf[i] >> 24) ^ 0x80);
    w->stored += static_cast<std::uint32_t>(n);
}

struct TreeNode {
    std::int32_t key;
    std::int16_t left;
    std::int16_t right;
};

// A code of up to 255 bits, the branch at depth k in bit k.
struct Code {
    std::array<std::uint64_t, 4> bits{};
    int length = 0;
};

struct Compressor {
    std::array<std::uint32_t, 256> frequency{};
    std::array<TreeNode, MAXNODES> nodes{};
    int count = 0;
    std::array<Code, 256> codes{};
    std::uint32_t accumulator = 0;
    int accumulated = 0;
    std::uint32_t wordsum = 0;
    unsigned char* out = nullptr;
};

void hcomcodewalk(Compressor& c, int index, Code code)
{
    const TreeNode& node = c.nodes[static_cast<std::size_t>(index)];
    if (node.left < 0) {
        c.codes[static_cast<std::size_t>(node.right & 0xFF)] = code;
        return;
    }
    Code right = code;
    right.bits[static_cast<std::size_t>(code.length / 64)] |= std::uint64_t{1} << (code.length % 64);
    code.length += 1;
    right.length += 1;
    hcomcodewalk(c, node.left, code);
    hcomcodewalk(c, node.right, right);
}

void hcomputcode(Compressor& c, const Code& code)
{
    for (int k = 0; k < code.length; ++k) {
        std::uint32_t bit = (code.bits[static_cast<std::size_t>(k / 64)] >> (k % 64)) & 1;
        c.accumulator = c.accumulator * 2 + bit;
        if (++c.accumulated == 32) {
            store32be(c.out, c.accumulator);
            c.out += 4;
            c.wordsum += c.accumulator;
            c.accumulator = 0;
            c.accumulated = 0;
        }
    }
}

// Builds the tree exactly by the exchange sort and the merge with its tie rule.
void buildtree(Compressor& c)
{
    for (int v = 0; v < 256; ++v) {
        if (c.frequency[static_cast<std::size_t>(v)] != 0)
            c.nodes[static_cast<std::size_t>(c.count++)] =
                TreeNode{-static_cast<std::int32_t>(c.frequency[static_cast<std::size_t>(v)]), -1,
                         static_cast<std::int16_t>(v)};
    }
    // Fewer than two distinct values give no decodable tree: add unused values of frequency
    // 0, in value order, so that the root has two children.
    for (int v = 0; c.count < 2; ++v) {
        if (c.frequency[static_cast<std::size_t>(v)] != 0)
            continue;
        int at = 0;
        while (at < c.count && c.nodes[static_cast<std::size_t>(at)].right < v)
            ++at;
        std::copy_backward(c.nodes.begin() + at, c.nodes.begin() + c.count, c.nodes.begin() + c.count + 1);
        c.nodes[static_cast<std::size_t>(at)] = TreeNode{0, -1, static_cast<std::int16_t>(v)};
        c.count += 1;
    }
    const int leaves = c.count;
    for (int i = 0; i < leaves; ++i) {
        for (int j = i + 1; j < leaves; ++j) {
            if (c.nodes[static_cast<std::size_t>(i)].key > c.nodes[static_cast<std::size_t>(j)].key)
                std::swap(c.nodes[static_cast<std::size_t>(i)], c.nodes[static_cast<std::size_t>(j)]);
        }
    }
    int active = leaves;
    int slot = leaves;
    while (active > 1) {
        int h = active - 1;
        c.nodes[static_cast<std::size_t>(slot)] = c.nodes[static_cast<std::size_t>(h - 1)];
        std::int32_t k = c.nodes[static_cast<std::size_t>(h)].key + c.nodes[static_cast<std::size_t>(h - 1)].key;
        int i = h - 2;
        while (i >= 0 && c.nodes[static_cast<std::size_t>(i)].key > k) {
            c.nodes[static_cast<std::size_t>(i + 1)] = c.nodes[static_cast<std::size_t>(i)];
            --i;
        }
        c.nodes[static_cast<std::size_t>(i + 1)] = TreeNode{k, static_cast<std::int16_t>(h), static_cast<std::int16_t>(slot)};
        slot += 1;
        active -= 1;
    }
    c.count = slot;
}

// Replaces the buffer of n sample bytes with the complete data fork and its length.
void hcomcompress(const void* owner, unsigned char** buffer, std::uint32_t* length, std::uint32_t divisor)
{
    unsigned char* x = *buffer;
    const std::uint32_t n = *length;
    auto c = std::make_unique<Compressor>();
    unsigned char previous = n > 0 ? x[0] : 0;
    for (std::uint32_t i = 1; i < n; ++i) {
        unsigned char current = x[i];
        x[i] = static_cast<unsigned char>(current - previous);
        previous = current;
        c->frequency[x[i]] += 1;
    }
    buildtree(*c);
    hcomcodewalk(*c, 0, Code{});
    std::uint64_t bits = 0;
    for (int v = 0; v < 256; ++v)
        bits += std::uint64_t{static_cast<std::uint32_t>(c->codes[static_cast<std::size_t>(v)].length)} *
                c->frequency[static_cast<std::size_t>(v)];
    std::uint64_t forklen = 4 * ((bits + 31) / 32) + 24 + 4 * static_cast<std::uint64_t>(c->count);
    if (forklen > UINT32_MAX)
        fatal("can't malloc buffer for compressed HCOM data");
    notify("  Original size: %6d bytes", static_cast<int>(n));
    notify("Compressed size: %6d bytes", static_cast<int>(forklen));
    auto* fork = static_cast<unsigned char*>(ownedalloc(owner, static_cast<std::size_t>(forklen)));
    if (!fork)
        fatal("can't malloc buffer for compressed HCOM data");
    unsigned char* p = fork + 22;
    for (int i = 0; i < c->count; ++i) {
        store16be(p, static_cast<std::uint16_t>(c->nodes[static_cast<std::size_t>(i)].left));
        store16be(p + 2, static_cast<std::uint16_t>(c->nodes[static_cast<std::size_t>(i)].right));
        p += 4;
    }
    *p++ = 0;
    *p++ = n > 0 ? x[0] : 0;
    c->out = p;
    for (std::uint32_t i = 1; i < n; ++i)
        hcomputcode(*c, c->codes[x[i]]);
    if (c->accumulated != 0) {
        Code fill;
        fill.length = 32 - c->accumulated;
        hcomputcode(*c, fill);
    }
    std::memcpy(fork, "HCOM", 4);
    store32be(fork + 4, n);
    store32be(fork + 8, c->wordsum);
    store32be(fork + 12, 1);
    store32be(fork + 16, divisor);
    store16be(fork + 20, static_cast<std::uint32_t>(c->count));
    *buffer = fork;
    *length = static_cast<std::uint32_t>(forklen);
}

// Zero bytes of the Macintosh header and the fill, with a tested write.
void hcompad(SoundFile* ft, std::size_t count)
{
    writezeros(ft, count);
}

void hcomendwrite(SoundFile* ft)
{
    HcomWriter* w = privof<HcomWriter>(ft);
    unsigned char* data = w->samples;
    std::uint32_t length = w->stored;
    hcomcompress(ft, &data, &length, ratebyrate(ft->params.rate)->divisor);
    ownedfree(w->samples);
    w->samples = data;
    writebytes(ft, "\0\1A", 3);
    hcompad(ft, 62);
    writebytes(ft, "FSSD", 4);
    hcompad(ft, 14);
    write32be(ft, length);
    write32be(ft, 0);
    hcompad(ft, 37);
    if (std::ferror(ft->fp))
        fatal("write error in HCOM header");
    if (std::fwrite(data, 1, length, ft->fp) != length)
        fatal("can't write compressed HCOM data");
    ownedfree(data);
    w->samples = nullptr;
    hcompad(ft, 128 - length % 128);
}

const char* const hcomnames[] = {"hcom", nullptr};

}  // namespace

extern const FormatHandler hcomformat = {
    .names = hcomnames,
    .beginread = hcombeginread,
    .read = hcomread,
    .endread = hcomendread,
    .beginwrite = hcombeginwrite,
    .write = hcomwrite,
    .endwrite = hcomendwrite,
};
