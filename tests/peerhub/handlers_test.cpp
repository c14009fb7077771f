// The search and attach handlers inside the sandbox, with no database manager
// running: the datagrams that are refused before the database is asked, the
// flag that reads as disabled when the database cannot be reached, and the
// attach handler's runner that cannot be recorded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "peerhub/m2mattachhandler.h"
#include "peerhub/m2msearchhandler.h"
#include "tests/peerhub/logcapture.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kRequest = {0x7A, 0x55, 0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x01, 0x32, 0x15};
const Bytes kResponse = {0x7B, 0x56, 0x00, 0x07, 0x00, 0x03, 0x00, 0x10, 0x0A, 0x01, 0xA8, 0xC0, 0x9F,
                         0xAB, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01, 0x00, 0x00, 0x00, 0x13, 0x2F};

class SearchHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("M2M_SANDBOX") == nullptr) {
            GTEST_SKIP() << "uses the discovery group: runs only inside tests/sandbox/sandbox";
        }
    }

    // Multicasts the bytes to the discovery group with loopback on, so that
    // the handler's socket on this host receives them, and waits for them.
    void deliver(M2MSearchHandler& handler, const Bytes& bytes) {
        const int sender = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sender, 0);
        unsigned char loop = 1;
        setsockopt(sender, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(45222);
        inet_aton("239.192.39.238", &group.sin_addr);
        ASSERT_EQ(sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
                  static_cast<ssize_t>(bytes.size()));
        close(sender);
        pollfd wanted{handler.getMulticastSocketFd(), POLLIN, 0};
        ASSERT_EQ(poll(&wanted, 1, 2000), 1) << "the datagram did not arrive";
    }
};

}  // namespace

TEST_F(SearchHandlerTest, RefusesWhatIsNotAValidRequestOfAnEnabledController) {
    M2MSearchHandler handler;
    ASSERT_GE(handler.getMulticastSocketFd(), 0);
    const int fd = handler.getMulticastSocketFd();

    Bytes badCrc = kRequest;
    badCrc[10] ^= 0x01;
    Bytes twelve = kRequest;
    twelve.push_back(0x00);
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        const char* line;
    } cases[] = {
        {"another controller's response", kResponse, 0, nullptr},
        {"12 bytes beginning 7A 55", twelve, 10,
         "m2msearchhandler->didReceiveCustomGatewayData unknown multicast datagram received, ignore it"},
        {"a request with a wrong CRC", badCrc, 4,
         "m2msearchhandler->didReceiveCustomGatewayData cannot build Search4Neighbours Request struct from multicast datagram received"},
        // No database manager: the flag cannot be read and counts as disabled.
        {"a valid request while the flag cannot be read", kRequest, 10,
         "M2Mutil->m2m_attachlisteningisenabled query error from tarn server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliver(handler, c.bytes);
        LogCapture log;
        EXPECT_EQ(handler.didReceiveCustomGatewayData(nullptr, fd), c.result);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << "missing line: " << c.line;
        }
        EXPECT_FALSE(log.contains("m2mattachhandler")) << "no runner may be made";
    }
}

TEST_F(SearchHandlerTest, ReadsNothingForAnotherDescriptor) {
    M2MSearchHandler handler;
    ASSERT_GE(handler.getMulticastSocketFd(), 0);
    deliver(handler, kResponse);
    EXPECT_EQ(handler.didReceiveCustomGatewayData(nullptr, handler.getMulticastSocketFd() + 100), 10);
    pollfd still{handler.getMulticastSocketFd(), POLLIN, 0};
    EXPECT_EQ(poll(&still, 1, 0), 1) << "the datagram must still be waiting";
    EXPECT_EQ(handler.didReceiveCustomGatewayData(nullptr, handler.getMulticastSocketFd()), 0);
}

TEST(AttachHandler, KeepsThePortAndClosesOnlyItsOwnSocket) {
    if (std::getenv("M2M_SANDBOX") == nullptr) {
        GTEST_SKIP() << "asks the database manager's port: runs only inside tests/sandbox/sandbox";
    }
    M2MSearchRequest request(7, "0.0.3");
    request.setSSLEnable(false);
    request.setIPAddress("10.77.0.2");
    auto* handler = new M2MAttachHandler(&request);
    const int socketBefore = handler->getListenForAttachSocket();
    const int port = handler->getListenForAttachOnPort();
    ASSERT_GE(socketBefore, 0);
    ASSERT_GT(port, 0);
    EXPECT_STREQ(handler->getSearchRequest()->getIPAddress(), "10.77.0.2");
    EXPECT_NE(handler->getSearchRequest(), &request) << "the handler keeps its own copy";
    EXPECT_EQ(handler->didReceiveCustomGatewayData(nullptr, socketBefore + 100), 3);

    LogCapture log;
    // No database manager runs here: the runner cannot be recorded.
    EXPECT_EQ(handler->createAndRunNewRunner(false, "586"), 13);
    EXPECT_TRUE(log.contains("m2mattachhandler->createAndRunNewRunner error on creation of the new runner"));
    EXPECT_EQ(handler->getListenForAttachSocket(), -1);
    EXPECT_EQ(handler->getListenForAttachOnPort(), port);

    // The number of the closed socket goes to the next descriptor opened;
    // destroying the handler must leave that one alone.
    const int reused = open("/dev/null", O_RDONLY);
    ASSERT_GE(reused, 0);
    delete handler;
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
}
