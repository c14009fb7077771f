// The session requests: discovery, register, unregister, doaction and
// getstatus.  Each first passes the session check and answers also when it
// fails, with its own check-failure result and an empty token:
//
//   request     check fails   work                                   response "result"
//   discovery   29            objects of the context the user sees   0
//   register    3             registerObjects of the allowed IDs     its result; 16 without IDs
//   unregister  29            unregisterObjects                      its result; 16 without IDs
//   doaction    29            one action after the other, stopping   the first failure's code,
//                             at the first that fails                0 all done, 10 none listed
//   getstatus   11            the allowed objects' values            0; 16 when none can be read
//
// Discovery lists only what the user may see; register, doaction and
// getstatus apply the same rule to every object ID they name (see
// M2MClientBrowser::mayAccessObject).  A statement that fails in the
// database, in the search, in an access check or in the load of an object
// (its row, rendering, category or element children), answers 13 in all
// five: never 0 with an empty list, nor "no such object".  An object that
// does not exist keeps its own answer (16, 10, or left out of the list).
// The handlers of discovery, register and unregister return the response's
// result, doaction and getstatus 0; all return 6 when the response could not
// be written.
#include "peerlink/m2mclienthandler.h"

#include <map>
#include <memory>

#include "peerlink/m2mdiscoveryrequestdatagram.h"
#include "peerlink/m2mdiscoveryresponsedatagram.h"
#include "peerlink/m2mdoactionrequestdatagram.h"
#include "peerlink/m2mdoactionresponsedatagram.h"
#include "peerlink/m2mgetstatusrequestdatagram.h"
#include "peerlink/m2mgetstatusresponsedatagram.h"
#include "peerlink/m2mregisterrequestdatagram.h"
#include "peerlink/m2mregisterresponsedatagram.h"
#include "peerlink/m2munregisterrequestdatagram.h"
#include "peerlink/m2munregisterresponsedatagram.h"

namespace {

const int kRegisterCheckFailed = 3;

}  // namespace

// Steps 1 to 4 of the session check: a neighbour that is recorded and
// enabled, and a client browser with a stored user.
bool M2MClientHandler::sessionIsRecorded() const
{
    if (!clientBrowser || !neighbour || neighbour->getID() < 0 || !neighbour->getEnableFlag()) {
        return false;
    }
    M2MUser* user = clientBrowser->getUser();
    return user != nullptr && user->getID() >= 0;
}

// Step 5: the stored session token, not empty, is the request's.
bool M2MClientHandler::passesSessionCheck(const std::string& token) const
{
    return sessionIsRecorded() && clientBrowser->verifyToken(token);
}

void M2MClientHandler::logSessionCheckFailure(const char* operation) const
{
    error("m2mclienthandler->%s error: neighbour with ID <%ld> is not valid or not enabled", operation,
          neighbour ? neighbour->getID() : -1L);
}

std::string M2MClientHandler::sessionToken(bool checked) const
{
    return checked ? clientBrowser->getToken() : std::string();
}

int M2MClientHandler::handleDiscoveryRequest(M2MDiscoveryRequestDatagram* request, int descriptor)
{
    bool checked = passesSessionCheck(request->getToken());
    int result = RESULT_NOT_ALLOWED;
    std::unique_ptr<M2MRemotableObject::ObjectList> objects;
    if (!checked) {
        logSessionCheckFailure("handleDiscoveryRequest");
    } else {
        bool databaseFailed = false;
        objects.reset(clientBrowser->searchRemotableObjectsInContext(request->getContextId(), &databaseFailed));
        result = databaseFailed ? RESULT_DATABASE_FAILURE : RESULT_OK;
    }
    M2MDiscoveryResponseDatagram response(sourceUID, request->getSourceUID(), "response", request->getFunction(),
                                          sessionToken(checked), result, request->getContextId(), objects.get(),
                                          request->getMessageID());
    return respond("handleDiscoveryRequest", response.encodeJSON(), descriptor, result);
}

int M2MClientHandler::handleRegisterRequest(M2MRegisterRequestDatagram* request, int descriptor)
{
    bool checked = passesSessionCheck(request->getToken());
    int result = kRegisterCheckFailed;
    if (!checked) {
        logSessionCheckFailure("handleRegisterRequest");
    } else if (request->getObjectIDList() == nullptr) {
        result = RESULT_NO_OBJECTS;
    } else {
        // An ID the user may not see is skipped as one without an object.
        std::list<long> allowed;
        result = RESULT_OK;
        for (long id : *request->getObjectIDList()) {
            M2MClientBrowser::Access access = clientBrowser->mayAccessObject(id);
            if (access == M2MClientBrowser::Access::DatabaseFailure) {
                result = RESULT_DATABASE_FAILURE;
                break;
            }
            if (access == M2MClientBrowser::Access::Allowed) {
                allowed.push_back(id);
            }
        }
        if (result == RESULT_OK) {
            result = clientBrowser->registerObjects(&allowed);
        }
    }
    M2MRegisterResponseDatagram response(sourceUID, request->getSourceUID(), "response", request->getFunction(),
                                         sessionToken(checked), result, request->getMessageID());
    return respond("handleRegisterRequest", response.encodeJSON(), descriptor, result);
}

