// The TLS contexts of peerlink and peerhub.  They live in a source of their
// own because centralrelay links its own editions of these initialisers, and
// a static library only leaves out a whole object file.
//
// The installed TLS library offers no SSL 3.0 method any more, so both
// contexts use the general TLS methods with TLS 1.2 as the oldest protocol.
// No certificate is requested from the peer or verified, on either side.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include "libstrata/Cstylecode.h"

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

// Reads the key file ourselves so that a readable key of another certificate
// is told apart from a file that holds no key at all.
EVP_PKEY* read_private_key(const char* keyPath) {
  FILE* file = keyPath ? fopen(keyPath, "r") : nullptr;
  if (file == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  fclose(file);
  return key;
}

}  // namespace

SSL_CTX* init_SSLsocket_client_context(const char*, const char*) {
  return new_context(TLS_client_method());
}

SSL_CTX* init_SSLsocket_server_context(const char* certificatePath, const char* keyPath) {
  SSL_CTX* context = new_context(TLS_method());
  if (context == nullptr) return nullptr;
  if (certificatePath == nullptr ||
      SSL_CTX_use_certificate_file(context, certificatePath, SSL_FILETYPE_PEM) != 1) {
    error("Cstylecode->init_SSLsocket_context certificate file at path <%s> is not valid",
          certificatePath ? certificatePath : "");
    SSL_CTX_free(context);
    // A stale entry would be reported by the next failed handshake as its own.
    ERR_clear_error();
    return nullptr;
  }
  EVP_PKEY* key = read_private_key(keyPath);
  if (key == nullptr) {
    error("Cstylecode->init_SSLsocket_context private key at path <%s> is not valid",
          keyPath ? keyPath : "");
    SSL_CTX_free(context);
    ERR_clear_error();
    return nullptr;
  }
  bool matches = X509_check_private_key(SSL_CTX_get0_certificate(context), key) == 1 &&
                 SSL_CTX_use_PrivateKey(context, key) == 1 &&
                 SSL_CTX_check_private_key(context) == 1;
  EVP_PKEY_free(key);
  if (!matches) {
    error("Cstylecode->init_SSLsocket_context private key at path <%s> does not match the "
          "certificate at path <%s>", keyPath, certificatePath);
    SSL_CTX_free(context);
    ERR_clear_error();
    return nullptr;
  }
  return context;
}
