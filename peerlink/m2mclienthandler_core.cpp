// The core service's calls and the requests the runner sends on its own.
//
// The core service tells the runner of a changed object by a call on the
// commands endpoint: "SERVICE_RUNONELEMENT" whose second text is
// "CHANGESTATUS" and whose third text is the ID of the registered object.
// The runner then pushes that object's current values to the neighbour: one
// "changestatus" request on a new connection to the address recorded at
// the attach (the one the neighbour attached from, or the one it announced
// when that is an address on the same link that pushRefusal does not
// refuse: m2mclienthandler_attach.cpp) and the port it announced, written
// whole; nothing is read back.  A push carries only the objects the
// neighbour's user may see now, by the access check of the session
// requests; one left with none is not sent.  A push is
// whole or not sent: when an object's access check, its load or the read of
// its values fails in the database, nothing is sent and the call gives 13; an
// object that cannot be loaded because it does not exist is left out, and a
// push left with none gives 16.  A resumed runner whose stored session cannot
// be read sends nothing and gives 13.  The "expire" request goes out the same
// way; nothing in the program sends it.
#include "peerlink/m2mclienthandler.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libstrata/memory.h"
#include "m2mobjects/m2mremotableobject.h"
#include "peerlink/m2mchangestatusrequestdatagram.h"
#include "peerlink/m2mexpirerequestdatagram.h"

int M2MClientHandler::didReceiveCallFromCore(gtwhandlernamespace::GtwHandler*,
                                             callfromcoreparametersnamespace::CallFromCoreParameters* call)
{
    // The call's texts come from outside this process: their control bytes
    // are escaped before they reach a log line, and only for a line that is
    // written.
    if (logged_info_writes()) {
        logged_info("m2mclienthandler->didReceiveCallFromCore  %ld, %s, %s, %s", call->objectID,
                    escape_control_bytes(call->param1).c_str(), escape_control_bytes(call->param2).c_str(),
                    escape_control_bytes(call->param3).c_str());
    }
    // Values go only to a neighbour whose session stands now: recorded and
    // enabled as its row says at this moment, with a user and a token.  A
    // neighbour disabled or deleted in the web interface, or detached, is
    // told nothing more.
    refreshNeighbour();
    if (!resumedSessionIsReady()) {
        return RESULT_DATABASE_FAILURE;
    }
    if (!sessionIsRecorded() || clientBrowser->getID() < 0 || clientBrowser->getToken().empty()) {
        return RESULT_NOTHING_DONE;
    }
    if (call->param2 != "CHANGESTATUS") {
        error("m2mclienthandler->didReceiveCallFromCore error: received unknown request %ld, %s, %s, %s",
              call->objectID, escape_control_bytes(call->param1).c_str(),
              escape_control_bytes(call->param2).c_str(), escape_control_bytes(call->param3).c_str());
        return RESULT_UNKNOWN_FUNCTION;
    }
    std::list<long> objectIDs = {std::strtol(call->param3.c_str(), nullptr, 10)};
    return changeStatus(&objectIDs);
}

