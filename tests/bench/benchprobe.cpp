// benchprobe: the measuring ends of scripts/bench, and the floors they are
// compared with.  Each mode is one small client or server written with the
// system calls and OpenSSL alone, sharing nothing with the programs, so that
// it costs the same whether it talks to one of our programs or to a floor.
//
// Clients print one line per sample on standard output ("<microseconds>",
// or "<seconds> <MiB/s>" for a copy) and end with 0; any failure ends them
// with 1 and a line on standard error.  Servers print "ready" once they
// listen and serve until SIGTERM.  Every wait is bounded (kWaitMilliseconds),
// so that a stalled peer fails a run rather than holding it.
//
//   udp-responder [--statements FILE --core SOCKET]
//                                      the trivial search responder: answers
//                                      each 11-byte request on the discovery
//                                      group with a 26-byte response there;
//                                      with the options, it first makes the
//                                      statements and has the core service
//                                      start the runner record the last one
//                                      made
//   search --count N --sources A,B.. [--ssl 0|1] [--pause-ms M]
//                                      multicast requests from the given
//                                      addresses in turn; per sample the time
//                                      to the first response and its port
//   peer --host H --port P --request FILE [--tls] [--count N] [--expect TEXT]
//        [--save FILE]                 one connection per request: connect,
//                                      handshake, one write, read to the end
//   answer --port P --response FILE    one connection per request, served:
//                                      one read, the response, close
//   listen --port P --count N [--tls [--tls12] --cert C --key K] [--save FILE]
//                                      the neighbour's end of pushes: per
//                                      connection, the instant it ended
//   send --host H --port P --request FILE [--tls] [--count N] [--pause-ms M]
//                                      the floor of a push: connect,
//                                      handshake, one write, close; per
//                                      connection the instant it began
//   core-call --port P --object ID [--count N] [--pause-ms M]
//                                      the core service's CHANGESTATUS call
//                                      of a runner; the instant it began
//   push-floor --answer-port A --object ID --statements FILE --host H --port P
//              --request FILE [--tls] [--count N] [--pause-ms M]
//                                      the floor of a push, whole: the call
//                                      answered at A, the statements, then
//                                      as send; the instant it began
//   db --statements FILE [--count N] [--pause-ms M]
//                                      the statements (one "TYPE<tab>ROWS<tab>SQL"
//                                      a line), each one exchange with the
//                                      database manager on 127.0.0.1:45168
//                                      whose reply must hold ROWS rows
//   start --command "PROGRAM ARGS" [--count N]
//                                      fork and exec to the end of the first
//                                      output line, then SIGTERM
//   echo --port P [--tls --cert C --key K --ca CA]
//                                      echoes each connection until it ends,
//                                      then prints "closed"
//   copy --port P --bytes N [--tls --cert C --key K]
//                                      sends N bytes and reads them back at
//                                      the same time; checks every byte
//   first-byte --port P [--count N] [--pause-ms M] [--tls --cert C --key K]
//                                      connect, handshake, one byte there and
//                                      back
// The clients take --warmup K: K samples more, made first and not printed,
// so that the client's own first-use costs (its TLS library, the address
// resolution of the link) stay out of the figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kGroup = "239.192.39.238";
const int kDiscoveryPort = 45222;
const int kDatabasePort = 45168;
const int kWaitMilliseconds = 10000;
const size_t kCopyChunk = 16384;

volatile sig_atomic_t stopping = 0;

void on_term(int) { stopping = 1; }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "benchprobe: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

[[noreturn]] void fail_tls(const std::string& what) {
  char reason[256] = {0};
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  fail(what + ": " + reason + " (" + std::strerror(errno) + ")");
}

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// ---- options -------------------------------------------------------------------

class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
      std::string name = argv[i];
      if (name.compare(0, 2, "--") != 0) fail("unexpected argument " + name);
      name = name.substr(2);
      if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
        values_[name] = argv[++i];
      } else {
        values_[name] = "";
      }
    }
  }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::string text(const std::string& name, const std::string& otherwise = "") const {
    auto found = values_.find(name);
    return found == values_.end() ? otherwise : found->second;
  }
  std::string required(const std::string& name) const {
    if (!has(name)) fail("--" + name + " is required");
    return text(name);
  }
  long number(const std::string& name, long otherwise) const {
    if (!has(name)) return otherwise;
    const std::string& value = values_.at(name);
    char* end = nullptr;
    long number = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0') fail("--" + name + " is no number");
    return number;
  }

 private:
  std::map<std::string, std::string> values_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- sockets -------------------------------------------------------------------

