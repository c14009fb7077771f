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
//      (whether attaching is enabled could not be read                 13)
//   2. communication mode 1                                           4, no response
//   3. the recorded neighbour's row was read for this datagram         13
//   4. a copy of the neighbour filled from the request, with the address
//      pushes go to (see pushRefusal); its texts must be storable    13
//   5. the neighbour's row as stored, read by UID unless recorded      13
//   6. a candidate client browser: the handler's, or one found by the
//      neighbour's ID, or by address, or a new one with the request's
//      user read by name and password
//      (a user or groups that could not be read                        13)
//   7. the candidate's user accepts the password                      29
//   8. the client browser of a gone neighbour that a resumed start kept
//      is deleted with its relations                                  13
//   9. the writes (recordValidAttach): the neighbour recorded (the first
//      time disabled; its code), the runner and the client browser tied
//      to it, a new token stored, the registrations switched on, every
//      other runner of the neighbour stopped (13)
//  10. only when all went through, the copy and the candidate become the
//      handler's and the new token is handed out
// An attach that fails at step 9 takes back every write before the one that
// failed (m2mobjects/m2mtakeback.h): the rows are as they were, the token
// stored before stays the session's, in memory and stored, and the handler
// keeps what it held.  Only the delete of step 8 stays: the rows of no
// neighbour that exists.
//
// A plain detach takes its steps back the same way when one fails in the
// database: it answers 13 and the session stays open with its token and its
// registrations, so that the neighbour can detach again.
#include "peerlink/m2mclienthandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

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
    bool flagUnread = false;
    bool enabled = m2m_attachlisteningisenabled(M2M_CONFIGURATION_TABLE, M2M_ATTACH_ENABLE_FLAG, "1", &flagUnread);
    bool recorded = neighbour && neighbour->getID() >= 0;
    // A flag that could not be read is no refusal: the neighbour is told of
    // the failure, and may attach again.
    if (!recorded && flagUnread) {
        error("m2mclienthandler->handleAttachRequest error: whether attaching is enabled could not be read");
        return sendAttachResponse(request, RESULT_DATABASE_FAILURE, descriptor);
    }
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

    // A recorded neighbour's row is written back whole below, its enable
    // flag included, from what was read of it for this datagram: after a
    // read that failed, that would be what an earlier read gave, or the
    // defaults.
    if (recorded && neighbourRead == RESULT_DATABASE_FAILURE) {
        error("m2mclienthandler->handleAttachRequest error: the neighbour's row could not be read, nothing is "
              "written");
        return sendAttachResponse(request, RESULT_DATABASE_FAILURE, descriptor);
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
    // The neighbour's row as it is stored, to be written back should a later
    // step fail: the recorded neighbour's was read for this datagram; any
    // other is looked up by its UID, which also gives a recorded UID's ID.
    // A lookup that failed is no new neighbour, to be given a second record.
    std::unique_ptr<M2MNeighbour> storedNeighbour;
    if (recorded) {
        if (neighbourRead == RESULT_OK) {
            storedNeighbour.reset(new M2MNeighbour(*neighbour));
        }
    } else {
        M2MNeighbour found;
        found.setUID(request->getSourceUID());
        const int read = found.fillFromDB();
        if (read == RESULT_DATABASE_FAILURE) {
            return sendAttachResponse(request, RESULT_DATABASE_FAILURE, descriptor);
        }
        if (read == RESULT_OK) {
            storedNeighbour.reset(new M2MNeighbour(found));
            candidateNeighbour.setID(found.getID());
        }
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
    // As it is stored, to be written back should a later step fail.
    const M2MClientBrowser storedBrowser = candidateBrowser;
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
    // The peer has proved who it is: the rest of its attach, a failure as
    // much as where its pushes go, is in the log whatever its address's
    // earlier tries left out (libstrata/hostlog.h).
    if (PeerConnection* connection = connectionOf(descriptor)) {
        hostLog.trust(connection->lines);
    }

    // The client browser that still names the gone neighbour of the runner's
    // record (see loadResumedSession) goes here, at the attach of another
    // neighbour, rather than with the runner's rows at its end: the attach
    // ties the runner's row to the new neighbour, and that row, which a
    // start of the record follows to the neighbour it names, is the only
    // stored way to the old browser.  Were its delete at the end to fail,
    // no start or end would find it again.  So it goes before the attach
    // writes anything: a delete that fails answers 13 with nothing of the
    // attach written, and leaves what stays of the browser, still found
    // through the runner's row, to the next attach or the time-out.  It is
    // not taken back when a later step fails: it was the session of no
    // neighbour that exists, and the runner's end would delete it anyway.
    if (!deleteGoneNeighboursBrowser()) {
        return sendAttachResponse(request, RESULT_DATABASE_FAILURE, descriptor);
    }

    M2MTakeBack takeBack("m2mclienthandler->handleAttachRequest");
    result = recordValidAttach(candidateNeighbour, storedNeighbour.get(), candidateBrowser, storedBrowser, takeBack);
    if (result == RESULT_OK) {
        logPushAddress(sourceAddress, announcedAddress, pushRefused);
        // Assigned whole: the copy constructor of a neighbour leaves out its
        // status and TLS flag, which this session has just set.
        neighbour.reset(new M2MNeighbour(candidateNeighbour));
        clientBrowser.reset(new M2MClientBrowser(candidateBrowser));
        attachArrived = true;
        return sendAttachResponse(request, RESULT_OK, descriptor);
    }
    // The neighbour is told the attach failed: what it wrote is written back,
    // and the handler keeps the session it had.  Where that failed too, some
    // rows stay as the attach wrote them.  When the runner's row then names
    // the neighbour, this runner serves the session those rows hold, as a
    // start of it would: it reads them before the next request, and never
    // times out.  Otherwise the rows that stay are no session of this
    // runner's; the neighbour's next attach finds and takes them over.
    if (!takeBack.takeBackAll() && holdsRunner()) {
        const std::string tied = runner->getOption("neighbour_id");
        if (!tied.empty()) {
            neighbour.reset(new M2MNeighbour());
            neighbour->setID(std::strtol(tied.c_str(), nullptr, 10));
            clientBrowser.reset();
            resumePending = true;
            attachArrived = true;
        }
    }
    return sendAttachResponse(request, result, descriptor);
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

// The writes of a valid attach, in this order: the neighbour's record, the
// runner and the client browser tied to it ("neighbour_id"), the new token,
// the registrations switched on, the neighbour's other runners stopped.
// Each write that went through is recorded in takeBack with how to write it
// back; the first that fails ends the attach: its code (13 for every failure
// in the database; the neighbour's record gives its own).  A token that
// could not be stored is never handed out.
//
// The switch of the registrations is one statement after its reads, so a
// switch that fails has switched nothing.  It is not taken back when the
// stop of the other runners fails after it: it only marks the neighbour's
// own registration rows enabled, as they are stored at first, and registers
// in memory the objects they name, as the rows say.  The stop comes last,
// for it cannot be taken back: a runner told to quit is gone.  Its reads
// come before it stops any, so that only a delete that fails part-way
// leaves some of them stopped while the attach is taken back.
int M2MClientHandler::recordValidAttach(M2MNeighbour& candidate, const M2MNeighbour* storedNeighbour,
                                        M2MClientBrowser& browser, const M2MClientBrowser& storedBrowser,
                                        M2MTakeBack& takeBack)
{
    int result = candidate.insertOrUpdateOnDB();
    if (result != RESULT_OK) {
        error("m2mclienthandler->handleAttachRequest error inserting/updating neighbour with UID <%s>",
              M2MDatagram::printableText(candidate.getUID()).c_str());
        return result;
    }
    const std::string neighbourID = std::to_string(candidate.getID());
    if (storedNeighbour != nullptr) {
        takeBack.wrote("the neighbour's row <" + neighbourID + ">", [&candidate, storedNeighbour] {
            M2MNeighbour before(*storedNeighbour);
            if (before.updateOnDB() != RESULT_OK) {
                return false;
            }
            candidate = before;
            return true;
        });
    } else {
        takeBack.wrote("the new neighbour's row <" + neighbourID + ">",
                       [&candidate] { return candidate.deleteFromDB() == RESULT_OK; });
    }

    if (holdsRunner()) {
        const std::string before = runner->getOptional();
        runner->setOption("neighbour_id", neighbourID);
        if (runner->updateOnDB() == RESULT_DATABASE_FAILURE) {
            runner->setOptional(before);
            return RESULT_DATABASE_FAILURE;
        }
        takeBack.wrote("the runner's row <" + std::to_string(runner->getID()) + ">", [this, before] {
            const std::string written = runner->getOptional();
            runner->setOptional(before);
            if (runner->updateOnDB() == RESULT_OK) {
                return true;
            }
            runner->setOptional(written);
            return false;
        });
    }

    browser.setOption("neighbour_id", neighbourID);
    // A new browser is inserted, not matched by its address: that match could
    // be another neighbour's browser, which the update would take over.
    if (browser.getID() >= 0) {
        if (browser.updateOnDB() == RESULT_DATABASE_FAILURE) {
            return RESULT_DATABASE_FAILURE;
        }
        takeBack.wrote("the client browser's row <" + std::to_string(browser.getID()) + ">",
                       [&browser, &storedBrowser] {
                           const std::string address = browser.getIPAddress();
                           const std::string option = browser.getOptional();
                           browser.setIPAddress(storedBrowser.getIPAddress());
                           browser.setOptional(storedBrowser.getOptional());
                           if (browser.updateOnDB() == RESULT_OK) {
                               return true;
                           }
                           browser.setIPAddress(address);
                           browser.setOptional(option);
                           return false;
                       });
    } else {
        if (browser.insertOnDB() == RESULT_DATABASE_FAILURE) {
            return RESULT_DATABASE_FAILURE;
        }
        takeBack.wrote("the new client browser's row <" + std::to_string(browser.getID()) + "> with its relations",
                       [&browser] { return browser.deleteFromDB() == RESULT_OK; });
    }

    // The token stored before (none on a first attach) stays the session's
    // unless the new one is stored.
    const std::string storedToken = browser.getToken();
    const long storedRelation = browser.getUserRelationID();
    browser.generateNewToken();
    if (browser.insertOrUpdateRelationWithUserOnDB() != RESULT_OK) {
        browser.setToken(storedToken);
        return RESULT_DATABASE_FAILURE;
    }
    const std::string relation = "user relation <" + std::to_string(browser.getUserRelationID()) + ">";
    if (storedRelation < 0 && browser.getUserRelationID() >= 0) {
        takeBack.wrote("the new " + relation, [&browser, storedToken] {
            if (browser.deleteRelationWithUserOnDB() != RESULT_OK) {
                return false;
            }
            browser.setToken(storedToken);
            return true;
        });
    } else {
        takeBack.wrote("the new token of the " + relation, [&browser, storedToken] {
            const std::string given = browser.getToken();
            browser.setToken(storedToken);
            if (browser.insertOrUpdateRelationWithUserOnDB() == RESULT_OK) {
                return true;
            }
            browser.setToken(given);
            return false;
        });
    }

    if (browser.setEnableAllRelationsRemotableObjectsOnDB(true) == RESULT_DATABASE_FAILURE) {
        return RESULT_DATABASE_FAILURE;
    }
    if (holdsRunner() && runner->deleteOtherRunnerForNeighbour(candidate.getID()) == RESULT_DATABASE_FAILURE) {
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
        result = detachForAWhile();
    } else {
        result = deleteFromDB();
        sessionCleared = true;
        clearAllResult = result;
    }

    M2MDetachResponseDatagram response(sourceUID, request->getSourceUID(), "response", request->getFunction(), "",
                                       result, request->getMessageID());
    return respond("handleDetachRequest", response.encodeJSON(), descriptor, result);
}

// A plain detach: the neighbour OFFLINE, the token cleared, the objects
// unregistered, in this order, each step taken back when a later one fails
// in the database (the unregister takes back its own rows), so that a 13
// leaves the session open as it was, with its token, and the neighbour can
// detach again.  Otherwise the result is the neighbour's update's.
int M2MClientHandler::detachForAWhile()
{
    // The neighbour's row is written back whole, from what was read of it
    // for this datagram.
    if (neighbourRead == RESULT_DATABASE_FAILURE) {
        error("m2mclienthandler->handleDetachRequest error: the neighbour's row could not be read, nothing is "
              "written");
        return RESULT_DATABASE_FAILURE;
    }
    M2MTakeBack takeBack("m2mclienthandler->handleDetachRequest");
    auto failed = [&takeBack] {
        error("m2mclienthandler->handleDetachRequest error: a step of the detach failed in the database, the "
              "session stays open");
        takeBack.takeBackAll();
        return RESULT_DATABASE_FAILURE;
    };
    const std::string status = neighbour->getStatus();
    neighbour->setStatus("OFFLINE");
    const int result = neighbour->updateOnDB();
    if (result == RESULT_DATABASE_FAILURE) {
        neighbour->setStatus(status);
        return failed();
    }
    takeBack.wrote("the neighbour's row <" + std::to_string(neighbour->getID()) + ">", [this, status] {
        neighbour->setStatus(status);
        if (neighbour->updateOnDB() == RESULT_OK) {
            return true;
        }
        neighbour->setStatus("OFFLINE");
        return false;
    });

    const std::string token = clientBrowser->getToken();
    clientBrowser->clearToken();
    const int cleared = clientBrowser->insertOrUpdateRelationWithUserOnDB();
    if (cleared != RESULT_OK) {
        clientBrowser->setToken(token);
    }
    if (cleared == RESULT_DATABASE_FAILURE) {
        return failed();
    }
    if (cleared == RESULT_OK) {
        const std::string rows =
            "the cleared token of the user relation <" + std::to_string(clientBrowser->getUserRelationID()) + ">";
        takeBack.wrote(rows, [this, token] {
            clientBrowser->setToken(token);
            if (clientBrowser->insertOrUpdateRelationWithUserOnDB() == RESULT_OK) {
                return true;
            }
            clientBrowser->clearToken();
            return false;
        });
    }

    if (clientBrowser->unregisterAllObjects() == RESULT_DATABASE_FAILURE) {
        return failed();
    }
    return result;
}
