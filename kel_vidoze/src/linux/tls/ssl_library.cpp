// The SSL library, opened at run time. The four historical names come
// first; after them the names today's distributions install. OpenSSL 1.1
// and 3 export neither SSL_library_init nor SSLv23_method: their successors
// fill those two entries through thin adapters, so every caller keeps using
// the record as it is.
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include "os_common_svc.h"
#include "sslsocket.h"

void* pSSLLib = nullptr;
SSL_INTERFACE* pSSL = nullptr;
SSL_INTERFACE sslInterface;
SSL_VERIFY_INTERFACE* pSSLVerify = nullptr;
SSLPendingFn pSSLPending = nullptr;

namespace {

SSL_VERIFY_INTERFACE sslVerifyInterface;

// Once set, the library stays loaded for the life of the process: a
// process that serves card after card would otherwise run OpenSSL's whole
// global start-up (and the dynamic linker's relocation) for every card.
bool keptLoaded = false;

const char* const kLibraryNames[] = {"libssl.so.4",  "libssl.so.0.9.7", "libssl.so.2",
                                     "libssl.so.0.9.8b", "libssl.so.3", "libssl.so.1.1",
                                     "libssl.so",    nullptr};
const char* const* libraryNames = kLibraryNames;

// The successors behind the two adapters.
int (*opensslInitSsl)(uint64_t options, const void* settings) = nullptr;
const void* (*tlsClientMethod)(void) = nullptr;

// No clean-up of its own at exit: the library's global HTTPS connection is
// released after main returns, which must not find OpenSSL torn down.
const uint64_t kOpensslInitNoAtexit = 0x00080000;

int LibraryInitAdapter(void) { return opensslInitSsl(kOpensslInitNoAtexit, nullptr); }
const void* ClientMethodAdapter(void) { return tlsClientMethod(); }

template <typename F>
void Resolve(F* field, const char* name) {
  *field = reinterpret_cast<F>(dlsym(pSSLLib, name));
}

// Newer libraries name an entry differently; take whichever is there.
template <typename F>
void ResolveEither(F* field, const char* name, const char* newerName) {
  Resolve(field, name);
  if (*field == nullptr) {
    Resolve(field, newerName);
  }
}

bool ResolveRequired() {
  SSL_INTERFACE& s = sslInterface;
  memset(&s, 0, sizeof(s));
  // In the order the names have always been looked up.
  Resolve(&s.SSL_library_init, "SSL_library_init");
  if (s.SSL_library_init == nullptr) {
    Resolve(&opensslInitSsl, "OPENSSL_init_ssl");
    s.SSL_library_init = opensslInitSsl ? LibraryInitAdapter : nullptr;
  }
  Resolve(&s.SSL_CTX_new, "SSL_CTX_new");
  Resolve(&s.SSL_CTX_use_certificate_chain_file, "SSL_CTX_use_certificate_chain_file");
  Resolve(&s.SSL_CTX_set_default_passwd_cb, "SSL_CTX_set_default_passwd_cb");
  Resolve(&s.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
  Resolve(&s.SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations");
  Resolve(&s.SSL_CTX_free, "SSL_CTX_free");
  Resolve(&s.SSL_new, "SSL_new");
  Resolve(&s.SSL_connect, "SSL_connect");
  Resolve(&s.SSL_read, "SSL_read");
  Resolve(&s.SSL_write, "SSL_write");
  Resolve(&s.SSL_free, "SSL_free");
  Resolve(&s.SSLv23_method, "SSLv23_method");
  if (s.SSLv23_method == nullptr) {
    Resolve(&tlsClientMethod, "TLS_client_method");
    s.SSLv23_method = tlsClientMethod ? ClientMethodAdapter : nullptr;
  }
  Resolve(&s.SSL_set_bio, "SSL_set_bio");
  Resolve(&s.SSL_shutdown, "SSL_shutdown");
  Resolve(&s.SSL_get_error, "SSL_get_error");
  Resolve(&s.ERR_get_error, "ERR_get_error");
  Resolve(&s.BIO_new_socket, "BIO_new_socket");

  void* const* fields = reinterpret_cast<void* const*>(&s);
  for (size_t i = 0; i < sizeof(s) / sizeof(void*); ++i) {
    if (fields[i] == nullptr) {
      return false;
    }
  }
  return true;
}

void ResolveVerification() {
  SSL_VERIFY_INTERFACE& v = sslVerifyInterface;
  memset(&v, 0, sizeof(v));
  Resolve(&v.SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths");
  Resolve(&v.SSL_get_verify_result, "SSL_get_verify_result");
  ResolveEither(&v.SSL_get_peer_certificate, "SSL_get_peer_certificate",
                "SSL_get1_peer_certificate");
  Resolve(&v.X509_free, "X509_free");
  Resolve(&v.X509_digest, "X509_digest");
  Resolve(&v.EVP_sha256, "EVP_sha256");
  Resolve(&v.X509_check_host, "X509_check_host");
  Resolve(&v.X509_check_ip_asc, "X509_check_ip_asc");
  Resolve(&v.X509_get_subject_name, "X509_get_subject_name");
  Resolve(&v.X509_NAME_oneline, "X509_NAME_oneline");
  ResolveEither(&v.X509_get0_notBefore, "X509_get0_notBefore", "X509_getm_notBefore");
  ResolveEither(&v.X509_get0_notAfter, "X509_get0_notAfter", "X509_getm_notAfter");
  Resolve(&v.ASN1_TIME_to_tm, "ASN1_TIME_to_tm");

  pSSLVerify = &v;
  void* const* fields = reinterpret_cast<void* const*>(&v);
  for (size_t i = 0; i < sizeof(v) / sizeof(void*); ++i) {
    if (fields[i] == nullptr) {
      pSSLVerify = nullptr;
    }
  }
}

}  // namespace

void SSLLibrarySetNames(const char* const* names) {
  libraryNames = names != nullptr ? names : kLibraryNames;
}

void SSLLibraryKeepLoaded() { keptLoaded = true; }

bool SSLLibraryKeptLoaded() { return keptLoaded; }

extern "C" int LoadSSLLibrary(void) {
  if (keptLoaded && pSSL != nullptr) {
    return 1;
  }
  for (const char* const* name = libraryNames; *name != nullptr && pSSLLib == nullptr; ++name) {
    pSSLLib = dlopen(*name, RTLD_NOW);
  }
  if (pSSLLib == nullptr) {
    TRACE_ERROR(SSL, "Failed to load SSL library: libssl.so\n");
    return 0;
  }
  if (!ResolveRequired()) {
    dlclose(pSSLLib);
    pSSLLib = nullptr;
    pSSL = nullptr;
    pSSLVerify = nullptr;
    TRACE_ERROR(SSL, "Failed to load SSL Library interface\n");
    return 0;
  }
  ResolveVerification();
  Resolve(&pSSLPending, "SSL_pending");
  pSSL = &sslInterface;
  return 1;
}

extern "C" int UnloadSSLLibrary(void) {
  if (keptLoaded) {
    return 1;
  }
  if (pSSLLib != nullptr) {
    dlclose(pSSLLib);
    pSSLLib = nullptr;
  }
  pSSL = nullptr;
  pSSLVerify = nullptr;
  pSSLPending = nullptr;
  return 1;
}