sockaddr_in ipv4(const std::string& address, int port) {
  sockaddr_in result;
  std::memset(&result, 0, sizeof result);
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1) fail("bad address " + address);
  return result;
}

void set_timeouts(int descriptor) {
  timeval limit = {kWaitMilliseconds / 1000, 0};
  setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A connected TCP socket with Nagle's algorithm off, so that the client's
// own small writes never wait for an acknowledgement.
int connect_tcp(const std::string& host, int port) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) fail_errno("socket");
  int on = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set_timeouts(descriptor);
  sockaddr_in address = ipv4(host, port);
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail_errno("connect to " + host + ":" + std::to_string(port));
  }
  return descriptor;
}

int listen_tcp(const std::string& host, int port) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) fail_errno("socket");
  int on = 1;
  setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = ipv4(host, port);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail_errno("bind " + host + ":" + std::to_string(port));
  }
  if (listen(descriptor, 64) != 0) fail_errno("listen");
  return descriptor;
}

void write_all(int descriptor, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t sent = send(descriptor, bytes, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) fail_errno("send");
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
}

// Servers end on SIGTERM: the handler is installed without SA_RESTART, so a
// blocking accept returns EINTR.
void serve_until_term() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_term;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::printf("ready\n");
  std::fflush(stdout);
}

// ---- TLS -----------------------------------------------------------------------

// A client context: no verification of the server, no session kept, so that
// every connection makes a full handshake.  tls12 pins TLS 1.2.
SSL_CTX* client_context(bool tls12, const Options& options) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) fail_tls("client context");
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (tls12) SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  if (options.has("cert")) {
    if (SSL_CTX_use_certificate_file(context, options.text("cert").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, options.text("key").c_str(), SSL_FILETYPE_PEM) != 1) {
      fail_tls("client certificate");
    }
  }
  return context;
}

SSL* tls_connect(SSL_CTX* context, int descriptor) {
  SSL* session = SSL_new(context);
  if (session == nullptr) fail_tls("SSL_new");
  SSL_set_fd(session, descriptor);
  if (SSL_connect(session) != 1) fail_tls("handshake");
  return session;
}

// A read to the end of the stream: a close notify, or the peer's close
// without one (the peer has answered and gone; its bytes are all here).
std::string read_to_end(int descriptor, SSL* session) {
  std::string received;
  char buffer[16384];
  for (;;) {
    int count = session != nullptr ? SSL_read(session, buffer, sizeof buffer)
                                   : static_cast<int>(recv(descriptor, buffer, sizeof buffer, 0));
    if (count > 0) {
      received.append(buffer, static_cast<size_t>(count));
      continue;
    }
    if (session == nullptr) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno != ECONNRESET) fail_errno("recv");
      return received;
    }
    int code = SSL_get_error(session, count);
    if (code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SYSCALL ||
        (code == SSL_ERROR_SSL &&
         ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ERR_clear_error();
      return received;
    }
    fail_tls("read");
  }
}

// The whole request in one write: one TLS record, or one send.
void write_request(int descriptor, SSL* session, const std::string& request) {
  if (session == nullptr) {
    write_all(descriptor, request.data(), request.size());
  } else if (SSL_write(session, request.data(), static_cast<int>(request.size())) !=
             static_cast<int>(request.size())) {
    fail_tls("write");
  }
}

// The close notify when there is a session, then the close.
void close_connection(int descriptor, SSL* session) {
  if (session != nullptr) SSL_shutdown(session);
  SSL_free(session);
  close(descriptor);
}

// The pause before every sample but the first.
void pause_before(long sample, long milliseconds) {
  if (sample > 0 && milliseconds > 0) usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

// ---- the database manager and the core service ----------------------------------

// One statement of the line protocol as the program made it.
struct Statement {
  std::string type;
  long rows;  // data rows the reply must hold
  std::string text;
};

// The statements of a file, one "TYPE<tab>ROWS<tab>SQL" a line.
std::vector<Statement> read_statements(const std::string& path) {
  std::vector<Statement> statements;
  std::stringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    size_t first = line.find('\t');
    size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    statements.push_back({line.substr(0, first), std::strtol(line.c_str() + first + 1, nullptr, 10),
                          line.substr(second + 1)});
  }
  return statements;
}