int M2MClientHandler::handleUnregisterRequest(M2MUnregisterRequestDatagram* request, int descriptor)
{
    bool checked = passesSessionCheck(request->getToken());
    int result = RESULT_NOT_ALLOWED;
    if (!checked) {
        logSessionCheckFailure("handleUnregisterRequest");
    } else if (request->getObjectIDList() == nullptr) {
        result = RESULT_NO_OBJECTS;
    } else {
        // Unregistering needs no right, but the check's read of each row tells
        // a database that fails from an ID without object, which the object's
        // load cannot: the first gives 13, not 16.
        result = RESULT_OK;
        for (long id : *request->getObjectIDList()) {
            if (clientBrowser->mayAccessObject(id) == M2MClientBrowser::Access::DatabaseFailure) {
                result = RESULT_DATABASE_FAILURE;
                break;
            }
        }
        if (result == RESULT_OK) {
            result = clientBrowser->unregisterObjects(request->getObjectIDList());
        }
    }
    M2MUnregisterResponseDatagram response(sourceUID, request->getSourceUID(), "response", request->getFunction(),
                                           sessionToken(checked), result, request->getMessageID());
    return respond("handleUnregisterRequest", response.encodeJSON(), descriptor, result);
}

int M2MClientHandler::handleDoActionRequest(M2MDoActionRequestDatagram* request, int descriptor)
{
    bool checked = passesSessionCheck(request->getToken());
    int result = RESULT_NOT_ALLOWED;
    if (!checked) {
        logSessionCheckFailure("handleDoActionRequest");
    } else {
        result = RESULT_NOTHING_DONE;
        std::list<long>* ids = request->getObjectIDList();
        std::list<std::string>* items = request->getObjectTagList();
        std::list<std::string>* actions = request->getActionList();
        std::list<std::string>* values = request->getActionValueList();
        if (ids != nullptr && items != nullptr && actions != nullptr && values != nullptr) {
            std::map<long, M2MClientBrowser::Access> allowed;  // one read per object the request names
            auto id = ids->begin();
            auto item = items->begin();
            auto action = actions->begin();
            auto value = values->begin();
            for (; id != ids->end() && item != items->end() && action != actions->end() && value != values->end();
                 ++id, ++item, ++action, ++value) {
                auto known = allowed.find(*id);
                if (known == allowed.end()) {
                    known = allowed.emplace(*id, clientBrowser->mayAccessObject(*id)).first;
                }
                // An object the user may not see is answered as one that does
                // not exist; one whose check failed in the database, with 13.
                switch (known->second) {
                case M2MClientBrowser::Access::Allowed:
                    result = clientBrowser->performAction(*id, *item, *action, *value);
                    break;
                case M2MClientBrowser::Access::Denied:
                    result = RESULT_NOTHING_DONE;
                    break;
                case M2MClientBrowser::Access::DatabaseFailure:
                    result = RESULT_DATABASE_FAILURE;
                    break;
                }
                if (result != RESULT_OK) {
                    error("m2mclienthandler->handleDoActionRequest error: DO ACTION with parameters "
                          "<%ld>-<%s>-<%s>-<%s> returned error code <%d>. Skipping next operations!",
                          *id, M2MDatagram::printableText(*item).c_str(),
                          M2MDatagram::printableText(*action).c_str(),
                          M2MDatagram::printableText(*value).c_str(), result);
                    break;
                }
            }
        }
    }
    M2MDoActionResponseDatagram response(sourceUID, request->getSourceUID(), "response", request->getFunction(),
                                         sessionToken(checked), result, request->getMessageID());
    return respond("handleDoActionRequest", response.encodeJSON(), descriptor, RESULT_OK);
}

int M2MClientHandler::handleGetStatusRequest(M2MGetStatusRequestDatagram* request, int descriptor)
{
    bool checked = passesSessionCheck(request->getToken());
    int result = RESULT_SESSION_CHECK_FAILED;
    std::unique_ptr<M2MRemotableObject::ObjectList> objects;
    if (!checked) {
        logSessionCheckFailure("handleGetStatusRequest");
    } else {
        M2MGetStatusRequestDatagram::TagMap* names = request->getObjectTagList();
        const bool namesObjects = names != nullptr;
        bool databaseFailed = false;
        if (namesObjects) {
            // The objects the user may not see are left out, of the read and
            // of the response alike.  The request keeps a copy of the allowed
            // entries (it copies before it frees its own).
            M2MGetStatusRequestDatagram::TagMap allowed;
            for (const auto& entry : *names) {
                M2MClientBrowser::Access access = clientBrowser->mayAccessObject(entry.first);
                if (access == M2MClientBrowser::Access::DatabaseFailure) {
                    databaseFailed = true;
                    break;
                }
                if (access == M2MClientBrowser::Access::Allowed) {
                    allowed.insert(entry);
                }
            }
            request->setObjectTagList(&allowed);
        }
        if (!databaseFailed) {
            objects.reset(M2MRemotableObject::readValuesFromDB(request->getObjectTagList()));
            // With a map to read, no list back means the read failed in the
            // database; without one there was nothing to read.
            databaseFailed = !objects && namesObjects;
        }
        if (databaseFailed) {
            result = RESULT_DATABASE_FAILURE;
        } else if (!objects) {
            error("m2mclienthandler->handleGetStatusRequest error: object ID list from request is NULL");
            result = RESULT_NO_OBJECTS;
        } else {
            result = RESULT_OK;
        }
    }
    M2MGetStatusResponseDatagram response(sourceUID, request->getSourceUID(), "response", request->getFunction(),
                                          sessionToken(checked), result, objects.get(),
                                          request->getObjectTagList(), request->getMessageID());
    return respond("handleGetStatusRequest", response.encodeJSON(), descriptor, RESULT_OK);
}
