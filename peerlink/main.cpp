// peerlink: the session runner of one neighbour controller.  The core service
// starts it from the command line stored in its runner record, with "--id"
// and the record's ID appended:
//   peerlink [--first-run] [--noSSL] [--fd N] --listen-for-attach-on-port P --id ID
// and it serves the peer protocol on port P (see m2mclienthandler.h) and the
// core service's calls on its commands endpoint, on one thread.
//
// Standard output carries exactly one start-up status line (see
// m2mcommon/m2mstartup.h): "0,<port>" once the commands endpoint listens,
// "-1,-1" when the gateway handler cannot be made or initialised (exit code 1).
// The single argument "-v" (any case) prints "Version: <version>\n" and exits 0.
//
// Exit codes: 0 after "-v", SIGTERM, or a clear-all detach whose deletion of
// the session's records succeeded; 1 after a start-up failure (also after the
// status line: no runner record, no listening socket, no TLS server context),
// after the attach time-out, after a clear-all detach whose deletion failed,
// and after SIGSEGV or SIGABRT.

#include <cstdio>
#include <ctime>

#include "libportal/gtwhandler.h"
#include "libstrata/Cstylecode.h"
#include "m2mcommon/m2mstartup.h"
#include "m2mobjects/m2mobjectcategory.h"
#include "m2mobjects/m2mremotableobject.h"
#include "m2mobjects/m2mrendering.h"
#include "peerlink/m2mclienthandler.h"
#include "peerlink/peerlinkversion.h"

namespace {

// What the runner cannot serve without, checked once the handler is built;
// each failure is logged.
bool handlerCanServe(M2MClientHandler* clientHandler) {
    // Without its record the runner could neither resume nor be deleted, and
    // every step that ties the session to the runner would act on nothing.
    if (clientHandler->getRunner() == nullptr || clientHandler->getRunner()->getID() < 0) {
        error("main error: no runner record was read (a valid --id is required)");
        return false;
    }
    if (clientHandler->getListeningSocket() < 0) {
        error("main error creating client socket!");
        return false;
    }
    // Without a server context every accept would fail before it takes the
    // connection off the queue, and the listening socket would stay readable
    // for ever: the loop would spin.
    if (clientHandler->isSSLEnabled() && clientHandler->getSSLServerContext() == nullptr) {
        error("main error: the TLS server context cannot be made from <%s> and <%s>",
              M2MClientHandler::SERVER_CERTIFICATE_PATH, M2MClientHandler::SERVER_KEY_PATH);
        return false;
    }
    return true;
}

// Runs the select loop until the session ends; the exit code.
//
// What one pass can block on, and for how long:
//   - run(): the select waits at most 10 s, or until the nearest deadline
//     of an accepted connection when that comes sooner; then at most one
//     core call (its read bounded by the gateway handler) with its push to
//     the neighbour (10 s from its connect to its write), or one callback
//     of the session handler, which steps every accepted connection without
//     waiting and handles each datagram that became whole, with the
//     database and core-service requests of its handler;
//   - expireConnections: one last step of each connection whose deadline
//     has passed, and the handling of what it delivered, as above;
//   - the attach time-out and checkNeighbourExpire do not block.
// So no connection outlives its deadline by more than a pass, and the
// time-out below is tested at least every 10 s.
int serve(gtwhandlernamespace::GtwHandler* gatewayHandler, M2MClientHandler* clientHandler) {
    while (gatewayHandler->cleanup() == 0) {
        int result = gatewayHandler->run();
        int expired = clientHandler->expireConnections(gatewayHandler);
        if (result == M2MClientHandler::RESULT_SESSION_CLEARED || expired == M2MClientHandler::RESULT_SESSION_CLEARED) {
            error("main performed run with error %d -> terminating the script with success",
                  M2MClientHandler::RESULT_SESSION_CLEARED);
            return 0;
        }
        // The session's records are gone, or some of them: this runner
        // holds no neighbour any more and must not serve another attach.
        if (clientHandler->hasClearedSession()) {
            error("main -> the session was cleared but deleting its records gave %d, terminating!",
                  clientHandler->getClearAllResult());
            return 1;
        }
        if (!clientHandler->validAttachIsArrived() &&
            static_cast<long>(std::time(nullptr)) >
                clientHandler->getCreationTimestamp() + M2MClientHandler::ATTACH_TIMEOUT_SECONDS) {
            error("main -> a valid attach not arrived, terminating and deleting the client!");
            if (clientHandler->deleteFromDB() != 0) {
                error("main -> error deleting client from database! Killing anyway...");
            }
            return 1;
        }
        clientHandler->checkNeighbourExpire();
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    set_stdout_linebuffered();
    if (m2m_printversionifasked(argc, argv, PEERLINK_VERSION)) {
        return 0;
    }
    openlogfile();

    gtwhandlernamespace::GtwHandler* gatewayHandler = m2m_startgatewayhandler(argc, argv);
    if (gatewayHandler == nullptr) {
        closelogfile();
        return 1;
    }
    m2m_printstatusline(0, gatewayHandler->getLocalPortWithCore());

    M2MClientHandler* clientHandler = new M2MClientHandler(argc, argv);
    int exitCode = 1;
    if (handlerCanServe(clientHandler)) {
        const int listening = clientHandler->getListeningSocket();
        const int added = gatewayHandler->addGateway(listening, clientHandler);
        if (added != 0) {
            error("main add gateway for socket <%d> failed with return code %d", listening, added);
        }
        m2m_loglibraryversions();
        exitCode = serve(gatewayHandler, clientHandler);
        gatewayHandler->removeGateway(listening);
    }

    delete clientHandler;
    delete gatewayHandler;
    M2MRemotableObject::deleteCache();
    M2MObjectCategory::deleteCache();
    M2MRendering::deleteCache();
    closelogfile();
    return exitCode;
}
