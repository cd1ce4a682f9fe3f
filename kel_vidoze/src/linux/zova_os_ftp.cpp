#include "zova_os.h"
extern "C" {
int zovaOsTcpGetFile(int, char*, char*, char*, char*, char*) { return VIDOZE_ERR_FTP_GET; }
int zovaOsTcpPutFile(int, char*, char*, char*, char*, char*) { return VIDOZE_ERR_FTP_PUT; }
}
