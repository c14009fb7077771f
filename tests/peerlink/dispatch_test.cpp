// The dispatch of one connection: what each kind of datagram gets back, and
// how a datagram is read when it comes in pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/peerlink/sessionfixture.h"

namespace {

using namespace sessiontest;

class Dispatch : public SessionTest {};

TEST_F(Dispatch, EachKindOfDatagramGetsItsAnswer) {
    struct Case {
        const char* what;
        std::string bytes;
        Finish finish;
        int result;            // the handler's result
        int replied;           // the reply's "result", -1 for no reply at all
        const char* function;  // the reply's "function" ("" when none is echoed)
        const char* msgID;     // the reply's "msg_id"
    };
    const std::string zeros(16, '\0');
    const Case cases[] = {
        {"type Request", request("attach", "", "", NEIGHBOUR_UID, "Request"), Finish::Keep, 10, -1, "", ""},
        {"type REQUEST", request("getstatus", "", "", NEIGHBOUR_UID, "REQUEST"), Finish::Keep, 10, -1, "", ""},
        {"no type", "{\"function\":\"discovery\",\"msg_id\":\"AAAAAAAA\"}", Finish::Keep, 10, -1, "", ""},
        {"function ATTACH", request("ATTACH", "", ""), Finish::Keep, 2, 2, "ATTACH", "AAAAAAAA"},
        {"function changestatus", request("changestatus", "", ""), Finish::Keep, 2, 2, "changestatus", "AAAAAAAA"},
        {"function expire", request("expire", "", "", NEIGHBOUR_UID, "request", "BBBBBBBB"), Finish::Keep, 2, 2,
         "expire", "BBBBBBBB"},
        {"an attach response", request("attach", "", "", NEIGHBOUR_UID, "response", "CCCCCCCC"), Finish::Keep, 2,
         2, "attach", "CCCCCCCC"},
        {"only zero bytes", zeros, Finish::Keep, 2, 2, "", ""},
        {"junk", "not json at all", Finish::HalfClose, 2, 2, "", ""},
        {"nothing, then the peer's end", "", Finish::HalfClose, 6, 6, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = exchange(c.bytes, c.finish);
        EXPECT_EQ(c.result, reply.result);
        if (c.replied < 0) {
            EXPECT_FALSE(reply.answered()) << reply.text;
            continue;
        }
        ASSERT_TRUE(reply.answered());
        EXPECT_EQ(c.replied, reply.code());
        EXPECT_EQ("response", reply.member("type"));
        EXPECT_EQ(c.function, reply.member("function"));
        EXPECT_EQ(c.msgID, reply.member("msg_id"));
        EXPECT_EQ("", reply.member("token"));
        EXPECT_EQ(handler->getSourceUID(), reply.member("source"));
        EXPECT_EQ(reply.member("function").empty() ? "" : NEIGHBOUR_UID, reply.member("target"));
    }
    // None of these touched the session.
    EXPECT_EQ(-1, handler->getNeighbour()->getID());
    EXPECT_EQ(nullptr, handler->getClientBrowser());
}

TEST_F(Dispatch, PeerThatClosesBeforeSendingGetsSix) {
    EXPECT_EQ(6, exchange("", Finish::Close).result);
}

// Whether the text read so far is worth waiting for: the read stops as soon
// as it is whole or no byte could mend it.
TEST(DatagramFraming, MoreBytesAreAwaitedOnlyWhileTheyCouldMendTheText) {
    struct Case {
        std::string text;
        bool needsMore;
    };
    const Case cases[] = {
        {"{\"type\":\"request\"}", false},
        {"[1,2]", false},
        {"", true},
        {"{\"type\":\"req", true},
        {"{\"type\":tru", true},
        {"{\"a\":1,", true},
        {"{\"a\":\"\\u00", true},
        // Cut inside a character of two, three and four bytes.
        {"{\"name\":\"\xC3", true},
        {"{\"name\":\"\xE2\x82", true},
        {"{\"name\":\"\xF0\x9F\x98", true},
        // Whole characters that do not make a valid text are no reason to wait.
        {"{\"name\":\"\xC3\xA9\"}", false},
        {"{\"name\":\"\xFF\"}", false},
        {"{\"a\":1,}x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.needsMore, M2MClientHandler::datagramNeedsMoreBytes(c.text)) << c.text;
    }
}

// A datagram that arrives in pieces is read whole, a cut through a UTF-8
// character included: the handler answers the request, not junk.
TEST_F(Dispatch, DatagramInPiecesIsReadWhole) {
    const std::string text =
        request("getstatus", "", "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"P\xC3\xB6WER\"}]}]");
    const size_t cuts[] = {10, text.find('\xC3') + 1, text.size() - 3};
    int client = connectTo(port);
    std::thread neighbour([&] {
        size_t from = 0;
        for (size_t cut : cuts) {
            send(client, text.data() + from, cut - from, 0);
            from = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        send(client, text.data() + from, text.size() - from, 0);
    });
    int result = handler->didReceiveCustomGatewayData(nullptr, handler->getListeningSocket());
    neighbour.join();
    Reply reply;
    reply.text = readToEnd(client);
    close(client);
    // No session: the get-status check fails, which only a whole request reaches.
    EXPECT_EQ(0, result);
    EXPECT_EQ(11, reply.code()) << reply.text;
    EXPECT_EQ("getstatus", reply.member("function"));
}

}  // namespace
