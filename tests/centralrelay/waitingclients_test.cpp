// The clients that wait for the relay's bridge: how many waiting
// connections one pass takes, that the handshakes that fail do not keep a
// valid client's handshake from its step, and that a client that finds
// every place held waits unstepped for the first that comes free, in a
// pass or when a holder goes stale; which of those that wait a free place
// goes to, that one whose host has gone counts nothing, and how long a
// holder in its handshake keeps its place.  On loopback with an ephemeral
// port and a throwaway key, whose certificate is also the one clients
// present.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "centralrelay/centralrelay.h"
#include "centralrelay/waitingclients.h"
#include "tests/loopback_client.h"
#include "tests/moving_clock.h"
#include "tests/strata/log_capture.h"
#include "tests/strata/tls_loopback.h"

volatile sig_atomic_t quit_flag = 0;

namespace {

using Clock = std::chrono::steady_clock;

// How long the test waits for what comes at once: a connection in the
// listen queue, and a call of next() that waits on no time limit, a pass
// over a full table and the wait for bytes that have arrived already (at
// most 146 ms on 2 busy cores in the sanitizer build, and 4.5 s when other
// builds crowded those cores too).
constexpr std::chrono::seconds kPromptLimit(10);

// A call of next() on a thread of its own, while the test acts as the
// clients.  The test ends it at a deadline as SIGTERM ends the relay's wait
// (next() returns -1, EINTR), so that a call that would wait too long fails
// the assertion on its result, in seconds, instead of holding the test.
class NextCall {
 public:
  explicit NextCall(WaitingClients& waiting) {
    // What the relay's own handler does: its wait then ends at once.
    struct sigaction ending = {};
    ending.sa_handler = [](int) { quit_flag = 1; };
    ending.sa_flags = SA_RESTART;
    sigemptyset(&ending.sa_mask);
    sigaction(SIGTERM, &ending, &previous_);
    thread_ = std::thread([this, &waiting] { run(waiting); });
  }
  ~NextCall() {
    end(Clock::now());
    strata_stream_close(&client);
    sigaction(SIGTERM, &previous_, nullptr);
  }
  NextCall(const NextCall&) = delete;
  NextCall& operator=(const NextCall&) = delete;

  // What next() returned, or -1 once it was ended at the deadline; a client
  // handed to the bridge is in client until the call is destroyed.
  int result(Clock::time_point deadline) {
    end(deadline);
    if (!thrown_.empty()) ADD_FAILURE() << "next() threw: " << thrown_;
    return result_;
  }

  strata_stream client;

 private:
  void run(WaitingClients& waiting) {
    int result = -1;
    std::string thrown;
    try {
      result = waiting.next(&client);
    } catch (const std::exception& failure) {
      thrown = failure.what();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    thrown_ = thrown;
    returned_ = true;
    returns_.notify_all();
  }

  // Sent under the lock while the call has not returned, the signal finds
  // its thread alive, and the handler runs there before the join.
  void end(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto hasReturned = [this] { return returned_; };
    if (!returns_.wait_until(lock, deadline, hasReturned)) {
      pthread_kill(thread_.native_handle(), SIGTERM);
      // A loop that never comes to the wait does not end at the signal
      // either, and the test cannot go on beside it.
      if (!returns_.wait_for(lock, kPromptLimit, hasReturned)) {
        ADD_FAILURE() << "next() did not end at SIGTERM: a loop that never comes to its wait";
        fflush(stdout);
        _exit(1);
      }
    }
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    quit_flag = 0;
  }

  struct sigaction previous_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable returns_;
  bool returned_ = false;
  int result_ = -1;
  std::string thrown_;
};

// Whether bytes, or the end, came on the socket by the deadline.
bool arrivedBy(int socket, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd arrived = {socket, POLLIN, 0};
  return poll(&arrived, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) == 1;
}

// A TLS client of the test on a non-blocking socket (Waiting::connectTls).
struct TlsClient {
  int socket = -1;
  SSL* session = nullptr;
  // What is still to be sent of its ClientHello (connectTlsInTwoPieces).
  std::string unsent;

