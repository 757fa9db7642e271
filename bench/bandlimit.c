/* The band filter's recurrence alone, on samples already in memory:
 *   y = gain * x - coef1 * y1 - coef2 * y2
 * Each output waits for a multiplication and two subtractions on the one before, in this
 * order (any other order gives other bits), so this loop is the least time a single thread
 * can spend on band over one channel. Beside the time of a plain copy of the same samples it
 * bounds band's ratio to copy from below:
 *   cc -O3 -o bandlimit bench/bandlimit.c && ./bandlimit [SAMPLES]
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { BLOCK = 4096 };

int main(int argc, char** argv)
{
    long n = argc > 1 ? atol(argv[1]) : 52920022;
    static int32_t in[BLOCK], out[BLOCK];
    for (int i = 0; i < BLOCK; ++i)
        in[i] = (int32_t)(i * 2654435761u);
    /* band 1000 at 44100 Hz */
    volatile double vg = 0.131, vc1 = -1.731, vc2 = 0.867;
    double gain = vg, coef1 = vc1, coef2 = vc2, prev1 = 0, prev2 = 0;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (long done = 0; done < n; done += BLOCK) {
        for (int f = 0; f < BLOCK; ++f) {
            double y = gain * in[f] - coef1 * prev1 - coef2 * prev2;
            prev2 = prev1;
            prev1 = y;
            out[f] = y >= 2147483647.0 ? INT32_MAX : !(y > -2147483648.0) ? INT32_MIN : (int32_t)y;
        }
        in[done & (BLOCK - 1)] ^= out[(done >> 12) & (BLOCK - 1)];
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    double s = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    printf("%ld samples: %.3f s, %.2f ns per sample (%d)\n", n, s, s / (double)n * 1e9, (int)out[7]);
    return 0;
}
