// A TLS server and client on loopback for the base library's tests: a
// self-signed key and certificate made once per test suite in a private
// folder, and for each test the two contexts and a listener on an ephemeral
// port.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "libstrata/Cstylecode.h"

class TlsLoopbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/strata_tls_XXXXXX";
    folder_ = mkdtemp(pattern);
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=strata -keyout " + folder_ +
                          "/strata.key -out " + folder_ + "/strata.pem >/dev/null 2>&1";
    ASSERT_EQ(0, system(command.c_str()));
  }
  static void TearDownTestSuite() { system(("rm -rf '" + folder_ + "'").c_str()); }

  // The contexts, and the listener with room for backlog connections.
  void openEnds(int backlog) {
    server_ = init_SSLsocket_server_context((folder_ + "/strata.pem").c_str(),
                                           (folder_ + "/strata.key").c_str());
    client_ = init_SSLsocket_client_context("", "");
    ASSERT_NE(nullptr, server_);
    ASSERT_NE(nullptr, client_);
    listener_ = make_internet_socket_randomport(&port_, backlog);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
  }

  inline static std::string folder_;

 public:
  SSL_CTX* server_ = nullptr;
  SSL_CTX* client_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
};