// One exchange of the line protocol: the request in one write, the reply
// read to its announced length.  The reply must hold as many rows as the
// program's own statement got, so that the floor does the same work; its
// payload is returned.
std::string database_exchange(const Statement& statement) {
  std::string request = "Request: DML-SQL\nType: " + statement.type + "\nStatement payload length: " +
                        std::to_string(statement.text.size()) + "\nStatement: " + statement.text + "\n\n";
  int descriptor = connect_tcp("127.0.0.1", kDatabasePort);
  write_all(descriptor, request.data(), request.size());
  std::string reply;
  char buffer[16384];
  const std::string tag = "Response payload length: ";
  long announced = -1;
  size_t payloadStart = 0;
  for (;;) {
    ssize_t count = recv(descriptor, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) fail("the database manager ended the reply early: " + reply);
    reply.append(buffer, static_cast<size_t>(count));
    if (announced < 0) {
      size_t end = reply.find('\n');
      if (end == std::string::npos) continue;
      if (reply.compare(0, tag.size(), tag) != 0) fail("unexpected reply: " + reply);
      announced = std::strtol(reply.c_str() + tag.size(), nullptr, 10);
      payloadStart = end + 1;
    }
    if (reply.size() - payloadStart >= static_cast<size_t>(announced)) break;
  }
  close(descriptor);
  if (reply.compare(payloadStart, 10, "Response: ") != 0) fail("unexpected reply: " + reply);
  // "NextRows" counts the header line too.
  size_t next = reply.find("NextRows: ", payloadStart);
  long lines = next == std::string::npos ? 0 : std::strtol(reply.c_str() + next + 10, nullptr, 10);
  long rows = lines > 0 ? lines - 1 : 0;
  if (rows != statement.rows) {
    fail("the statement got " + std::to_string(rows) + " rows, the program's " +
         std::to_string(statement.rows) + ": " + statement.text);
  }
  return reply.substr(payloadStart);
}

// The first value of the first data row of a reply ("Row000002: 'v1',...").
long first_value(const std::string& payload) {
  size_t row = payload.find("Row000002: '");
  if (row == std::string::npos) fail("the reply holds no data row: " + payload);
  return std::strtol(payload.c_str() + row + 12, nullptr, 10);
}

// A request of the core service's line protocol in its plain framing.
std::string core_request_text(const std::string& function, const std::vector<std::string>& parameters) {
  std::string text = "Request: " + function + "\nParameter Count: " + std::to_string(parameters.size()) + "\n";
  for (size_t i = 0; i < parameters.size(); ++i) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "Param%03zu", i);
    text += std::string(tag) + " Length: " + std::to_string(parameters[i].size()) + "\n" + tag + ":\n" +
            parameters[i] + "\n";
  }
  return text + "Waittime: 5\n\n";
}

// The core service's call of a runner: "SERVICE_RUNONELEMENT" with
// "CHANGESTATUS" and the object, as the core service sends it.
std::string changestatus_call(const std::string& object) {
  return core_request_text("SERVICE_RUNONELEMENT",
                           {object, "127.0.0.1", "CHANGESTATUS", object, "NO-PAYLOAD", "NO-OPTIONALS"});
}

// One call on a runner's commands endpoint, answered and closed by it.
void call_runner(int port, const std::string& call) {
  int descriptor = connect_tcp("127.0.0.1", port);
  write_all(descriptor, call.data(), call.size());
  std::string answer = read_to_end(descriptor, nullptr);
  close(descriptor);
  if (answer.find("ORDN-000") == std::string::npos) fail("the call was answered with: " + answer);
}

// The start of a runner record by the core service on its Unix socket, as
// peerhub asks for it: answered once the runner has printed its status line.
void start_runner(const std::string& socketPath, long id) {
  std::string request = core_request_text(
      "SERVICE_RUNONELEMENT", {"127.0.0.1", "586", std::to_string(id), "RUN", "NO-PAYLOAD", "NO-OPTIONALS",
                               "NO-HASHCODE", "COMMANDLINETOOL"});
  int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) fail_errno("socket");
  set_timeouts(descriptor);
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) fail("the socket path is too long: " + socketPath);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail_errno("connect to " + socketPath);
  }
  write_all(descriptor, request.data(), request.size());
  std::string answer = read_to_end(descriptor, nullptr);
  close(descriptor);
  if (answer.find("ORDN-000") == std::string::npos) fail("the start was answered with: " + answer);
}

