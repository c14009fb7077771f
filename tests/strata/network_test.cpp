// Network information of eth0 and the multicast sockets.  Runs only inside
// the sandbox, whose eth0 is a private veth link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libstrata/Cstylecode.h"
#include "libstrata/Cstylecode_internal.h"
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

}  // namespace
