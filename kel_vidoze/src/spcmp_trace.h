// Debug trace of one SPCMP exchange (with -v in kelctl, kelsvc -f): what went to the
// card and what came back, so a person can see what reached it.
#pragma once

// request: the whole request message; answer/n: the response when result is 0.
void SpcmpTraceExchange(const unsigned char* request, unsigned requestLength, int result,
                        const unsigned char* answer, int n);