int mode_db(const Options& options) {
  std::vector<Statement> statements = read_statements(options.required("statements"));
  long count = options.number("count", 1);
  long pause = options.number("pause-ms", 0);
  for (long i = 0; i < count; ++i) {
    pause_before(i, pause);
    double start = now_us();
    for (const Statement& statement : statements) database_exchange(statement);
    std::printf("%.1f\n", now_us() - start);
  }
  return 0;
}

// ---- the discovery datagrams ----------------------------------------------------

unsigned crc16_modbus(const unsigned char* bytes, size_t length) {
  unsigned crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

std::vector<unsigned char> with_crc(std::vector<unsigned char> body) {
  unsigned crc = crc16_modbus(body.data(), body.size());
  body.push_back(static_cast<unsigned char>(crc >> 8));
  body.push_back(static_cast<unsigned char>(crc & 0xFF));
  return body;
}

int group_listener() {
  int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) fail_errno("socket");
  int on = 1;
  setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = ipv4("0.0.0.0", kDiscoveryPort);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail_errno("bind the discovery port");
  }
  ip_mreq membership;
  std::memset(&membership, 0, sizeof membership);
  inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    fail_errno("join the discovery group");
  }
  return descriptor;
}

// A socket that multicasts from the given address (or the default
// interface), one hop, without hearing itself.
int group_sender(const std::string& source) {
  int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) fail_errno("socket");
  unsigned char ttl = 1;
  unsigned char loop = 0;
  setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  if (!source.empty()) {
    sockaddr_in address = ipv4(source, 0);
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail_errno("bind " + source);
    }
    setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_IF, &address.sin_addr, sizeof address.sin_addr);
  }
  return descriptor;
}

// With --statements and --core, each request is first served as a search
// is: the statements exchanged with the database manager, the last one
// giving the ID of a new runner record, then the start of that record by
// the core service, answered once the runner has printed its status line.
int mode_udp_responder(const Options& options) {
  std::vector<Statement> statements;
  if (options.has("statements")) statements = read_statements(options.text("statements"));
  std::string core = options.text("core");
  if (statements.empty() != core.empty()) fail("--statements and --core go together");
  int listener = group_listener();
  int sender = group_sender("");
  // Tag 7, version 0.0.3, an address, a port, a hardware address: a fixed
  // response, built once.
  std::vector<unsigned char> response =
      with_crc({0x7B, 0x56, 0x00, 0x07, 0x00, 0x03, 0x00, 0x10, 1, 0, 77, 10, 0xB0, 0x00,
                0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00});
  sockaddr_in group = ipv4(kGroup, kDiscoveryPort);
  serve_until_term();
  unsigned char buffer[65536];
  while (!stopping) {
    ssize_t count = recv(listener, buffer, sizeof buffer, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      fail_errno("recv");
    }
    if (count != 11 || buffer[0] != 0x7A || buffer[1] != 0x55) continue;
    std::string reply;
    for (const Statement& statement : statements) reply = database_exchange(statement);
    if (!core.empty()) start_runner(core, first_value(reply));
    if (sendto(sender, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&group),
               sizeof group) < 0) {
      fail_errno("sendto");
    }
  }
  return 0;
}

