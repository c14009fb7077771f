// centralrelay: start-up, configuration, signals and the bridge loop.  What
// the program does and shows is described in centralrelay.h.
//
// One thread bridges one client at a time.  Between bridges the clients
// that connect are taken as they come, at most 16 a pass, and their TLS
// handshakes stepped side by side (waitingclients.h); during a bridge new
// ones wait in the listen backlog.  Every step that waits for a peer is
// bounded, so that one client or one central that stalls never holds the
// others for longer than these limits:
//   waiting for the next client   without end (the relay's rest; SIGTERM ends it)
//   each TLS handshake            10 s of the time between bridges, side by side
//   connect to the central        5 s
//   a bridge without traffic      10 s (select)
//   the rest of a TLS record      10 s (a client that sends part of one and stalls)
//   each send, either direction   10 s (a peer that stops reading)
//   the close of the client       1 s (the end of its writes, and what it still sends)
// Every failure of a bridge is an error line, a pause of 1 second, the close
// of both connections and the next client; none ends the relay.
//
// A bridge ends in order in two ways only: the central closed its side and
// all it sent was relayed, or the client ended first with its TLS close
// notify.  Then the client's TLS ends with the relay's close notify and the
// central's connection with the end of its stream.  Every other end (the
// central reset or failed, a write failed, the central could not be
// reached, the idle limit, SIGTERM, and the client's stream ending without
// its close notify, which anyone on the path can forge) leaves the close
// notify out and resets the central's connection, so that neither the
// client nor the central ever takes a cut stream for a whole one.
#include "centralrelay/centralrelay.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "centralrelay/libledger.h"
#include "centralrelay/utility.h"
#include "centralrelay/waitingclients.h"
#include "libstrata/Cstylecode.h"
#include "libstrata/memory.h"

long runner_id = -1;
volatile sig_atomic_t quit_flag = 0;
volatile sig_atomic_t retry_flag = 0;
volatile sig_atomic_t client_fd = -1;
volatile sig_atomic_t central_fd = -1;
int usessl = 0;

namespace {

const char* const kProgramName = "CENTRALRELAY";
const int kStatusPort = 50001;  // reported by the status line; not the listening port
// The system's largest listen queue: clients that connect during a bridge,
// or faster than a pass takes them, wait there instead of losing their SYN
// (which costs a client a second or more before it tries again).
const int kListenBacklog = SOMAXCONN;
const int kBufferSize = 1024;   // one read of at most this many bytes per direction and pass
const int kIdleSeconds = 10;
const int kConnectMilliseconds = 5000;
const int kSendMilliseconds = 10000;
const int kReadMilliseconds = 10000;

const char* const kCertificateFile = "/web/key/ZARNSERVER.pem";
const char* const kKeyFile = "/web/key/ZARNSERVER.key";
const char* const kClientCaFile = "/web/key/ZARNSERVERCA.crt";

// ---- Signals -----------------------------------------------------------------
//
// The handlers only set flags and use async-signal-safe calls; what they have
// to say is written by the loop once they have returned.

// The warning that the SIGPIPE handler owes the log.
enum { PIPE_WARNING_NONE = 0, PIPE_WARNING_CLOSED = 1, PIPE_WARNING_IGNORED = 2 };
volatile sig_atomic_t pipe_warning_owed = PIPE_WARNING_NONE;

// The SIGSEGV line, formatted at start-up as error() would write it, because
// nothing that formats or allocates may run in the handler.
char segv_line[256];
size_t segv_line_length = 0;

void prepare_segv_line() {
  int length = snprintf(segv_line, sizeof segv_line,
                        "\033[%d;%dm<%d>\033[%d;%dm \033[%d;%dmtarnlib %s\033[%d;%dm\n", 1, 31,
                        static_cast<int>(getpid()), 0, 39, 0, 31,
                        "main->sigsegv_handler: kapuff SEGV!", 0, 39);
  segv_line_length = length > 0 ? static_cast<size_t>(length) : 0;
}

// SIGTERM before the bridge loop's handler is in place: the relay ends at
// once, with the exit code of a SIGTERM, since nothing is open yet that
// needs more than the system's own cleanup.  The signal's default would end
// it as killed, without that code; and a handler that only set quit_flag
// would leave a configuration read that waits for the database manager
// waiting.
void startup_sigterm_handler(int) {
  _exit(0);
}

// SIGTERM: leave the bridge and the loop.  Installed without SA_RESTART, so a
// wait in progress fails with EINTR and takes its failure path.
void sigterm_handler(int) {
  quit_flag = 1;
  retry_flag = 1;
}

void sigsegv_handler(int) {
  ssize_t written = write(STDOUT_FILENO, segv_line, segv_line_length);
  (void)written;
  _exit(1);
}

// SIGPIPE: a write went to a connection that is gone.  When one of the
// bridge's descriptors is no longer open the bridge ends.  The handler never
// touches quit_flag: clearing it could cancel a SIGTERM that came first.
void sigpipe_handler(int) {
  int savedErrno = errno;
  if (fcntl(client_fd, F_GETFL) < 0 || fcntl(central_fd, F_GETFL) < 0) {
    retry_flag = 1;
    pipe_warning_owed = PIPE_WARNING_CLOSED;
  } else {
    pipe_warning_owed = PIPE_WARNING_IGNORED;
  }
  errno = savedErrno;
}

void write_owed_pipe_warning() {
  int owed = pipe_warning_owed;
  pipe_warning_owed = PIPE_WARNING_NONE;
  if (owed == PIPE_WARNING_CLOSED) {
    warning("main->sigpipe_handler: kapuff PIPE!");
  } else if (owed == PIPE_WARNING_IGNORED) {
    warning("main->sigpipe_handler: receive PIPE but ignoring...");
  }
}

// One handler; false after its error line.
bool install_handler(int signalNumber, void (*handler)(int), int flags, const char* actionName,
                     const char* signalName) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = flags;
  if (sigemptyset(&action.sa_mask) != 0) {
    error("main->main error: sigemptyset %s '%s'", actionName, strerror(errno));
    return false;
  }
  if (sigaction(signalNumber, &action, nullptr) != 0) {
    error("main->main error: cannot initialize %s handler", signalName);
    return false;
  }
  return true;
}

