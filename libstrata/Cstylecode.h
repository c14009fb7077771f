// Logging, sockets, TLS, network information, version text and Base64 of the
// base library.
//
// Every function reports its own failures through error(); callers only test
// the result (-1 for descriptors and status results, NULL for contexts).
// Texts handed out are new buffers that the caller releases with xfree.
#ifndef LIBSTRATA_CSTYLECODE_H
#define LIBSTRATA_CSTYLECODE_H

#include <openssl/ssl.h>

#include <cstdarg>
#include <cstdint>

#define STRATA_PRINTF_FORMAT(i, j) __attribute__((format(printf, i, j)))

// ---- Logging -------------------------------------------------------------

// The system-log facility of every priority (LOG_LOCAL0); nothing changes it.
extern int strata_syslog_facility;

// Where the system-log text of error, warning, debug and verbose_debug goes.
// It defaults to syslog(priority, "%s", text); tests replace it to capture
// the text without a system-log daemon.
extern void (*strata_syslog_sink)(int priority, const char* text);

// The system-log text of a message: the format filled into text, at most
// 1,022 bytes of it, cut on a whole UTF-8 character (a character's first
// bytes alone would be bytes outside UTF-8, which a terminal may take for
// controls).  Every level that writes to the system log goes through it.
const int STRATA_SYSLOG_TEXT_SIZE = 1024;
void strata_syslog_text(char (&text)[STRATA_SYSLOG_TEXT_SIZE], const char* format, va_list arguments);

void openlogfile();
void closelogfile();

// Makes standard output line-buffered; every program calls it first thing in
// main, before anything is written there.  Under the core service standard
// output is a pipe, which the C library buffers fully, and the signal
// handlers end the process with _exit: without it a runner's last log lines
// would be lost.  Log lines and the start-up status line are whole lines.
void set_stdout_linebuffered();

// Whether a line written now goes out: false while the lines written are
// those of a connection whose lines are left out, which counts it (see
// StrataHostScope in hostlog.h); true for the program's own.  Every level
// that writes asks it once per line, first thing.
bool strata_host_line_passes();

void error(const char* format, ...) STRATA_PRINTF_FORMAT(1, 2);
// An error line of the program's own failure: an exchange with the database
// manager or the core service that failed.  It is written whatever
// connection's step it happens in, never judged as that host's line: the
// failure is the controller's, and the log shows it whoever's request met
// it.
void own_error(const char* format, ...) STRATA_PRINTF_FORMAT(1, 2);
void warning(const char* format, ...) STRATA_PRINTF_FORMAT(1, 2);
void debug(const char* format, ...) STRATA_PRINTF_FORMAT(1, 2);
void verbose_debug(const char* format, ...) STRATA_PRINTF_FORMAT(1, 2);
void info(const char* format, ...) STRATA_PRINTF_FORMAT(1, 2);
// These accept their arguments and write nothing.
void verbose_info(const char* format, ...) STRATA_PRINTF_FORMAT(1, 2);
void logged_info(const char* format, ...) STRATA_PRINTF_FORMAT(1, 2);
// Whether this program's edition of logged_info writes anything: a caller
// whose arguments cost work to build (a datagram made printable) builds them
// only then.
bool logged_info_writes();
void byteinfo(const unsigned char* bytes, int count);

// ---- TLS -----------------------------------------------------------------

// A client context; the two paths are taken and not loaded.
SSL_CTX* init_SSLsocket_client_context(const char* certificatePath, const char* keyPath);
// A server context with the PEM certificate and key loaded and checked.
SSL_CTX* init_SSLsocket_server_context(const char* certificatePath, const char* keyPath);
// Client handshake on a connected descriptor: the descriptor or -1.
int connect_SSLsocket(int descriptor, SSL_CTX* context, SSL** session);
// Accepts one connection and runs the server handshake: the new descriptor or -1.
int accept_SSLsocket(int listeningDescriptor, SSL_CTX* context, SSL** session);

// ---- Time-limited connections ---------------------------------------------
//
// A connection that a peer or a local client can reach must never hold a
// single-threaded program: each exchange gets one deadline, an instant on the
// monotonic clock, and every accept, connect, handshake, read and write of
// that exchange waits at most until it.  The descriptor is switched to
// non-blocking mode for the call and left as it was found afterwards.
//
// A call that passes the deadline fails with errno ETIMEDOUT and takes the
// same failure path (and error line) as the call without a deadline; a signal
// that interrupts the wait fails it with EINTR, so that a program's SIGTERM is
// never held up by a slow peer.

// Milliseconds on the monotonic clock; STRATA_NO_DEADLINE waits without end.
typedef long long strata_deadline;
#define STRATA_NO_DEADLINE (-1LL)

