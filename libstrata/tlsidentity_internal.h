// The three steps that give a TLS server context its identity: the PEM
// certificate, the PEM private key and the check of one against the other.
// Every edition of init_SSLsocket_server_context runs them (peerlink and
// peerhub through Cstylecode_tlscontext.cpp, centralrelay through its own
// edition, which writes a progress line before each step), so the error
// lines live here once.  Not part of the public interface.
#ifndef LIBSTRATA_TLSIDENTITY_INTERNAL_H
#define LIBSTRATA_TLSIDENTITY_INTERNAL_H

#include <openssl/evp.h>
#include <openssl/ssl.h>

// Loads the certificate file into the context; false after the error line
// "certificate file ... is not valid".
bool strata_tls_use_certificate(SSL_CTX* context, const char* certificatePath);
// Reads the private key of the file; NULL after the error line "private key
// ... is not valid".  The caller hands the key to strata_tls_use_matching_key.
EVP_PKEY* strata_tls_read_private_key(const char* keyPath);
// Installs the key when it belongs to the context's certificate; false after
// the error line "private key ... does not match the certificate ...".  The
// key is released in both cases.
bool strata_tls_use_matching_key(SSL_CTX* context, EVP_PKEY* key, const char* keyPath,
                                 const char* certificatePath);

// Makes a client context remember the last resumable session of each peer
// and offer it at the next connection to that peer (Cstylecode_tls.cpp).
void strata_tls_remember_sessions(SSL_CTX* context);

#endif
