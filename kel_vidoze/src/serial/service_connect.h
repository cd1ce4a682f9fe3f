// Reaching the local service, for the serial transport's requests and its
// TFTP file commands alike.
#pragma once

class KelClientConnection;

// Connects to the service; 0 when connected. A service whose socket exists
// gets up to waitMs to accept (it may be restarting). One whose socket is
// not there at all, or not for this user, fails at once: waiting cannot
// change that, and a person at kelctl would only see the delay.
int ConnectToService(KelClientConnection* connection, int waitMs);
