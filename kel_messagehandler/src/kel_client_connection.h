// The client side of the service's local socket: one connection carries one
// SPCMP request at a time in a local frame and brings back the controller's
// response or the service's status reply. The four plain functions of the
// public kelaccess.h wrap this class (kelaccess.cpp).
#pragma once

#include "kelaccess.h"

class OSCommonPipe;

class KelClientConnection {
 public:
  KelClientConnection();
  ~KelClientConnection();

  // 0 when connected; the endpoint's failure code when timeout is 0; -2 when
  // a positive timeout (ms) ran out; -1 when the endpoint cannot be made.
  // A negative timeout retries until the service answers.
  int Connect(int timeout);
  // The response's length; a status reply's status (-10: controller reset);
  // 0 for a protocol error or bad arguments; -2/-1 when no header came.
  int Read(char* buffer, unsigned length, int timeout);
  // length when the whole frame went out, else the endpoint's result;
  // 0 for bad arguments or no memory.
  int Write(char* buffer, unsigned length);
  // 0, or -1 when not connected.
  int Close();
  // After a failed Connect: no service socket at all, or one this process
  // may not reach (a caller may then decide not to wait for it).
  bool ServerAbsent() const { return m_serverAbsent; }

 private:
  KelClientConnection(const KelClientConnection&) = delete;
  KelClientConnection& operator=(const KelClientConnection&) = delete;
  int ReadStatus(int timeout);

  OSCommonPipe* m_pPipe;
  bool m_serverAbsent = false;
};