int M2MClientHandler::changeStatus(std::list<long>* objectIDs)
{
    std::string messageID = generateNewMessageID();
    if (!neighbour || neighbour->getID() < 0) {
        error("M2MClientHandler->changeStatus: neighbour is NULL or not present on DB");
        return RESULT_NO_OBJECTS;
    }
    // A registration does not keep a right: the right may have been withdrawn
    // since, and the core service may name any object.  So each object is
    // checked as it stands now, and loaded before anything is built.  A
    // failure of either is not a reason to send less: 10 would tell the core
    // service the change went out.
    std::list<long> visible;
    bool missing = false;
    for (long id : objectIDs != nullptr ? *objectIDs : std::list<long>()) {
        M2MClientBrowser::Access access =
            clientBrowser ? clientBrowser->mayAccessObject(id) : M2MClientBrowser::Access::Denied;
        if (access == M2MClientBrowser::Access::Denied) {
            debug("m2mclienthandler->changeStatus object with ID <%ld> left out of the push: the user may not see it",
                  id);
            continue;
        }
        int outcome = RESULT_OK;
        if (access == M2MClientBrowser::Access::Allowed) {
            M2MRemotableObject::getNewRemotableObject(id, false, &outcome);
        }
        if (access == M2MClientBrowser::Access::DatabaseFailure || outcome == RESULT_DATABASE_FAILURE) {
            error("m2mclienthandler->changeStatus error: the %s of object with ID <%ld> failed in the database, "
                  "nothing is sent",
                  access == M2MClientBrowser::Access::DatabaseFailure ? "access check" : "load", id);
            return RESULT_DATABASE_FAILURE;
        }
        if (outcome != RESULT_OK) {
            error("m2mclienthandler->changeStatus error: object with ID <%ld> cannot be loaded, it is left out of "
                  "the push",
                  id);
            missing = true;
            continue;
        }
        visible.push_back(id);
    }
    if (visible.empty()) {
        debug("m2mclienthandler->changeStatus no object left to push: nothing is sent");
        return missing ? RESULT_NO_OBJECTS : RESULT_NOTHING_DONE;
    }
    M2MChangeStatusRequestDatagram request(sourceUID, neighbour->getUID(), "request", "changestatus", "", &visible,
                                           messageID);
    json_t* datagram = request.encodeJSON();
    // Encoding reads the current values; without them the request would
    // tell the neighbour nothing.
    if (datagram == nullptr || json_object_get(datagram, "objects") == nullptr) {
        error("m2mclienthandler->changeStatus error: the values of the objects could not be read, nothing is sent");
        json_decref(datagram);
        return RESULT_DATABASE_FAILURE;
    }
    return sendRequest("changeStatus", datagram);
}

int M2MClientHandler::neighbourExpire(int reason)
{
    if (!neighbour || neighbour->getID() < 0 || !clientBrowser || clientBrowser->getID() < 0) {
        error("M2MClientHandler->neighbourExpire: neighbour or client browser object are NULL or not present on DB");
        return RESULT_NO_OBJECTS;
    }
    clientBrowser->setEnableAllRelationsRemotableObjectsOnDB(false);
    clientBrowser->clearToken();
    clientBrowser->insertOrUpdateRelationWithUserOnDB();
    M2MExpireRequestDatagram request(sourceUID, neighbour->getUID(), "request", "expire", "", reason,
                                     generateNewMessageID());
    return sendRequest("neighbourExpire", request.encodeJSON());
}

int M2MClientHandler::checkNeighbourExpire()
{
    return RESULT_OK;
}

// One outgoing request on a connection of its own: 10 after it was written
// whole, 6 when the connection or the write failed.  The datagram is released.
int M2MClientHandler::sendRequest(const char* operation, json_t* datagram)
{
    std::string address = neighbour->getIpAddress();
    int port = neighbour->getPort();
    // A neighbour that wants no pushes announces port 0; a port outside the
    // range would otherwise be cut to 16 bits and name another.
    if (port < 1 || port > 65535) {
        error("m2mclienthandler->%s error opening socket to address <%s> and port <%d> with error: %s", operation,
              M2MDatagram::printableText(address).c_str(), port, "the port is outside 1 to 65535");
        json_decref(datagram);
        return RESULT_CONNECTION_FAILED;
    }
    int connection = socketConnectWrapper(address, port);
    if (connection < 0) {
        error("m2mclienthandler->%s error opening socket to address <%s> and port <%d> with error: %s", operation,
              M2MDatagram::printableText(address).c_str(), port, std::strerror(errno));
        json_decref(datagram);
        return RESULT_CONNECTION_FAILED;
    }
    int result = RESULT_NOTHING_DONE;
    if (!writeDatagram(operation, datagram, connection)) {
        result = RESULT_CONNECTION_FAILED;
    }
    socketCloseWrapper(connection);
    json_decref(datagram);
    return result;
}
