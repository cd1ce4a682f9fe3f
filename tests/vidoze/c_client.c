/* A program from outside the source tree: it knows only the public headers
 * and libvidoze.so. It gets the interface table, runs one firmware command
 * line (the first argument) through it and prints the card's status and
 * answer. Exit: 0 answered with status 0, 2 answered otherwise, 1 the
 * library failed, 3 the table or the plain functions are not as documented. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>

#include "kelaccess.h"
#include "vidoze.h"

int main(int argc, char** argv) {
  const vidozeInterface* vi = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
  char answer[1024];
  char text[VIDOZE_ERROR_TEXT_MIN];
  int status = -1;
  int result;

  if (vi == NULL || vi->headerVersion != 4 || vi->headerSize != sizeof(vidozeInterface) ||
      vidozeGetInterface(0) != NULL || KelClientRead(NULL, answer, 1, 0) != -3) {
    return 3;
  }
  if (argc < 2) {
    return 3;
  }
  result = vi->vidozeInit();
  if (result == 0) {
    memset(answer, 0, sizeof(answer));
    result = vi->spcmpObjectName(VIDOZE_NTVTYPE_HOST, argv[1], answer, (int)sizeof(answer),
                                 &status);
    vi->vidozeUninit();
  }
  if (result != 0) {
    vi->zovaGetErrorMessage(result, text, sizeof(text));
    fprintf(stderr, "%s\n", text);
    return 1;
  }
  printf("status %d: %.*s\n", status, (int)strnlen(answer, sizeof(answer)), answer);
  return status == 0 ? 0 : 2;
}
