// The TLS contexts of peerlink and peerhub.  They live in a source of their
// own because centralrelay links its own editions of these initialisers, and
// a static library only leaves out a whole object file.
//
// The installed TLS library offers no SSL 3.0 method any more, so both
// contexts use the general TLS methods with TLS 1.2 as the oldest protocol.
// No certificate is requested from the peer or verified, on either side.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "libstrata/Cstylecode.h"
#include "libstrata/tlsidentity_internal.h"

namespace {

SSL_CTX* new_context(const SSL_METHOD* method) {
  // Every creation initialises the library again; the call is idempotent.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SSL_CTX* context = SSL_CTX_new(method);
  if (context == nullptr ||
      SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(context);
    error("Cstylecode->init_SSLsocket_context error creating new context");
    return nullptr;
  }
  return context;
}

}  // namespace

// The client context offers each peer the session of its last connection,
// so that repeated connections to one neighbour (peerlink's pushes) resume
// it instead of making a full handshake each time.
SSL_CTX* init_SSLsocket_client_context(const char*, const char*) {
  SSL_CTX* context = new_context(TLS_client_method());
  strata_tls_remember_sessions(context);
  return context;
}

SSL_CTX* init_SSLsocket_server_context(const char* certificatePath, const char* keyPath) {
  SSL_CTX* context = new_context(TLS_method());
  if (context == nullptr) return nullptr;
  if (!strata_tls_use_certificate(context, certificatePath)) {
    SSL_CTX_free(context);
    return nullptr;
  }
  EVP_PKEY* key = strata_tls_read_private_key(keyPath);
  if (key == nullptr || !strata_tls_use_matching_key(context, key, keyPath, certificatePath)) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}
