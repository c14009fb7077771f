// standin_dbmanager: the database manager of the controller, as far as the
// M2M programs use it, for machines without the real one.  It runs SQL
// statements on an SQLite file for clients that speak the line protocol of
// wire.h over TCP on 127.0.0.1.
//
//   standin_dbmanager --db PATH [--schema FILE] [--seed FILE] [--port N]...
//                     [--failures FILE]
//
// --failures names a file of statements to fail on purpose (failures.h); a
// statement so failed is closed without a reply, as one that fails in SQLite.
//
// The service loop: one select over the listening sockets, then one request
// per accepted connection, served to the end before the next is accepted.
// SIGTERM or SIGINT ends the loop; the database is closed and the exit code
// is 0.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "standins/dbmanager/database.h"
#include "standins/dbmanager/failures.h"
#include "standins/dbmanager/log.h"
#include "standins/dbmanager/wire.h"

namespace {

using dbstandin::log_line;

// The two ports of the real database manager; both reach the same database.
const int kDefaultPorts[] = {45168, 45169};

// A client that connects and then stalls must not hold the one-at-a-time
// loop for long.
constexpr int kConnectionTimeoutSeconds = 5;

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

struct Options {
  std::string db;
  std::string schema;
  std::string seed;
  std::string failures;
  std::vector<int> ports;
};

void print_usage(const char* program) {
  std::fprintf(stderr, "usage: %s --db PATH [--schema FILE] [--seed FILE] [--port N]... [--failures FILE]\n",
               program);
}

bool parse_port(const char* text, int& port) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (name == "--db") {
      options.db = value;
    } else if (name == "--schema") {
      options.schema = value;
    } else if (name == "--seed") {
      options.seed = value;
    } else if (name == "--failures") {
      options.failures = value;
    } else if (name == "--port") {
      int port;
      if (!parse_port(value, port)) return false;
      options.ports.push_back(port);
    } else {
      return false;
    }
  }
  if (options.ports.empty()) options.ports.assign(std::begin(kDefaultPorts), std::end(kDefaultPorts));
  return !options.db.empty();
}

// SQLite creates the file but not its folder (/tmp/standin in the sandbox).
void make_parent_folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0755);
}

// Opens a listening socket on 127.0.0.1; port 0 lets the system choose, and
// the log line names the port actually bound so that tests can find it.
int open_listener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    log_line("cannot listen on 127.0.0.1 port %d: %s", port, std::strerror(errno));
    close(fd);
    return -1;
  }
  log_line("listening on 127.0.0.1 port %d", ntohs(addr.sin_port));
  return fd;
}

// SIGTERM and SIGINT stay blocked except inside pselect, so a stop request
// never interrupts a request half-way and never slips in just before the wait.
bool install_signals(sigset_t& wait_mask) {
  struct sigaction stop;
  std::memset(&stop, 0, sizeof stop);
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGTERM, &stop, nullptr) != 0 || sigaction(SIGINT, &stop, nullptr) != 0 ||
      sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return false;
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  return sigprocmask(SIG_BLOCK, &blocked, &wait_mask) == 0;
}

void serve_connection(int fd, dbstandin::Database& db, const dbstandin::ChosenFailures& failures) {
  struct timeval timeout = {kConnectionTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  dbstandin::DbRequest request;
  std::string error;
  if (!dbstandin::read_request(fd, request, error)) {
    log_line("request not served, closed without a reply: %s", error.c_str());
    return;
  }
  const std::string shown = dbstandin::printable_statement(request.statement);

  std::string chosen;
  if (failures.take(request.statement, chosen)) {
    log_line("%s %s failed as chosen (it holds <%s>), not run, closed without a reply; statement: %s",
             request.function.c_str(), request.type.c_str(), dbstandin::printable_statement(chosen).c_str(),
             shown.c_str());
    return;
  }

  dbstandin::QueryResult result;
  if (!db.execute(request.statement, result, error)) {
    // SQLite quotes the token near a syntax error, which may be a value.
    log_line("%s %s failed, rolled back, closed without a reply: %s; statement: %s",
             request.function.c_str(), request.type.c_str(),
             dbstandin::printable_statement(error).c_str(), shown.c_str());
    return;
  }

  std::vector<std::string> damaged;
  const std::string reply = dbstandin::compose_reply(result, damaged);
  for (const std::string& column : damaged) {
    log_line("warning: a value of column <%s> holds a comma or a line feed, which the reply "
             "format cannot carry; the client will read it cut; statement: %s",
             column.c_str(), shown.c_str());
  }
  // The line comes before the reply, so that a client holding the reply
  // finds the line in the log already.
  log_line("%s %s: %zu rows%s; statement: %s", request.function.c_str(), request.type.c_str(),
           result.rows.size(), result.last_was_insert ? " (last statement inserted)" : "",
           shown.c_str());
  if (!dbstandin::send_all(fd, reply)) {
    log_line("cannot send the reply: %s", std::strerror(errno));
    return;
  }
  shutdown(fd, SHUT_WR);
}

void serve(const std::vector<int>& listeners, dbstandin::Database& db, const dbstandin::ChosenFailures& failures,
           const sigset_t& wait_mask) {
  while (!g_stop) {
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    for (int fd : listeners) {
      FD_SET(fd, &readable);
      if (fd > highest) highest = fd;
    }
    int ready = pselect(highest + 1, &readable, nullptr, nullptr, nullptr, &wait_mask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log_line("select failed: %s", std::strerror(errno));
      return;
    }
    for (int fd : listeners) {
      if (!FD_ISSET(fd, &readable)) continue;
      int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        log_line("accept failed: %s", std::strerror(errno));
        continue;
      }
      serve_connection(client, db, failures);
      close(client);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Each log line goes out as it ends, also into a pipe, as in every program
  // of the system.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  if (!parse_options(argc, argv, options)) {
    print_usage(argv[0]);
    return 2;
  }
  sigset_t wait_mask;
  if (!install_signals(wait_mask)) {
    log_line("cannot install the signal handlers: %s", std::strerror(errno));
    return 1;
  }

  make_parent_folder(options.db);
  dbstandin::Database db;
  std::string error;
  if (!db.open(options.db, options.schema, options.seed, error)) {
    log_line("cannot set up the database: %s", error.c_str());
    return 1;
  }
  log_line("database <%s> ready", options.db.c_str());

  std::vector<int> listeners;
  for (int port : options.ports) {
    int fd = open_listener(port);
    if (fd < 0) {
      for (int open_fd : listeners) close(open_fd);
      return 1;
    }
    listeners.push_back(fd);
  }
  log_line("serving");

  const dbstandin::ChosenFailures failures(options.failures);
  serve(listeners, db, failures, wait_mask);

  for (int fd : listeners) close(fd);
  log_line("stopped");
  return 0;
}
