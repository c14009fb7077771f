// centralrelay: relays kessa clients to the central, one at a time.
//
// Started from outside with "--id <ID of its runner object>".  The central's
// object is the parent of that runner in a relation of the kind
// ZARN_CENTRAL_RUNNER_RELATION, and its option string gives the three
// settings: "ip_address" (the central's IPv4 address), "bridge_port" (the
// central's TCP port) and "kessa_port" (the port on which the relay accepts
// its clients).
//
// Streams:
//   - kessa clients: TLS 1.2 on kessa_port, each with a certificate that
//     verifies against the CA list /web/key/ZARNSERVERCA.crt; the relay's own
//     pair is /web/key/ZARNSERVER.pem and .key;
//   - the central: plain TCP to ip_address:bridge_port, one connection per
//     client;
//   the bytes pass unchanged in both directions until a side fails or
//   closes, or 10 seconds pass without traffic.
//
// Standard output carries one start-up status line, flushed at once:
//   "0,50001\n"  the configuration was read (50001 is a fixed number; the
//                relay listens on kessa_port)
//   "-1,-1\n"    no "--id" with a value, or no usable configuration; exit 1
// A failure after the line (listening socket, signal handlers, TLS context,
// CA list) ends the program with exit code 1 and no second line.  The single
// argument "-v" (any case) prints "Version: <version>\n" and exits with 0.
// SIGTERM ends the relay with exit code 0, SIGSEGV with 1.
#ifndef CENTRALRELAY_CENTRALRELAY_H
#define CENTRALRELAY_CENTRALRELAY_H

#include <signal.h>

#define CENTRALRELAY_VERSION "0.0.7 [rev.1096]"

// The relay's globals.  The flags and the two descriptors are shared with
// the signal handlers.
extern long runner_id;                     // from "--id"; -1 before the command line is read
extern volatile sig_atomic_t quit_flag;    // 1: leave the bridge loop and end the program
extern volatile sig_atomic_t retry_flag;   // 1: end the current bridge, accept the next client
extern volatile sig_atomic_t client_fd;    // the accepted client, -1 when none
extern volatile sig_atomic_t central_fd;   // the connection to the central, -1 when none
extern int usessl;                         // 1 after start-up: the client side speaks TLS

// Reads "--id <number>" (any case, anywhere, the last one winning) into
// runner_id: 0, or -1 when no "--id" is followed by a value.
int parse_command_line(int argc, char** argv);
// Writes the information line "Usage: <program> -v or --id [cscmd runner_id]".
void print_usage(const char* programName);
// Reads the central's settings for the runner from the database: 0 with a
// new address text (the caller frees it) and the two ports stored; -1 no
// request object, -2 the request failed, -3 a setting missing or a port not
// valid, -4 no central for this runner.
int dbparameters_from_csparameters(long runnerId, char** ipAddress, int* bridgePort, int* kessaPort);
// Sets STATUS_ID to 1 in the runner's row: 0, or -1 when no request object
// could be made (the request's own outcome is not examined).
int update_runner_status(long runnerId);

#endif
