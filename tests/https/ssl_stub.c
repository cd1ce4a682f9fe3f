/* A stand-in for libssl that exports the 18 names the loader binds, or all
 * but SSL_shutdown when built with STUB_WITHOUT_SHUTDOWN, and SSL_pending
 * but none of the certificate-check names. Nothing is ever called through
 * it: the loader only has to find (or miss) the names. */
#define STUB(name) \
  void name(void);  \
  void name(void) {}

STUB(SSL_library_init)
STUB(SSL_CTX_new)
STUB(SSL_CTX_free)
STUB(SSL_CTX_use_certificate_chain_file)
STUB(SSL_CTX_set_default_passwd_cb)
STUB(SSL_CTX_use_PrivateKey_file)
STUB(SSL_CTX_load_verify_locations)
STUB(SSL_new)
STUB(SSL_free)
STUB(SSL_set_bio)
STUB(SSL_connect)
STUB(SSL_read)
STUB(SSL_write)
#ifndef STUB_WITHOUT_SHUTDOWN
STUB(SSL_shutdown)
#endif
STUB(SSL_get_error)
STUB(ERR_get_error)
STUB(SSLv23_method)
STUB(BIO_new_socket)
STUB(SSL_pending)
