// CSocket: the library's TCP client connection, shared by the network
// transports (SPCMP over TCP, its CHAP login and probe; CSSLSocket builds its
// TLS session on top). It connects with a time-out, reads with a time-out,
// writes and closes, and keeps the system's reason for the last failure so
// callers can put it in their own log lines.
//
// Results are plain integers, never library status codes: 0 or a byte count,
// CSOCKET_FAILED when a system call failed, CSOCKET_TIMEOUT when the peer
// gave nothing in time. Nothing is logged here.
//
// One object is used by one thread at a time; two objects in two threads
// are independent (the host lookup is thread-safe).
#pragma once

#include <stdint.h>

#include <string>

struct CardEndpoint;

#define CSOCKET_FAILED (-1)
#define CSOCKET_TIMEOUT (-2)

// Port a new object reports before its first Connect.
#define CSOCKET_DEFAULT_PORT 5869u

class CSocket {
 public:
  CSocket();
  // Releases the descriptor with CSocket's own Close (a derived class has
  // already released its own state in its destructor by then).
  virtual ~CSocket();

  // Resolves host (a name, an IPv4 or an IPv6 address, see card_address.h)
  // and connects to port at each of its addresses in turn until one answers,
  // waiting at most ConnectWaitMs(timeoutMs) for each. 0: connected, socket
  // in blocking mode. CSOCKET_FAILED for every cause (name not found,
  // refused, timed out, ...; LastError tells the last address's); the object is then
  // closed through the virtual Close, so a derived class drops its state too.
  // An object that still holds a descriptor closes that descriptor first
  // (CSocket::Close only: a derived class that keeps a session tied to the
  // old descriptor releases it before calling this).
  virtual int Connect(char* host, unsigned port, int timeoutMs);

  // Waits at most timeoutMs (a negative value counts as 0) for data and
  // returns what one read delivers: 1 to length bytes, 0 when length is 0,
  // CSOCKET_FAILED when the read fails, CSOCKET_TIMEOUT when no byte came in
  // time or the peer ended the stream without sending one.
  virtual int Read(void* buffer, unsigned length, int timeoutMs);

  // Reads until length bytes have arrived, calling the virtual Read with
  // what is left of timeoutMs each time: length on success; fewer when the
  // stream ended or the time ran out after some bytes came; Read's negative
  // result when none came. For messages that may arrive in several pieces.
  int ReadFull(void* buffer, unsigned length, int timeoutMs);

  // Writes all length bytes: length, CSOCKET_FAILED when a write fails (a
  // peer that has gone away included; never raises SIGPIPE), CSOCKET_TIMEOUT
  // when the data is still incomplete after 12 writes paced a second apart.
  virtual int Write(void* buffer, unsigned length);

  // Releases the descriptor, if any. Always 0; harmless on a closed object.
  virtual int Close();

  // 1 while a descriptor is held, else 0.
  virtual int IsConnected();

  // Hands the connected descriptor over to the caller, who closes it, and
  // leaves the object closed; -1 when there is none. For code that goes on
  // with the plain descriptor after the shared connect (the FTP control
  // connection).
  int Detach();

  // The address connected to, as numeric text ("" when not connected).
  const std::string& PeerAddress() const { return m_peerAddress; }

  // errno-style reason of the last failure of Connect, Read or Write
  // (ETIMEDOUT for a time-out, EHOSTUNREACH for a name that did not
  // resolve); 0 before any failure.
  int LastError() const { return m_lastError; }

  // The connect wait for a time-out: whole seconds above 1000 ms (the rest
  // dropped), 1000 ms at exactly 1000, the milliseconds themselves below
  // (0 for a negative value: the connect is checked once without waiting).
  static int ConnectWaitMs(int timeoutMs);

 protected:
  int m_socket;       // descriptor, -1 exactly when closed
  uint32_t m_port;    // port of the last connect attempt
  int m_lastError;    // see LastError()
  std::string m_peerAddress;  // see PeerAddress()

 private:
  // One connect attempt to endpoint on a new descriptor: 0 or an errno value.
  int ConnectTo(const CardEndpoint& endpoint, int waitMs);

  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;
};
