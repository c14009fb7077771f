// The start of peerlink and peerhub up to their start-up status line, which
// both print the same way on standard output, flushed at once:
//   "0,<port>\n"      the commands endpoint listens on that TCP port
//   "-1,-1\n"         the gateway handler could not be initialised
//   "-1,-1\n <text>"  the gateway handler reported an error when it was made
#ifndef M2MCOMMON_M2MSTARTUP_H
#define M2MCOMMON_M2MSTARTUP_H

#include "libportal/gtwhandler.h"

// The version request: exactly one argument, "-v" in any case.  Prints
// "Version: <version>\n" and returns true for it; false for any other
// command line.  Nothing is logged either way.
bool m2m_printversionifasked(int argc, char** argv, const char* version);

// Prints the status line "<status>,<port>\n" and flushes it.
void m2m_printstatusline(int status, int port);

// Builds the gateway handler (a commands endpoint on a port the system
// chooses) and initialises it.  On failure the status line of the failure is
// printed, the handler deleted and NULL returned; the caller closes the log
// and ends with exit code 1.  On success nothing is printed yet.
gtwhandlernamespace::GtwHandler* m2m_startgatewayhandler(int argc, char** argv);

// Hands the version texts of libstrata, libportal and libledger to the
// logged-information level.
void m2m_loglibraryversions();

#endif
