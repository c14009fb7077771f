// Network information of eth0, the multicast sockets, and the client connect
// under a port range narrowed on purpose.  Runs only inside the sandbox,
// whose eth0 is a private veth link and whose network settings are its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "libstrata/Cstylecode.h"
#include "libstrata/Cstylecode_internal.h"
#include "libstrata/DBManagerutil.h"
#include "libstrata/memory.h"
#include "tests/strata/log_capture.h"
#include "tests/strata/open_descriptors.h"

namespace {

bool in_sandbox() {
  const char* flag = getenv("M2M_SANDBOX");
  return flag != nullptr && strcmp(flag, "1") == 0;
}

TEST(StrataNetwork, AddressesOfEth0) {
  if (!in_sandbox()) GTEST_SKIP() << "needs the sandbox's eth0";
  char* ip = nullptr;
  EXPECT_EQ(0, getlocalip(&ip));
  EXPECT_STREQ("10.77.0.1", ip);
  char* mac = nullptr;
  ASSERT_EQ(0, getlocalmac(&mac));
  ASSERT_EQ(17u, strlen(mac));
  for (int i = 0; i < 17; ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(':', mac[i]) << mac;
    } else {
      EXPECT_TRUE(isdigit(mac[i]) || (mac[i] >= 'A' && mac[i] <= 'F')) << mac;
    }
  }
  unsigned char* raw = nullptr;
  ASSERT_EQ(0, getlocalrawmac(&raw));
  char fromRaw[18];
  snprintf(fromRaw, sizeof fromRaw, "%02X:%02X:%02X:%02X:%02X:%02X", raw[0], raw[1], raw[2],
           raw[3], raw[4], raw[5]);
  EXPECT_STREQ(fromRaw, mac);
  xfree(ip);
  xfree(mac);
  xfree(raw);
}

TEST(StrataNetwork, MissingInterface) {
  if (!in_sandbox()) GTEST_SKIP() << "needs the sandbox";
  LogCapture log;
  int before = open_descriptors();
  char* ip = nullptr;
  EXPECT_EQ(-1, strata_getlocalip_of("nosuch0", &ip));
  EXPECT_STREQ("No IP: ioctl function fail for interface nosuch0", ip);
  EXPECT_TRUE(LogCapture::lines().empty());
  char* mac = nullptr;
  EXPECT_EQ(-1, strata_getlocalmac_of("nosuch0", &mac));
  EXPECT_STREQ("No MAC: ioctl function fail for interface nosuch0", mac);
  unsigned char* raw = reinterpret_cast<unsigned char*>(&before);
  EXPECT_EQ(-1, strata_getlocalrawmac_of("nosuch0", &raw));
  EXPECT_EQ(nullptr, raw);
  ASSERT_EQ(2u, LogCapture::lines().size());
  EXPECT_EQ("Cstylecode->getlocalmac error: No MAC: ioctl function fail for interface nosuch0",
            LogCapture::lines()[0]);
  EXPECT_EQ(LogCapture::lines()[0], LogCapture::lines()[1]);
  EXPECT_EQ(before, open_descriptors());
  xfree(ip);
  xfree(mac);
}

// Whether a datagram sent to the group comes back to this host.
bool loops_back(int loopback) {
  const char* group = "239.192.39.238";
  const int port = 45222;
  int incoming = make_localudpclient_socket_incoming(group, port);
  int outgoing = make_localudpclient_socket_outgoing(group, port, 1, loopback);
  EXPECT_GE(incoming, 0);
  EXPECT_GE(outgoing, 0);
  sockaddr_in destination;
  memset(&destination, 0, sizeof destination);
  destination.sin_family = AF_INET;
  destination.sin_port = htons(port);
  destination.sin_addr.s_addr = inet_addr(group);
  sendto(outgoing, "ping", 4, 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination);
  pollfd ready = {incoming, POLLIN, 0};
  bool arrived = poll(&ready, 1, 500) == 1;
  close(incoming);
  close(outgoing);
  return arrived;
}

