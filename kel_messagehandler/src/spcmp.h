// SPCMP, the controller's request/response message, as the relay and the
// library build and judge it. A message is a byte string:
//   [0] packet type (high nibble) and flags (low nibble)
//   [1] [2] total length, header and checksum included, low byte first
//   [3] msgID (the response carries the request's)
//   [4 .. length-2] body
//   [length-1] checksum: the whole message adds up to 0 modulo 256
// Every field is a single byte or an explicit little-endian pair, so no host
// struct ever stands for the wire layout.
#pragma once

#include <stddef.h>
#include <string.h>

#include "os_common_svc.h"

// Packet types.
#define SPCMP_TYPE_OBJECT_GET 3u
#define SPCMP_TYPE_OBJECT_GET_RESPONSE 4u
#define SPCMP_TYPE_COMMAND 5u
#define SPCMP_TYPE_COMMAND_RESPONSE 6u
#define SPCMP_TYPE_TFTP 7u  // answered with type 7 too, not 8

// The event poll's answer may take up to a minute; this flag tells the relay
// not to hold other requests back behind it. Only the whole nibble counts.
#define SPCMP_FLAG_EVENT_WAIT 8u
#define SPCMP_EVENT_POLL_PREFIX "getevents"
#define SPCMP_EVENT_POLL_PREFIX_LENGTH 9u

// Offsets.
#define SPCMP_OFFSET_MSGID 3u
#define SPCMP_OFFSET_BODY 4u
#define SPCMP_OFFSET_STATUS 4u  // responses of types 4 and 6
#define SPCMP_OFFSET_DATA 8u    // responses of types 4 and 6

// Size limits.
#define SPCMP_HEADER_SIZE 4u
#define SPCMP_MIN_MESSAGE 5u          // header and checksum, empty body
#define SPCMP_MAX_MESSAGE 16389u      // from a local client: 16384-byte body
#define SPCMP_MAX_READ_MESSAGE 16377u  // from the controller: room left behind the local frame header
#define SPCMP_MAX_FRAMED 32780u       // SPCMP_MAX_MESSAGE with every byte escaped, plus STX and ETX
#define SPCMP_MAX_TFTP_MESSAGE 2057u  // a 2052-byte TFTP packet
#define SPCMP_MAX_LENGTH 65535u       // what the length field can hold

// Results of the checks on a received message, in the order they are made.
enum {
  SPCMP_OK = 0,
  SPCMP_TOO_SHORT = 1,     // 4 bytes or less: not even looked at further
  SPCMP_BAD_CHECKSUM = 2,
  SPCMP_BAD_LENGTH = 3,    // length field differs from the bytes received
};

inline unsigned SpcmpGetType(const unsigned char* msg) { return msg[0] >> 4; }
inline unsigned SpcmpGetFlags(const unsigned char* msg) { return msg[0] & 0x0Fu; }
inline int SpcmpIsEventWait(const unsigned char* msg) {
  return SpcmpGetFlags(msg) == SPCMP_FLAG_EVENT_WAIT;
}
inline unsigned SpcmpGetLength(const unsigned char* msg) {
  return static_cast<unsigned>(msg[1]) | (static_cast<unsigned>(msg[2]) << 8);
}
inline void SpcmpSetLength(unsigned char* msg, unsigned length) {
  msg[1] = static_cast<unsigned char>(length & 0xFFu);
  msg[2] = static_cast<unsigned char>((length >> 8) & 0xFFu);
}

// Checksum of the n-1 bytes before the last one.
inline int SpcmpComputeChecksum(const unsigned char* msg, unsigned n) {
  return OSCommonGetChecksum(const_cast<unsigned char*>(msg), n - 1);
}
// Refreshes the last byte after the header changed (the relay swaps msgIDs).
inline void SpcmpSetChecksum(unsigned char* msg, unsigned n) {
  msg[n - 1] = static_cast<unsigned char>(SpcmpComputeChecksum(msg, n));
}