bool install_signal_handlers() {
  prepare_segv_line();
  return install_handler(SIGTERM, sigterm_handler, 0, "term_action", "SIGTERM") &&
         install_handler(SIGSEGV, sigsegv_handler, 0, "segv_action", "SIGSEGV") &&
         install_handler(SIGPIPE, sigpipe_handler, SA_RESTART, "pipe_action", "SIGPIPE");
}

// ---- Start-up ------------------------------------------------------------------
//
// The central's settings are texts of the database, which the web interface
// edits: they reach a log line only with their control bytes escaped
// (escape_control_bytes), so that none can start a line of its own or drive
// the terminal that shows the log.

void print_status_line(int status, int port) {
  printf("%d,%d\n", status, port);
  fflush(stdout);
}

// A port setting is used only when its whole text reads as a decimal number
// from 1 to 65535: a text such as "12abc", "8080.0" or "" would otherwise
// make the relay listen on a port the system picks, or connect to port 0, and
// still report a successful start.
bool read_port(const char* text, int* port) {
  errno = 0;
  char* end = nullptr;
  long number = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || number < 1 || number > 65535) return false;
  *port = static_cast<int>(number);
  return true;
}

// The port variable, or NULL after the invalid-port line when its text is no
// port; a NULL variable stays NULL.
optionalp_variable* valid_port_variable(optionalp_variable* variable, const char* key, int* port) {
  if (variable == nullptr) return nullptr;
  if (read_port(variable->text, port)) return variable;
  error("main->dbparameters_from_csparameters invalid port <%s> for <%s>",
        escape_control_bytes(variable->text).c_str(), key);
  return nullptr;
}

void close_listener(int listener) {
  shutdown(listener, SHUT_RDWR);
  close(listener);
}

// The handshake finishes whatever the verification found, so that a client
// without a certificate and one whose certificate does not verify are both
// refused by the bridge loop, with its own line, rather than by a failed
// handshake.
int finish_handshake_for_later_check(int, X509_STORE_CTX*) {
  return 1;
}

