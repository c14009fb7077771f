// peerhub: the discovery manager.  It answers the multicast search requests
// of remote controllers (see m2msearchhandler.h) and serves the core
// service's calls, on one thread, until SIGTERM ends it with exit code 0.
//
// Standard output carries exactly one start-up status line, flushed at once:
//   "0,<port>\n"   start-up succeeded; <port> is the commands endpoint's TCP port
//   "-1,-1\n"      the gateway handler could not be initialised, or the
//                  multicast socket could not be opened; exit code 1
//   "-1,-1\n <text>"  the gateway handler reported an error when it was made; exit code 1
// The single argument "-v" (any case) prints "Version: <version>\n" and exits
// with 0 before anything else happens.

#include <cstdio>

#include "libportal/gtwhandler.h"
#include "libstrata/Cstylecode.h"
#include "m2mcommon/m2mstartup.h"
#include "peerhub/m2msearchhandler.h"
#include "peerhub/peerhubversion.h"

int main(int argc, char** argv) {
    set_stdout_linebuffered();
    if (m2m_printversionifasked(argc, argv, PEERHUB_VERSION)) {
        return 0;
    }
    openlogfile();

    gtwhandlernamespace::GtwHandler* gatewayHandler = m2m_startgatewayhandler(argc, argv);
    if (gatewayHandler == nullptr) {
        closelogfile();
        return 1;
    }
    M2MSearchHandler* searchHandler = new M2MSearchHandler();
    if (searchHandler->getMulticastSocketFd() < 0) {
        m2m_printstatusline(-1, -1);
        delete searchHandler;
        delete gatewayHandler;
        closelogfile();
        return 1;
    }
    m2m_printstatusline(0, gatewayHandler->getLocalPortWithCore());

    const int result = gatewayHandler->addGateway(searchHandler->getMulticastSocketFd(), searchHandler);
    if (result != 0) {
        error("main add gateway for socket <%d> failed with return code %d",
              searchHandler->getMulticastSocketFd(), result);
    }
    m2m_loglibraryversions();

    // The loop ends only by a signal; the handlers of the gateway handler end
    // the process (0 after SIGTERM), so the handlers live until then.
    for (;;) {
        gatewayHandler->cleanup();
        if (gatewayHandler->run() != 0) {
            const char* lastError = gatewayHandler->getLastError();
            error("ERROR gateway handler run() exit with error: %s", lastError != nullptr ? lastError : "");
        }
    }
}