// The flags a host request carries: 8 on a command that is the event poll,
// 0 on everything else.
inline unsigned SpcmpRequestFlags(unsigned type, const void* body, unsigned bodyLength) {
  if (type == SPCMP_TYPE_COMMAND && body != NULL && bodyLength >= SPCMP_EVENT_POLL_PREFIX_LENGTH &&
      memcmp(body, SPCMP_EVENT_POLL_PREFIX, SPCMP_EVENT_POLL_PREFIX_LENGTH) == 0)
    return SPCMP_FLAG_EVENT_WAIT;
  return 0;
}

// Builds a message into msg (room bytes): type and flags, length, msgID,
// body, checksum, in that order. Returns the message length, or -3 when the
// arguments are invalid or the message does not fit room or the length field.
inline int SpcmpBuild(unsigned char* msg, unsigned room, unsigned type, unsigned flags,
                      unsigned char msgId, const void* body, unsigned bodyLength) {
  if (msg == NULL || (body == NULL && bodyLength != 0) || type > 0xFu || flags > 0xFu ||
      bodyLength > SPCMP_MAX_LENGTH - SPCMP_MIN_MESSAGE || bodyLength + SPCMP_MIN_MESSAGE > room)
    return OSC_INVALID;
  unsigned length = bodyLength + SPCMP_MIN_MESSAGE;
  memset(msg, 0, SPCMP_HEADER_SIZE);
  msg[0] = static_cast<unsigned char>(type << 4 | flags);
  SpcmpSetLength(msg, length);
  msg[SPCMP_OFFSET_MSGID] = msgId;
  if (bodyLength != 0) memcpy(msg + SPCMP_OFFSET_BODY, body, bodyLength);
  SpcmpSetChecksum(msg, length);
  return static_cast<int>(length);
}

// A host request: SpcmpBuild with the flags its type and body call for.
inline int SpcmpBuildRequest(unsigned char* msg, unsigned room, unsigned type, unsigned char msgId,
                             const void* body, unsigned bodyLength) {
  return SpcmpBuild(msg, room, type, SpcmpRequestFlags(type, body, bodyLength), msgId, body,
                    bodyLength);
}

// The four-byte body of an object read: group with the read flag 0x80,
// index, object, 0 (each the low byte of its argument).
#define SPCMP_OBJECT_READ_FLAG 0x80u
#define SPCMP_OBJECT_READ_BODY 4u
inline void SpcmpObjectReadBody(unsigned char* body, int group, int object, int index) {
  body[0] = static_cast<unsigned char>((static_cast<unsigned>(group) | SPCMP_OBJECT_READ_FLAG) & 0xFFu);
  body[1] = static_cast<unsigned char>(index & 0xFF);
  body[2] = static_cast<unsigned char>(object & 0xFF);
  body[3] = 0;
}

// The three checks of a received message of n bytes, one at a time for
// callers that do work between them (the read thread), and all together.
inline int SpcmpCheckSize(unsigned n) { return n > 4 ? SPCMP_OK : SPCMP_TOO_SHORT; }
inline int SpcmpCheckChecksum(const unsigned char* msg, unsigned n) {
  return SpcmpComputeChecksum(msg, n) == msg[n - 1] ? SPCMP_OK : SPCMP_BAD_CHECKSUM;
}
inline int SpcmpCheckLength(const unsigned char* msg, unsigned n) {
  return SpcmpGetLength(msg) == n ? SPCMP_OK : SPCMP_BAD_LENGTH;
}
inline int SpcmpCheck(const unsigned char* msg, unsigned n) {
  if (msg == NULL || SpcmpCheckSize(n) != SPCMP_OK) return SPCMP_TOO_SHORT;
  if (SpcmpCheckChecksum(msg, n) != SPCMP_OK) return SPCMP_BAD_CHECKSUM;
  return SpcmpCheckLength(msg, n);
}