int mode_search(const Options& options) {
  long count = options.number("count", 1);
  long pause = options.number("pause-ms", 0);
  std::vector<std::string> sources;
  std::stringstream list(options.required("sources"));
  for (std::string source; std::getline(list, source, ',');) sources.push_back(source);
  if (sources.empty()) fail("--sources names no address");
  std::vector<int> senders;
  for (const std::string& source : sources) senders.push_back(group_sender(source));
  int listener = group_listener();
  unsigned char ssl = static_cast<unsigned char>(options.number("ssl", 1));
  std::vector<unsigned char> request = with_crc({0x7A, 0x55, 0x00, 0x07, 0x00, 0x03, 0x00, 0x01, ssl});
  sockaddr_in group = ipv4(kGroup, kDiscoveryPort);
  unsigned char buffer[65536];
  long warmup = options.number("warmup", 0);
  for (long i = 0; i < warmup + count; ++i) {
    pause_before(i, pause);
    while (recv(listener, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    int sender = senders[static_cast<size_t>(i) % senders.size()];
    double start = now_us();
    if (sendto(sender, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&group),
               sizeof group) < 0) {
      fail_errno("sendto");
    }
    int port = -1;
    while (port < 0) {
      int left = kWaitMilliseconds - static_cast<int>((now_us() - start) / 1000);
      pollfd entry = {listener, POLLIN, 0};
      if (left <= 0 || poll(&entry, 1, left) <= 0) fail("no search response within the limit");
      ssize_t received = recv(listener, buffer, sizeof buffer, 0);
      if (received == 26 && buffer[0] == 0x7B && buffer[1] == 0x56) port = buffer[12] * 256 + buffer[13];
    }
    if (i >= warmup) std::printf("%.1f %d\n", now_us() - start, port);
    std::fflush(stdout);
  }
  return 0;
}

// ---- one datagram per connection ---------------------------------------------------

int mode_peer(const Options& options) {
  std::string host = options.required("host");
  int port = static_cast<int>(options.number("port", -1));
  std::string request = read_file(options.required("request"));
  std::string expect = options.text("expect");
  long count = options.number("count", 1);
  long warmup = options.number("warmup", 0);
  SSL_CTX* context = options.has("tls") ? client_context(false, options) : nullptr;
  std::string response;
  for (long i = 0; i < warmup + count; ++i) {
    double start = now_us();
    int descriptor = connect_tcp(host, port);
    SSL* session = context != nullptr ? tls_connect(context, descriptor) : nullptr;
    write_request(descriptor, session, request);
    response = read_to_end(descriptor, session);
    double elapsed = now_us() - start;
    SSL_free(session);
    close(descriptor);
    if (response.find(expect) == std::string::npos) fail("unexpected response: " + response);
    if (i >= warmup) std::printf("%.1f\n", elapsed);
  }
  if (options.has("save")) {
    std::ofstream out(options.text("save"), std::ios::binary);
    out << response;
  }
  SSL_CTX_free(context);
  return 0;
}

int mode_answer(const Options& options) {
  std::string response = read_file(options.required("response"));
  int listener = listen_tcp("0.0.0.0", static_cast<int>(options.number("port", -1)));
  serve_until_term();
  char buffer[65536];
  while (!stopping) {
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      fail_errno("accept");
    }
    set_timeouts(connection);
    if (recv(connection, buffer, sizeof buffer, 0) > 0) {
      send(connection, response.data(), response.size(), MSG_NOSIGNAL);
    }
    shutdown(connection, SHUT_RDWR);
    close(connection);
  }
  return 0;
}

// ---- pushes: one connection from the controller, one write, nothing read ----------

// A TLS server context with the given pair; tls12 pins TLS 1.2.
SSL_CTX* server_context(const Options& options, bool tls12) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      (tls12 && SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) != 1) ||
      SSL_CTX_use_certificate_file(context, options.required("cert").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, options.required("key").c_str(), SSL_FILETYPE_PEM) != 1) {
    fail_tls("server context");
  }
  return context;
}

// The neighbour's end of pushes: per connection, the instant on the
// monotonic clock at which the pusher ended it, and the bytes it carried.
// It serves --count connections, then ends.
int mode_listen(const Options& options) {
  long count = options.number("count", 1);
  SSL_CTX* context = options.has("tls") ? server_context(options, options.has("tls12")) : nullptr;
  int listener = listen_tcp("0.0.0.0", static_cast<int>(options.number("port", -1)));
  signal(SIGPIPE, SIG_IGN);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string received;
  for (long i = 0; i < count; ++i) {
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) fail_errno("accept");
    set_timeouts(connection);
    SSL* session = nullptr;
    if (context != nullptr) {
      session = SSL_new(context);
      SSL_set_fd(session, connection);
      if (SSL_accept(session) != 1) fail_tls("handshake");
    }
    received = read_to_end(connection, session);
    double ended = now_us();
    std::printf("%.1f %zu %s\n", ended, received.size(),
                session != nullptr && SSL_session_reused(session) ? "resumed" : "full");
    std::fflush(stdout);
    SSL_free(session);
    close(connection);
  }
  if (options.has("save")) {
    std::ofstream out(options.text("save"), std::ios::binary);
    out << received;
  }
  SSL_CTX_free(context);
  return 0;
}

