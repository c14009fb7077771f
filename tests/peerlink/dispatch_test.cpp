// The dispatch of one connection: what each kind of datagram gets back, and
// how a datagram is read when it comes in pieces; how many waiting
// connections one pass takes, and the bounds of the table as the runner
// keeps them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/moving_clock.h"
#include "tests/peerhub/logcapture.h"
#include "tests/peerlink/sessionfixture.h"

namespace {

using namespace sessiontest;

// Whether the runner has closed the client's connection.
bool closedByRunner(int client) {
    pollfd ended = {client, POLLRDHUP, 0};
    return poll(&ended, 1, 0) == 1;
}

// What the runner wrote to a client, and whether it closed the connection.
struct Received {
    std::string text;
    bool ended = false;
};

// What came to each client, read without ever blocking: the runner may have
// closed a connection with an answer its client has not read yet, so what
// is there is read, and the kernel's last bytes and the end come as it is
// read.  A connection the runner keeps open is left after about 80 ms, so
// that a fault fails the assertion that names it instead of holding the
// test.
std::vector<Received> readEach(const std::vector<int>& clients) {
    std::vector<Received> received(clients.size());
    char buffer[4096];
    for (int round = 0; round < 40; ++round) {
        bool open = false;
        for (size_t i = 0; i < clients.size(); ++i) {
            for (int piece = 0; piece < 40 && !received[i].ended; ++piece) {
                ssize_t count = recv(clients[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (count > 0) {
                    received[i].text.append(buffer, static_cast<size_t>(count));
                    continue;
                }
                if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                }
                received[i].ended = true;
            }
            open = open || !received[i].ended;
        }
        if (!open) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return received;
}

Received readWhatCame(int client) {
    return readEach({client}).front();
}

bool endsOnceRead(int client) {
    return readWhatCame(client).ended;
}

int endedAmong(const std::vector<int>& clients) {
    int ended = 0;
    for (const Received& received : readEach(clients)) {
        ended += received.ended ? 1 : 0;
    }
    return ended;
}

// How many of the clients' connections the runner has closed, for clients
// it has written nothing to: the end shows at once.
int closedAmong(const std::vector<int>& clients) {
    int closed = 0;
    for (int client : clients) {
        closed += closedByRunner(client) ? 1 : 0;
    }
    return closed;
}

void closeAll(const std::vector<int>& clients) {
    for (int client : clients) {
        close(client);
    }
}

// Whether the runner has written to the client (or closed it), without
// waiting.
bool answered(int client) {
    pollfd ready = {client, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
}

// The client's host resets the connection, as a host does that gives a try
// up at once.
void resetByHost(int client) {
    const linger reset = {1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(client);
}

// A TLS peer on loopback from the given address, whose steps the test
// paces: its ClientHello goes out at once, the rest of its handshake and
// each byte of its datagram when the test says.
class TlsPeer {
public:
    TlsPeer(SSL_CTX* context, int port, const char* from)
        : descriptor(connectLoopback(port, from)), session(SSL_new(context)) {
        fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
        SSL_set_fd(session, descriptor);
        // Sends the ClientHello; the answer is not there yet.
        EXPECT_EQ(-1, SSL_connect(session));
    }
    ~TlsPeer() {
        SSL_free(session);
        close(descriptor);
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    // The client's side of the rest of the handshake, once the runner's
    // answer has come: true when it is done.
    bool completeHandshake() { return SSL_connect(session) == 1; }
    bool sendByte(char byte) { return SSL_write(session, &byte, 1) == 1; }

    const int descriptor;
    SSL* const session;
};

class Dispatch : public SessionTest {
protected:
    // One connection from each of count addresses prefix.1, prefix.2, ...,
    // each with the first byte of a datagram.
    std::vector<int> openFrom(const std::string& prefix, int count) {
        std::vector<int> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(connectLoopback(port, (prefix + "." + std::to_string(i + 1)).c_str()));
            EXPECT_EQ(1, send(clients.back(), "{", 1, 0));
        }
        return clients;
    }
    // A pass over the listening socket once what was sent has arrived.
    void passOverWhatArrived() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        handler->didReceiveCustomGatewayData(nullptr, handler->getListeningSocket());
    }
    // A connection from address that has sent these bytes, once a pass has
    // taken it.
    int comes(const char* address, const std::string& bytes) {
        int client = connectLoopback(port, address);
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(client, bytes.data(), bytes.size(), 0));
        passOverWhatArrived();
        return client;
    }
    // count connections from prefix.first, prefix.first + 1, ..., each of
    // which has sent a whole datagram whose long answer its peer does not
    // read: they hold their places within their limits, their first step
    // completed, until their response's step has taken its limit.  Placed
    // on a MovingClock, they stay within them however slow the machine.
    std::vector<int> holdPlaces(const std::string& prefix, int first, int count) {
        const std::string unread = request("unknown", "", "", NEIGHBOUR_UID, "request", std::string(60000, 'n'));
        // Small buffers on both ends, so that an answer of 60,000 bytes waits
        // for its reader: the accepted connections take the listening
        // socket's.
        const int small = 4096;
        setsockopt(handler->getListeningSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::vector<int> clients;
        for (int i = first; i < first + count; ++i) {
            clients.push_back(connectLoopback(port, (prefix + "." + std::to_string(i)).c_str(), small));
            EXPECT_EQ(static_cast<ssize_t>(unread.size()), send(clients.back(), unread.data(), unread.size(), 0));
        }
        passOverWhatArrived();
        for (int pass = 0; pass < 20; ++pass) {
            handler->didReceiveCustomGatewayData(nullptr, -1);
        }
        return clients;
    }
    // The rest of a datagram, sent on a connection the runner holds, and
    // passes until the runner has let that connection go: what came back.
    Reply answerOnceWhole(int client, const std::string& rest) {
        const int held = handler->getConnectionCount();
        EXPECT_EQ(static_cast<ssize_t>(rest.size()), send(client, rest.data(), rest.size(), 0));
        for (int pass = 0; pass < 50 && handler->getConnectionCount() == held; ++pass) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            handler->didReceiveCustomGatewayData(nullptr, -1);
        }
        Reply reply;
        reply.text = readWhatCame(client).text;
        return reply;
    }
    // Passes, at most 50, until the runner has written to a client that
    // waits for a place: what came.
    Reply answerOncePlaced(int client) {
        for (int pass = 0; pass < 50 && !answered(client); ++pass) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            handler->didReceiveCustomGatewayData(nullptr, -1);
        }
        Reply reply;
        reply.text = readWhatCame(client).text;
        return reply;
    }
    // Closes the clients and steps the runner until it has let every
    // connection go.
    void endAll(const std::vector<int>& clients) {
        closeAll(clients);
        for (int pass = 0; pass < 50 && handler->getConnectionCount() > 0; ++pass) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            handler->didReceiveCustomGatewayData(nullptr, -1);
        }
        ASSERT_EQ(0, handler->getConnectionCount());
    }
};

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

// A datagram longer than the longest one is cut there: what was taken is
// handled (not JSON, so an unknown function), and nothing is written past
// the end of what one datagram may hold.  The longest itself is taken whole,
// so a request that ends just at the limit is served and one a byte longer
// is not.
TEST_F(Dispatch, DatagramBeyondTheLongestIsCutThere) {
    // A discovery request padded to exactly this many bytes.
    auto discoveryOfLength = [](size_t length) {
        const std::string unpadded = request("discovery", "", "\"context_id\":\"\",\"padding\":\"\"");
        return request("discovery", "",
                       "\"context_id\":\"\",\"padding\":\"" + std::string(length - unpadded.size(), 'x') + "\"");
    };
    // Written out, not read from the handler: the limit is what is tested.
    const size_t longest = 65535;
    struct Case {
        const char* what;
        std::string bytes;
        int replied;           // the reply's "result"
        const char* function;  // the reply's "function", "" when what was taken is not JSON
    };
    const Case cases[] = {
        // Served, so refused by the session check: there is no session.
        {"the longest, whole", discoveryOfLength(longest), 29, "discovery"},
        {"a byte beyond the longest", discoveryOfLength(longest + 1), 2, ""},
        {"far beyond, unterminated", "{\"type\":\"request\",\"function\":\"" + std::string(70000, 'x'), 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = exchange(c.bytes);
        EXPECT_EQ(c.replied, reply.result);
        EXPECT_EQ(c.replied, reply.code());
        EXPECT_EQ(c.function, reply.member("function"));
    }
}

// Whether the text received so far is a whole datagram, fed in one piece
// and byte by byte: it is whole once what it opens closes, at once when it
// cannot be JSON, and at a zero byte.
TEST(DatagramFraming, TextIsWholeOnceItsOutermostValueCloses) {
    struct Case {
        std::string text;
        bool whole;
    };
    const Case cases[] = {
        {"{\"type\":\"request\"}", true},
        {"[1,2]", true},
        {" \r\n\t{}", true},
        {"", false},
        {"  ", false},
        {"{\"type\":\"req", false},
        {"{\"a\":{\"b\":[1,2]}", false},
        // Brackets and quotes inside strings do not count; nor does an
        // escaped quote end one.
        {"{\"a\":\"}]\"", false},
        {"{\"a\":\"\\\"}\"", false},
        {"{\"a\":\"\\\\\"}", true},
        {"{\"name\":\"\xC3", false},
        // What cannot begin a JSON text is answered as it is.
        {"not json", true},
        {"123", true},
        {std::string("{\"a\"\0", 5), true},
        {std::string("\0", 1), true},
        {"{\"a\":1}trailing", true},
    };
    for (const Case& c : cases) {
        M2MClientHandler::DatagramFraming once;
        once.feed(c.text.data(), c.text.size());
        EXPECT_EQ(c.whole, once.whole()) << c.text;
        M2MClientHandler::DatagramFraming bytewise;
        for (char byte : c.text) {
            bytewise.feed(&byte, 1);
        }
        EXPECT_EQ(c.whole, bytewise.whole()) << c.text;
    }
}

// A datagram that arrives in pieces is read whole, a cut through a UTF-8
// character included: the handler answers the request, not junk.
TEST_F(Dispatch, DatagramInPiecesIsReadWhole) {
    const std::string text =
        request("getstatus", "", "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"P\xC3\xB6WER\"}]}]");
    const size_t cuts[] = {10, text.find('\xC3') + 1, text.size() - 3};
    int client = connectLoopback(port);
    std::thread neighbour([&] {
        size_t from = 0;
        for (size_t cut : cuts) {
            send(client, text.data() + from, cut - from, 0);
            from = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        send(client, text.data() + from, text.size() - from, 0);
    });
    int result = serveUntilDone();
    neighbour.join();
    Reply reply;
    reply.text = readToEnd(client);
    close(client);
    // No session: the get-status check fails, which only a whole request reaches.
    EXPECT_EQ(0, result);
    EXPECT_EQ(11, reply.code()) << reply.text;
    EXPECT_EQ("getstatus", reply.member("function"));
}

// One pass of the listening socket accepts at most as many connections as
// the table holds, then steps the table: hosts that connect as fast as they
// are closed can so never keep the loop accepting.  The recorded
// neighbour's connection with half its datagram in the table, and 20
// connections from 20 addresses waiting, each with the start of a datagram:
// the pass takes 16 of them (15 take the places left, the 16th waits for
// one: no newcomer is closed before its first step, nor the neighbour's
// connection), leaves 4 in the kernel's queue, answers the neighbour once
// the rest of its datagram is there, and gives its place to the one that
// waited.
TEST_F(Dispatch, OnePassAcceptsAtMostATableWorthThenSteps) {
    const std::string token = attach();
    const std::string text = request("getstatus", token, "\"objects\":[{\"id\":12}]");
    int neighbour = connectLoopback(port, "127.0.0.1");
    ASSERT_EQ(10, send(neighbour, text.data(), 10, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handler->didReceiveCustomGatewayData(nullptr, handler->getListeningSocket());
    ASSERT_EQ(1, handler->getConnectionCount());

    const std::vector<int> waiting = openFrom("127.0.1", 20);
    send(neighbour, text.data() + 10, text.size() - 10, 0);
    passOverWhatArrived();

    EXPECT_EQ(0, closedAmong(waiting)) << "of 20 waiting connections, the pass took 16 and closed none";
    EXPECT_EQ(16, handler->getConnectionCount()) << "16 newcomers held; the neighbour's answered";
    pollfd answered = {neighbour, POLLIN, 0};
    EXPECT_EQ(1, poll(&answered, 1, 0)) << "the neighbour's datagram was served in the same pass";
    Reply reply;
    reply.text = readWhatCame(neighbour).text;
    EXPECT_EQ(0, reply.code()) << reply.text;

    close(neighbour);
    closeAll(waiting);
}

// One source address holds at most four connections: when a fifth of it
// comes, that address loses one of its own, and none of another address
// that holds four too.  None of the four is stale here.  While they are in
// time for their first flight, none has shown nothing, and the newest that
// waits goes: the fifth itself; once they have had that time without
// completing it, the one longest in its step (the first accepted).
TEST_F(Dispatch, AFifthConnectionOfOneAddressClosesOneOfItsOwn) {
    struct Case {
        const char* what;
        const char* same;   // the address that opens five
        const char* other;  // the address that holds four
        long long before;   // how long the four have been in their step when the fifth comes
        const char* closed; // the five of the same address, x for closed
    };
    const Case cases[] = {
        {"the four in time for their first flight", "127.0.3.1", "127.0.3.2", 0, "....x"},
        {"the four past it", "127.0.3.3", "127.0.3.4", StrataStreamBounds::WHOLE_FLIGHT_MILLISECONDS + 100,
         "x...."},
    };
    auto acceptFrom = [this](const char* address) {
        int client = connectLoopback(port, address);
        EXPECT_EQ(1, send(client, "{", 1, 0));
        pollfd handedOver = {handler->getListeningSocket(), POLLIN, 0};
        poll(&handedOver, 1, 5000);
        handler->didReceiveCustomGatewayData(nullptr, handler->getListeningSocket());
        return client;
    };
    auto closed = [](const std::vector<int>& clients) {
        std::string marks;
        for (int client : clients) {
            marks += closedByRunner(client) ? "x" : ".";
        }
        return marks;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each look at it is a later instant, so each accept is later than
        // the one before.
        MovingClock clock;
        std::vector<int> other;
        std::vector<int> same;
        for (int i = 0; i < 4; ++i) {
            other.push_back(acceptFrom(c.other));
        }
        for (int i = 0; i < 4; ++i) {
            same.push_back(acceptFrom(c.same));
        }
        clock.advance(c.before);
        same.push_back(acceptFrom(c.same));
        EXPECT_EQ(8, handler->getConnectionCount());
        EXPECT_EQ(c.closed, closed(same));
        EXPECT_EQ("....", closed(other));
        other.insert(other.end(), same.begin(), same.end());
        endAll(other);
    }
}

// Once the neighbour is recorded, the bounds spare the address it attaches
// and sends from, which its client browser holds, even where its pushes go
// to another address of its own (the one it announced).  Its connection,
// open first with the start of its datagram, is the longest in its step
// when 16 other addresses each open one: once they have had the time for
// their first flight, one of them is closed for the one that waits, not the
// neighbour's, which is then answered.
TEST_F(Dispatch, TheNeighboursSourceAddressIsSparedWherePushesGoElsewhere) {
    const std::string token = attach();
    const long neighbourID = handler->getNeighbour()->getID();
    run("UPDATE ORVLD_NEIGHBOUR SET HOST_IP_ADDRESS = '127.0.0.200' WHERE ID = " + std::to_string(neighbourID) + ";");
    handler->getNeighbour()->setIpAddress("127.0.0.200");
    ASSERT_EQ("127.0.0.1", handler->getClientBrowser()->getIPAddress());

    const std::string text = request("getstatus", token, "\"objects\":[{\"id\":12}]");
    int neighbour = connectLoopback(port, "127.0.0.1");
    ASSERT_EQ(1, send(neighbour, text.data(), 1, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handler->didReceiveCustomGatewayData(nullptr, handler->getListeningSocket());
    ASSERT_EQ(1, handler->getConnectionCount());
    const std::vector<int> others = openFrom("127.0.2", 16);
    {
        MovingClock clock;
        passOverWhatArrived();
        EXPECT_EQ(17, handler->getConnectionCount()) << "15 took the places left, the 16th waits";
        clock.advance(StrataStreamBounds::WHOLE_FLIGHT_MILLISECONDS + 100);
        handler->didReceiveCustomGatewayData(nullptr, -1);
    }
    EXPECT_EQ(16, handler->getConnectionCount());

    EXPECT_FALSE(closedByRunner(neighbour)) << "the neighbour's connection was closed for another address";
    EXPECT_EQ(1, closedAmong(others));
    const Reply reply = answerOnceWhole(neighbour, text.substr(1));
    EXPECT_EQ(0, reply.code()) << reply.text;

    close(neighbour);
    closeAll(others);
}

// A neighbour not recorded yet is in the middle of its datagram; 15 other
// addresses, whose connections took their places 3 s before (their step's
// limit has passed), each send a byte meanwhile, which counts for nothing;
// then a 17th connection comes: one of the 15 is closed, not the
// neighbour, which is answered when the rest of its datagram comes.
TEST_F(Dispatch, BytesThatTrickleInKeepNoConnectionFromBeingStale) {
    const std::vector<int> holders = openFrom("127.0.8", 15);
    passOverWhatArrived();
    ASSERT_EQ(15, handler->getConnectionCount());
    const std::string text = request("getstatus", "", "\"objects\":[{\"id\":12}]");
    int neighbour = -1;
    int newcomer = -1;
    {
        MovingClock clock;
        clock.advance(3000);
        neighbour = connectLoopback(port, "127.0.9.1");
        ASSERT_EQ(10, send(neighbour, text.data(), 10, 0));
        passOverWhatArrived();
        ASSERT_EQ(16, handler->getConnectionCount());
        clock.advance(50);
        for (int client : holders) {
            ASSERT_EQ(1, send(client, " ", 1, 0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        handler->didReceiveCustomGatewayData(nullptr, -1);
        clock.advance(50);
        newcomer = connectLoopback(port, "127.0.9.2");
        ASSERT_EQ(1, send(newcomer, "{", 1, 0));
        passOverWhatArrived();
    }
    EXPECT_EQ(16, handler->getConnectionCount());
    EXPECT_FALSE(closedByRunner(neighbour)) << "the neighbour's connection was closed for those that trickle";
    EXPECT_EQ(1, closedAmong(holders));
    const Reply reply = answerOnceWhole(neighbour, text.substr(10));
    EXPECT_EQ(11, reply.code()) << "answered: no session yet; " << reply.text;

    close(neighbour);
    close(newcomer);
    closeAll(holders);
}

// Every place taken by a connection within its limits that has completed
// its first step (a datagram whose long answer its peer does not read): a
// connection that comes waits, neither stepped nor closed for them, and is
// answered once one of them ends; when none ends, it takes the place of one
// whose step has taken its limit; and one that finds no place within its
// own time is closed unanswered.
TEST_F(Dispatch, AConnectionThatFindsNoPlaceWaitsForOne) {
    const std::string text = request("getstatus", "", "\"objects\":[{\"id\":12}]");

    std::vector<int> holders;
    {
        MovingClock clock;
        holders = holdPlaces("127.0.10", 1, 16);
        ASSERT_EQ(16, handler->getConnectionCount());
        const int peer = comes("127.0.11.1", text);
        EXPECT_EQ(17, handler->getConnectionCount());
        EXPECT_FALSE(answered(peer)) << "served without a place";
        EXPECT_EQ(0, endedAmong(holders)) << "a holder within its limits was closed for the one that waits";
        // A holder goes: its place is the peer's.
        close(holders.front());
        holders.erase(holders.begin());
        for (int pass = 0; pass < 50 && !answered(peer); ++pass) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            handler->didReceiveCustomGatewayData(nullptr, -1);
        }
        ASSERT_TRUE(answered(peer)) << "not served once a place came free";
        Reply reply;
        reply.text = readWhatCame(peer).text;
        EXPECT_EQ(11, reply.code()) << "answered: no session yet; " << reply.text;
        close(peer);
    }

    {
        MovingClock clock;
        const std::vector<int> more = holdPlaces("127.0.10", 17, 1);
        holders.insert(holders.end(), more.begin(), more.end());
        ASSERT_EQ(16, handler->getConnectionCount());
        const int second = comes("127.0.11.2", text);
        EXPECT_FALSE(answered(second));
        // The holders' answers have taken their step's limit: one of them
        // makes way.
        clock.advance(StrataStreamBounds::STEP_MILLISECONDS + 100);
        handler->expireConnections(nullptr);
        for (int pass = 0; pass < 50 && !answered(second); ++pass) {
            handler->didReceiveCustomGatewayData(nullptr, -1);
        }
        EXPECT_TRUE(answered(second)) << "no place was made of a stale holder";
        // The runner closed a holder whose answer its peer had not read: the
        // peer sees the end once it has read what the kernel still held.
        EXPECT_EQ(1, endedAmong(holders)) << "one stale holder";
        close(second);
    }
    endAll(holders);

    // Fresh holders, and one that comes while they are within their limits
    // and waits past its own deadline: it is closed, never served.
    MovingClock clock;
    holders = holdPlaces("127.0.12", 1, 16);
    clock.advance(StrataStreamBounds::STEP_MILLISECONDS / 2);
    const int third = comes("127.0.11.3", text);
    EXPECT_EQ(17, handler->getConnectionCount());
    clock.advance(M2MClientHandler::CONNECTION_MILLISECONDS + 50);
    LogCapture log;
    handler->expireConnections(nullptr);
    const Received got = readWhatCame(third);
    EXPECT_TRUE(got.ended) << "a connection that found no place within its time was kept";
    EXPECT_EQ("", got.text) << "a connection that never had a place was answered";
    EXPECT_TRUE(log.contains("no place for the connection of address <127.0.11.3> within its time"));
    close(third);
    closeAll(holders);
}

// A peer's first flight may come in two pieces (a long one in two
// segments, the second held back by the peer's stack for a delayed
// acknowledgement): a peer placed at once beside 15 holders within their
// limits has not shown nothing while its first flight may still come whole,
// so one arrival waits rather than close it, and the peer is answered once
// its second piece comes; the arrival takes the place it leaves.
TEST_F(Dispatch, AFirstFlightInTwoPiecesIsNotClosedByOneArrival) {
    const std::string text = request("getstatus", "", "\"objects\":[{\"id\":12}]");
    MovingClock clock;
    const std::vector<int> holders = holdPlaces("127.0.13", 1, 15);
    ASSERT_EQ(15, handler->getConnectionCount());
    const int peer = comes("127.0.14.1", text.substr(0, 10));
    ASSERT_EQ(16, handler->getConnectionCount()) << "the peer was not placed at once";
    clock.advance(200);
    const int arrival = comes("127.0.14.2", "{");
    EXPECT_EQ(17, handler->getConnectionCount()) << "the arrival waits";
    EXPECT_FALSE(endsOnceRead(peer)) << "a first flight in two pieces was closed by one arrival";

    const Reply reply = answerOnceWhole(peer, text.substr(10));
    EXPECT_EQ(11, reply.code()) << "answered: no session yet; " << reply.text;
    EXPECT_EQ(16, handler->getConnectionCount()) << "the arrival took the peer's place";
    EXPECT_FALSE(closedByRunner(arrival));

    close(peer);
    close(arrival);
    closeAll(holders);
}

// A waiting connection whose host has reset it holds nothing: no waiting
// place.  Every place held within its limits and 16 waiting, one of which
// its host resets: the next arrival waits in the dead one's stead, every
// live waiter stays, and the dead one is left until its time is up.
TEST_F(Dispatch, AWaiterWhoseHostResetItHoldsNoWaitingPlace) {
    MovingClock clock;
    const std::vector<int> holders = holdPlaces("127.0.15", 1, 16);
    std::vector<int> waiters = openFrom("127.0.16", 16);
    passOverWhatArrived();
    ASSERT_EQ(32, handler->getConnectionCount());
    resetByHost(waiters[5]);
    waiters.erase(waiters.begin() + 5);

    const int arrival = comes("127.0.17.1", "{");
    EXPECT_EQ(33, handler->getConnectionCount()) << "16 placed, 16 live waiting and the dead one";
    EXPECT_FALSE(closedByRunner(arrival)) << "the arrival was closed while a reset connection kept its place";
    EXPECT_EQ(0, closedAmong(waiters)) << "a live waiter was closed while a reset connection kept its place";

    close(arrival);
    closeAll(waiters);
    closeAll(holders);
}

// A peer whose try its host resets while it waits, and that tries again at
// once from the same address, keeps its place in line.  Every place held
// within its limits, the peer's first try waiting, 16 newer connections
// from 16 other addresses, then the reset and the retry, which the runner
// takes at its next passes: the reset try counts nothing against its
// address, so beyond the waiting bound the newest of the others goes,
// unanswered, and not the retry; once a place frees, the retry is answered
// before the others, which came to wait after its first try.
TEST_F(Dispatch, APeersRetryAfterAResetKeepsItsPlaceInLine) {
    const std::string text = request("getstatus", "", "\"objects\":[{\"id\":12}]");
    MovingClock clock;
    std::vector<int> holders = holdPlaces("127.0.20", 1, 16);
    const int firstTry = comes("127.0.21.1", text);
    ASSERT_EQ(17, handler->getConnectionCount()) << "the first try waits";
    std::vector<int> others = openFrom("127.0.22", 16);
    resetByHost(firstTry);
    const int retry = connectLoopback(port, "127.0.21.1");
    ASSERT_EQ(static_cast<ssize_t>(text.size()), send(retry, text.data(), text.size(), 0));
    // A pass takes a table's worth: the 16 others, then the retry.
    passOverWhatArrived();
    passOverWhatArrived();
    EXPECT_EQ(33, handler->getConnectionCount()) << "16 placed, the reset try and 16 live waiting";
    EXPECT_FALSE(closedByRunner(retry)) << "the retry was closed for those that came after its first try";
    EXPECT_EQ(1, closedAmong(others));
    EXPECT_TRUE(closedByRunner(others.back())) << "another than the newest of the others was closed";
    EXPECT_EQ("", readWhatCame(others.back()).text) << "the one closed for want of a waiting place was answered";

    close(holders.front());
    holders.erase(holders.begin());
    const Reply reply = answerOncePlaced(retry);
    EXPECT_EQ(11, reply.code()) << "the retry was not served once a place freed; " << reply.text;

    close(retry);
    closeAll(others);
    closeAll(holders);
}

// Places go to addresses in turn.  With every place held, a connection from
// an address that has had a place comes, then one from an address never
// placed: the place a holder leaves is the never-placed address's, though
// the other came to wait first, which waits for the next.
TEST_F(Dispatch, AFreePlaceGoesToTheAddressPlacedTheLongestAgo) {
    const std::string text = request("getstatus", "", "\"objects\":[{\"id\":12}]");
    ASSERT_EQ(11, exchange(text, Finish::Keep, "127.0.23.1").code()) << "the earlier place of 127.0.23.1";
    MovingClock clock;
    std::vector<int> holders = holdPlaces("127.0.24", 1, 16);
    const int placedBefore = comes("127.0.23.1", text);
    const int neverPlaced = comes("127.0.23.2", text);
    ASSERT_EQ(18, handler->getConnectionCount()) << "both wait";

    close(holders.front());
    holders.erase(holders.begin());
    const Reply reply = answerOncePlaced(neverPlaced);
    EXPECT_EQ(11, reply.code()) << "the address never placed was not served once a place freed; " << reply.text;
    EXPECT_FALSE(answered(placedBefore)) << "the address placed before was served first";

    close(placedBefore);
    close(neverPlaced);
    closeAll(holders);
}

// A connection's place is stale one step limit after it took it, however
// its peer paces its steps.  Over
// TLS, every place held by a peer that completes each step in time and
// never its datagram: its ClientHello answered at once, its handshake
// completed 1.5 s later, then its datagram a byte a second; one connection
// waits.  On the moving clock it gets a place once 2 s have passed since
// the holders took theirs: not before, and not only once the datagram's
// step, which began at the end of the handshake, has had its own limit
// (3.5 s after the places).
TEST_F(Dispatch, APlaceHeldWithoutADatagramIsStaleOneStepAfterItWasTaken) {
    // The same runner over TLS, with the sandbox's server key.
    handler.reset();
    port = freePort();
    handler = makeHandler({"--first-run", "--listen-for-attach-on-port", std::to_string(port), "--id",
                           std::to_string(runnerID)});
    ASSERT_TRUE(handler->isSSLEnabled());
    ASSERT_NE(nullptr, handler->getSSLServerContext());
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_NE(nullptr, context.get());

    MovingClock clock;
    auto moveTo = [&clock](strata_deadline instant) {
        const strata_deadline now = strata_deadline_after(0);
        ASSERT_GT(instant, now) << "the test took longer on the moving clock than it allows for";
        clock.advance(instant - now);
    };
    std::vector<std::unique_ptr<TlsPeer>> holders;
    std::vector<int> holderDescriptors;
    for (int i = 1; i <= 16; ++i) {
        holders.emplace_back(new TlsPeer(context.get(), port, ("127.0.25." + std::to_string(i)).c_str()));
        holderDescriptors.push_back(holders.back()->descriptor);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The places are taken between these two instants, and each ClientHello
    // answered in the same pass.
    const strata_deadline placedFrom = strata_deadline_after(0);
    handler->didReceiveCustomGatewayData(nullptr, handler->getListeningSocket());
    const strata_deadline placedBy = strata_deadline_after(0);
    ASSERT_EQ(16, handler->getConnectionCount());
    const TlsPeer waiter(context.get(), port, "127.0.26.1");
    passOverWhatArrived();
    ASSERT_EQ(17, handler->getConnectionCount()) << "the waiter waits";

    moveTo(placedBy + 1500);
    for (const auto& holder : holders) {
        ASSERT_TRUE(holder->completeHandshake());
        ASSERT_TRUE(holder->sendByte('{'));
    }
    passOverWhatArrived();
    ASSERT_EQ(17, handler->getConnectionCount());

    // Just before the first place has had its limit: each look of the pass
    // at the clock moves it on a millisecond, and the pass looks fewer than
    // 10 times.
    moveTo(placedFrom + StrataStreamBounds::STEP_MILLISECONDS - 10);
    const long looks = clock.looks();
    handler->didReceiveCustomGatewayData(nullptr, -1);
    ASSERT_LT(clock.looks() - looks, 10);
    EXPECT_EQ(17, handler->getConnectionCount()) << "a place was made before any had had its limit";
    EXPECT_EQ(0, closedAmong(holderDescriptors));
    EXPECT_FALSE(answered(waiter.descriptor)) << "the waiter was stepped without a place";

    // The next byte, a second after the first, and the pass that follows.
    moveTo(placedBy + 2500);
    for (const auto& holder : holders) {
        ASSERT_TRUE(holder->sendByte(' '));
    }
    passOverWhatArrived();
    EXPECT_EQ(16, handler->getConnectionCount()) << "no place was made of a holder 2 s after its place";
    EXPECT_EQ(1, closedAmong(holderDescriptors));
    // Its first step: its ClientHello is answered.
    handler->didReceiveCustomGatewayData(nullptr, -1);
    pollfd ready = {waiter.descriptor, POLLIN, 0};
    EXPECT_EQ(1, poll(&ready, 1, 1000)) << "the waiter was given no place";
}

// A connection's time runs from its accept, also for one that waited for
// its place: one that waited 5 s, took the place of a holder gone stale and
// then stalls in its datagram is ended once 10 s have passed since its
// accept, though not since its place, its part of a datagram answered as
// it is.
TEST_F(Dispatch, AConnectionThatWaitedHasItsTimeFromItsAccept) {
    MovingClock clock;
    const std::vector<int> holders = holdPlaces("127.0.18", 1, 16);
    const int waiter = comes("127.0.19.1", "{");
    ASSERT_EQ(17, handler->getConnectionCount());
    clock.advance(M2MClientHandler::CONNECTION_MILLISECONDS / 2);
    handler->expireConnections(nullptr);
    handler->didReceiveCustomGatewayData(nullptr, -1);
    ASSERT_EQ(16, handler->getConnectionCount()) << "no place was made of a stale holder";
    ASSERT_FALSE(endsOnceRead(waiter)) << "the waiter ended at its place";

    clock.advance(M2MClientHandler::CONNECTION_MILLISECONDS / 2 + 100);
    handler->expireConnections(nullptr);
    const Received got = readWhatCame(waiter);
    EXPECT_TRUE(got.ended) << "a connection's 10 s ran from its place, not from its accept";
    Reply reply;
    reply.text = got.text;
    EXPECT_EQ(2, reply.code()) << reply.text;

    close(waiter);
    closeAll(holders);
}

// A host that sends junk over and over: each connection writes its lines
// (the datagram's, the load error, the unknown function), and is answered
// each time, but of 30 within a minute only the first one's lines are
// written; the next a minute later begins with the count of the 29 others'.
// The recorded neighbour's own lines are all written, its attach having
// come from the same address a moment before.
TEST_F(Dispatch, AHostsJunkIsLoggedForOneConnectionAMinute) {
    const char* const host = "127.0.20.1";
    LogCapture log;
    EXPECT_EQ(2, exchange("x", Finish::Keep, host).code());
    const std::vector<std::string> first = LogCapture::lines();
    ASSERT_EQ(3u, first.size()) << "the junk's lines, all of them";
    EXPECT_NE(std::string::npos, first[0].find("Received M2M datagram 'x'"));
    EXPECT_NE(std::string::npos, first[1].find("error loading the JSON <x>"));
    EXPECT_NE(std::string::npos, first[2].find("M2M function <> is unknown/unimplemented"));
    for (int i = 1; i < 30; ++i) {
        EXPECT_EQ(2, exchange("x", Finish::Keep, host).code());
    }
    EXPECT_EQ(first, LogCapture::lines()) << "only the first connection's lines";

    LogCapture later;
    {
        MovingClock clock;
        clock.advance(StrataHostLog::INTERVAL_MILLISECONDS);
        EXPECT_EQ(2, exchange("x", Finish::Keep, host).code());
    }
    std::vector<std::string> expected = {"m2mclienthandler->didReceiveCustomGatewayData " +
                                         std::to_string(29 * first.size()) + " lines caused by address <" + host +
                                         "> left out since the last one written (logged once a minute per address)"};
    expected.insert(expected.end(), first.begin(), first.end());
    EXPECT_EQ(expected, LogCapture::lines());

    attach();
    LogCapture neighbours;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(2, exchange("x", Finish::Keep, "127.0.0.1").code());
    }
    EXPECT_EQ(3 * first.size(), LogCapture::lines().size()) << "the recorded neighbour's lines were left out";
}

// The connections of one address that the runner ends by itself, over and
// over, are logged as its junk is: of those within a minute only the first
// one's line is written, and the next a minute later begins with the count
// of the others'.  Each row ends four connections of the address (the most
// it may hold) at a time, twice within the minute and once a minute later:
// they find no place within their time, every place held by others; or,
// over TLS, they stay in their handshake until their time is up; or they
// come while the address holds four already, and the bound closes one of
// its own for each.
TEST_F(Dispatch, AnAddressesConnectionsEndedByTheRunnerAreLoggedForOneConnectionAMinute) {
    enum class End { NoPlaceInTime, HandshakeInTime, OverTheBound };
    struct Case {
        End end;
        const char* address;
        const char* line;  // what each connection's end writes
    };
    const Case cases[] = {
        {End::NoPlaceInTime, "127.0.27.1", "no place for the connection of address <127.0.27.1> within its time"},
        {End::OverTheBound, "127.0.27.2", "too many connections, closing the least active of address <127.0.27.2>"},
        {End::HandshakeInTime, "127.0.27.3", "accept failed with error 'Connection timed out'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const bool tls = c.end == End::HandshakeInTime;
        // A runner of its own for each row, over TLS where the row says.
        handler.reset();
        port = freePort();
        std::vector<std::string> arguments = {"--first-run", "--listen-for-attach-on-port", std::to_string(port),
                                              "--id", std::to_string(runnerID)};
        if (!tls) {
            arguments.push_back("--noSSL");
        }
        handler = makeHandler(arguments);
        ASSERT_EQ(tls, handler->isSSLEnabled());
        const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                          SSL_CTX_free);
        MovingClock clock;
        LogCapture log;
        // For the bound, every connection of the address, kept open until
        // the row's end: one that a peer closes writes its lines then.
        std::vector<int> held;
        int holderGroup = 28;
        // Four connections of the address end as the row says: the lines
        // that came of the address.
        auto fourEnd = [&]() {
            const size_t before = LogCapture::lines().size();
            std::vector<int> clients;
            std::vector<std::unique_ptr<TlsPeer>> peers;
            std::vector<int> holders;
            if (c.end == End::NoPlaceInTime) {
                holders = holdPlaces("127.0." + std::to_string(holderGroup++), 1, 16);
            }
            if (c.end == End::OverTheBound && held.empty()) {
                for (int i = 0; i < 4; ++i) {
                    held.push_back(connectLoopback(port, c.address));
                    EXPECT_EQ(1, send(held.back(), "{", 1, 0));
                }
                passOverWhatArrived();
                EXPECT_EQ(4, handler->getConnectionCount());
            }
            std::vector<int>& arrivals = c.end == End::OverTheBound ? held : clients;
            for (int i = 0; i < 4; ++i) {
                if (tls) {
                    peers.emplace_back(new TlsPeer(context.get(), port, c.address));
                } else {
                    arrivals.push_back(connectLoopback(port, c.address));
                    EXPECT_EQ(1, send(arrivals.back(), "{", 1, 0));
                }
            }
            passOverWhatArrived();
            if (c.end == End::OverTheBound) {
                EXPECT_EQ(4, handler->getConnectionCount()) << "the address holds four";
            } else {
                EXPECT_EQ(static_cast<int>(holders.size()) + 4, handler->getConnectionCount());
                clock.advance(M2MClientHandler::CONNECTION_MILLISECONDS + 50);
                handler->expireConnections(nullptr);
                EXPECT_EQ(0, handler->getConnectionCount());
            }
            closeAll(clients);
            closeAll(holders);
            std::vector<std::string> lines;
            for (size_t i = before; i < LogCapture::lines().size(); ++i) {
                const std::string& line = LogCapture::lines()[i];
                if (line.find(c.line) != std::string::npos ||
                    line.find(std::string("address <") + c.address + ">") != std::string::npos) {
                    lines.push_back(line);
                }
            }
            return lines;
        };
        const std::vector<std::string> first = fourEnd();
        EXPECT_EQ(1u, first.size()) << "the first connection's line only";
        const std::string line = first.empty() ? "" : first[0];
        EXPECT_NE(std::string::npos, line.find(c.line)) << line;
        EXPECT_EQ(std::vector<std::string>(), fourEnd()) << "within the minute";

        clock.advance(StrataHostLog::INTERVAL_MILLISECONDS);
        const std::string counted = "m2mclienthandler->didReceiveCustomGatewayData 7 lines caused by address <" +
                                    std::string(c.address) +
                                    "> left out since the last one written (logged once a minute per address)";
        EXPECT_EQ(std::vector<std::string>({counted, line}), fourEnd()) << "a minute later";
        endAll(held);
    }
}

// Over a bound the table chooses a connection to close.  On a slow
// controller every look at the clock comes later than the one before, and
// every connection may have bytes that arrived since its last step: the
// choice still ends, and closes one of those that came before, not the
// newcomer.  16 connections with the start of a datagram, their next bytes
// sent, and a 17th once the 16 have had the time for their first flight.
TEST_F(Dispatch, TheChoiceOfAConnectionToCloseEndsOnASlowClock) {
    const std::vector<int> before = openFrom("127.0.6", 16);
    passOverWhatArrived();
    ASSERT_EQ(16, handler->getConnectionCount());
    for (int client : before) {
        ASSERT_EQ(1, send(client, " ", 1, 0));
    }
    int newcomer = connectLoopback(port, "127.0.7.1");
    ASSERT_EQ(1, send(newcomer, "{", 1, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        MovingClock clock;
        clock.advance(StrataStreamBounds::WHOLE_FLIGHT_MILLISECONDS + 100);
        handler->didReceiveCustomGatewayData(nullptr, handler->getListeningSocket());
    }
    EXPECT_EQ(16, handler->getConnectionCount());
    EXPECT_EQ(1, closedAmong(before)) << "one of those that came before";
    EXPECT_FALSE(closedByRunner(newcomer)) << "the newcomer stays";

    close(newcomer);
    closeAll(before);
}

}  // namespace