  TlsClient() = default;
  ~TlsClient() {
    SSL_free(session);
    if (socket >= 0) close(socket);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Takes what the relay sent and sends its next flight: 1 once its
  // handshake is done, 0 while it waits for the relay, -1 when it failed.
  int step() {
    const int done = SSL_do_handshake(session);
    if (done == 1) return 1;
    return SSL_get_error(session, done) == SSL_ERROR_WANT_READ ? 0 : -1;
  }
  // The rest of its ClientHello.
  void sendRest() {
    EXPECT_EQ(static_cast<ssize_t>(unsent.size()), send(socket, unsent.data(), unsent.size(), 0));
    unsent.clear();
  }
  // Its host resets the connection (SO_LINGER 0), as one that crashed, or
  // gave up and was answered with a reset, does: the client is gone.
  void resetByHost() {
    const linger abort = {1, 0};
    EXPECT_EQ(0, setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
    close(socket);
    socket = -1;
  }
  // Its handshake, stepped whenever the relay's flight arrives, until it is
  // done or the deadline passes: whether it was done.
  bool handshakeBy(Clock::time_point deadline) {
    for (int state = step(); state != 1; state = step()) {
      if (state < 0 || !arrivedBy(socket, deadline)) return false;
    }
    return true;
  }
};

class Waiting : public TlsLoopbackTest {
 protected:
  void SetUp() override {
    openEnds(64);
    // As the relay does: every client is asked for a certificate, verified
    // here against the throwaway key's own, and the handshake finishes
    // whatever the verification found, so that a client without one is
    // refused after it.
    ASSERT_EQ(1, SSL_CTX_load_verify_locations(server_, (folder_ + "/strata.pem").c_str(), nullptr));
    SSL_CTX_set_verify(server_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }

  int connectFrom(const std::string& address) { return connectLoopback(port_, address.c_str()); }

  // A TLS client from the given address that has sent its ClientHello
  // whole, as a client's first flight comes with its connect; with a
  // certificate that verifies when certified.  Its handshake goes on only
  // when the test steps it.
  std::unique_ptr<TlsClient> connectTls(const std::string& address, bool certified = false) {
    auto client = std::make_unique<TlsClient>();
    client->socket = connectFrom(address);
    fcntl(client->socket, F_SETFL, fcntl(client->socket, F_GETFL) | O_NONBLOCK);
    client->session = SSL_new(client_);
    if (certified) {
      EXPECT_EQ(1, SSL_use_certificate_file(client->session, (folder_ + "/strata.pem").c_str(), SSL_FILETYPE_PEM));
      EXPECT_EQ(1, SSL_use_PrivateKey_file(client->session, (folder_ + "/strata.key").c_str(), SSL_FILETYPE_PEM));
    }
    SSL_set_fd(client->session, client->socket);
    SSL_set_connect_state(client->session);
    EXPECT_EQ(0, client->step()) << "its ClientHello is sent; the relay's answer is yet to come";
    return client;
  }

  // A TLS client from the given address that has sent only the first bytes
  // of its ClientHello, as one whose first flight comes in two segments:
  // the rest goes with sendRest(), and its later flights as connectTls's.
  std::unique_ptr<TlsClient> connectTlsInTwoPieces(const std::string& address) {
    auto client = std::make_unique<TlsClient>();
    client->socket = connectFrom(address);
    fcntl(client->socket, F_SETFL, fcntl(client->socket, F_GETFL) | O_NONBLOCK);
    client->session = SSL_new(client_);
    // The ClientHello is written to memory, to be sent in pieces; the
    // socket takes over for what follows.
    BIO* hello = BIO_new(BIO_s_mem());
    SSL_set_bio(client->session, BIO_new_socket(client->socket, BIO_NOCLOSE), hello);
    SSL_set_connect_state(client->session);
    EXPECT_EQ(0, client->step()) << "its ClientHello is written; the relay's answer is yet to come";
    char* data = nullptr;
    const long length = BIO_get_mem_data(hello, &data);
    const std::string whole(data, static_cast<size_t>(length));
    SSL_set0_wbio(client->session, BIO_new_socket(client->socket, BIO_NOCLOSE));
    const size_t first = 10;
    EXPECT_EQ(static_cast<ssize_t>(first), send(client->socket, whole.data(), first, 0));
    client->unsent = whole.substr(first);
    return client;
  }

  static bool readable(int client) {
    pollfd ready = {client, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
  }

  // Whether the listen queue came to hold that many connections: the
  // deferred accept queues a connection once its first bytes have arrived.
  bool queued(unsigned count) {
    const Clock::time_point deadline = Clock::now() + kPromptLimit;
    for (;;) {
      tcp_info listening = {};
      socklen_t length = sizeof listening;
      // For a listening socket, the connections its queue holds.
      if (getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &listening, &length) != 0) return false;
      if (listening.tcpi_unacked >= count) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static bool closedByRelay(int client) {
    pollfd ended = {client, POLLRDHUP, 0};
    return poll(&ended, 1, 0) == 1 && (ended.revents & POLLRDHUP) != 0;
  }

  static long closedAmong(const std::vector<std::unique_ptr<TlsClient>>& clients) {
    return std::count_if(clients.begin(), clients.end(),
                         [](const std::unique_ptr<TlsClient>& client) { return closedByRelay(client->socket); });
  }

  // Those the relay answered or closed.
  static long readableAmong(const std::vector<std::unique_ptr<TlsClient>>& clients) {
    return std::count_if(clients.begin(), clients.end(),
                         [](const std::unique_ptr<TlsClient>& client) { return readable(client->socket); });
  }

  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  // A call of next() that returns without waiting on a time limit: what it
  // returned, or -1 once it was ended after kPromptLimit.
  static int nextWithinLimit(WaitingClients& waiting) {
    NextCall call(waiting);
    return call.result(Clock::now() + kPromptLimit);
  }

  // One pass of the relay and no wait: a call of next() ended at once, as
  // by a SIGTERM that came before its wait, which then returns -1.  0 or 1
  // when a step of the pass reported (the pass goes on at the next call).
  static int pass(WaitingClients& waiting) {
    NextCall call(waiting);
    return call.result(Clock::now());
  }

  // Every place held by a client whose ClientHello the relay answered, each
  // from an address of its own: within their limits, none of them may be
  // closed to make a place.  The first has a certificate when certified.
  std::vector<std::unique_ptr<TlsClient>> holdEveryPlace(WaitingClients& waiting, bool firstCertified = false) {
    auto holders = comeToHold(firstCertified);
    takePlaces(waiting, holders);
    return holders;
  }

  // The holders in the listen queue, as yet unaccepted.
  std::vector<std::unique_ptr<TlsClient>> comeToHold(bool firstCertified = false) {
    std::vector<std::unique_ptr<TlsClient>> holders;
    for (int i = 0; i < WaitingClients::kMaxClients; ++i) {
      holders.push_back(connectTls("127.0.6." + std::to_string(i + 1), i == 0 && firstCertified));
    }
    EXPECT_TRUE(queued(WaitingClients::kMaxClients)) << "every holder is in the listen queue";
    return holders;
  }

  // The pass that accepts the holders, places them and answers every one.
  static void takePlaces(WaitingClients& waiting, const std::vector<std::unique_ptr<TlsClient>>& holders) {
    EXPECT_EQ(-1, pass(waiting)) << "no holder failed";
    const long places = WaitingClients::kMaxClients;
    EXPECT_EQ(places, readableAmong(holders)) << "the relay answered every holder in the pass";
  }

  // A client that comes once every place is held, and the pass that
  // accepts it.
  std::unique_ptr<TlsClient> comeBehind(WaitingClients& waiting, const std::string& address = "127.0.7.1") {
    auto late = connectTls(address);
    EXPECT_TRUE(queued(1)) << "it is in the listen queue";
    EXPECT_EQ(-1, pass(waiting));
    EXPECT_FALSE(readable(listener_)) << "the pass accepted it";
    return late;
  }

  // Whether the client that waited was answered within the next passes: the
  // place that came free goes to it at the end of the pass under way, and
  // its handshake is stepped in the pass after.
  static bool answeredWithinPasses(WaitingClients& waiting, const TlsClient& late) {
    for (int passes = 0; passes < 3; ++passes) {
      EXPECT_EQ(-1, pass(waiting)) << "no other client reported";
      if (readable(late.socket)) return true;
    }
    return false;
  }

  // What a TLS client sends first: its ClientHello.
  std::string clientHello() {
    SSL* session = SSL_new(client_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(session, in, out);
    SSL_set_connect_state(session);
    SSL_do_handshake(session);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<size_t>(length));
    SSL_free(session);
    return hello;
  }
};

// Bytes that no TLS server takes for a ClientHello: the handshake fails at
// its first step.
const char kGarbage[] = "GET / HTTP/1.0\r\n\r\n";

void sendGarbage(int client) {
  ASSERT_EQ(static_cast<ssize_t>(sizeof kGarbage - 1), send(client, kGarbage, sizeof kGarbage - 1, 0));
}

// The holder's side of the handshake, after the relay's answer: what is
// left is the relay's.
void sendLastFlight(TlsClient& holder) { ASSERT_GE(holder.step(), 0) << "it sent its last flight"; }

// One pass takes at most as many waiting connections as the table holds
// (16), then steps them: a garbage client that came first fails in that
// pass, and of 20 idle connections behind it 15 are taken, none closed,
// and the rest wait in the listen queue for the next pass.
TEST_F(Waiting, OnePassTakesAtMostATableWorth) {
  int garbage = connectFrom("127.0.0.2");
  sendGarbage(garbage);
  settle();
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connectFrom("127.0.1." + std::to_string(i + 1)));
  settle();

  WaitingClients waiting(listener_, server_);
  EXPECT_EQ(0, nextWithinLimit(waiting)) << "the garbage client failed its handshake";
  int closed = 0;
  for (int connection : idle) closed += closedByRelay(connection) ? 1 : 0;
  EXPECT_EQ(0, closed) << "16 were taken, the garbage client among them: the table never went over";
  EXPECT_TRUE(readable(listener_)) << "the rest wait in the listen queue";

  close(garbage);
  for (int connection : idle) close(connection);
}

// A failed handshake costs one step of its own: the pass goes on from the
// next connection at the next call, rather than from the first again, so
// that clients that fail one after another ahead of a valid client never
// keep its handshake from its step.
TEST_F(Waiting, FailuresAheadNeverHoldAValidClientBackMoreThanAPass) {
  std::vector<int> ahead;
  for (int i = 0; i < 6; ++i) ahead.push_back(connectFrom("127.0.2." + std::to_string(i + 1)));
  settle();
  // The valid client's ClientHello, last in the table.
  auto valid = connectTls("127.0.3.1");
  settle();

  WaitingClients waiting(listener_, server_);
  // Those ahead fail from the last to the first, one before each call.
  for (size_t failing = ahead.size(); failing-- > 0;) {
    sendGarbage(ahead[failing]);
    settle();
    EXPECT_EQ(0, nextWithinLimit(waiting));
    if (failing + 2 == ahead.size()) {
      EXPECT_TRUE(readable(valid->socket)) << "the valid client had its step at the second call at the latest";
    }
  }
  EXPECT_TRUE(readable(valid->socket));

  for (int connection : ahead) close(connection);
}

// Over a bound the table chooses a connection to close.  On a slow
// controller every look at the clock comes later than the one before, and
// after a bridge every waiting client has bytes that arrived since its last
// step: the choice still ends, and closes one.  15 clients with part of a
// ClientHello that has had its time to come whole, then, their next bytes
// sent, two newcomers that take the
// table over its 16; the second newcomer sends garbage, so that the call
// returns once the pass has stepped it.
TEST_F(Waiting, TheChoiceOfAConnectionToCloseEndsOnASlowClock) {
  const std::string hello = clientHello();
  std::vector<int> waitingClients;
  for (int i = 0; i < 15; ++i) {
    waitingClients.push_back(connectFrom("127.0.4." + std::to_string(i + 1)));
    ASSERT_EQ(10, send(waitingClients.back(), hello.data(), 10, 0));
  }
  int garbage = connectFrom("127.0.4.16");
  sendGarbage(garbage);
  settle();
  WaitingClients waiting(listener_, server_);
  ASSERT_EQ(0, nextWithinLimit(waiting)) << "the garbage client failed its handshake; 15 wait";

  for (int connection : waitingClients) ASSERT_EQ(1, send(connection, hello.data() + 10, 1, 0));
  int newcomer = connectFrom("127.0.5.1");
  ASSERT_EQ(1, send(newcomer, hello.data(), 1, 0));
  int failing = connectFrom("127.0.5.2");
  sendGarbage(failing);
  settle();
  {
    MovingClock clock;
    // The 15 have had the time for their ClientHello to come whole.
    clock.advance(StrataStreamBounds::WHOLE_FLIGHT_MILLISECONDS);
    EXPECT_EQ(0, nextWithinLimit(waiting)) << "the second newcomer failed its handshake";
  }
  int closed = 0;
  for (int connection : waitingClients) closed += closedByRelay(connection) ? 1 : 0;
  closed += closedByRelay(newcomer) ? 1 : 0;
  EXPECT_EQ(1, closed) << "17 in the table: one closed";

  close(garbage);
  close(failing);
  close(newcomer);
  for (int connection : waitingClients) close(connection);
}

// A client that finds every place held by clients within their limits
// waits for one, unstepped: the relay neither answers nor closes it, so
// that no more handshakes run at once than the table has places.  Once a
// holder closes, its place goes to the client that waited.  On the moving
// clock the holders stay within their limits however slow the machine.
TEST_F(Waiting, AClientThatFindsEveryPlaceHeldWaitsUnstepped) {
  MovingClock clock;
  WaitingClients waiting(listener_, server_);
  auto holders = holdEveryPlace(waiting);
  auto late = comeBehind(waiting);
  for (int passes = 0; passes < 2; ++passes) EXPECT_EQ(-1, pass(waiting));
  EXPECT_FALSE(readable(late->socket)) << "it waits unstepped: neither answered nor closed";

  holders.front().reset();
  EXPECT_EQ(0, pass(waiting)) << "the holder that closed ended its handshake";
  EXPECT_TRUE(answeredWithinPasses(waiting, *late)) << "the holder's place went to the client that waited";
}

// A place that comes free in a pass goes to the client that waits at the
// end of that pass, with no new connection arriving: whether its holder
// failed, was refused after its handshake or was handed to the bridge.  On
// the moving clock, as above.
TEST_F(Waiting, APlaceFreedInAPassGoesToTheClientThatWaits) {
  struct Case {
    const char* holder;
    bool certified;
    void (*act)(TlsClient& holder);
    int reported;  // what the call whose pass steps the holder returns
  };
  const Case cases[] = {
      {"sends garbage", false, [](TlsClient& holder) { sendGarbage(holder.socket); }, 0},
      {"completes its handshake without a certificate and is refused", false, sendLastFlight, 0},
      {"completes its handshake with a certificate and is bridged", true, sendLastFlight, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    MovingClock clock;
    WaitingClients waiting(listener_, server_);
    auto holders = holdEveryPlace(waiting, c.certified);
    auto late = comeBehind(waiting);
    c.act(*holders.front());
    EXPECT_EQ(c.reported, pass(waiting));
    EXPECT_TRUE(answeredWithinPasses(waiting, *late)) << "the holder's place went to the client that waited";
  }
}

// Places go to addresses in turn: a free place goes to the client whose
// address had its place the longest ago, and first to one whose address
// never had one, though it came to wait after the other.  Every place held
// within its limits, a client from an address placed before waits, then
// one from an address never placed; a holder closes, and the place goes to
// the latter while the former waits on.  The address placed before holds a
// place still, or had one and left.  On the moving clock, as above.
TEST_F(Waiting, AFreePlaceGoesFirstToAnAddressNeverPlaced) {
  struct Case {
    const char* placedBefore;
    const char* address;  // of the client that comes to wait first
    bool leftBefore;      // a client of that address failed in a place of its own before the holders came
  };
  const Case cases[] = {
      {"a holder's address", "127.0.6.16", false},
      {"the address of a client that had a place and failed", "127.0.9.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placedBefore);
    MovingClock clock;
    WaitingClients waiting(listener_, server_);
    int failed = -1;
    if (c.leftBefore) {
      failed = connectFrom(c.address);
      sendGarbage(failed);
      EXPECT_TRUE(queued(1));
      EXPECT_EQ(0, pass(waiting)) << "it took a place and failed its handshake";
    }
    auto holders = holdEveryPlace(waiting);
    auto placedBefore = comeBehind(waiting, c.address);
    auto neverPlaced = comeBehind(waiting, "127.0.7.1");

    holders.front().reset();
    EXPECT_EQ(0, pass(waiting)) << "the holder that closed ended its handshake";
    EXPECT_TRUE(answeredWithinPasses(waiting, *neverPlaced)) << "the place went to the address placed before";
    EXPECT_FALSE(readable(placedBefore->socket)) << "the client of the address placed before was answered or closed";
    if (failed >= 0) close(failed);
  }
}

// A client that waits and whose host has gone (it reset the connection)
// counts nothing: neither against the waiting places nor against its
// address.  Every place held within its limits, clients wait up to the
// bound, and the host of one of them resets it: the next arrival waits in
// its stead, and no live client that waits is closed.  On the moving clock,
// as above.
TEST_F(Waiting, AWaitingClientWhoseHostHasGoneCountsNothing) {
  struct Case {
    const char* bound;
    int waiters;
    bool oneAddress;  // every waiter and the arrival from one address, else each from its own
  };
  const Case cases[] = {
      {"the waiting places", WaitingClients::kMaxWaitingClients, false},
      {"the connections of one address", WaitingClients::kMaxClientsPerAddress, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    MovingClock clock;
    WaitingClients waiting(listener_, server_);
    auto holders = holdEveryPlace(waiting);
    const auto address = [&c](int i) { return "127.0.7." + std::to_string(c.oneAddress ? 1 : i + 1); };
    std::vector<std::unique_ptr<TlsClient>> waiters;
    for (int i = 0; i < c.waiters; ++i) waiters.push_back(connectTls(address(i)));
    EXPECT_TRUE(queued(static_cast<unsigned>(c.waiters)));
    EXPECT_EQ(-1, pass(waiting));
    EXPECT_FALSE(readable(listener_)) << "the pass accepted every waiter";
    EXPECT_EQ(0, readableAmong(waiters)) << "they wait, neither answered nor closed";

    waiters[1]->resetByHost();
    waiters.erase(waiters.begin() + 1);
    waiters.push_back(comeBehind(waiting, address(c.waiters)));
    EXPECT_EQ(-1, pass(waiting));
    EXPECT_EQ(0, closedAmong(waiters)) << "a live client that waits was closed while one whose host had gone counted";
    EXPECT_EQ(0, readableAmong(waiters)) << "they wait, neither answered nor closed";
  }
}

// A holder in its handshake, its ClientHello answered, is within its
// limits until its place is 2 s old, however long its first flight took:
// it is not closed for a client that waits before that, though it has
// stalled in its handshake for well over the half second that a first
// flight has to come whole, and it is closed for that client once its
// place is 2 s old, not 2 s after its ClientHello was answered.  Every
// place held so; on the moving clock, moved on to those instants.
TEST_F(Waiting, AHolderInItsHandshakeIsClosedForAClientThatWaitsTwoSecondsAfterItsPlace) {
  struct Case {
    const char* holders;
    int answeredAfter;  // milliseconds after their place: when their ClientHello came whole and was answered
  };
  const Case cases[] = {
      {"send their ClientHello with their connect, then stall in their handshake", 0},
      {"send their ClientHello in two pieces 1.5 s apart, then stall in their handshake", 1500},
  };
  const int limit = StrataStreamBounds::STEP_MILLISECONDS;
  // Far more than the looks at the clock of the two passes that show that
  // nothing moved before.
  const int shortly = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holders);
    MovingClock clock;
    WaitingClients waiting(listener_, server_);
    std::vector<std::unique_ptr<TlsClient>> holders;
    for (int i = 0; i < WaitingClients::kMaxClients; ++i) {
      const std::string address = "127.0.10." + std::to_string(i + 1);
      holders.push_back(c.answeredAfter == 0 ? connectTls(address) : connectTlsInTwoPieces(address));
    }
    EXPECT_TRUE(queued(WaitingClients::kMaxClients)) << "every holder is in the listen queue";
    // Every holder takes its place between the two readings.
    const strata_deadline placing = strata_deadline_after(0);
    EXPECT_EQ(-1, pass(waiting));
    const strata_deadline placed = strata_deadline_after(0);
    if (c.answeredAfter > 0) {
      EXPECT_EQ(0, readableAmong(holders)) << "a holder was answered or closed before its ClientHello came whole";
      clock.advance(placing + c.answeredAfter - strata_deadline_after(0));
      for (auto& holder : holders) holder->sendRest();
      settle();
      EXPECT_EQ(-1, pass(waiting));
    }
    EXPECT_EQ(long{WaitingClients::kMaxClients}, readableAmong(holders)) << "the relay answered every holder";
    auto late = comeBehind(waiting);

    clock.advance(placing + limit - shortly - strata_deadline_after(0));
    for (int passes = 0; passes < 2; ++passes) EXPECT_EQ(-1, pass(waiting));
    ASSERT_LT(strata_deadline_after(0), placing + limit) << "the passes came before any place was 2 s old";
    EXPECT_EQ(0, closedAmong(holders)) << "a holder within its limits was closed for the client that waits";
    EXPECT_FALSE(readable(late->socket)) << "the client that waits was answered or closed";

    clock.advance(placed + limit - strata_deadline_after(0));
    EXPECT_TRUE(answeredWithinPasses(waiting, *late)) << "a holder whose place was 2 s old kept it";
    EXPECT_EQ(1, closedAmong(holders)) << "one holder made room for the client that waited";
  }
}

// How long after the pass that places the holders begins a client that
// finds every place held by them, stalled, is answered: a holder goes stale
// a step limit after it took its place, and the client then takes its
// place at once (2.0 s on 2 busy cores, at most 3.4 s while other builds
// crowded them too).  A relay that did not wake for it would answer it at
// the earliest at the holders' 10 s deadline, which runs from their accept
// in that pass.
constexpr std::chrono::seconds kAnsweredWhenAHolderIsStale(8);
// Before that, a holder within its limits would be closed for it.  The
// relay's clock counts whole milliseconds, and dates a holder's place up to
// one before the instant the test took ahead of the pass.
constexpr std::chrono::milliseconds kHoldersStale(StrataStreamBounds::STEP_MILLISECONDS - 1);

// A client that finds every place held by clients stalled in their
// handshake is answered once a holder goes stale, not before, and served:
// the relay wakes for it then, without any connection having moved.
TEST_F(Waiting, AHolderGoingStaleWakesTheRelayForTheClientThatWaits) {
  WaitingClients waiting(listener_, server_);
  auto holders = comeToHold();
  const Clock::time_point placing = Clock::now();
  takePlaces(waiting, holders);
  auto valid = connectTls("127.0.8.1", true);
  NextCall call(waiting);
  ASSERT_TRUE(arrivedBy(valid->socket, placing + kAnsweredWhenAHolderIsStale))
      << "it was answered within a step limit and a margin of the pass that placed the holders";
  const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - placing);
  EXPECT_GE(answered.count(), kHoldersStale.count())
      << "it was answered, in milliseconds after the pass that placed the holders, before their places were 2 s old";
  EXPECT_TRUE(valid->handshakeBy(Clock::now() + kPromptLimit)) << "it was served";
  EXPECT_EQ(1, call.result(Clock::now() + kPromptLimit)) << "it was handed to the bridge";
  EXPECT_STREQ("127.0.8.1", call.client.peerAddress);
}

// Clients of one address that fail, over and over: the lines of each
// one's steps (its failed handshake, or its refusal once its handshake
// completed without a certificate) and the caller's line about its failure
// are written for one client of the address a minute; the next one a
// minute later begins with the count of what the others' would have
// written.  Another address has its own minute.  A failed wait of the
// relay's own right after a client whose lines were left out is written:
// the scope of the caller's line follows what next() returned, not the
// verdict of the client that failed last.
TEST_F(Waiting, AnAddressesFailingClientsAreLoggedForOneClientAMinute) {
  const char* const kCertificateLine = "main->main ssl peer certificate not valid, closing the connection";
  const char* const kHandshakeLine = "Cstylecode->accept_SSLsocket SSL accept failed";
  const char* const kCallerLine = "main->main cannot accept incoming connection, error <";
  WaitingClients waiting(listener_, server_);
  LogCapture log;
  auto linesSince = [](size_t before) {
    return std::vector<std::string>(LogCapture::lines().begin() + static_cast<long>(before),
                                    LogCapture::lines().end());
  };
  // The caller's line about what next() returned, as the relay's loop
  // writes it.
  auto callerWrites = [&](int taken, int failure) {
    StrataHostScope scope = waiting.callerScope(taken);
    error("%s%s>", kCallerLine, strerror(failure));
  };
  // One client of the address fails as the row says, and the caller writes
  // its line: the lines that came of it.
  auto fails = [&](const std::string& address, bool refused) {
    const size_t before = LogCapture::lines().size();
    std::unique_ptr<TlsClient> client;
    int garbage = -1;
    if (refused) {
      client = connectTls(address);
      EXPECT_TRUE(queued(1));
      // A pass that a failure before left under way goes on first; the
      // next one accepts it and answers its ClientHello.
      for (int passes = 0; passes < 3 && !readable(client->socket); ++passes) pass(waiting);
      EXPECT_TRUE(readable(client->socket)) << "its ClientHello is answered";
      sendLastFlight(*client);
    } else {
      garbage = connectFrom(address);
      sendGarbage(garbage);
    }
    settle();
    const int taken = nextWithinLimit(waiting);
    EXPECT_EQ(0, taken) << "the client's failure is reported";
    callerWrites(taken, refused ? EACCES : EPROTO);
    if (garbage >= 0) close(garbage);
    return linesSince(before);
  };
  auto begins = [](const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; };

  struct Row {
    const char* address;
    bool refused;
    int clients;
  };
  const Row rows[] = {{"127.0.9.1", false, 5}, {"127.0.9.2", true, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const std::vector<std::string> first = fails(row.address, row.refused);
    ASSERT_EQ(2u, first.size()) << log.all();
    EXPECT_TRUE(begins(first[0], row.refused ? kCertificateLine : kHandshakeLine)) << first[0];
    EXPECT_TRUE(begins(first[1], kCallerLine)) << first[1];
    for (int i = 1; i < row.clients; ++i) {
      EXPECT_TRUE(fails(row.address, row.refused).empty()) << "a second client's lines within the minute";
    }
    // The relay's wait, ended as SIGTERM ends it, fails.
    const size_t before = LogCapture::lines().size();
    const int taken = pass(waiting);
    EXPECT_EQ(-1, taken) << "the wait failed";
    callerWrites(taken, EINTR);
    const std::vector<std::string> own = linesSince(before);
    ASSERT_EQ(1u, own.size()) << "the relay's own line after a client left out\n" << log.all();
    EXPECT_EQ(std::string(kCallerLine) + strerror(EINTR) + ">", own[0]);
  }

  MovingClock clock;
  clock.advance(StrataHostLog::INTERVAL_MILLISECONDS);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const std::vector<std::string> later = fails(row.address, row.refused);
    ASSERT_EQ(3u, later.size()) << log.all();
    EXPECT_EQ("main->main " + std::to_string(2 * (row.clients - 1)) + " lines caused by address <" + row.address +
                  "> left out since the last one written (logged once a minute per address)",
              later[0]);
    EXPECT_TRUE(begins(later[1], row.refused ? kCertificateLine : kHandshakeLine)) << later[1];
    EXPECT_TRUE(begins(later[2], kCallerLine)) << later[2];
  }
}

}  // namespace