TEST(StrataNetwork, MulticastLoopbackFollowsTheFlag) {
  if (!in_sandbox()) GTEST_SKIP() << "multicast only inside the sandbox";
  EXPECT_TRUE(loops_back(1));
  EXPECT_FALSE(loops_back(0));
}

// The range the system picks the source ports of connects from, narrowed
// to one port for the life of the object, then put back.  The setting
// belongs to the sandbox's network namespace alone.
class OnlySourcePort {
 public:
  explicit OnlySourcePort(int port) {
    std::ifstream(kPath) >> low_ >> high_;
    std::ofstream(kPath) << port << ' ' << port << '\n';
    int low = 0;
    int high = 0;
    std::ifstream(kPath) >> low >> high;
    narrowed_ = low == port && high == port;
  }
  ~OnlySourcePort() { std::ofstream(kPath) << low_ << ' ' << high_ << '\n'; }
  OnlySourcePort(const OnlySourcePort&) = delete;
  OnlySourcePort& operator=(const OnlySourcePort&) = delete;
  bool narrowed() const { return narrowed_; }

 private:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/ip_local_port_range";
  int low_ = 32768;
  int high_ = 60999;
  bool narrowed_ = false;
};

// With the source ports narrowed to one port where nothing listens, every
// connect to it is given that port and meets itself, as a connect to the
// database manager's port (inside the range) may by chance while the
// database manager is down.  Each client must see the refused connect that
// it stands for, never read its own request back as the answer, and must
// leave the port free: it connects twice, and a server binds the port at
// once afterwards.
TEST(StrataNetwork, ConnectThatMeetsItselfIsRefused) {
  if (!in_sandbox()) GTEST_SKIP() << "changes the network settings of the sandbox";
  const std::string refused = "Cstylecode->make_internettcpclient_socket connect failed with error '" +
                              std::string(strerror(ECONNREFUSED)) + "' for pid=" +
                              std::to_string(getpid());
  struct {
    const char* client;
    int (*connectOnce)(int port);  // the client's own result
    int failed;
    bool refusedErrno;
  } cases[] = {
      {"connect without a deadline",
       [](int to) { return make_internettcpclient_socket("127.0.0.1", to); }, -1, true},
      {"connect with a deadline",
       [](int to) {
         return make_internettcpclient_socket_timed("127.0.0.1", to, strata_deadline_after(5000));
       },
       -1, true},
      {"database request",
       [](int to) {
         char* payload = nullptr;
         int result = dbmanager_sql_request(to, "SELECT", "SELECT 1", &payload);
         xfree(payload);
         return result;
       },
       DBMANAGER_NO_CONNECTION, false},
  };
  for (const auto& c : cases) {
    int port = 0;
    int probe = make_internet_socket_randomport(&port, 1);
    ASSERT_GE(probe, 0);
    close(probe);  // never connected: the port is free again at once
    {
      OnlySourcePort only(port);
      ASSERT_TRUE(only.narrowed());
      int before = open_descriptors();
      for (int attempt = 1; attempt <= 2; ++attempt) {
        LogCapture log;
        errno = 0;
        int result = c.connectOnce(port);
        int failure = errno;
        EXPECT_EQ(c.failed, result) << c.client << ", attempt " << attempt;
        if (c.refusedErrno) {
          EXPECT_EQ(ECONNREFUSED, failure)
              << c.client << ", attempt " << attempt << ": " << strerror(failure);
          if (result >= 0) close(result);
        }
        EXPECT_TRUE(log.has(refused)) << c.client << ", attempt " << attempt << "\n" << log.all();
      }
      EXPECT_EQ(before, open_descriptors()) << c.client;
    }
    int server = make_internet_socket(port, 1);
    EXPECT_GE(server, 0) << c.client << " left the port held: " << strerror(errno);
    int client = make_internettcpclient_socket("127.0.0.1", port);
    EXPECT_GE(client, 0) << c.client;
    EXPECT_FALSE(strata_is_self_connect(client)) << c.client;
    close(client);
    close(server);
  }
}

}  // namespace
