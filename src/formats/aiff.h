// The 80-bit IEEE 754 extended number in which AIFF stores its sample rate.
#pragma once

// bytes: sign and 15-bit exponent (bias 16383), then the 64-bit significand with its
// explicit integer bit, all big-endian.
double decodeextended(const unsigned char* bytes);
void encodeextended(double x, unsigned char* bytes);