// Makes the context ask every client for a certificate and verify it against
// the CAs of the client CA list: 0, or -1 after an error line when the list
// cannot be loaded (the relay could then accept nobody).
int require_client_certificates(SSL_CTX* context) {
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(kClientCaFile);
  if (names == nullptr || SSL_CTX_load_verify_locations(context, kClientCaFile, nullptr) != 1) {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    ERR_clear_error();
    error("main->main cannot load client CA list from file <%s>", kClientCaFile);
    return -1;
  }
  SSL_CTX_set_client_CA_list(context, names);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, finish_handshake_for_later_check);
  // With verification on, the TLS library resumes a session only within a
  // named context; without one, a client that resumes fails its handshake.
  static const unsigned char kSessionContext[] = "centralrelay";
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  return 0;
}

// ---- The bridge ------------------------------------------------------------------

// The close of the bridged client: the close notify when the stream ended
// in order (inOrder), none otherwise, so that the client can tell a cut
// stream from a whole one; then, at every end, the end of the relay's
// writes, and what the client still sends read and dropped until it closes
// its side, so that the close meets no unread bytes and becomes no reset.
// Blocks at most 1 s: a client that never closes its side, or never reads,
// is closed then.
void close_client(strata_stream* client, bool inOrder) {
  if (client->descriptor < 0) return;
  // A stream marked broken gets no close notify from the steps below.
  if (!inOrder) client->broken = true;
  const strata_deadline deadline = strata_deadline_after(WaitingClients::kClosingMilliseconds);
  while (strata_stream_shutdown(client) == 0 &&
         strata_wait_until(client->descriptor, client->waitingFor, deadline) > 0) {
  }
  strata_stream_close(client);
  client_fd = -1;
}

