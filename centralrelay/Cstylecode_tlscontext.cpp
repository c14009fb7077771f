// centralrelay's edition of the TLS-context initialisers: TLS 1.2 and
// nothing else, with a logged-information line before every step.  It
// replaces libstrata's edition in this program only (see
// m2m_program_editions in cmake/Editions.cmake), so it defines both
// initialisers of that source.
//
// The initialisers set no verification of their own: the relay asks for and
// checks the client's certificate on the context it is given.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>

#include "libstrata/Cstylecode.h"
#include "libstrata/tlsidentity_internal.h"

namespace {

void initialise_library() {
  logged_info("SSL Library init");
  OPENSSL_init_ssl(0, nullptr);
  logged_info("SSL loading error strings");
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  logged_info("SSL add ssl algorithms");
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

// A context that speaks TLS 1.2 only.  No older protocol is tried when it
// cannot be made: the relay then ends.
SSL_CTX* new_tls12_context(const SSL_METHOD* method) {
  logged_info("Creating new context");
  SSL_CTX* context = SSL_CTX_new(method);
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(context);
    ERR_clear_error();
    error("Cstylecode->init_SSLsocket_context error creating new context");
    return nullptr;
  }
  return context;
}

// The certificate, the key and their check, each after its progress line;
// NULL (the context freed) when one fails.
SSL_CTX* load_identity(SSL_CTX* context, const char* certificatePath, const char* keyPath) {
  logged_info("Load certificate file");
  if (!strata_tls_use_certificate(context, certificatePath)) {
    SSL_CTX_free(context);
    return nullptr;
  }
  logged_info("Load private key");
  EVP_PKEY* key = strata_tls_read_private_key(keyPath);
  if (key == nullptr) {
    SSL_CTX_free(context);
    return nullptr;
  }
  logged_info("Check private key");
  if (!strata_tls_use_matching_key(context, key, keyPath, certificatePath)) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

}  // namespace

SSL_CTX* init_SSLsocket_client_context(const char*, const char*) {
  initialise_library();
  return new_tls12_context(TLS_client_method());
}

SSL_CTX* init_SSLsocket_server_context(const char* certificatePath, const char* keyPath) {
  initialise_library();
  SSL_CTX* context = new_tls12_context(TLS_server_method());
  if (context != nullptr) context = load_identity(context, certificatePath, keyPath);
  logged_info("SSL context creation terminated with result %ld",
              static_cast<long>(reinterpret_cast<intptr_t>(context)));
  return context;
}