// The instant the given number of milliseconds from now.
strata_deadline strata_deadline_after(int milliseconds);
// The earlier of two deadlines (STRATA_NO_DEADLINE counts as the later).
strata_deadline strata_deadline_min(strata_deadline first, strata_deadline second);
// Waits until the descriptor has one of the poll events (POLLIN, POLLOUT):
// 1 ready, -1 with errno ETIMEDOUT at the deadline or the wait's own errno.
int strata_wait_until(int descriptor, short events, strata_deadline deadline);

// One accept on a listening socket, waiting at most until the deadline: the
// new descriptor, or -1 (no error line: the caller names its own failure).
int accept_socket_timed(int listeningDescriptor, strata_deadline deadline);
// accept_SSLsocket with the accept and the server handshake both bounded by
// the deadline; the same error lines, result and session rule.
int accept_SSLsocket_timed(int listeningDescriptor, SSL_CTX* context, SSL** session,
                           strata_deadline deadline);
// connect_SSLsocket with the client handshake bounded by the deadline.
int connect_SSLsocket_timed(int descriptor, SSL_CTX* context, SSL** session,
                            strata_deadline deadline);
// Sends the TLS close notify of a session once, waiting at most until the
// deadline for the socket to take it (a passed deadline allows one try):
// 0 when it went out, -1 otherwise.  The peer's own close notify is not
// awaited, SIGPIPE is held back, and the session is not freed.  A peer that
// no longer reads can so never hold the program at the close of a connection.
int shutdown_SSLsocket_timed(SSL* session, strata_deadline deadline);
// make_internettcpclient_socket with the connect bounded by the deadline.
int make_internettcpclient_socket_timed(const char* ipAddress, int port,
                                        strata_deadline deadline);
// make_internettcpclient_SSLsocket with the connect bounded by
// connectDeadline and the handshake by deadline.
int make_internettcpclient_SSLsocket_timed(SSL_CTX* context, const char* ipAddress, int port,
                                           SSL** session, strata_deadline connectDeadline,
                                           strata_deadline deadline);
// One read of at most length bytes, through the session when there is one,
// once bytes are there or the deadline passes: the count read, 0 when the
// peer closed, -1 with errno set on failure (ETIMEDOUT at the deadline).
int read_socket_timed(int descriptor, SSL* session, void* buffer, int length,
                      strata_deadline deadline);
// Writes all length bytes, through the session when there is one, continuing
// short writes until the deadline: length, or -1 with errno set when the
// connection failed or the deadline passed before the last byte was taken.
// A peer that has gone away gives EPIPE, never SIGPIPE, on a plain socket.
int write_socket_timed(int descriptor, SSL* session, const void* buffer, int length,
                       strata_deadline deadline);

// ---- Connections stepped side by side ---------------------------------------
//
// A program that serves several peers on its one thread never waits for one
// of them: it keeps each accepted connection in a strata_stream and steps it
// whenever its loop passes by.  A step does what the connection allows at
// that moment and returns; a peer that sends nothing, trickles, or stops
// reading holds only its own connection.  The owner keeps each stream's
// deadline and closes a stream whose deadline has passed; the steps never
// look at the clock.
//
// Every TLS step clears the TLS library's error queue first, since the
// sessions of several streams interleave on one thread, and a stream's
// session refuses renegotiation: a peer could otherwise make the server
// repeat its most costly work at will.

struct strata_stream {
  int descriptor = -1;           // non-blocking and close-on-exec; -1 once closed
  SSL* session = nullptr;        // NULL for a plain stream
  bool handshaken = false;       // the TLS handshake is done (a plain stream: at once)
  bool broken = false;           // a TLS step failed: no close notify may follow
  bool closing = false;          // strata_stream_shutdown has ended the writes
  short waitingFor = 0;          // POLLIN or POLLOUT after a step that could not go on
  char peerAddress[16] = {0};    // the dotted IPv4 address the connection came from
  int peerPort = 0;
  strata_deadline deadline = STRATA_NO_DEADLINE;  // kept by the owner
};

