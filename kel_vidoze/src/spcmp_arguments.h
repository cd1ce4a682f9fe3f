// The argument checks of the SPCMP transports' object calls, one set for
// the serial and the TCP transport so both refuse the same calls: a null
// pointer, a room of zero or less, an element index outside 0 to 16.
#pragma once

bool SpcmpNameArgumentsValid(const char* command, const char* response, int responseSize,
                             const int* status);
bool SpcmpGetArgumentsValid(const char* value, int valueSize, const int* status);
bool SpcmpSetArgumentsValid(const char* value, const int* status, int index);
