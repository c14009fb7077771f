// Listening and client sockets on loopback and Unix paths, TLS contexts and
// handshakes with keys made at test time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "libstrata/Cstylecode.h"
#include "libstrata/memory.h"
#include "tests/strata/log_capture.h"
#include "tests/strata/open_descriptors.h"

namespace {

// Runs the library's socket and TLS calls against real loopback and Unix sockets, and judges them
// by return values, logged lines and the number of open descriptors. The plain socket tests each
// build what they need. The StrataTls tests share one folder of certificates and keys, made before
// the first of them and deleted after the last. Where a TLS handshake needs both ends at work, a
// second thread accepts while the test's own thread connects, and its results are read after the
// join. The folder type removes its directory with everything in it when it goes out of scope or
// is deleted.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/strata_sockets_XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempFolder() { system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

TEST(StrataSockets, RandomPortListensAndIsReusable) {
  int port = 0;
  int first = make_internet_socket_randomport(&port, 4);
  ASSERT_GE(first, 0);
  EXPECT_GE(port, 1);
  // The kernel completes the connection from the listener's backlog, so connecting before accept
  // does not block and one thread is enough.
  int client = make_internettcpclient_socket("127.0.0.1", port);
  ASSERT_GE(client, 0);
  int accepted = accept(first, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  // The accepted connection lingers in TIME_WAIT once closed; SO_REUSEADDR
  // lets the port be bound again at once.
  close(accepted);
  // The accepted end is closed before this one because TIME_WAIT falls to the side that closes
  // first. Closed the other way round, the client's ephemeral port would hold it and the second
  // bind would prove nothing.
  close(client);
  close(first);
  int second = make_internet_socket(port, 4);
  EXPECT_GE(second, 0);
  close(second);
}

// A bind to a path that already exists fails with EADDRINUSE, so the second call can succeed only
// if the leftover file is removed first.
TEST(StrataSockets, LocalSocketReplacesStaleFileWithOpenMode) {
  TempFolder folder;
  std::string path = folder.path + "/service.socket";
  int stale = make_local_socket(path.c_str(), 1);
  ASSERT_GE(stale, 0);
  close(stale);  // leaves the socket file behind, as a crashed service would
  int listener = make_local_socket(path.c_str(), 1);
  ASSERT_GE(listener, 0);
  struct stat status;
  ASSERT_EQ(0, stat(path.c_str(), &status));
  // The mask drops the file type bits. Under a common umask of 022 a plain bind would leave 0755,
  // so the exact 0777 shows that the mode does not depend on the umask.
  EXPECT_EQ(0777u, status.st_mode & 0777u);
  int client = make_localtcpclient_socket(path.c_str());
  EXPECT_GE(client, 0);
  close(client);
  close(listener);
}

TEST(StrataSockets, FailedConnectsLeaveNoDescriptor) {
  TempFolder folder;
  LogCapture log;
  // Counted after the log capture exists, so that whatever it holds open is in both counts.
  int before = open_descriptors();
  EXPECT_EQ(-1, make_localtcpclient_socket((folder.path + "/nobody").c_str()));
  int port = 0;
  // The listener is closed as soon as its port is known, which gives a port number where nothing
  // listens any more.
  close(make_internet_socket_randomport(&port, 1));
  EXPECT_EQ(-1, make_internettcpclient_socket("127.0.0.1", port));
  EXPECT_EQ(before, open_descriptors());
  ASSERT_FALSE(LogCapture::lines().empty());
  EXPECT_EQ(0u, LogCapture::lines()[0].rfind(
                    "Cstylecode->make_localtcpclient_socket connect failed with error '", 0));
}

// A TCP socket bound to the given loopback address and port (0: any free
// one), or -1.
int bound_tcp(const char* address, int port) {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &local.sin_addr);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

// Reads back the port the kernel picked when the socket was bound to port 0.
int port_of(int descriptor) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// Connects a socket that already exists, so a local address and port bound beforehand are kept.
// The library's client call takes no descriptor and could not set up these cases.
bool connect_to(int descriptor, const char* address, int port) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &remote.sin_addr);
  return connect(descriptor, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
}

// A socket bound to a loopback port and connected to that same port, where
// nothing listens, meets itself every time: the case that a connect to a
// silent loopback port can fall into by chance.  Only that one is a
// self-connect; a real loopback connection has its address on both ends, and
// one end may even have its peer's port.
TEST(StrataSockets, OnlyASocketConnectedToItselfIsASelfConnect) {
  int self = bound_tcp("127.0.0.1", 0);
  ASSERT_GE(self, 0);
  ASSERT_TRUE(connect_to(self, "127.0.0.1", port_of(self))) << strerror(errno);

  int listener = bound_tcp("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(0, listen(listener, 4));
  int port = port_of(listener);
  int client = make_internettcpclient_socket("127.0.0.1", port);
  int accepted = accept(listener, nullptr, nullptr);
  // From another loopback address, but from the listener's own port.
  int samePort = bound_tcp("127.0.0.2", port);
  // The bind works although the listener holds the same port, because the two addresses differ.
  ASSERT_GE(samePort, 0);
  ASSERT_TRUE(connect_to(samePort, "127.0.0.1", port)) << strerror(errno);
  // The first client was accepted above, so the connection waiting now is the one from 127.0.0.2.
  // Both its ends have the same port number, and a check that compared ports alone would wrongly
  // call it a self-connect.
  int acceptedSamePort = accept(listener, nullptr, nullptr);

  int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  int pair[2] = {-1, -1};
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));

