// Where a running service keeps its files. The service makes them; kelctl,
// the library's local transport and the benchmarks find them here.
#pragma once

// Only the service may use it (see OSCommonMakePrivateDir).
#define KEL_SERVICE_DIR "/var/run/kelsvc"
#define KEL_SERVICE_SOCKET_NAME "KelMessageHandlerService"
#define KEL_SERVICE_SOCKET KEL_SERVICE_DIR "/." KEL_SERVICE_SOCKET_NAME
// Beside the socket, so exactly who may use the socket may read it.
#define KEL_SERVICE_STATE_FILE KEL_SERVICE_DIR "/state"