// One connection with one write and nothing read: connect, handshake, the
// write, the close notify, close.
void send_once(SSL_CTX* context, const std::string& host, int port, const std::string& request) {
  int descriptor = connect_tcp(host, port);
  SSL* session = context != nullptr ? tls_connect(context, descriptor) : nullptr;
  write_request(descriptor, session, request);
  close_connection(descriptor, session);
}

// Each sample after its pause: the work, and the instant it began printed.
template <class Work>
void print_starts(const Options& options, Work work) {
  long count = options.number("count", 1);
  long pause = options.number("pause-ms", 0);
  for (long i = 0; i < count; ++i) {
    pause_before(i, pause);
    double start = now_us();
    work();
    std::printf("%.1f\n", start);
    std::fflush(stdout);
  }
}

// The floor of a push's connection: per connection the instant it began.
int mode_send(const Options& options) {
  std::string host = options.required("host");
  int port = static_cast<int>(options.number("port", -1));
  std::string request = read_file(options.required("request"));
  SSL_CTX* context = options.has("tls") ? client_context(false, options) : nullptr;
  print_starts(options, [&] { send_once(context, host, port, request); });
  SSL_CTX_free(context);
  return 0;
}

// The core service's call of a runner on its commands endpoint; per call
// the instant it began.  The endpoint answers and closes before the runner
// pushes.
int mode_core_call(const Options& options) {
  int port = static_cast<int>(options.number("port", -1));
  std::string call = changestatus_call(options.required("object"));
  print_starts(options, [&] { call_runner(port, call); });
  return 0;
}

// The whole floor of a push, one after the other as the runner does them and
// after the same pause: the call answered by a bare server, the push's
// database exchanges, one connection with one write.  Measured as one piece,
// so that the floor wakes as often from the same idleness as the push does;
// per push the instant it began.
int mode_push_floor(const Options& options) {
  int answerPort = static_cast<int>(options.number("answer-port", -1));
  std::string call = changestatus_call(options.required("object"));
  std::vector<Statement> statements = read_statements(options.required("statements"));
  std::string host = options.required("host");
  int port = static_cast<int>(options.number("port", -1));
  std::string request = read_file(options.required("request"));
  SSL_CTX* context = options.has("tls") ? client_context(false, options) : nullptr;
  print_starts(options, [&] {
    call_runner(answerPort, call);
    for (const Statement& statement : statements) database_exchange(statement);
    send_once(context, host, port, request);
  });
  SSL_CTX_free(context);
  return 0;
}

// ---- starts --------------------------------------------------------------------