// The close of the central's connection: the end of its stream when the
// bridge ended in order, a reset otherwise, so that the central never reads
// a request that was cut as one that ended.
void close_central(bool inOrder) {
  if (central_fd < 0) return;
  if (!inOrder) {
    linger reset = {1, 0};
    setsockopt(central_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  close(central_fd);
  central_fd = -1;
}

// The ending step of a bridge: a pause, both connections closed (in order
// or cut, as inOrder says), and the loop goes on to the next client.
void end_bridge(strata_stream* client, bool inOrder) {
  sleep(1);
  close_client(client, inOrder);
  close_central(inOrder);
  retry_flag = 1;
}

// One read from a side of the bridge and its whole send to the other: the
// bytes relayed; 0 when that side ended its stream, or -1 when the read or
// the send failed, each after its line (the caller ends the bridge).  A read
// waits at most until readDeadline; a send at most 10 s, so that a peer
// which stops reading ends the bridge.
int relay_once(int from, SSL* fromSession, const char* fromName, int to, SSL* toSession,
               const char* toName, const char* bridgeLine, char* buffer,
               strata_deadline readDeadline) {
  errno = 0;
  int count = read_socket_timed(from, fromSession, buffer, kBufferSize, readDeadline);
  if (count < 0) {
    error("main->main recv from %s with error %d, <%s>", fromName, errno, strerror(errno));
    return -1;
  }
  if (count == 0) {
    error("main->main recv from %s with error %d, <%s>: the peer has performed an unexpected "
          "shutdown, close and retry...", fromName, errno, strerror(errno));
    return 0;
  }
  info("%s", bridgeLine);
  if (write_socket_timed(to, toSession, buffer, count, strata_deadline_after(kSendMilliseconds)) < 1) {
    error("main->main send to %s with error %d, <%s> to socket <%d> of length %d", toName, errno,
          strerror(errno), to, count);
    return -1;
  }
  return count;
}

// Central to client: one read and its send.  Does not wait for the read:
// select found the central readable.
int relay_from_central(SSL* session, char* buffer) {
  info("CENTRALRELAY Something from central, forward to kessa...");
  return relay_once(central_fd, nullptr, "central", client_fd, session, "kessa",
                    "CENTRALRELAY Bridge the packet to kessa client", buffer,
                    strata_deadline_after(kReadMilliseconds));
}

// Client to central: one TLS read and its send, then whatever the TLS layer
// still holds of the same record, in order.  The bytes relayed, 0 when the
// client ended its stream, or -1 after the failure's line.
int relay_from_client(SSL* session, char* buffer) {
  info("CENTRALRELAY Something from kessa, forward to central...");
  // Blocks at most 10 s: select saw the first bytes of a record, and a
  // client that sends part of one and stalls is given up like an idle one.
  strata_deadline readDeadline = strata_deadline_after(kReadMilliseconds);
  int relayed = 0;
  do {
    int count = relay_once(client_fd, session, "kessa", central_fd, nullptr, "central",
                           "CENTRALRELAY Bridge the packet to central", buffer, readDeadline);
    if (count <= 0) return count;
    relayed += count;
    // Bytes of a record that held more than one read are decrypted already
    // and wait inside the TLS layer, where select cannot see them: they go
    // out now rather than after the client's next bytes.
  } while (SSL_pending(session) > 0);
  return relayed;
}

// One pass of a bridge: at most one read from the central, and from the
// client one read with the rest of its TLS record.
void bridge_pass(strata_stream* client) {
  char fromClient[kBufferSize];
  char fromCentral[kBufferSize];
  int requestCount = -1;
  int responseCount = -1;

  fd_set readable;
  FD_ZERO(&readable);
  int highest = -1;
  if (client_fd >= 0) {
    FD_SET(client_fd, &readable);
    highest = client_fd;
  }
  if (central_fd >= 0) {
    FD_SET(central_fd, &readable);
    if (central_fd > highest) highest = central_fd;
  }
  // Bytes that the TLS layer took in before the bridge, with the end of
  // the handshake, wait where select cannot see them: the client counts as
  // readable, and select only looks whether the central is too.
  const bool held = client_fd >= 0 && SSL_has_pending(client->session) == 1;
  timeval timeout = {held ? 0 : kIdleSeconds, 0};
  // Blocks at most 10 s: a bridge that carries nothing for that long ends.
  int ready = select(highest + 1, &readable, nullptr, nullptr, &timeout);
  if (held && ready >= 0) {
    FD_SET(client_fd, &readable);
    ready = ready > 0 ? ready : 1;
  }
  if (ready < 0) {
    error("main->main select failed with error '%s'", strerror(errno));
    end_bridge(client, false);
  } else if (ready == 0) {
    error("main->main select failed for timeout");
    end_bridge(client, false);
  } else {
    // The central's end of its stream ends the bridge in order: whatever it
    // sent before has been relayed whole.  The client's end does so only
    // when its close notify came: a bare end of its TCP stream reads as an
    // end too (a count of 0), but the TLS layer has not seen the close
    // notify then, and has answered that end with a fatal alert of its own.
    bool ended = false;
    bool inOrder = false;
    if (central_fd >= 0 && FD_ISSET(central_fd, &readable)) {
      responseCount = relay_from_central(client->session, fromCentral);
      ended = responseCount <= 0;
      inOrder = responseCount == 0;
    }
    if (!ended && client_fd >= 0 && FD_ISSET(client_fd, &readable)) {
      requestCount = relay_from_client(client->session, fromClient);
      ended = requestCount <= 0;
      inOrder = requestCount == 0 && (SSL_get_shutdown(client->session) & SSL_RECEIVED_SHUTDOWN) != 0;
    }
    if (ended) end_bridge(client, inOrder);
  }
  write_owed_pipe_warning();

  if (quit_flag != 0 || retry_flag != 0) {
    info("CENTRALRELAY Bridge shutdown %d,%d", static_cast<int>(quit_flag),
         static_cast<int>(retry_flag));
    logged_info("CENTRALRELAY Bridge shutdown %d,%d", static_cast<int>(quit_flag),
                static_cast<int>(retry_flag));
    return;
  }
  info("CENTRALRELAY Bridge transfer success");
  logged_info("CENTRALRELAY Bridge transfer success");
  // Only the byte counts are logged: the bytes are the cleartext of a stream
  // that TLS protects, credentials included.
  info("CENTRALRELAY Request data is: %d bytes", requestCount > 0 ? requestCount : 0);
  info("CENTRALRELAY Response data is: %d bytes", responseCount > 0 ? responseCount : 0);
  logged_info("CENTRALRELAY Response data is: %d bytes", responseCount > 0 ? responseCount : 0);
}

void bridge_loop(int listener, SSL_CTX* context, const char* centralAddress, int centralPort,
                 int kessaPort) {
  WaitingClients waiting(listener, context);
  while (quit_flag == 0) {
    retry_flag = 0;
    client_fd = -1;
    strata_stream client;
    // Blocks until a waiting client is ready for the bridge or fails, or a
    // signal comes; with no client waiting, without end (waitingclients.h).
    int taken = waiting.next(&client);
    write_owed_pipe_warning();
    if (taken <= 0) {
      const int failure = errno;
      {
        // A client's failure is that client's line, written or left out
        // with its other lines (libstrata/hostlog.h); a failed accept or
        // wait is the relay's own.
        StrataHostScope scope = waiting.callerScope(taken);
        error("main->main cannot accept incoming connection, error <%s> [port %d, server fd %d, "
              "client fd %d, usessl %d]", strerror(failure), kessaPort, listener,
              static_cast<int>(client_fd), usessl);
      }
      // The pause keeps a failing accept or wait from spinning.  One
      // client's failure needs none: the others would wait through it for
      // nothing, and a host that fails handshakes on purpose could keep the
      // relay pausing.
      if (taken < 0) sleep(1);
      continue;
    }
    client_fd = client.descriptor;
    info("CENTRALRELAY Accept from SSL performed, proceed...");
    // The client's descriptor stays non-blocking while it is bridged (it
    // was accepted so): each of its TLS reads and writes waits at most
    // until its own deadline.

    central_fd = -1;
    // Blocks at most 5 s: a central that does not answer ends the bridge.
    int central = make_internettcpclient_socket_timed(centralAddress, centralPort,
                                                      strata_deadline_after(kConnectMilliseconds));
    if (central < 0) {
      int failure = errno;  // read before the escape's allocation
      error("main->main cannot open bridging socket on address <%s>, port <%d> due to error <%s>",
            escape_control_bytes(centralAddress).c_str(), centralPort, strerror(failure));
      end_bridge(&client, false);
    } else {
      central_fd = central;
      info("CENTRALRELAY Connect to central performed, proceed...");
    }

    while (retry_flag == 0) bridge_pass(&client);

    // A bridge that a signal ended without a failed step is still open; it
    // was cut, not ended in order.
    close_client(&client, false);
    close_central(false);
  }
  write_owed_pipe_warning();
}

}  // namespace

int parse_command_line(int argc, char** argv) {
  int result = -1;
  for (int i = 0; i + 1 < argc; ++i) {
    if (strcasecmp(argv[i], "--id") != 0) continue;
    runner_id = strtol(argv[i + 1], nullptr, 10);
    logged_info("Found <%ld> as runner ID from command line parameters", runner_id);
    result = 0;
    ++i;
  }
  return result;
}

void print_usage(const char* programName) {
  info("Usage: %s -v or --id [cscmd runner_id]", programName);
}

int dbparameters_from_csparameters(long runnerId, char** ipAddress, int* bridgePort, int* kessaPort) {
  // The central is the parent of the relay's runner object.
  std::string statement =
      "SELECT O.ID AS ID, O.NAME AS NAME, O.OPTIONALP AS OPTIONALP "
      "FROM ORVLD_OBJECT O, ORVLD_OBJECT_RELATION RO "
      "WHERE RO.PARENTOBJ_ID = O.ID AND RO.CHILDOBJ_ID = " + std::to_string(runnerId) +
      " AND RO.RELATION_WEB_TIPOLOGY = 'ZARN_CENTRAL_RUNNER_RELATION'";
  libledger::db_request* request =
      new (std::nothrow) libledger::db_request(libledger::DB_MANAGER_PORT, statement.c_str());
  if (request == nullptr) return -1;
  if (!request->get_last_error().empty()) {
    error("main->dbparameters_from_csparameters error query from libledger: %s",
          request->get_last_error().c_str());
    delete request;
    return -2;
  }
  if (request->rows.empty()) {
    error("main->dbparameters_from_csparameters error query from libledger <%s> returns no rows",
          statement.c_str());
    delete request;
    return -4;
  }
  // Only the first central found counts.
  const std::map<std::string, std::string>& row = request->rows.begin()->second;
  auto optionalp = row.find("OPTIONALP");
  char* text = xstrcpy(nullptr, optionalp != row.end() ? optionalp->second.c_str() : "");
  linkedlist* variables = parse_optionalp_variables(text);
  optionalp_variable* address = optionalp_variables_find(variables, "ip_address");
  optionalp_variable* bridge = valid_port_variable(
      optionalp_variables_find(variables, "bridge_port"), "bridge_port", bridgePort);
  optionalp_variable* kessa = valid_port_variable(
      optionalp_variables_find(variables, "kessa_port"), "kessa_port", kessaPort);

  int result = 0;
  if (address != nullptr && bridge != nullptr && kessa != nullptr) {
    *ipAddress = xstrcpy(nullptr, address->text);
    logged_info("Found connection parameters from database: %s <%s>, %s <%s>, %s <%s>",
                "ip_address", escape_control_bytes(address->text).c_str(), "bridge_port",
                escape_control_bytes(bridge->text).c_str(), "kessa_port",
                escape_control_bytes(kessa->text).c_str());
  } else {
    error("main->dbparameters_from_csparameters error empty parameters from libledger (something "
          "to configure yet?): ip %p, bridgeport %p, kessaport %p", static_cast<void*>(address),
          static_cast<void*>(bridge), static_cast<void*>(kessa));
    result = -3;
  }
  linkedlist_free(&variables);
  xfree(text);
  delete request;
  return result;
}

int update_runner_status(long runnerId) {
  std::string statement =
      "UPDATE ORVLD_OBJECT SET STATUS_ID = 1 WHERE ID = " + std::to_string(runnerId);
  libledger::db_request* request =
      new (std::nothrow) libledger::db_request(libledger::DB_MANAGER_PORT, statement.c_str());
  if (request == nullptr) return -1;
  delete request;
  return 0;
}

int main(int argc, char** argv) {
  set_stdout_linebuffered();
  if (argc == 2 && strcasecmp(argv[1], "-v") == 0) {
    printf("Version: %s\n", CENTRALRELAY_VERSION);
    return 0;
  }
  // Replaced by the bridge loop's handler once the listening socket is
  // open; a failure to install it leaves SIGTERM's default, which ends the
  // relay too.
  struct sigaction startupAction;
  memset(&startupAction, 0, sizeof startupAction);
  startupAction.sa_handler = startup_sigterm_handler;
  sigemptyset(&startupAction.sa_mask);
  sigaction(SIGTERM, &startupAction, nullptr);
  openlogfile();
  logged_info("Starting %s version <%s>", kProgramName, CENTRALRELAY_VERSION);
  char* strataVersion = libstrata_get_version();
  logged_info("Using libstrata version <%s>", strataVersion != nullptr ? strataVersion : "");
  xfree(strataVersion);
  logged_info("Using libledger version <%s>", libledger::db_request::get_version());

  runner_id = -1;
  if (parse_command_line(argc, argv) != 0) {
    print_status_line(-1, -1);
    return 1;
  }
  char* centralAddress = nullptr;
  int bridgePort = 0;
  int kessaPort = 0;
  if (dbparameters_from_csparameters(runner_id, &centralAddress, &bridgePort, &kessaPort) != 0) {
    print_status_line(-1, -1);
    return 1;
  }
  print_status_line(0, kStatusPort);

  logged_info("Opening listening socket on port %d", kessaPort);
  int listener = make_internet_socket(kessaPort, kListenBacklog);
  if (listener < 0) {
    error("main->main cannot open listening socket on port <%d> due to error <%s>", kessaPort,
          strerror(errno));
    xfree(centralAddress);
    return 1;
  }
  if (!install_signal_handlers()) {
    close_listener(listener);
    xfree(centralAddress);
    return 1;
  }
  logged_info("Creating SSL server context");
  SSL_CTX* context = init_SSLsocket_server_context(kCertificateFile, kKeyFile);
  if (context == nullptr) {
    error("main->main cannot instance SSL server context using pem file <%s> and key file <%s> "
          "due to error <%s>", kCertificateFile, kKeyFile, strerror(errno));
    close_listener(listener);
    xfree(centralAddress);
    return 1;
  }
  logged_info("Loading client CA list");
  if (require_client_certificates(context) != 0) {
    SSL_CTX_free(context);
    close_listener(listener);
    xfree(centralAddress);
    return 1;
  }

  usessl = 1;
  // quit_flag is not cleared here: the handlers are installed already, and a
  // SIGTERM that came during the start-up must still end the relay.
  logged_info("%s startup successfully, enter bridge loop...", kProgramName);
  bridge_loop(listener, context, centralAddress, bridgePort, kessaPort);

  close_listener(listener);
  SSL_CTX_free(context);
  logged_info("%s exit from bridge loop and quit", kProgramName);
  xfree(centralAddress);
  return 0;
}
