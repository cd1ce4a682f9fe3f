#include "spcmp_trace.h"

#include "os_common_svc.h"
#include "spcmp.h"

#define EXCHANGE_LOG(fmt, ...) KEL_LOG_WARN(COMP_VIDOZE, COMPNAME_VIDOZE, fmt, ##__VA_ARGS__)

void SpcmpTraceExchange(const unsigned char* request, unsigned requestLength, int result,
                        const unsigned char* answer, int n) {
  EXCHANGE_LOG("request type 0x%02x msgID %u length %u\n", SpcmpGetType(request),
               (unsigned)request[SPCMP_OFFSET_MSGID], requestLength);
  if (result != 0) {
    EXCHANGE_LOG("no answer: library status 0x%x\n", (unsigned)result);
  } else if (n > (int)SPCMP_OFFSET_STATUS) {
    EXCHANGE_LOG("answer type 0x%02x msgID %u length %d status 0x%02x\n", SpcmpGetType(answer),
                 (unsigned)answer[SPCMP_OFFSET_MSGID], n, (unsigned)answer[SPCMP_OFFSET_STATUS]);
  }
}
