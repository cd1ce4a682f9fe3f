// The serial frame reader (one frame after another, into a buffer of a
// length the input chooses) and RemoveFraming across calls (the input cut
// into pieces it chooses): neither may write past its buffer, and neither
// may keep more bytes than it was given.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "dserial_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  unsigned room = 1u + data[0] % 64u;
  unsigned piece = 1u + data[1] % 32u;
  data += 2;
  size -= 2;

  std::vector<char> out(room);
  DSerialUnframer* frame = new DSerialUnframer(out.data(), room);
  for (size_t i = 0; i < size; ++i) {
    if (frame->Put(data[i])) {
      if (frame->Stored() > room) abort();
      delete frame;
      frame = new DSerialUnframer(out.data(), room);
    }
  }
  if (frame->Stored() > room) abort();
  delete frame;

  static DSerialConnection* link = new DSerialConnection;
  for (size_t at = 0; at < size; at += piece) {
    unsigned length = static_cast<unsigned>(size - at < piece ? size - at : piece);
    std::vector<char> buffer(data + at, data + at + length);
    unsigned kept = length;
    if (link->RemoveFraming(buffer.data(), &kept) != static_cast<int>(length) || kept > length) abort();
  }
  return 0;
}