// A program started as the core service starts a runner (standard input
// from /dev/null, standard output into a pipe, the default signal
// dispositions), timed from the fork to the end of its first output line,
// its status line; then ended with SIGTERM and reaped before the next.
// The command is split at blanks.
int mode_start(const Options& options) {
  std::vector<std::string> words;
  std::stringstream command(options.required("command"));
  for (std::string word; command >> word;) words.push_back(word);
  if (words.empty()) fail("--command is empty");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  long count = options.number("count", 1);
  long warmup = options.number("warmup", 0);
  for (long i = 0; i < warmup + count; ++i) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) fail_errno("pipe");
    double start = now_us();
    pid_t child = fork();
    if (child < 0) fail_errno("fork");
    if (child == 0) {
      int input = open("/dev/null", O_RDONLY);
      if (input >= 0) dup2(input, STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      signal(SIGPIPE, SIG_DFL);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(output[1]);
    std::string line;
    char buffer[256];
    while (line.find('\n') == std::string::npos) {
      int left = kWaitMilliseconds - static_cast<int>((now_us() - start) / 1000);
      pollfd entry = {output[0], POLLIN, 0};
      if (left <= 0 || poll(&entry, 1, left) <= 0) fail("no status line within the limit from " + words[0]);
      ssize_t got = read(output[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) fail("the output of " + words[0] + " ended before its status line: " + line);
      line.append(buffer, static_cast<size_t>(got));
    }
    double elapsed = now_us() - start;
    if (line.compare(0, 2, "0,") != 0) fail(words[0] + " printed the status line " + line);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    close(output[0]);
    if (i >= warmup) std::printf("%.1f\n", elapsed);
    std::fflush(stdout);
  }
  return 0;
}

// ---- streams ---------------------------------------------------------------------

// TLS: each read written back before the next.  The client of the TLS
// floor reads while it writes, so the write never waits for long.
void echo_tls(SSL* session, std::vector<char>& buffer) {
  for (;;) {
    int count = SSL_read(session, buffer.data(), 16384);
    if (count <= 0) return;
    if (SSL_write(session, buffer.data(), count) != count) return;
  }
}

// Plain: the central of the relay.  It reads whatever arrives, at once, and
// keeps what it has not yet written back, so that it never stops reading
// because a write has to wait.  (A central that blocks in a write while the
// relay blocks in its send to it would hold the bridge until the relay's
// send limit ends it: the relay moves one read from the central per pass.)
void echo_plain(int connection, std::vector<char>& buffer) {
  fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) | O_NONBLOCK);
  std::string pending;
  size_t written = 0;
  bool ended = false;
  while (!ended || written < pending.size()) {
    pollfd entry = {connection, static_cast<short>((ended ? 0 : POLLIN) | (written < pending.size() ? POLLOUT : 0)), 0};
    if (poll(&entry, 1, kWaitMilliseconds) <= 0) return;
    if (!ended) {
      ssize_t count = recv(connection, buffer.data(), buffer.size(), 0);
      if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) ended = true;
      if (count > 0) pending.append(buffer.data(), static_cast<size_t>(count));
    }
    if (written < pending.size()) {
      ssize_t count = send(connection, pending.data() + written, pending.size() - written, MSG_NOSIGNAL);
      if (count < 0 && errno != EAGAIN && errno != EINTR) return;
      if (count > 0) written += static_cast<size_t>(count);
      if (written == pending.size()) {
        pending.clear();
        written = 0;
      }
    }
  }
}

int mode_echo(const Options& options) {
  SSL_CTX* context = nullptr;
  if (options.has("tls")) {
    // TLS 1.2 with a verified client certificate, as the relay serves it.
    context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_file(context, options.required("cert").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, options.required("key").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(context, options.required("ca").c_str(), nullptr) != 1) {
      fail_tls("server context");
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  int listener = listen_tcp("127.0.0.1", static_cast<int>(options.number("port", -1)));
  serve_until_term();
  std::vector<char> buffer(65536);
  while (!stopping) {
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      fail_errno("accept");
    }
    set_timeouts(connection);
    SSL* session = nullptr;
    if (context != nullptr) {
      session = SSL_new(context);
      SSL_set_fd(session, connection);
      if (SSL_accept(session) != 1) {
        ERR_clear_error();
        SSL_free(session);
        close(connection);
        continue;
      }
    }
    if (session != nullptr) {
      echo_tls(session, buffer);
    } else {
      echo_plain(connection, buffer);
    }
    ERR_clear_error();
    SSL_free(session);
    close(connection);
    // The driver learns from this line that the peer has let the connection go.
    std::printf("closed\n");
    std::fflush(stdout);
  }
  SSL_CTX_free(context);
  return 0;
}

// The copied bytes: a pattern whose period (a prime) is no power of two, so
// that a lost, doubled or reordered block shows wherever it happens.
const size_t kPatternPeriod = 65521;

std::vector<unsigned char> copy_pattern() {
  std::vector<unsigned char> pattern(kPatternPeriod + 65536);
  for (size_t i = 0; i < pattern.size(); ++i) {
    size_t n = i % kPatternPeriod;
    pattern[i] = static_cast<unsigned char>((n * 131 + n / 251) & 0xFF);
  }
  return pattern;
}

// Sends the bytes and reads them back on one thread: the socket is
// non-blocking, and both directions go on until every byte came back.
int mode_copy(const Options& options) {
  size_t total = static_cast<size_t>(options.number("bytes", 1 << 20));
  int port = static_cast<int>(options.number("port", -1));
  SSL_CTX* context = options.has("tls") ? client_context(true, options) : nullptr;
  int descriptor = connect_tcp("127.0.0.1", port);
  SSL* session = context != nullptr ? tls_connect(context, descriptor) : nullptr;
  if (session != nullptr) SSL_set_mode(session, SSL_MODE_ENABLE_PARTIAL_WRITE);
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);

  const std::vector<unsigned char> pattern = copy_pattern();
  std::vector<unsigned char> in(65536);
  size_t sent = 0;
  size_t received = 0;
  double start = now_us();
  double lastProgress = start;
  while (received < total) {
    bool progress = false;
    if (sent < total) {
      // A TLS write that has to wait is offered the same bytes again: they
      // start at the same place of the pattern as long as sent stays.
      const unsigned char* bytes = pattern.data() + sent % kPatternPeriod;
      int length = static_cast<int>(std::min(kCopyChunk, total - sent));
      int step = session != nullptr ? SSL_write(session, bytes, length)
                                    : static_cast<int>(send(descriptor, bytes, static_cast<size_t>(length),
                                                            MSG_NOSIGNAL));
      if (step > 0) {
        sent += static_cast<size_t>(step);
        progress = true;
      } else if (session != nullptr) {
        int code = SSL_get_error(session, step);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) fail_tls("write");
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail_errno("send");
      }
    }
    for (;;) {
      int step = session != nullptr ? SSL_read(session, in.data(), static_cast<int>(in.size()))
                                    : static_cast<int>(recv(descriptor, in.data(), in.size(), 0));
      if (step > 0) {
        if (std::memcmp(in.data(), pattern.data() + received % kPatternPeriod,
                        static_cast<size_t>(step)) != 0) {
          fail("the bytes after " + std::to_string(received) + " came back changed");
        }
        received += static_cast<size_t>(step);
        progress = true;
        continue;
      }
      if (step == 0 && session == nullptr) fail("the stream ended after " + std::to_string(received) + " bytes");
      if (session != nullptr) {
        int code = SSL_get_error(session, step);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) break;
        fail_tls("read after " + std::to_string(received) + " bytes");
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      fail_errno("recv");
    }
    if (progress) {
      lastProgress = now_us();
      continue;
    }
    if (now_us() - lastProgress > kWaitMilliseconds * 1000.0) fail("the copy stalled");
    pollfd entry = {descriptor, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
    poll(&entry, 1, 100);
  }
  double seconds = (now_us() - start) / 1e6;
  std::printf("%.6f %.2f\n", seconds, static_cast<double>(total) / (1024.0 * 1024.0) / seconds);
  close_connection(descriptor, session);
  SSL_CTX_free(context);
  return 0;
}

