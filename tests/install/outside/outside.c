/* A program built outside the tree against an installed vidoze: it must
 * compile with the installed headers only, link against the installed
 * library, find it at run time, and see the table and texts the headers
 * promise. Exit 0 when all holds, 1 otherwise. */
#include <stdio.h>
#include <string.h>

#include <kelaccess.h>
#include <vidoze.h>

int main(void) {
  const vidozeInterface* vi = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
  char text[VIDOZE_ERROR_TEXT_MIN];
  if (vi == NULL || vi->headerSize != sizeof(vidozeInterface)) {
    fprintf(stderr, "interface table missing or of another size\n");
    return 1;
  }
  if (KelClientClose(NULL) != -3) {
    fprintf(stderr, "KelClientClose(NULL) is not -3\n");
    return 1;
  }
  if (vi->zovaGetErrorMessage(VIDOZE_ERR_TIMEOUT, text, sizeof(text)) != 0 || strlen(text) == 0) {
    fprintf(stderr, "no text for a library status\n");
    return 1;
  }
  printf("vidoze table %u bytes; 0x%x: %s\n", (unsigned)vi->headerSize, VIDOZE_ERR_TIMEOUT, text);
  return 0;
}
