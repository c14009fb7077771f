// The dispatch of the session handler: one connection of a neighbour, from
// its accept to its close.  The datagram's "function" and "type" decide:
//
//   one of the seven session functions, type "request"   its request handler,
//                                                        which answers itself
//   one of them, type "response"                         plain reply, result 2
//   one of them, any other type (also none)              nothing, result 10
//   any other function ("changestatus" and "expire"      plain reply, result 2
//   included: the runner sends those, it never serves
//   them)
//
// Failures of the connection are answered where they can be: nothing after a
// failed accept, a plain reply with 3 after a failed read, with 6 when the
// peer sent nothing.  A plain reply is a response of the header and "result"
// alone, with an empty token.
#include "peerlink/m2mclienthandler.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "peerlink/m2mattachrequestdatagram.h"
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
// check fails at once.
void M2MClientHandler::refreshNeighbour()
{
    if (!neighbour || neighbour->getID() < 0) {
        return;
    }
    if (neighbour->fillFromDB() == RESULT_NO_OBJECTS) {
        neighbour->setEnableFlag(false);
    }
}

int M2MClientHandler::didReceiveCustomGatewayData(gtwhandlernamespace::GtwHandler*, int descriptor)
{
    int connection = socketAcceptWrapper(descriptor);
    if (connection < 0) {
        error("m2mclienthandler->didReceiveCustomGatewayData accept failed with error '%s', continuing for the "
              "next request",
              std::strerror(errno));
        return RESULT_CONNECTION_FAILED;
    }

    int result = RESULT_NOTHING_DONE;
    bool clearAll = false;
    std::unique_ptr<M2MResponseDatagram> reply;
    std::vector<char> buffer(DATAGRAM_BUFFER_SIZE);
    int count = receiveDatagram(connection, buffer.data());
    if (count < 0) {
        error("m2mclienthandler->didReceiveCustomGatewayData recvfrom with error '%s'", std::strerror(errno));
        result = RESULT_READ_FAILED;
        reply.reset(new M2MResponseDatagram(sourceUID, "", "response", "", "", result, ""));
    } else if (count == 0) {
        error("m2mclienthandler->didReceiveCustomGatewayData error the peer has performed an unexpected shutdown");
        result = RESULT_CONNECTION_FAILED;
        reply.reset(new M2MResponseDatagram(sourceUID, "", "response", "", "", result, ""));
    } else {
        // The datagram is the text up to its first zero byte.
        std::string text(buffer.data());
        debug("m2mclienthandler->didReceiveCustomGatewayData Received M2M datagram '%s'",
              M2MDatagram::printableText(text).c_str());
        M2MRequestDatagram header(text);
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
            if (function == "attach") {
                result = serveRequest(text, &M2MClientHandler::handleAttachRequest, connection);
            } else if (function == "discovery") {
                result = serveRequest(text, &M2MClientHandler::handleDiscoveryRequest, connection);
            } else if (function == "register") {
                result = serveRequest(text, &M2MClientHandler::handleRegisterRequest, connection);
            } else if (function == "unregister") {
                result = serveRequest(text, &M2MClientHandler::handleUnregisterRequest, connection);
            } else if (function == "doaction") {
                result = serveRequest(text, &M2MClientHandler::handleDoActionRequest, connection);
            } else if (function == "getstatus") {
                result = serveRequest(text, &M2MClientHandler::handleGetStatusRequest, connection);
            } else {
                M2MDetachRequestDatagram detach(text);
                clearAll = detach.getClearAll();
                result = handleDetachRequest(&detach, connection);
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
        result = respond("didReceiveCustomGatewayData", reply->encodeJSON(), connection, result);
    }
    socketCloseWrapper(connection);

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
