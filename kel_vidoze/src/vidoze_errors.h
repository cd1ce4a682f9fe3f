// The two status tables: the library's own codes (0x200 to 0x2FF) and the
// firmware result codes the controller reports. Each ends with a row whose
// code is 0xFFFFFFFF and whose text is NULL.
#pragma once

#include <stdint.h>

#include "vidoze.h"

struct VidozeErrorEntry {
  int32_t code;
  const char* message;
};

struct FirmwareErrorEntry {
  CMD_SHELL_ERROR_TYPE code;
  const char* message;
};

extern const VidozeErrorEntry vidozeErrorTable[];
extern const FirmwareErrorEntry err_list[];

#define VIDOZE_ERROR_TABLE_ROWS 59u
#define FIRMWARE_ERROR_TABLE_ROWS 160u
