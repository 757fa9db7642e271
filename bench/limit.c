/* The practical limit for the benchmark: a minimal converter of a 16-bit PCM WAV (its chunks
 * read up to the data) to Sun audio, read, converted and written in 64 KiB blocks with read(2) and
 * write(2), nothing else. The header is rewritten at the end with the data size, as any
 * converter must.
 *   limit in.wav out.au        16-bit linear (byte swap)
 *   limit -u in.wav out.au     8-bit u-law (65536-entry table built at start-up)
 *   limit -a in.wav out.au     8-bit A-law (the same, its own table)
 *   limit -3 in.wav out.au     24-bit linear (the three bytes of each unit reversed)
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define BLOCK 65536

static unsigned char in[BLOCK];
static unsigned char out[BLOCK];
static unsigned char ulaw[65536]; /* or A-law */

static void die(const char* what)
{
    perror(what);
    exit(2);
}

static void writeall(int fd, const unsigned char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            die("write");
        p += w;
        n -= (size_t)w;
    }
}

static unsigned char ulawencode(int x)
{
    int sign = 0, e = 7;
    if (x < 0) {
        sign = 0x80;
        x = -x;
    }
    if (x > 32635)
        x = 32635;
    x += 132;
    while (e > 0 && !(x & (0x80 << e)))
        --e;
    unsigned char b = (unsigned char)~(sign | (e << 4) | ((x >> (e + 3)) & 15));
    return b == 0 ? 2 : b;
}

static unsigned char alawencode(int x)
{
    int v = x >> 3, mask = 0xD5, s = 0;
    if (v < 0) {
        mask = 0x55;
        v = ~v;
    }
    if (v > 0xFFF)
        v = 0xFFF;
    while (s < 7 && (v >> (s + 5)) != 0)
        ++s;
    return (unsigned char)(((s << 4) | ((v >> (s == 0 ? 1 : s)) & 15)) ^ mask);
}

static void put32be(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

static uint32_t get32le(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int main(int argc, char** argv)
{
    int alaw = argc > 1 && strcmp(argv[1], "-a") == 0;
    int mu = alaw || (argc > 1 && strcmp(argv[1], "-u") == 0);
    int wide = argc > 1 && strcmp(argv[1], "-3") == 0;
    int unit = wide ? 3 : 2;
    if (argc != 3 + mu + wide) {
        fprintf(stderr, "usage: limit [-u | -a | -3] in.wav out.au\n");
        return 1;
    }
    mu += wide; /* one option word either way */
    int ifd = open(argv[1 + mu], O_RDONLY);
    if (ifd < 0)
        die(argv[1 + mu]);
    int ofd = open(argv[2 + mu], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (ofd < 0)
        die(argv[2 + mu]);
    /* The WAV's chunks up to its data: the rate and channels from fmt, the rest passed over. */
    unsigned char hdr[16];
    if (read(ifd, hdr, 12) != 12 || memcmp(hdr, "RIFF", 4) != 0 || memcmp(hdr + 8, "WAVE", 4) != 0)
        die("header");
    uint32_t rate = 0, channels = 0, left = 0;
    for (;;) {
        if (read(ifd, hdr, 8) != 8)
            die("header");
        uint32_t size = get32le(hdr + 4);
        if (memcmp(hdr, "data", 4) == 0) {
            left = size / unit * unit;
            break;
        }
        uint32_t skip = size + (size & 1);
        if (memcmp(hdr, "fmt ", 4) == 0 && size >= 16) {
            if (read(ifd, hdr, 16) != 16)
                die("header");
            channels = hdr[2] | (uint32_t)hdr[3] << 8;
            rate = get32le(hdr + 4);
            skip -= 16;
        }
        if (lseek(ifd, skip, SEEK_CUR) < 0)
            die("header");
    }
    if (mu && !wide) {
        for (int i = 0; i < 65536; ++i)
            ulaw[i] = alaw ? alawencode((int16_t)i) : ulawencode((int16_t)i);
    }
    unsigned char au[24];
    put32be(au, 0x2E736E64);
    put32be(au + 4, 24);
    put32be(au + 8, 0xFFFFFFFFu);
    put32be(au + 12, wide ? 4 : alaw ? 27 : mu ? 1 : 3);
    put32be(au + 16, rate);
    put32be(au + 20, channels);
    writeall(ofd, au, 24);
    uint32_t written = 0;
    size_t carry = 0;
    while (left > 0) {
        size_t want = left < BLOCK - carry ? left : BLOCK - carry;
        ssize_t got = read(ifd, in + carry, want);
        if (got < 0)
            die("read");
        if (got == 0)
            break;
        left -= (uint32_t)got;
        size_t n = carry + (size_t)got;
        size_t units = n / unit;
        if (wide) {
            for (size_t i = 0; i < units; ++i) {
                out[3 * i] = in[3 * i + 2];
                out[3 * i + 1] = in[3 * i + 1];
                out[3 * i + 2] = in[3 * i];
            }
            writeall(ofd, out, units * 3);
            written += (uint32_t)units * 3;
        } else if (mu) {
            for (size_t i = 0; i < units; ++i)
                out[i] = ulaw[in[2 * i] | in[2 * i + 1] << 8];
            writeall(ofd, out, units);
            written += (uint32_t)units;
        } else {
            for (size_t i = 0; i < units; ++i) {
                out[2 * i] = in[2 * i + 1];
                out[2 * i + 1] = in[2 * i];
            }
            writeall(ofd, out, units * 2);
            written += (uint32_t)units * 2;
        }
        carry = n % unit;
        memmove(in, in + n - carry, carry);
    }
    put32be(au + 8, written);
    if (pwrite(ofd, au, 24, 0) != 24)
        die("pwrite");
    if (close(ofd) != 0)
        die("close");
    close(ifd);
    return 0;
}