  struct {
    const char* what;
    int descriptor;
    bool selfConnect;
  } cases[] = {
      {"connected to itself", self, true},
      {"client of a loopback listener", client, false},
      {"accepted by a loopback listener", accepted, false},
      {"client on the listener's port from 127.0.0.2", samePort, false},
      {"accepted from 127.0.0.2 on its own port", acceptedSamePort, false},
      {"never connected", unconnected, false},
      {"Unix socket pair", pair[0], false},
      {"no descriptor", -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.selfConnect, strata_is_self_connect(c.descriptor)) << c.what;
  }
  for (int descriptor : {self, listener, client, accepted, samePort, acceptedSamePort,
                         unconnected, pair[0], pair[1]}) {
    close(descriptor);
  }
}

// Keys are made once per test binary with the openssl tool.
class StrataTls : public ::testing::Test {
 protected:
  // Makes two unrelated self-signed pairs, so that a certificate can be tested against a key that
  // is valid but not its own. The -nodes option leaves the keys unencrypted, so loading them asks
  // for no passphrase.
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    for (const char* name : {"one", "two"}) {
      std::string base = folder_->path + "/" + name;
      std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" +
                            std::string(name) + " -keyout " + base + ".key -out " + base +
                            ".pem >/dev/null 2>&1";
      ASSERT_EQ(0, system(command.c_str()));
    }
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static std::string file(const char* name) { return folder_->path + "/" + name; }
  // Static because GoogleTest builds a new fixture object for each test, while the folder has to
  // outlive them all.
  static TempFolder* folder_;
};
TempFolder* StrataTls::folder_ = nullptr;

