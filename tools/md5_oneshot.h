/*
 * MD5 (RFC 1321) in one shot over a short input, for the C tools that speak
 * the card's CHAP login without the library: the fleet responder
 * (kelcard_net.c) and the fleet client floor (bench/fleet_floor.c). Static
 * functions: each tool compiles its own copy. Link with -lm.
 */
#ifndef KEL_MD5_ONESHOT_H
#define KEL_MD5_ONESHOT_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

static uint32_t rotl(uint32_t x, unsigned n) { return x << n | x >> (32 - n); }

static void md5_block(uint32_t h[4], const unsigned char* p) {
  static const unsigned shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23},
                                       {6, 10, 15, 21}};
  static uint32_t k[64];
  if (k[0] == 0) {
    for (int i = 0; i < 64; ++i) k[i] = (uint32_t)(fabs(sin(i + 1.0)) * 4294967296.0);
  }
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
           (uint32_t)p[4 * i + 3] << 24;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + k[i] + m[g], shift[i / 16][i % 4]);
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

static void md5(const unsigned char* data, size_t n, unsigned char out[16]) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  size_t whole = n / 64 * 64;
  for (size_t at = 0; at < whole; at += 64) md5_block(h, data + at);
  unsigned char tail[128] = {0};
  size_t rest = n - whole;
  memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  size_t tail_len = rest < 56 ? 64 : 128;
  uint64_t bits = (uint64_t)n * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = (unsigned char)(bits >> (8 * i));
  for (size_t at = 0; at < tail_len; at += 64) md5_block(h, tail + at);
  for (int i = 0; i < 16; ++i) out[i] = (unsigned char)(h[i / 4] >> (8 * (i % 4)));
}

#endif