int mode_first_byte(const Options& options) {
  int port = static_cast<int>(options.number("port", -1));
  long count = options.number("count", 1);
  long warmup = options.number("warmup", 0);
  long pause = options.number("pause-ms", 0);
  SSL_CTX* context = options.has("tls") ? client_context(true, options) : nullptr;
  for (long i = 0; i < warmup + count; ++i) {
    pause_before(i, pause);
    double start = now_us();
    int descriptor = connect_tcp("127.0.0.1", port);
    SSL* session = context != nullptr ? tls_connect(context, descriptor) : nullptr;
    char byte = 'x';
    char back = 0;
    int sent = session != nullptr ? SSL_write(session, &byte, 1)
                                  : static_cast<int>(send(descriptor, &byte, 1, MSG_NOSIGNAL));
    if (sent != 1) fail_errno("write");
    int got = session != nullptr ? SSL_read(session, &back, 1)
                                 : static_cast<int>(recv(descriptor, &back, 1, 0));
    if (got != 1 || back != byte) fail("the byte did not come back");
    double elapsed = now_us() - start;
    close_connection(descriptor, session);
    if (i >= warmup) std::printf("%.1f\n", elapsed);
    std::fflush(stdout);
  }
  SSL_CTX_free(context);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: benchprobe MODE [--option value ...] (see the source's head)");
  std::string mode = argv[1];
  Options options(argc, argv);
  if (mode == "udp-responder") return mode_udp_responder(options);
  if (mode == "search") return mode_search(options);
  if (mode == "peer") return mode_peer(options);
  if (mode == "answer") return mode_answer(options);
  if (mode == "db") return mode_db(options);
  if (mode == "listen") return mode_listen(options);
  if (mode == "send") return mode_send(options);
  if (mode == "core-call") return mode_core_call(options);
  if (mode == "push-floor") return mode_push_floor(options);
  if (mode == "start") return mode_start(options);
  if (mode == "echo") return mode_echo(options);
  if (mode == "copy") return mode_copy(options);
  if (mode == "first-byte") return mode_first_byte(options);
  fail("unknown mode " + mode);
}