// Each case gets one step further than the one before: no certificate file, no key file, a key
// path whose file holds only a certificate, and last two readable files that do not belong
// together.
TEST_F(StrataTls, ServerContextChecksItsFiles) {
  struct {
    std::string certificate;
    std::string key;
    std::string errorLine;
  } cases[] = {
      {file("missing.pem"), file("one.key"),
       "Cstylecode->init_SSLsocket_context certificate file at path <" + file("missing.pem") +
           "> is not valid"},
      {file("one.pem"), file("missing.key"),
       "Cstylecode->init_SSLsocket_context private key at path <" + file("missing.key") +
           "> is not valid"},
      {file("one.pem"), file("one.pem"),
       "Cstylecode->init_SSLsocket_context private key at path <" + file("one.pem") +
           "> is not valid"},
      {file("one.pem"), file("two.key"),
       "Cstylecode->init_SSLsocket_context private key at path <" + file("two.key") +
           "> does not match the certificate at path <" + file("one.pem") + ">"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(nullptr, init_SSLsocket_server_context(c.certificate.c_str(), c.key.c_str()));
    EXPECT_TRUE(log.has(c.errorLine)) << log.all();
  }
  SSL_CTX* good = init_SSLsocket_server_context(file("one.pem").c_str(), file("one.key").c_str());
  EXPECT_NE(nullptr, good);
  SSL_CTX_free(good);
}

TEST_F(StrataTls, HandshakeBetweenClientAndServerContexts) {
  SSL_CTX* server = init_SSLsocket_server_context(file("one.pem").c_str(), file("one.key").c_str());
  // These names lead to no files made here, yet the context must come out non-null: the client
  // side does not depend on them.
  SSL_CTX* client = init_SSLsocket_client_context("ignored.pem", "ignored.key");
  ASSERT_NE(nullptr, server);
  ASSERT_NE(nullptr, client);
  int port = 0;
  int listener = make_internet_socket_randomport(&port, 2);
  ASSERT_GE(listener, 0);

  SSL* serverSession = nullptr;
  int accepted = -1;
  // Five bytes are read at most, so the sixth stays zero and ends the string for the comparison
  // below.
  char received[6] = {0};
  std::thread acceptor([&] {
    accepted = accept_SSLsocket(listener, server, &serverSession);
    if (accepted >= 0) SSL_read(serverSession, received, 5);
  });
  SSL* clientSession = nullptr;
  int connected = make_internettcpclient_SSLsocket(client, "127.0.0.1", port, &clientSession);
  ASSERT_GE(connected, 0);
  ASSERT_NE(nullptr, clientSession);
  EXPECT_EQ(TLS1_3_VERSION, SSL_version(clientSession));
  EXPECT_EQ(5, SSL_write(clientSession, "hello", 5));
  // The join comes before the checks because the other thread writes accepted, serverSession and
  // received.
  acceptor.join();
  EXPECT_GE(accepted, 0);
  EXPECT_STREQ("hello", received);

  SSL_free(clientSession);
  SSL_free(serverSession);
  close(connected);
  close(accepted);
  close(listener);
  SSL_CTX_free(client);
  SSL_CTX_free(server);
}

TEST_F(StrataTls, OldProtocolsAndAbortedHandshakesAreRefused) {
  SSL_CTX* server = init_SSLsocket_server_context(file("one.pem").c_str(), file("one.key").c_str());
  ASSERT_NE(nullptr, server);
  int port = 0;
  int listener = make_internet_socket_randomport(&port, 2);

  // A client that offers at most TLS 1.1 and one that closes at once.
  SSL_CTX* old = SSL_CTX_new(TLS_client_method());
  // Newer OpenSSL releases permit TLS 1.1 only at security level 0; at a higher level the client
  // would fail by itself, before the server had anything to refuse.
  SSL_CTX_set_security_level(old, 0);
  SSL_CTX_set_max_proto_version(old, TLS1_1_VERSION);
  for (bool sendHello : {true, false}) {
    LogCapture log;
    int before = open_descriptors();
    SSL* session = reinterpret_cast<SSL*>(&port);  // must be overwritten with NULL
    int result = 0;
    std::thread acceptor([&] { result = accept_SSLsocket(listener, server, &session); });
    int raw = make_internettcpclient_socket("127.0.0.1", port);
    SSL* clientSession = nullptr;
    if (sendHello) {
      EXPECT_EQ(-1, connect_SSLsocket(raw, old, &clientSession));
      EXPECT_EQ(nullptr, clientSession);
    }
    // In the round without a hello, this close is what ends the server's handshake, so it has to
    // come before the join, which would otherwise wait on a silent peer.
    close(raw);
    acceptor.join();
    EXPECT_EQ(-1, result);
    EXPECT_EQ(nullptr, session);
    // Compared only after the join, since the accepted descriptor is opened and released on the
    // other thread.
    EXPECT_EQ(before, open_descriptors());
    bool logged = false;
    for (const std::string& line : LogCapture::lines()) {
      if (line.rfind("Cstylecode->accept_SSLsocket SSL accept failed with error '", 0) == 0) {
        logged = true;
      }
    }
    EXPECT_TRUE(logged) << log.all();
  }
  SSL_CTX_free(old);
  close(listener);
  SSL_CTX_free(server);
}

// Descriptor 0 and port 1 are only fillers. The expected lines name the null context as the
// reason, and each of the three calls reports it under its own name.
TEST(StrataTlsArguments, NullContextsAreRefused) {
  LogCapture log;
  SSL* session = nullptr;
  EXPECT_EQ(-1, connect_SSLsocket(0, nullptr, &session));
  EXPECT_EQ(-1, accept_SSLsocket(0, nullptr, &session));
  EXPECT_EQ(-1, make_internettcpclient_SSLsocket(nullptr, "127.0.0.1", 1, &session));
  EXPECT_TRUE(log.has("Cstylecode->connect_SSLsocket SSL context is NULL"));
  EXPECT_TRUE(log.has("Cstylecode->accept_SSLsocket SSL context is NULL"));
  EXPECT_TRUE(log.has("Cstylecode->make_internettcpclient_SSLsocket SSL context is NULL"));
}

}  // namespace
