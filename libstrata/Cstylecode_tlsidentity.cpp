// The identity steps of a TLS server context; see tlsidentity_internal.h.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include "libstrata/Cstylecode.h"
#include "libstrata/tlsidentity_internal.h"

bool strata_tls_use_certificate(SSL_CTX* context, const char* certificatePath) {
  if (certificatePath != nullptr &&
      SSL_CTX_use_certificate_file(context, certificatePath, SSL_FILETYPE_PEM) == 1) {
    return true;
  }
  error("Cstylecode->init_SSLsocket_context certificate file at path <%s> is not valid",
        certificatePath ? certificatePath : "");
  // A stale entry would be reported by the next failed handshake as its own.
  ERR_clear_error();
  return false;
}

// The key file is read here rather than through the context, so that a
// readable key of another certificate is told apart from a file that holds
// no key at all.
EVP_PKEY* strata_tls_read_private_key(const char* keyPath) {
  FILE* file = keyPath ? fopen(keyPath, "r") : nullptr;
  EVP_PKEY* key = nullptr;
  if (file != nullptr) {
    key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
  }
  if (key == nullptr) {
    error("Cstylecode->init_SSLsocket_context private key at path <%s> is not valid",
          keyPath ? keyPath : "");
    ERR_clear_error();
  }
  return key;
}

bool strata_tls_use_matching_key(SSL_CTX* context, EVP_PKEY* key, const char* keyPath,
                                 const char* certificatePath) {
  bool matches = X509_check_private_key(SSL_CTX_get0_certificate(context), key) == 1 &&
                 SSL_CTX_use_PrivateKey(context, key) == 1 &&
                 SSL_CTX_check_private_key(context) == 1;
  EVP_PKEY_free(key);
  if (!matches) {
    error("Cstylecode->init_SSLsocket_context private key at path <%s> does not match the "
          "certificate at path <%s>", keyPath, certificatePath);
    ERR_clear_error();
  }
  return matches;
}
