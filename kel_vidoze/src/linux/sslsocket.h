// The HTTPS side of the library: the SSL library bound at run time
// (LoadSSLLibrary fills sslInterface; pSSL is NULL while it is not loaded)
// and CSSLSocket, a TLS client connection over CSocket with just enough
// HTTP/1.1 to post requests to the card's web server.
//
// libssl is never linked: the service starts and relays without it, and
// only the XML transport loads it.
#pragma once

#include <stddef.h>
#include <stdint.h>


#include "csocket.h"
#include "vidoze.h"

// The 18 entries every user relies on, in their fixed order. OpenSSL's own
// types are opaque here: nothing but the library looks inside them.
struct SSL_INTERFACE {
  int (*SSL_library_init)(void);
  void* (*SSL_CTX_new)(const void* method);
  void (*SSL_CTX_free)(void* ctx);
  int (*SSL_CTX_use_certificate_chain_file)(void* ctx, const char* file);
  void (*SSL_CTX_set_default_passwd_cb)(void* ctx, void* callback);
  int (*SSL_CTX_use_PrivateKey_file)(void* ctx, const char* file, int type);
  int (*SSL_CTX_load_verify_locations)(void* ctx, const char* file, const char* dir);
  void* (*SSL_new)(void* ctx);
  void (*SSL_free)(void* ssl);
  void (*SSL_set_bio)(void* ssl, void* readBio, void* writeBio);
  int (*SSL_connect)(void* ssl);
  int (*SSL_read)(void* ssl, void* buffer, int length);
  int (*SSL_write)(void* ssl, const void* buffer, int length);
  int (*SSL_shutdown)(void* ssl);
  int (*SSL_get_error)(const void* ssl, int result);
  unsigned long (*ERR_get_error)(void);
  const void* (*SSLv23_method)(void);
  void* (*BIO_new_socket)(int fd, int closeFlag);
};

// Entries used to check the card's certificate, resolved alongside the 18
// when the library has them. A library without them still loads; a verified
// connection is then refused (unless verification is switched off).
struct SSL_VERIFY_INTERFACE {
  int (*SSL_CTX_set_default_verify_paths)(void* ctx);
  long (*SSL_get_verify_result)(const void* ssl);
  void* (*SSL_get_peer_certificate)(const void* ssl);  // takes a reference
  void (*X509_free)(void* x509);
  int (*X509_digest)(const void* x509, const void* type, unsigned char* md, unsigned* length);
  const void* (*EVP_sha256)(void);
  int (*X509_check_host)(void* x509, const char* name, size_t length, unsigned flags,
                         char** peername);
  int (*X509_check_ip_asc)(void* x509, const char* address, unsigned flags);
  void* (*X509_get_subject_name)(const void* x509);
  char* (*X509_NAME_oneline)(const void* name, char* buffer, int size);
  const void* (*X509_get0_notBefore)(const void* x509);
  const void* (*X509_get0_notAfter)(const void* x509);
  int (*ASN1_TIME_to_tm)(const void* time, struct tm* tm);
};

extern void* pSSLLib;
extern SSL_INTERFACE* pSSL;
extern SSL_INTERFACE sslInterface;
// Complete only when every verification entry resolved; else NULL.
extern SSL_VERIFY_INTERFACE* pSSLVerify;

extern "C" {
// 1 when pSSL points to a complete sslInterface, else 0.
int LoadSSLLibrary(void);
// Always 1.
int UnloadSSLLibrary(void);
}

// From now on UnloadSSLLibrary leaves the library loaded, LoadSSLLibrary
// finds it so without looking again, and every CSSLSocket shares one client
// context made on first use. Nothing is loaded by the call itself. There is
// no way back: for a process that serves card after card to its end.
void SSLLibraryKeepLoaded();
bool SSLLibraryKeptLoaded();

// Replaces the list of library names LoadSSLLibrary tries (NULL-terminated;
// NULL restores the built-in list), so tests can offer a stub library or
// none at all.
void SSLLibrarySetNames(const char* const* names);

// SSL_pending, resolved beside the required entries but not one of them
// (nor of the verification entries): a libssl without it still loads and
// reads. NULL when it is missing or the library is not loaded.
typedef int (*SSLPendingFn)(const void* ssl);
extern SSLPendingFn pSSLPending;

// What the card presented during the last handshake.
typedef VIDOZE_CARD_CERTIFICATE CardCertificate;

class CSSLSocket : public CSocket {
 public:
  CSSLSocket();
  ~CSSLSocket() override;

  // 0 when the TLS session is up and the card's certificate is trusted; -1
  // when the TCP connect fails; 0x21E otherwise.
  int Connect(char* host, unsigned port, int timeoutMs) override;
  // Bytes read: length on success, fewer (maybe 0) on failure or when
  // nothing arrived within timeoutMs.
  int Read(void* buffer, unsigned length, int timeoutMs) override;
  // length when head and body went out in full; 0 on failure.
  int Write(void* buffer, unsigned length) override;
  // Sends a close-notify, releases the session and the descriptor. 0.
  int Close() override;

  int Initialize();
  int SetRequestInfo(const char* method, const char* path, const char* version);
  int AddRequestHeaders(char* headers);
  // The answer's head, up to its blank line, within timeoutMs in all. 1, or 0.
  int ReadHttpHeaders(char* buffer, unsigned size, int timeoutMs = kHttpHeadTimeoutMs);
  static const int kHttpHeadTimeoutMs = 30000;
  int SetCertificateFile(const char* path);
  int SetRootCAFile(const char* path);

  // With inspection on, Connect accepts any certificate and only records it
  // (kelctl trust shows it to the user before it is pinned).
  void SetInspectOnly(bool inspect) { m_bInspectOnly = inspect; }
  // The name the user wrote for the card Connect is given the address of:
  // the certificate is checked against it and its pins found by it (pins of
  // the address match too). "" checks the address alone.
  void SetCardName(const char* name);
  const CardCertificate& PeerCertificate() const { return m_peer; }

  // A new connection to the host and port of the last one, the old session
  // released without a close-notify (it is dead, or out of step with the
  // card). 0, or Connect's failure.
  int Reconnect();

 private:
  int Handshake(const char* host, unsigned port, long long deadlineMs);
  int WaitReadable(int timeoutMs);
  bool ReadSome(char* at, unsigned want, long long deadlineMs, int* n);
  void Release(bool notifyPeer);

  void* m_pSsl;
  void* m_pBio;
  void* m_pCtx;
  char m_szCertificateFile[256];
  char m_szRootCAFile[256];
  char m_szRequestHeader[512];
  char m_szHost[VIDOZE_HOST_NAME_MAX + 1];
  char m_szCardName[VIDOZE_HOST_NAME_MAX + 1];
  CardCertificate m_peer;
  bool m_bInspectOnly;
};
