// The dispatch of the session handler: the callback of the gateway handler,
// and the handling of one connection's datagram once it is whole.  The
// datagram's "function" and "type" decide:
//
//   one of the seven session functions, type "request"   its request handler,
//                                                        which answers itself
//   one of them, type "response"                         plain reply, result 2
//   one of them, any other type (also none)              nothing, result 10
//   any other function ("changestatus" and "expire"      plain reply, result 2
//   included: the runner sends those, it never serves
//   them)
//
// A request of a resumed runner whose stored session cannot be read is
// answered by a plain reply with 13 (see M2MClientHandler::startSession).
//
// Failures of the connection are answered where they can be: nothing after a
// failed accept or handshake, a plain reply with 3 after a failed read, with
// 6 when the peer sent nothing.  A plain reply is a response of the header
// and "result" alone, with an empty token.  Datagrams are handled one at a
// time, each to the end, whatever the other connections do meanwhile.
#include "peerlink/m2mclienthandler.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "peerlink/m2mattachrequestdatagram.h"
#include "peerlink/m2mdatagramfields.h"
#include "peerlink/m2mdetachrequestdatagram.h"
#include "peerlink/m2mdiscoveryrequestdatagram.h"
#include "peerlink/m2mdoactionrequestdatagram.h"
#include "peerlink/m2mgetstatusrequestdatagram.h"
#include "peerlink/m2mregisterrequestdatagram.h"
#include "peerlink/m2mrequestdatagram.h"
#include "peerlink/m2mresponsedatagram.h"
#include "peerlink/m2munregisterrequestdatagram.h"

// A deleted neighbour row leaves nothing to read, and the object would go on
// with the enable flag its row last had: it is cleared, so that the session
// check fails at once.  A read that failed in the database leaves the object
// as the last read gave it; the requests that only read go on with that,
// but no step writes it back (see neighbourRead).
void M2MClientHandler::refreshNeighbour()
{
    if (!neighbour || neighbour->getID() < 0) {
        neighbourRead = RESULT_OK;
        return;
    }
    neighbourRead = neighbour->fillFromDB();
    if (neighbourRead == RESULT_NO_OBJECTS) {
        neighbour->setEnableFlag(false);
    }
}

// A callback for the listening socket or any accepted connection: every
// connection that waits in the kernel is accepted, then every connection
// that has a place in the table is stepped, whichever of them woke the loop,
// so that a flood of new connections cannot starve those already open.
int M2MClientHandler::didReceiveCustomGatewayData(gtwhandlernamespace::GtwHandler* handler, int descriptor)
{
    if (handler != nullptr) {
        gatewayHandler = handler;
    }
    if (descriptor == listeningSocket) {
        acceptWaitingConnections();
    }
    int result = stepConnections();
    // The places that came free go to those that wait, and the newcomers
    // stepped just now may have shown nothing.
    if (!sessionCleared) {
        keepWithinBounds();
    }
    updateWait();
    return result;
}

