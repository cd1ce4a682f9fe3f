// The bytes that cross the service's socket and the serial line, built the
// test's own way (never with the product's code, which they check): SPCMP
// messages with their checksum, and the 12-byte local frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

namespace kt {

using Bytes = std::vector<uint8_t>;

const uint32_t kPipeSignature = 0x990815A6u;

inline void PutU32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t GetU32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Two's complement of the byte sum of data[0..n).
inline uint8_t Checksum(const uint8_t* data, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += data[i];
  return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// A whole SPCMP message: type/flags, little-endian length, msgID, body, checksum.
inline Bytes Spcmp(uint8_t typeFlags, uint8_t msgId, const Bytes& body) {
  size_t n = body.size() + 5;
  Bytes m(n);
  m[0] = typeFlags;
  m[1] = static_cast<uint8_t>(n & 0xFF);
  m[2] = static_cast<uint8_t>(n >> 8);
  m[3] = msgId;
  std::copy(body.begin(), body.end(), m.begin() + 4);
  m[n - 1] = Checksum(m.data(), n - 1);
  return m;
}

// A local frame: signature, kind and length (little-endian words), then the payload.
inline Bytes Frame(uint32_t kind, const Bytes& payload, uint32_t signature = kPipeSignature) {
  Bytes f;
  PutU32(&f, signature);
  PutU32(&f, kind);
  PutU32(&f, static_cast<uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace kt
