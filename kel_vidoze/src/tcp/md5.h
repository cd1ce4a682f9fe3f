// MD5 message digest (RFC 1321), for the CHAP login. The library carries its
// own so that the login needs no crypto library.
#pragma once

#include <stdint.h>

#define MD5_DIGEST_SIZE 16u

struct MD5_CTX {
  uint32_t state[4];     // A, B, C, D
  uint64_t bitCount;     // message length so far, in bits
  uint8_t buffer[64];    // the block being filled
  uint8_t digest[MD5_DIGEST_SIZE];  // valid after MD5Final
};

// Starts a context.
void MD5Init(MD5_CTX* context);
// Adds length bytes of input.
void MD5Update(MD5_CTX* context, const void* input, unsigned length);
// Pads, finishes and leaves the digest in context->digest.
void MD5Final(MD5_CTX* context);