// Takes one waiting connection off a non-blocking listening socket: 1 with
// the stream filled (plain when context is NULL, otherwise with a new TLS
// server session whose handshake the next steps run), 0 when no connection
// waits, -1 with errno set when accepting failed.
int strata_stream_accept(int listeningDescriptor, SSL_CTX* context, strata_stream* stream);
// One step of the TLS server handshake: 1 once it is done (at once for a
// plain stream), 0 while it waits for the peer (waitingFor says for what),
// -1 when it failed, after the error line of accept_SSLsocket.
int strata_stream_handshake(strata_stream* stream);
// Gives up the handshake of a stream whose deadline has passed, with the
// error line that accept_SSLsocket writes for a handshake that timed out;
// errno is ETIMEDOUT.  The owner closes the stream.
void strata_stream_handshake_expired(strata_stream* stream);
// One read of at most length bytes of what has arrived: the count, 0 at the
// peer's end of the stream (for TLS also an end without the close notify,
// which marks the stream broken), -1 with errno EAGAIN while nothing is
// there (waitingFor set), or -1 with the failure's errno.  A TLS record may
// hold more than one read takes: read again until EAGAIN.
//
// EAGAIN always comes with waitingFor set, and a failure never with a
// would-block errno: after a TLS failure (the stream is then broken) a read
// or write fails with EPROTO or EPIPE and waitingFor 0, also when the TLS
// layer met a full socket on its way to the failure.
int strata_stream_read(strata_stream* stream, void* buffer, int length);
// Writes what the connection takes now of length bytes: a count of bytes
// taken, -1 with errno EAGAIN when it must wait for room (waitingFor set),
// or -1 with the failure's errno.  A plain stream has taken nothing when it
// says EAGAIN.  A TLS stream takes the bytes a record at a time, and may
// have sent records of them before it says EAGAIN (the next record is then
// sealed and waits for room): it must be offered the same bytes again, from
// the same first byte (the buffer may move, its contents may not change),
// until it gives a count; that count covers every byte taken since the
// bytes were first offered, and the next offer begins behind them.  A peer
// that has gone away is EPIPE, never SIGPIPE.
int strata_stream_write(strata_stream* stream, const void* buffer, int length);
// One step of a close that the peer can tell from a cut connection: the TLS
// close notify (waiting for room in the socket if need be; a plain stream,
// or one whose TLS failed, has none), then the end of the writes (a shutdown
// for writing), then what the peer still sends read and dropped until it
// ends its side too.  Without that last part, bytes left unread at the close
// would turn it into a reset, which can destroy the close notify and what
// the peer had not read yet.  1 once the peer has ended its side or the
// connection failed, 0 while it waits (waitingFor says for what).  The owner
// bounds the steps with a deadline, then calls strata_stream_close.
int strata_stream_shutdown(strata_stream* stream);
// Sends the TLS close notify if the socket takes it at once (unless
// strata_stream_shutdown sent it), shuts the connection down both ways,
// closes it and frees the session.
void strata_stream_close(strata_stream* stream);

// ---- Sockets -------------------------------------------------------------

int make_internettcpclient_socket(const char* ipAddress, int port);
int make_internettcpclient_SSLsocket(SSL_CTX* context, const char* ipAddress, int port,
                                     SSL** session);
int make_localtcpclient_socket(const char* path);
int make_local_socket(const char* path, int backlog);
int make_internet_socket(int port, int backlog);
int make_internet_socket_randomport(int* port, int backlog);
int make_localudpclient_socket_incoming(const char* groupAddress, int port);
int make_localudpclient_socket_outgoing(const char* groupAddress, int port,
                                        unsigned char timeToLive, int loopback);
// Whether a connected IPv4 stream socket is connected to itself: its own
// address and port are its peer's.  A connect to a loopback port where
// nothing listens may be given that very port as its source port when the
// port lies in the range the system picks source ports from; the two ends
// then meet in a simultaneous open and the connect succeeds, with every byte
// sent read back as the answer.  The client connect fails such a connection
// as a refused one (ECONNREFUSED).  False for any other socket.
bool strata_is_self_connect(int descriptor);

// ---- Network information, version, hexadecimal and Base64 ----------------

// The library's version text of this program's build, as a new buffer.
char* libstrata_get_version();
// Two upper-case hexadecimal digits per byte; a count of 0 converts one byte.
char* convert_bytearraytohexstring(unsigned char count, const unsigned char* bytes);
// The address and hardware address of "eth0": 0 or -1, a new text in both cases.
int getlocalip(char** text);
int getlocalmac(char** text);
// The 6 hardware-address bytes of "eth0" as a new buffer: 0 or -1.
int getlocalrawmac(unsigned char** bytes);
// The netmask of the interface that holds the IPv4 address as one of its
// own, both in network byte order: 0 with *netmask set, -1 when no
// interface holds it or the interfaces cannot be read.
int strata_interface_netmask(uint32_t address, uint32_t* netmask);
// 1 when the IPv4 address (network byte order) is one of the controller's
// own, on any interface, 0 when it is not, -1 when the interfaces cannot be
// read.
int strata_is_own_address(uint32_t address);
// Base64 of a text up to its terminator; always 0.
int base64_encode(const char* text, char** encoded);
// Base64 of count bytes, zero bytes included; always 0.
int base64_encode_bytes(const unsigned char* bytes, int count, char** encoded);

#endif
