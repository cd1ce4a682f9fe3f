/*
 * Traces one SPCMP exchange at debug level: the request's type, message ID and length, then the
 * library status when result is nonzero, or else the answer's header fields, only if the answer
 * reaches past its status byte.
 */
#include "spcmp_trace.h"

#include "os_common_svc.h"
#include "spcmp.h"

void SpcmpTraceExchange(const unsigned char* request, unsigned requestLength, int result,
                        const unsigned char* answer, int n) {
  TRACE_DEBUG(VIDOZE, "request type 0x%02x msgID %u length %u\n", SpcmpGetType(request),
             (unsigned)request[SPCMP_OFFSET_MSGID], requestLength);
  if (result != 0) {
    TRACE_DEBUG(VIDOZE, "no answer: library status 0x%x\n", (unsigned)result);
  } else if (n > (int)SPCMP_OFFSET_STATUS) {
    TRACE_DEBUG(VIDOZE, "answer type 0x%02x msgID %u length %d status 0x%02x\n",
               SpcmpGetType(answer), (unsigned)answer[SPCMP_OFFSET_MSGID], n,
               (unsigned)answer[SPCMP_OFFSET_STATUS]);
  }
}
