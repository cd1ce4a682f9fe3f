// The local frame: every transfer on the service's local socket, either way,
// is a 12-byte header (three little-endian 32-bit words) and its payload.
#pragma once

#include <stdint.h>

#include "service_paths.h"

#define PIPE_MSG_SIGNATURE 0x990815A6u
#define PIPE_MSG_CLOSE 0u
#define PIPE_MSG_STATUS 1u
#define PIPE_MSG_SPCMP 2u
#define PIPE_MSG_HEADER_SIZE 12u
#define PIPE_MSG_STATUS_SIZE 16u  // header and a signed 32-bit status

#define KEL_PIPE_NAME KEL_SERVICE_SOCKET_NAME

struct PipeMessageHeader {
  uint32_t signature;
  uint32_t kind;
  uint32_t length;
};
static_assert(sizeof(PipeMessageHeader) == PIPE_MSG_HEADER_SIZE, "local frame header is 12 bytes");

// The header crosses the socket as explicit little-endian bytes, never as a
// host struct, so the layout does not depend on the host.
inline void PipePutU32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v & 0xFF);
  p[1] = (unsigned char)((v >> 8) & 0xFF);
  p[2] = (unsigned char)((v >> 16) & 0xFF);
  p[3] = (unsigned char)((v >> 24) & 0xFF);
}

inline uint32_t PipeGetU32(const unsigned char* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline void PipeEncodeHeader(unsigned char* p, const PipeMessageHeader& h) {
  PipePutU32(p, h.signature);
  PipePutU32(p + 4, h.kind);
  PipePutU32(p + 8, h.length);
}

inline PipeMessageHeader PipeDecodeHeader(const unsigned char* p) {
  PipeMessageHeader h;
  h.signature = PipeGetU32(p);
  h.kind = PipeGetU32(p + 4);
  h.length = PipeGetU32(p + 8);
  return h;
}

// Where a local frame being received stands, given the bytes so far.
enum PipeFrameState {
  PIPE_FRAME_INCOMPLETE,  // *need more bytes are wanted
  PIPE_FRAME_COMPLETE,    // header and payload are all there (exactly)
  PIPE_FRAME_BAD,         // wrong signature, or longer than maxLength
  PIPE_FRAME_CLOSE,       // a close notice
};

// The receiver reads at most *need bytes at a time, so the bytes given never
// run past the frame; maxLength is the largest payload it can take.
inline PipeFrameState PipeCheckFrame(const unsigned char* data, uint32_t have, uint32_t maxLength,
                                     uint32_t* need) {
  if (have < PIPE_MSG_HEADER_SIZE) {
    *need = PIPE_MSG_HEADER_SIZE - have;
    return PIPE_FRAME_INCOMPLETE;
  }
  PipeMessageHeader h = PipeDecodeHeader(data);
  *need = 0;
  if (h.signature != PIPE_MSG_SIGNATURE || h.length > maxLength) return PIPE_FRAME_BAD;
  if (h.kind == PIPE_MSG_CLOSE) return PIPE_FRAME_CLOSE;
  uint32_t total = PIPE_MSG_HEADER_SIZE + h.length;
  if (have >= total) return PIPE_FRAME_COMPLETE;
  *need = total - have;
  return PIPE_FRAME_INCOMPLETE;
}
