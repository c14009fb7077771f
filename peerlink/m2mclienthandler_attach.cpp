// Attach and detach: the attach opens, or opens again, the session of the one
// neighbour this runner serves; the detach closes it for a while (token
// cleared, objects unregistered, neighbour OFFLINE) or for good (the
// clear-all detach deletes the session's records and the runner ends).
//
// The attach is built so that one that does not succeed changes nothing, in
// memory or stored: every runner can be reached by anyone who searches, and
// an attach that names a known neighbour's UID must not take that
// neighbour's records.  Its steps, and the result of each refusal:
//   1. attaching enabled, or the source is the recorded neighbour     29, no response
//   2. communication mode 1                                           4, no response
//   3. a copy of the neighbour filled from the request, with the address
//      pushes go to (see pushRefusal); its texts must be storable    13
//   4. a candidate client browser: the handler's, or one found by the
//      neighbour's ID, or by address, or a new one with the request's
//      user read by name and password
//      (a user or groups that could not be read                        13)
//   5. the candidate's user accepts the password                      29
//   6. the neighbour is recorded (the first time disabled)            its code
//   7. only now the copy and the candidate become the handler's; the
//      runner and the client browser are tied to the neighbour, a new
//      token is made and stored, the registrations switched on again
//      and every other runner of the neighbour stopped; when any of
//      these fails in the database, the attach answers that, without
//      a token, and the token stored before stays the session's         13
//
// A plain detach runs all its steps whatever each gives; when any failed
// in the database it answers 13 and the session stays open with its token,
// so that the neighbour can detach again.
#include "peerlink/m2mclienthandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>

#include "libstrata/memory.h"
#include "m2mcommon/M2Mutil.h"
#include "peerlink/m2mattachrequestdatagram.h"
#include "peerlink/m2mattachresponsedatagram.h"
#include "peerlink/m2mdetachrequestdatagram.h"
#include "peerlink/m2mdetachresponsedatagram.h"

