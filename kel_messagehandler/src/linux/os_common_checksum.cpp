// The SPCMP checksum, shared by the service and the library.
#include <stdint.h>
#include <stddef.h>

#include "os_common_svc.h"

int OSCommonGetChecksum(unsigned char* data, unsigned length) {
  // Callers pass lengths computed from received sizes; a "negative" length
  // there is an underflow, not a huge message, so it is refused like zero.
  if (data == NULL || static_cast<int32_t>(length) <= 0) {
    TRACE_ERROR(OS_COMMON, "OSCommonGetChecksum: Invalid parameters!\n");
    return 0;
  }
  unsigned sum = 0;
  for (unsigned i = 0; i < length; ++i) sum += data[i];
  // Two's complement of the byte sum: the message with its checksum adds up to 0.
  return static_cast<int>((256u - (sum & 0xFFu)) & 0xFFu);
}
