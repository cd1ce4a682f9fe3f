/*
 * Tries one immediate connect, and waits up to waitMs only if the service's socket exists.
 */
#include "service_connect.h"

#include "kel_client_connection.h"

int ConnectToService(KelClientConnection* connection, int waitMs) {
  if (connection->Connect(0) == 0) return 0;
  if (connection->ServerAbsent()) return -1;
  return connection->Connect(waitMs);
}
