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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "core/table.h"
#include "encoding/byteorder.h"
#include "formats/formats.h"
#include "formats/magic.h"

namespace {

constexpr int MAXNODES = 511;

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

// Decoding takes LOOKUPBITS bits at a time: the table gives, for every such run of bits from
// the root, the leaf it reaches and the bits its code uses, or 0 bits when the code is longer
// (then the tree is walked bit by bit). Code words are read in blocks.
constexpr int LOOKUPBITS = 10;
constexpr std::size_t WORDBLOCK = 1 << 16;

// Before that, GROUPBITS bits at a time give up to GROUPCODES whole codes at once: for each,
// the value it leaves after the value before the group (the running sum of the data for
// differences, the datum itself for values), so that no value waits on the one before it.
// An entry: those values in its low bytes, the count of codes from bit 24, their bits from
// bit 26; no code (0) when the first is longer.
constexpr int GROUPBITS = 12;
constexpr int GROUPCODES = 3;

struct HcomDecoder {
    Node nodes[MAXNODES];
    std::uint32_t group[1 << GROUPBITS];
    std::uint16_t lookup[1 << LOOKUPBITS];  // datum << 8 | code length (0: longer)
    Sample sample[256];                     // the Sample of each decoded value
    std::uint64_t bits;                     // bits not used yet, the next one the most significant
    std::int32_t bitcount;                  // how many of them are valid
    std::uint32_t lastword;                 // the last word taken into bits
    std::size_t at, end;                    // the unread bytes of block
    unsigned char block[WORDBLOCK];
};

struct HcomReader {
    HcomDecoder* d;
    std::uint32_t expectedsum;
    std::uint32_t compression;
    std::uint32_t samplesleft;  // the first sample included
    std::uint32_t runningsum;   // of every word taken into bits
    std::uint16_t value;
    bool started;  // the plain first sample has been delivered
};

void hcomskip(SoundFile* ft, std::size_t count)
{
    if (skipbytes(ft, count) != count)
        fatal(BW_ERR_FORMAT, "unexpected EOF in Mac header");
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

// The lookup entries below a node at depth bits from the root, reached by the bits prefix.
void filllookup(HcomDecoder* d, int node, int depth, unsigned prefix)
{
    const Node& n = d->nodes[node];
    if (n.left < 0) {
        const int free = LOOKUPBITS - depth;
        std::fill_n(d->lookup + (prefix << free), std::size_t{1} << free,
                    static_cast<std::uint16_t>((n.right & 0xFF) << 8 | depth));
        return;
    }
    if (depth == LOOKUPBITS) {
        d->lookup[prefix] = 0;
        return;
    }
    filllookup(d, n.left, depth + 1, prefix * 2);
    filllookup(d, n.right, depth + 1, prefix * 2 + 1);
}

// The codes that GROUPBITS bits from the root hold whole, walked down the tree.
void fillgroups(HcomDecoder* d, bool differences)
{
    for (std::uint32_t prefix = 0; prefix < (1u << GROUPBITS); ++prefix) {
        std::uint32_t entry = 0, count = 0, used = 0, value = 0;
        int node = 0;
        for (int bit = GROUPBITS - 1; bit >= 0 && count < GROUPCODES; --bit) {
            node = ((prefix >> bit) & 1) ? d->nodes[node].right : d->nodes[node].left;
            if (d->nodes[node].left >= 0)
                continue;
            std::uint32_t datum = static_cast<std::uint32_t>(d->nodes[node].right) & 0xFF;
            value = differences ? (value + datum) & 0xFF : datum;
            entry |= value << (8 * count);
            count += 1;
            used = static_cast<std::uint32_t>(GROUPBITS - bit);
            node = 0;
        }
        d->group[prefix] = count == 0 ? 0 : entry | count << 24 | used << 26;
    }
}

void hcombeginread(SoundFile* ft)
{
    // The Macintosh header up to its file type, kept for the advice to a file of another format.
    unsigned char head[69];
    std::size_t got = ft->fp->read(head, sizeof head);
    if (got < 65)
        fatal(BW_ERR_FORMAT, "unexpected EOF in Mac header");
    if (got < 69 || std::memcmp(head + 65, "FSSD", 4) != 0)
        fatalnotmine(ft, head, got, "Mac header type is not FSSD");
    hcomskip(ft, 14);
    read32be(ft);
    read32be(ft);
    hcomskip(ft, 37);
    if (!readtag(ft, "HCOM"))
        fatal(BW_ERR_FORMAT, "Mac data fork is not HCOM");
    std::uint32_t count = read32be(ft);
    std::uint32_t checksum = read32be(ft);
    std::uint32_t compression = read32be(ft);
    if (compression > 1)
        fatal(BW_ERR_FORMAT, "Bad compression type in HCOM header");
    const HcomRate* rate = ratebydivisor(read32be(ft));
    if (!rate)
        fatal(BW_ERR_FORMAT, "Bad sampling rate divisor in HCOM header");
    int nodecount = read16be(ft);
    if (nodecount > MAXNODES)
        fatal(BW_ERR_FORMAT, "HCOM dictionary has %d nodes, more than %d", nodecount, MAXNODES);
    ft->params.style = STYLE_UNSIGNED;
    ft->params.size = SIZE_BYTES;
    ft->params.rate = rate->rate;
    ft->params.channels = 1;
    HcomReader* r = startpriv<HcomReader>(ft);
    r->d = static_cast<HcomDecoder*>(ownedalloc(ft, sizeof(HcomDecoder)));
    if (!r->d)
        fatal(BW_ERR_MEMORY, "can't malloc memory for Huffman dictionary");
    HcomDecoder* d = r->d;
    for (int i = 0; i < nodecount; ++i) {
        d->nodes[i].left = static_cast<std::int16_t>(read16be(ft));
        d->nodes[i].right = static_cast<std::int16_t>(read16be(ft));
    }
    hcomskip(ft, 1);
    // Only a file with more than one sample decodes anything through the tree.
    if (count > 1) {
        if (!validtree(d->nodes, nodecount))
            fatal(BW_ERR_FORMAT, "HCOM dictionary is not a valid Huffman tree");
        filllookup(d, 0, 0, 0);
        fillgroups(d, compression != 0);
    }
    for (std::uint32_t v = 0; v < 256; ++v)
        d->sample[v] = v == 0 ? static_cast<Sample>(-127 * (1 << 24)) : static_cast<Sample>((v - 128) << 24);
    r->expectedsum = checksum;
    r->compression = compression;
    if (compression == 0)
        notify(ft->cx, "HCOM data using value compression");
    r->samplesleft = count;
}

// Moves the next code word into the bits; false when the stream holds no further word.
bool takeword(SoundFile* ft, HcomReader* r, HcomDecoder* d)
{
    if (d->end - d->at < 4) {
        std::size_t left = d->end - d->at;
        std::memmove(d->block, d->block + d->at, left);
        d->at = 0;
        d->end = left + ft->fp->read(d->block + left, WORDBLOCK - left);
        if (d->end < 4)
            return false;
    }
    const unsigned char* p = d->block + d->at;
    std::uint32_t word = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    d->at += 4;
    d->bits |= std::uint64_t{word} << (32 - d->bitcount);
    d->bitcount += 32;
    d->lastword = word;
    r->runningsum += word;
    return true;
}

// A code longer than the lookup, or running past the words read so far: the tree walked a bit
// at a time. Returns the leaf's datum, or -1 after a read error.
int walkcode(SoundFile* ft, HcomReader* r, HcomDecoder* d)
{
    int node = 0;
    do {
        if (d->bitcount == 0 && !takeword(ft, r, d)) {
            // A read error ends the data after the samples decoded so far.
            if (!readfailed(ft, ft->fp))
                failread(ft, "unexpected EOF in HCOM data");
            return -1;
        }
        node = (d->bits >> 63) ? d->nodes[node].right : d->nodes[node].left;
        d->bits <<= 1;
        d->bitcount -= 1;
    } while (d->nodes[node].left >= 0);
    return d->nodes[node].right & 0xFF;
}

int hcomread(SoundFile* ft, Sample* buf, int n)
{
    HcomReader* r = privof<HcomReader>(ft);
    HcomDecoder* d = r->d;
    int done = 0;
    if (n <= 0)
        return 0;
    if (!r->started) {
        if (r->samplesleft == 0)
            return 0;
        int byte = ft->fp->getc();
        if (byte == EOF) {
            if (!readfailed(ft, ft->fp))
                failread(ft, "unexpected EOF at start of HCOM data");
            return 0;
        }
        r->value = static_cast<std::uint16_t>(byte);
        buf[done++] = static_cast<Sample>(static_cast<std::uint32_t>(byte ^ 0x80) << 24);
        r->samplesleft -= 1;
        r->started = true;
    }
    const int want =
        static_cast<int>(std::min<std::uint32_t>(r->samplesleft, static_cast<std::uint32_t>(n - done))) + done;
    const std::uint32_t keep = r->compression == 0 ? 0 : 0xFF;
    std::uint32_t value = r->value;
    std::uint64_t bits = d->bits;
    std::int32_t bitcount = d->bitcount;
    const int first = done;
    while (done < want) {
        if (bitcount < 32) {
            d->bits = bits;
            d->bitcount = bitcount;
            takeword(ft, r, d);
            bits = d->bits;
            bitcount = d->bitcount;
        }
        const std::uint32_t codes = d->group[bits >> (64 - GROUPBITS)];
        const auto count = static_cast<int>((codes >> 24) & 3);
        const auto used = static_cast<std::int32_t>(codes >> 26);
        // With room for a whole group, all of it is stored and the samples past its codes are
        // stored again by the next: no branch on the count.
        if (count != 0 && used <= bitcount && want - done >= GROUPCODES) {
            bits <<= used;
            bitcount -= used;
            const std::uint32_t base = value & keep;
            buf[done] = d->sample[(base + (codes & 0xFF)) & 0xFF];
            buf[done + 1] = d->sample[(base + (codes >> 8)) & 0xFF];
            buf[done + 2] = d->sample[(base + (codes >> 16)) & 0xFF];
            value = (base + (codes >> (8 * (count - 1)))) & 0xFF;
            done += count;
            continue;
        }
        std::uint32_t entry = d->lookup[bits >> (64 - LOOKUPBITS)];
        std::int32_t length = static_cast<std::int32_t>(entry & 0xFF);
        std::uint32_t datum;
        if (length != 0 && length <= bitcount) {
            bits <<= length;
            bitcount -= length;
            datum = entry >> 8;
        } else {
            d->bits = bits;
            d->bitcount = bitcount;
            int leaf = walkcode(ft, r, d);
            bits = d->bits;
            bitcount = d->bitcount;
            if (leaf < 0)
                break;
            datum = static_cast<std::uint32_t>(leaf);
        }
        value = ((value & keep) + datum) & 0xFF;
        buf[done++] = d->sample[value];
    }
    r->samplesleft -= static_cast<std::uint32_t>(done - first);
    d->bits = bits;
    d->bitcount = bitcount;
    r->value = static_cast<std::uint16_t>(value);
    return done;
}

// After a read error, or a fault that ended the data, the data is short by design; that is
// what the run reports.
void hcomendread(SoundFile* ft)
{
    HcomReader* r = privof<HcomReader>(ft);
    HcomDecoder* d = r->d;
    if (ft->readerror == 0 && !ft->readfailure) {
        if (r->samplesleft != 0)
            fatal(BW_ERR_FORMAT, "not all HCOM data read");
        // A word taken ahead whose bits no sample needed is not part of the sum.
        std::uint32_t sum = r->runningsum - (d->bitcount >= 32 ? d->lastword : 0);
        if (sum != r->expectedsum)
            fatal(BW_ERR_FORMAT, "checksum error in HCOM data");
    }
    ownedfree(ft, r->d);
    r->d = nullptr;
}

// Writing. A Huffman code needs the statistics of the whole signal, so the differences
// between successive samples are counted while they are spooled to an anonymous temporary
// file, one byte each. At the end the tree is built from the counts and the spool is read
// once, its code words going to a second temporary file with their sum, which the data fork
// holds before them; then the header, the tree and the words are written. The output is
// written strictly in order (a pipe serves as well as a file) and memory does not grow with
// the signal.

constexpr const char* SPOOLDATA = "HCOM data";

// Four tables of counts, taken in turn, so that a run of equal differences does not wait on
// its own last increment.
constexpr int COUNTTABLES = 4;

struct HcomWriter {
    Stream* spool;
    std::uint32_t* frequency;  // COUNTTABLES × 256 counts, one per difference value
    std::uint32_t stored;      // samples written, the first one included
    std::uint8_t first;
    std::uint8_t previous;
};

constexpr std::size_t SPOOLBLOCK = 1 << 16;

void hcombeginwrite(SoundFile* ft)
{
    if (!ratebyrate(ft->params.rate))
        fatal(BW_ERR_PARAMS, "unacceptable output rate for HCOM: try 5512, 7350, 11025 or 22050 hertz");
    ft->params.size = SIZE_BYTES;
    ft->params.style = STYLE_UNSIGNED;
    ft->params.channels = 1;
    HcomWriter* w = startpriv<HcomWriter>(ft);
    w->frequency = static_cast<std::uint32_t*>(ownedalloc(ft, COUNTTABLES * 256 * sizeof(std::uint32_t)));
    if (!w->frequency)
        fatal(BW_ERR_MEMORY, "can't malloc buffer for uncompressed HCOM data");
    w->spool = ownedtemporary(ft, SPOOLDATA);
}

void hcomwrite(SoundFile* ft, const Sample* buf, int n)
{
    HcomWriter* w = privof<HcomWriter>(ft);
    if (n <= 0)
        return;
    if (static_cast<std::uint64_t>(n) > UINT32_MAX - w->stored)
        fatal(BW_ERR_PARAMS, "HCOM output can hold at most %lu samples", static_cast<unsigned long>(UINT32_MAX));
    int i = 0;
    if (w->stored == 0) {
        w->first = static_cast<std::uint8_t>((buf[0] >> 24) ^ 0x80);
        w->previous = w->first;
        i = 1;
    }
    w->stored += static_cast<std::uint32_t>(n);
    std::uint32_t* frequency = w->frequency;
    unsigned char differences[4096];
    while (i < n) {
        const auto count = static_cast<int>(std::min<std::size_t>(sizeof differences, static_cast<std::size_t>(n - i)));
        const Sample* in = buf + i;
        // The bytes' offset of 0x80 drops out of a difference taken modulo 256.
        differences[0] = static_cast<std::uint8_t>((in[0] >> 24) - w->previous + 0x80);
        for (int k = 1; k < count; ++k)
            differences[k] = static_cast<std::uint8_t>((in[k] >> 24) - (in[k - 1] >> 24));
        int k = 0;
        for (; k + COUNTTABLES <= count; k += COUNTTABLES) {
            for (int t = 0; t < COUNTTABLES; ++t)
                frequency[t * 256 + differences[k + t]] += 1;
        }
        for (; k < count; ++k)
            frequency[differences[k]] += 1;
        w->previous = static_cast<std::uint8_t>((in[count - 1] >> 24) ^ 0x80);
        writetemporary(ft->cx, w->spool, differences, static_cast<std::size_t>(count), SPOOLDATA);
        i += count;
    }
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

// A code as the pieces it enters the code words in: 32 bits at a time in branch order,
// the first branch in the most significant bit of the first piece.
struct Pieces {
    std::array<std::uint32_t, 8> piece{};
    int length = 0;
};

struct Compressor {
    std::array<std::uint32_t, 256> frequency{};
    std::array<TreeNode, MAXNODES> nodes{};
    int count = 0;
    std::array<Pieces, 256> codes{};
};

void hcomcodewalk(Compressor& c, int index, Code code)
{
    const TreeNode& node = c.nodes[static_cast<std::size_t>(index)];
    if (node.left < 0) {
        Pieces& p = c.codes[static_cast<std::size_t>(node.right & 0xFF)];
        p = Pieces{};
        p.length = code.length;
        for (int k = 0; k < code.length; ++k) {
            std::uint32_t bit = (code.bits[static_cast<std::size_t>(k / 64)] >> (k % 64)) & 1;
            std::uint32_t& piece = p.piece[static_cast<std::size_t>(k / 32)];
            piece = piece * 2 + bit;
        }
        return;
    }
    Code right = code;
    right.bits[static_cast<std::size_t>(code.length / 64)] |= std::uint64_t{1} << (code.length % 64);
    code.length += 1;
    right.length += 1;
    hcomcodewalk(c, node.left, code);
    hcomcodewalk(c, node.right, right);
}

// Builds the tree exactly by the exchange sort and the merge with its tie rule.
void buildtree(Compressor& c)
{
    for (int v = 0; v < 256; ++v) {
        if (c.frequency[static_cast<std::size_t>(v)] != 0)
            c.nodes[static_cast<std::size_t>(c.count++)] = TreeNode{
                -static_cast<std::int32_t>(c.frequency[static_cast<std::size_t>(v)]), -1, static_cast<std::int16_t>(v)};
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
        c.nodes[static_cast<std::size_t>(i + 1)] =
            TreeNode{k, static_cast<std::int16_t>(h), static_cast<std::int16_t>(slot)};
        slot += 1;
        active -= 1;
    }
    c.count = slot;
}

// Reads count bytes of a temporary file in blocks, handing each block to `block`.
template <class Block>
void readspool(Stream* spool, std::uint64_t count, Block block)
{
    std::vector<unsigned char> data(SPOOLBLOCK);
    while (count > 0) {
        std::size_t want = count < data.size() ? static_cast<std::size_t>(count) : data.size();
        std::size_t got = spool->read(data.data(), want);
        if (got != want)
            fatal(BW_ERR_IO, "Can't read temporary file of HCOM data: %s",
                  spool->error() ? errortext(errno).c_str() : "it is shorter than what was written");
        block(data.data(), got);
        count -= got;
    }
}

// Built for BMI2 as well, whose shifts by a register take one instruction.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SHIFTLOOP __attribute__((target_clones("bmi2", "default")))
#else
#define SHIFTLOOP
#endif

// Codes of at most 32 / K bits packed into big-endian words from `at`, K codes between two
// looks at the accumulator: its low `held` bits are those not yet in a word, fewer than 32, so
// that K codes more end at most one word. Returns the end of the complete words; a word is
// stored either way and kept only when it is complete, so that no branch depends on the data.
template <int K>
SHIFTLOOP unsigned char* packshort(const std::uint32_t* code, const std::uint32_t* length, const unsigned char* d,
                                   std::size_t count, unsigned char* at, std::uint64_t* accumulatorp,
                                   std::uint32_t* heldp)
{
    std::uint64_t accumulator = *accumulatorp;
    std::uint32_t held = *heldp;
    for (std::size_t i = 0; i + K <= count; i += K) {
        // Two codes joined first, apart from the accumulator, so that it waits on one shift
        // per pair.
        int k = 0;
        for (; k + 2 <= K; k += 2) {
            const std::uint32_t first = length[d[i + k]], second = length[d[i + k + 1]];
            const std::uint64_t pair = std::uint64_t{code[d[i + k]]} << second | code[d[i + k + 1]];
            accumulator = accumulator << (first + second) | pair;
            held += first + second;
        }
        if (k < K) {
            const std::uint32_t n = length[d[i + k]];
            accumulator = accumulator << n | code[d[i + k]];
            held += n;
        }
        const std::uint32_t full = held >> 5;
        held &= 31;
        store32be(at, static_cast<std::uint32_t>(accumulator >> held));
        at += full << 2;
    }
    *accumulatorp = accumulator;
    *heldp = held;
    return at;
}

std::uint32_t sumwords(const unsigned char* p, const unsigned char* end)
{
    std::uint32_t sum = 0;
    for (; p < end; p += 4)
        sum += std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    return sum;
}

// Turns differences into code words, 32-bit big-endian and filled from the most significant
// end, kept in a block that goes to a temporary file when it is full; keeps their sum.
class WordMaker {
public:
    WordMaker(const Compressor& c, Stream* words, Context* cx) : c_(c), words_(words), cx_(cx)
    {
        for (std::size_t v = 0; v < 256; ++v) {
            auto length = static_cast<std::uint32_t>(c.codes[v].length);
            longest_ = std::max(longest_, length);
            code_[v] = c.codes[v].piece[0];
            length_[v] = length;
        }
        group_ = longest_ <= 8 ? 4 : longest_ <= 10 ? 3 : longest_ <= 16 ? 2 : 1;
    }

    void encode(const unsigned char* d, std::size_t count)
    {
        // A sample ends at most this many words.
        const std::size_t most = longest_ / 32 + 1;
        while (count > 0) {
            std::size_t room = (SPOOLBLOCK - used_) / 4 / most;
            if (room == 0) {
                writetemporary(cx_, words_, out_, used_, SPOOLDATA);
                used_ = 0;
                continue;
            }
            std::size_t part = std::min(count, room);
            if (longest_ <= 32)
                shortcodes(d, part);
            else
                longcodes(d, part);
            d += part;
            count -= part;
        }
    }

    // The last word completed with zero bits; returns the sum of all of them.
    std::uint32_t finish()
    {
        if (held_ != 0) {
            const unsigned char zero = 0;
            code_[0] = 0;
            length_[0] = 32 - held_;
            encode(&zero, 1);
        }
        writetemporary(cx_, words_, out_, used_, SPOOLDATA);
        return sum_;
    }

private:
    void shortcodes(const unsigned char* d, std::size_t count)
    {
        unsigned char* start = out_ + used_;
        unsigned char* at = start;
        const std::size_t grouped = group_ == 1 ? 0 : count - count % group_;
        if (group_ == 4)
            at = packshort<4>(code_, length_, d, grouped, at, &accumulator_, &held_);
        else if (group_ == 3)
            at = packshort<3>(code_, length_, d, grouped, at, &accumulator_, &held_);
        else if (group_ == 2)
            at = packshort<2>(code_, length_, d, grouped, at, &accumulator_, &held_);
        at = packshort<1>(code_, length_, d + grouped, count - grouped, at, &accumulator_, &held_);
        used_ = static_cast<std::size_t>(at - out_);
        sum_ += sumwords(start, at);
    }

    // Some code is longer than a word: each goes by its pieces of 32 bits.
    void longcodes(const unsigned char* d, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            const Pieces& p = c_.codes[d[i]];
            std::uint32_t length = length_[d[i]];
            std::size_t k = 0;
            for (; length > 32; length -= 32)
                put(p.piece[k++], 32);
            put(k == 0 ? code_[d[i]] : p.piece[k], length);
        }
    }

    void put(std::uint32_t bits, std::uint32_t length)
    {
        accumulator_ = accumulator_ << length | bits;
        held_ += length;
        if (held_ >= 32) {
            held_ -= 32;
            auto word = static_cast<std::uint32_t>(accumulator_ >> held_);
            sum_ += word;
            store32be(out_ + used_, word);
            used_ += 4;
        }
    }

    const Compressor& c_;
    Stream* words_;
    Context* cx_;
    std::uint32_t code_[256];  // each code's first 32 bits, the first branch the most significant
    std::uint32_t length_[256];
    std::uint32_t longest_ = 0;
    std::size_t group_ = 1;          // codes packed between two looks at the accumulator
    std::uint64_t accumulator_ = 0;  // the low held_ bits are those not yet in a word
    std::uint32_t held_ = 0;
    std::uint32_t sum_ = 0;
    std::size_t used_ = 0;
    unsigned char out_[SPOOLBLOCK + 4];  // room for the word stored after a full block
};

// Writes the data fork through one buffer in blocks.
class ForkWriter {
public:
    explicit ForkWriter(SoundFile* ft) : ft_(ft) {}

    void bytes(const unsigned char* data, std::size_t n)
    {
        while (n > 0) {
            std::size_t part = std::min(n, sizeof out_ - used_);
            std::memcpy(out_ + used_, data, part);
            used_ += part;
            data += part;
            n -= part;
            if (used_ == sizeof out_)
                flush();
        }
    }

    void finish()
    {
        flush();
        if (ft_->fp->flush() != 0)
            fatal(BW_ERR_IO, "can't write compressed HCOM data");
    }

private:
    void flush()
    {
        if (used_ != 0 && ft_->fp->write(out_, used_) != used_)
            fatal(BW_ERR_IO, "can't write compressed HCOM data");
        used_ = 0;
    }

    SoundFile* ft_;
    std::size_t used_ = 0;
    unsigned char out_[SPOOLBLOCK];
};

void hcomendwrite(SoundFile* ft)
{
    HcomWriter* w = privof<HcomWriter>(ft);
    rewindtemporary(ft->cx, w->spool, SPOOLDATA);
    const std::uint32_t n = w->stored;
    auto c = std::make_unique<Compressor>();
    for (std::size_t v = 0; v < 256; ++v) {
        for (int t = 0; t < COUNTTABLES; ++t)
            c->frequency[v] += w->frequency[t * 256 + v];
    }
    buildtree(*c);
    hcomcodewalk(*c, 0, Code{});
    std::uint64_t bits = 0;
    for (int v = 0; v < 256; ++v)
        bits += std::uint64_t{static_cast<std::uint32_t>(c->codes[static_cast<std::size_t>(v)].length)} *
                c->frequency[static_cast<std::size_t>(v)];
    const std::uint64_t wordbytes = 4 * ((bits + 31) / 32);
    std::uint64_t forklen = wordbytes + 24 + 4 * static_cast<std::uint64_t>(c->count);
    if (forklen > UINT32_MAX)
        fatal(BW_ERR_FORMAT, "compressed HCOM data too long for its header: %llu bytes",
              static_cast<unsigned long long>(forklen));
    notify(ft->cx, "  Original size: %6d bytes", static_cast<int>(n));
    notify(ft->cx, "Compressed size: %6d bytes", static_cast<int>(forklen));
    const auto length = static_cast<std::uint32_t>(forklen);

    // The differences become code words in a second spool, the first one going once read.
    Stream* words = ownedtemporary(ft, SPOOLDATA);
    auto maker = std::make_unique<WordMaker>(*c, words, ft->cx);
    readspool(w->spool, n > 0 ? n - 1 : 0, [&](const unsigned char* d, std::size_t count) { maker->encode(d, count); });
    const std::uint32_t checksum = maker->finish();
    ownedclose(ft->cx, w->spool);
    w->spool = nullptr;
    rewindtemporary(ft->cx, words, SPOOLDATA);

    writebytes(ft, "\0\1A", 3);
    writezeros(ft, 62);
    writebytes(ft, "FSSD", 4);
    writezeros(ft, 14);
    write32be(ft, length);
    write32be(ft, 0);
    writezeros(ft, 37);
    if (ft->fp->error())
        fatal(BW_ERR_IO, "write error in HCOM header");

    auto out = std::make_unique<ForkWriter>(ft);
    unsigned char head[24];
    std::memcpy(head, "HCOM", 4);
    store32be(head + 4, n);
    store32be(head + 8, checksum);
    store32be(head + 12, 1);
    store32be(head + 16, ratebyrate(ft->params.rate)->divisor);
    store16be(head + 20, static_cast<std::uint32_t>(c->count));
    out->bytes(head, 22);
    for (int i = 0; i < c->count; ++i) {
        store16be(head, static_cast<std::uint16_t>(c->nodes[static_cast<std::size_t>(i)].left));
        store16be(head + 2, static_cast<std::uint16_t>(c->nodes[static_cast<std::size_t>(i)].right));
        out->bytes(head, 4);
    }
    head[0] = 0;
    head[1] = n > 0 ? w->first : 0;
    out->bytes(head, 2);
    readspool(words, wordbytes, [&](const unsigned char* d, std::size_t count) { out->bytes(d, count); });
    out->finish();
    ownedclose(ft->cx, words);
    ownedfree(ft, w->frequency);
    w->frequency = nullptr;
    writezeros(ft, 128 - length % 128);
}

// The code of the whole sound is made at the end: a part of it is no file.
std::uint64_t hcomsettle(SoundFile*, std::uint64_t)
{
    return 0;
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
    .settle = hcomsettle,
};