namespace {

// Pushes go to the address the neighbour announces only when that is an
// address on the link the attach arrived on: in the subnet of the
// controller's interface that the connection reached (that interface's
// address and netmask), as the source address is, and none of the addresses
// that name no single host there (loopback, multicast, unspecified, the
// link's network or broadcast address) or name the controller itself.
// Whose host that address is cannot be known here; the checks keep the
// runner from connecting off the link the neighbour is on, or to the
// controller's own services.  Why the announced address is not taken, or
// nullptr when it is (also when it is the source).
const char* pushRefusal(int descriptor, const std::string& source, const std::string& announced)
{
    in_addr announcedAddress{};
    in_addr sourceAddress{};
    if (inet_pton(AF_INET, announced.c_str(), &announcedAddress) != 1) {
        return "it is not an IPv4 address";
    }
    if (announced == source) {
        return nullptr;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    uint32_t netmask = 0;
    if (inet_pton(AF_INET, source.c_str(), &sourceAddress) != 1 ||
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        strata_interface_netmask(local.sin_addr.s_addr, &netmask) != 0) {
        return "the link the attach arrived on is not known";
    }
    const uint32_t address = ntohl(announcedAddress.s_addr);
    const uint32_t mask = ntohl(netmask);
    const uint32_t link = ntohl(local.sin_addr.s_addr) & mask;
    if ((address >> 24) == 127) {
        return "it is a loopback address";
    }
    if ((address >> 28) == 0xE) {
        return "it is a multicast address";
    }
    if (address == 0) {
        return "it is the unspecified address";
    }
    if (address == 0xFFFFFFFFu) {
        return "it is the broadcast address";
    }
    if ((address & mask) != link || (ntohl(sourceAddress.s_addr) & mask) != link) {
        return "it is not on the link of the source address";
    }
    // A link of two addresses (/31) or one has no network or broadcast address.
    if (mask < 0xFFFFFFFEu && (address & ~mask) == 0) {
        return "it is the network address of the link";
    }
    if (mask < 0xFFFFFFFEu && (address & ~mask) == ~mask) {
        return "it is the broadcast address of the link";
    }
    if (strata_is_own_address(announcedAddress.s_addr) != 0) {
        return "it is an address of the controller";
    }
    return nullptr;
}

// The one line that says where pushes go and why.
void logPushAddress(const std::string& source, const std::string& announced, const char* refusal)
{
    if (refusal != nullptr) {
        warning("m2mclienthandler->handleAttachRequest pushes go to the source address <%s>, not to the announced "
                "address <%s>: %s",
                source.c_str(), escape_control_bytes(announced).c_str(), refusal);
    } else if (announced == source) {
        info("m2mclienthandler->handleAttachRequest pushes go to <%s>, the address the neighbour attached from and "
             "announced",
             source.c_str());
    } else {
        info("m2mclienthandler->handleAttachRequest pushes go to the announced address <%s>, on the link of the "
             "source address <%s>",
             announced.c_str(), source.c_str());
    }
}

}  // namespace

int M2MClientHandler::handleAttachRequest(M2MAttachRequestDatagram* request, int descriptor)
{
    int now = static_cast<int>(std::time(nullptr));
    bool enabled = m2m_attachlisteningisenabled(M2M_CONFIGURATION_TABLE, M2M_ATTACH_ENABLE_FLAG, "1");
    bool recorded = neighbour && neighbour->getID() >= 0;
    if (recorded ? neighbour->getUID() != request->getSourceUID() : !enabled) {
        error("m2mclienthandler->handleAttachRequest error: attach are disabled! Please enable them using the web "
              "interface and retry!");
        return RESULT_NOT_ALLOWED;
    }
    if (request->getCommunicationMode() != M2M_COMMUNICATION_MODE_DEFAULT) {
        error("m2mclienthandler->handleAttachRequest error: communication mode <%d> is not supported!",
              static_cast<int>(request->getCommunicationMode()));
        return RESULT_MODE_NOT_SUPPORTED;
    }

    M2MNeighbour candidateNeighbour = neighbour ? *neighbour : M2MNeighbour();
    candidateNeighbour.setName(request->getClientTag());
    candidateNeighbour.setProductorTag(request->getProductorTagID());
    candidateNeighbour.setSoftwareVersion(request->getSoftwareVersion());
    candidateNeighbour.setUID(request->getSourceUID());
    // The runner reaches the neighbour again (its pushes) at the address it
    // connected from, or at the one it announces when that is an address on
    // the same link of none of the kinds pushRefusal refuses.  The announced
    // port stays the neighbour's choice.
    const std::string sourceAddress = connectionAddress(descriptor);
    const std::string announcedAddress = request->getIPAddress();
    const char* pushRefused = pushRefusal(descriptor, sourceAddress, announcedAddress);
    candidateNeighbour.setIpAddress(pushRefused == nullptr ? announcedAddress : sourceAddress);
    candidateNeighbour.setStatus("ONLINE");
    candidateNeighbour.setPort(request->getPort());
    candidateNeighbour.setLastAccess(now);
    candidateNeighbour.setUseSSL(sslEnabled);
    // The database manager cannot carry a comma or a line break inside a
    // value; such a text is refused before anything is read or written.
    int result = candidateNeighbour.checkStorableTexts();
    if (result != RESULT_OK) {
        return sendAttachResponse(request, result, descriptor);
    }
    // Only reads: takes the ID of a recorded UID.  A lookup that failed is
    // no new neighbour, to be given a second record.
    bool lookupFailed = false;
    if (!recorded) {
        candidateNeighbour.alreadyPresendOnDB(&lookupFailed);
    }
    if (lookupFailed) {
        return sendAttachResponse(request, RESULT_DATABASE_FAILURE, descriptor);
    }

    M2MClientBrowser candidateBrowser;
    if (clientBrowser) {
        candidateBrowser = *clientBrowser;
    } else {
        candidateBrowser.setIPAddress(sourceAddress);
        long neighbourID = candidateNeighbour.getID();
        // A stored browser, user relation, user or group that could not be
        // read is neither a refused login nor a browser to make anew: the
        // attach answers 13, and the neighbour may try again.
        bool databaseFailed = false;
        bool found = neighbourID >= 0 && candidateBrowser.searchOnDBByNeighbourID(true, neighbourID, &databaseFailed);
        if (!found && !databaseFailed) {
            found = findClientBrowserByAddress(&candidateBrowser, neighbourID, &databaseFailed);
        }
        if (!found && !databaseFailed) {
            databaseFailed =
                candidateBrowser.setUser(request->getUsername(), request->getPassword()) == RESULT_DATABASE_FAILURE;
        }
        if (databaseFailed) {
            return sendAttachResponse(request, RESULT_DATABASE_FAILURE, descriptor);
        }
    }
    // The browser's address is the neighbour's, as the connection shows it
    // now; a valid attach stores it with the browser.
    candidateBrowser.setIPAddress(sourceAddress);

    // Up to here nothing was written or kept, so a refused login leaves the
    // handler and every stored row as they were; a mistyped password can
    // simply be typed again.
    M2MUser* user = candidateBrowser.getUser();
    if (user == nullptr || !user->checkUsernameAndPasswordValidity(request->getPassword())) {
        error("m2mclienthandler->handleAttachRequest error: username <%s> and password <NOT PRINTED> are invalid",
              M2MDatagram::printableText(request->getUsername()).c_str());
        return sendAttachResponse(request, RESULT_NOT_ALLOWED, descriptor);
    }

    result = candidateNeighbour.insertOrUpdateOnDB();
    if (result != RESULT_OK) {
        error("m2mclienthandler->handleAttachRequest error inserting/updating neighbour with UID <%s>",
              M2MDatagram::printableText(request->getSourceUID()).c_str());
        return sendAttachResponse(request, result, descriptor);
    }
    logPushAddress(sourceAddress, announcedAddress, pushRefused);
    // Assigned whole: the copy constructor of a neighbour leaves out its
    // status and TLS flag, which this session has just set.
    neighbour.reset(new M2MNeighbour(candidateNeighbour));
    clientBrowser.reset(new M2MClientBrowser(candidateBrowser));
    return sendAttachResponse(request, completeValidAttach(), descriptor);
}

// A client browser found by address belongs to whoever attached from there
// before; a neighbour now at another neighbour's former address must not be
// handed that neighbour's browser, with its user, token and registrations.
bool M2MClientHandler::findClientBrowserByAddress(M2MClientBrowser* candidate, long neighbourID,
                                                  bool* databaseFailed)
{
    M2MClientBrowser found;
    found.setIPAddress(candidate->getIPAddress());
    if (!found.searchOnDBByIPAddress(true, databaseFailed) || *databaseFailed) {
        return false;
    }
    std::string owner = found.getOption("neighbour_id");
    if (!owner.empty() && owner != std::to_string(neighbourID)) {
        return false;
    }
    *candidate = found;
    return true;
}

// The steps of a valid attach, each run whatever the one before gave: 0, or
// 13 when any of them failed in the database.  An attach answered 0 must
// have stored the token it hands out and switched the registrations on; one
// that did not is not complete.
int M2MClientHandler::completeValidAttach()
{
    bool databaseFailed = false;
    auto step = [&databaseFailed](int result) { databaseFailed = databaseFailed || result == RESULT_DATABASE_FAILURE; };
    const std::string neighbourID = std::to_string(neighbour->getID());
    if (holdsRunner()) {
        runner->setOption("neighbour_id", neighbourID);
        step(runner->updateOnDB());
    }
    clientBrowser->setOption("neighbour_id", neighbourID);
    // A new browser is inserted, not matched by its address: that match could
    // be another neighbour's browser, which the update would take over.
    if (clientBrowser->getID() >= 0) {
        step(clientBrowser->updateOnDB());
    } else {
        step(clientBrowser->insertOnDB());
    }
    // A token that could not be stored is not handed out: the one stored
    // before (none on a first attach) stays the session's.
    const std::string storedToken = clientBrowser->getToken();
    clientBrowser->generateNewToken();
    if (clientBrowser->insertOrUpdateRelationWithUserOnDB() != RESULT_OK) {
        clientBrowser->setToken(storedToken);
        databaseFailed = true;
    }
    step(clientBrowser->setEnableAllRelationsRemotableObjectsOnDB(true));
    if (holdsRunner()) {
        step(runner->deleteOtherRunnerForNeighbour(neighbour->getID()));
    }
    attachArrived = true;
    if (databaseFailed) {
        error("m2mclienthandler->handleAttachRequest error: a step of the attach failed in the database, no new "
              "token is handed out");
        return RESULT_DATABASE_FAILURE;
    }
    return RESULT_OK;
}

// The token goes back only after a valid attach.
int M2MClientHandler::sendAttachResponse(M2MAttachRequestDatagram* request, int result, int descriptor)
{
    std::string token = result == RESULT_OK && clientBrowser ? clientBrowser->getToken() : "";
    M2MAttachResponseDatagram response(sourceUID, request->getSourceUID(), "response", request->getFunction(), token,
                                       result, request->getMessageID());
    return respond("handleAttachRequest", response.encodeJSON(), descriptor, result);
}

int M2MClientHandler::handleDetachRequest(M2MDetachRequestDatagram* request, int descriptor)
{
    int result = RESULT_NOTHING_DONE;
    if (!passesSessionCheck(request->getToken())) {
        logSessionCheckFailure("handleDetachRequest");
        result = RESULT_SESSION_CHECK_FAILED;
    } else if (!request->getClearAll()) {
        // Every step runs whatever the one before gave, and the last one's
        // result is the answer, unless a step failed in the database: the
        // detach is then not done, and answering the last step's 0 would
        // tell the neighbour its session, token and registrations are gone.
        const std::string token = clientBrowser->getToken();
        clientBrowser->clearToken();
        const int cleared = clientBrowser->insertOrUpdateRelationWithUserOnDB();
        const int unregistered = clientBrowser->unregisterAllObjects();
        neighbour->setStatus("OFFLINE");
        result = neighbour->updateOnDB();
        if (cleared == RESULT_DATABASE_FAILURE || unregistered == RESULT_DATABASE_FAILURE ||
            result == RESULT_DATABASE_FAILURE) {
            error("m2mclienthandler->handleDetachRequest error: a step of the detach failed in the database, the "
                  "session stays open");
            result = RESULT_DATABASE_FAILURE;
            // The session stays open with its token, in memory and stored,
            // so that the neighbour can detach again.
            clientBrowser->setToken(token);
            if (cleared == RESULT_OK) {
                clientBrowser->insertOrUpdateRelationWithUserOnDB();
            }
        }
    } else {
        result = deleteFromDB();
        sessionCleared = true;
        clearAllResult = result;
    }

    M2MDetachResponseDatagram response(sourceUID, request->getSourceUID(), "response", request->getFunction(), "",
                                       result, request->getMessageID());
    return respond("handleDetachRequest", response.encodeJSON(), descriptor, result);
}