// One connection's datagram, or the failure of its read: readResult is the
// number of bytes received, 0 when the peer ended the stream before
// sending, -1 when the read failed (errno set).  The result of the
// connection; a response or plain reply, if one is due, is queued on it.
int M2MClientHandler::serveDatagram(PeerConnection* connection, int readResult)
{
    const int readErrno = errno;
    const int descriptor = connection->stream.descriptor;
    serving = connection;
    int result = RESULT_NOTHING_DONE;
    bool clearAll = false;
    std::unique_ptr<M2MResponseDatagram> reply;
    if (readResult < 0) {
        error("m2mclienthandler->didReceiveCustomGatewayData recvfrom with error '%s'", std::strerror(readErrno));
        result = RESULT_READ_FAILED;
        reply.reset(new M2MResponseDatagram(sourceUID, "", "response", "", "", result, ""));
    } else if (readResult == 0) {
        error("m2mclienthandler->didReceiveCustomGatewayData error the peer has performed an unexpected shutdown");
        result = RESULT_CONNECTION_FAILED;
        reply.reset(new M2MResponseDatagram(sourceUID, "", "response", "", "", result, ""));
    } else {
        // The datagram is the text up to its first zero byte.
        std::string text(connection->received.c_str());
        connection->received.clear();
        connection->received.shrink_to_fit();
        debug("m2mclienthandler->didReceiveCustomGatewayData Received M2M datagram '%s'",
              M2MDatagram::printableText(text).c_str());
        // Decoded once: the header and the typed request read the same tree.
        const m2mdatagramfields::Decoded decoded(text);
        M2MRequestDatagram header(decoded);
        refreshNeighbour();

        struct Route {
            const char* function;
            const char* word;
        };
        static const Route routes[] = {
            {"attach", "ATTACH"},   {"discovery", "DISCOVERY"}, {"register", "REGISTER"},
            {"unregister", "UNREGISTER"}, {"doaction", "DOACTION"}, {"getstatus", "GETSTATUS"},
            {"detach", "DETACH"},
        };
        const std::string function = header.getFunction();
        const std::string type = header.getType();
        const Route* route = nullptr;
        for (const Route& candidate : routes) {
            if (function == candidate.function) {
                route = &candidate;
            }
        }
        if (route != nullptr && type == "request") {
            logged_info("m2mclienthandler->didReceiveCustomGatewayData %s REQUEST RECEIVED", route->word);
            if (!resumedSessionIsReady()) {
                result = RESULT_DATABASE_FAILURE;
                reply.reset(new M2MResponseDatagram(sourceUID, header.getSourceUID(), "response", function, "",
                                                    result, header.getMessageID()));
            } else if (function == "attach") {
                result = serveRequest(decoded, &M2MClientHandler::handleAttachRequest, descriptor);
            } else if (function == "discovery") {
                result = serveRequest(decoded, &M2MClientHandler::handleDiscoveryRequest, descriptor);
            } else if (function == "register") {
                result = serveRequest(decoded, &M2MClientHandler::handleRegisterRequest, descriptor);
            } else if (function == "unregister") {
                result = serveRequest(decoded, &M2MClientHandler::handleUnregisterRequest, descriptor);
            } else if (function == "doaction") {
                result = serveRequest(decoded, &M2MClientHandler::handleDoActionRequest, descriptor);
            } else if (function == "getstatus") {
                result = serveRequest(decoded, &M2MClientHandler::handleGetStatusRequest, descriptor);
            } else {
                M2MDetachRequestDatagram detach(decoded);
                clearAll = detach.getClearAll();
                result = handleDetachRequest(&detach, descriptor);
            }
        } else if (route != nullptr && type == "response") {
            logged_info("m2mclienthandler->didReceiveCustomGatewayData %s RESPONSE RECEIVED", route->word);
            result = RESULT_UNKNOWN_FUNCTION;
            reply.reset(new M2MResponseDatagram(sourceUID, header.getSourceUID(), "response", function, "", result,
                                                header.getMessageID()));
        } else if (route == nullptr) {
            error("m2mclienthandler->didReceiveCustomGatewayData M2M function <%s> is unknown/unimplemented",
                  M2MDatagram::printableText(function).c_str());
            result = RESULT_UNKNOWN_FUNCTION;
            reply.reset(new M2MResponseDatagram(sourceUID, header.getSourceUID(), "response", function, "", result,
                                                header.getMessageID()));
        }
    }

    if (reply) {
        result = respond("didReceiveCustomGatewayData", reply->encodeJSON(), descriptor, result);
    }
    serving = nullptr;

    // A clear-all detach that passed the session check has deleted the
    // session: the runner ends whatever the write of its response gave,
    // for it holds no neighbour any more and could only mistake the next
    // attach for the first.  main ends it with exit code 1 when the
    // deletion failed (see hasClearedSession).
    if (clearAll && sessionCleared && clearAllResult == RESULT_OK) {
        logged_info("m2mclienthandler->didReceiveCustomGatewayData received an M2M detach request with clear all "
                    "flag set. Killing this runner!");
        result = RESULT_SESSION_CLEARED;
    }
    return result;
}
