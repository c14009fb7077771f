// M2MClientBrowser: the attached neighbour's object row in ORVLD_OBJECT, read,
// inserted, updated and deleted with its relations; its user relation and
// session token; its registrations of remotable objects and the actions and
// searches made through them.
#include "m2mobjects/m2mclientbrowser.h"
#include "m2mobjects/m2mremotableobject.h"

#include "m2mobjects/m2mdbstatement.h"
#include "m2mobjects/m2mtakeback.h"

#include "libledger/libledger.h"
#include "libnucleus/libnucleus.h"
#include "libstrata/Cstylecode.h"
#include "libstrata/memory.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <ctime>
#include <map>
#include <set>
#include <vector>

using libledger::sql_literal;
using m2mdb::refuseUnstorableTexts;
using m2mdb::Request;
using m2mdb::runStatement;
using m2mdb::toNumber;
using m2mdb::toText;

namespace {

// The session token is the Base64 text of this many random bytes (12 characters).
const int kTokenBytes = 8;

// The OPTIONAL column of the user relation: when it was last written.
std::string lastTimestampOption()
{
    return "last_timestamp=" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

}  // namespace

M2MClientBrowser::M2MClientBrowser() : M2MOrvldObject(), userRelationID(-1)
{
}

M2MClientBrowser::M2MClientBrowser(long id) : M2MClientBrowser()
{
    readFromDB(id);
}

M2MClientBrowser::M2MClientBrowser(M2MClientBrowser* other) : M2MClientBrowser()
{
    if (other != nullptr) {
        *this = *other;
    }
}

M2MClientBrowser::M2MClientBrowser(const M2MClientBrowser& other) : M2MClientBrowser()
{
    *this = other;
}

// The browser's type and phpClass stay empty in memory (the row is always
// written with fixed literals), so only the fields below are copied.
M2MClientBrowser& M2MClientBrowser::operator=(const M2MClientBrowser& other)
{
    if (this != &other) {
        ID = other.ID;
        optional = other.optional;
        user.reset(other.user ? new M2MUser(other.user.get()) : nullptr);
        ipAddress = other.ipAddress;
        token = other.token;
        userRelationID = other.userRelationID;
    }
    return *this;
}

M2MUser* M2MClientBrowser::getUser() const
{
    return user.get();
}

void M2MClientBrowser::setUser(M2MUser* user)
{
    this->user.reset(user != nullptr ? new M2MUser(user) : nullptr);
}

void M2MClientBrowser::setUser(long userID)
{
    user.reset(new M2MUser(userID));
}

int M2MClientBrowser::setUser(const std::string& username, const std::string& password)
{
    M2MUser candidate;
    int result = candidate.readFromDB(username, password);
    if (result != 0) {
        // The name is the peer's: its control bytes are escaped in the log.
        error("m2mclientbrowser->setUser( username, password ) error reading from DB user information for "
              "username <%s>",
              escape_control_bytes(username).c_str());
        return result;
    }
    // A user who belongs to no group cannot log in.
    result = candidate.readUserGroupFromDB();
    if (result != 0) {
        error("m2mclientbrowser->setUser( username, password ) error reading from DB user group information "
              "for username <%s>",
              escape_control_bytes(username).c_str());
        return result;
    }
    setUser(&candidate);
    return 0;
}

long M2MClientBrowser::getUserRelationID() const
{
    return userRelationID;
}

void M2MClientBrowser::setUserRelationID(long userRelationID)
{
    this->userRelationID = userRelationID;
}

std::string M2MClientBrowser::getIPAddress() const
{
    return ipAddress;
}

void M2MClientBrowser::setIPAddress(const std::string& ipAddress)
{
    this->ipAddress = ipAddress;
}

// The address is read back from MSP before OPTIONALP in the same reply; a
// comma in it would shift the option string, and with it "neighbour_id".
int M2MClientBrowser::checkStorableTexts() const
{
    return refuseUnstorableTexts("m2mclientbrowser", {{"MSP", &ipAddress}, {"OPTIONALP", &optional}});
}

int M2MClientBrowser::readFromDB(long id)
{
    Request request = runStatement(
        "SELECT O.ID AS ID, O.MSP AS IPADDRESS, O.OPTIONALP AS OPTIONALS FROM ORVLD_OBJECT O WHERE O.ID=" +
        sql_literal(id) + " AND O.TYPE=" + sql_literal("CLIENTBROWSER") + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->readFromDB query error from tarn server: %s", request->get_last_error());
        return 13;
    }
    if (request->get_rows_num() < 1) {
        error("m2mclientbrowser->readFromDB error retrieving information from DB");
        return 13;
    }
    auto row = request->rows.begin();
    if (row == request->rows.end()) {
        error("m2mclientbrowser->readFromDB error retrieving information of the sql result");
        return 13;
    }
    ID = toNumber(row->second["ID"]);
    ipAddress = toText(row->second["IPADDRESS"]);
    optional = toText(row->second["OPTIONALS"]);
    request.reset();

    // The user relation carries the token and the user of a stored session;
    // a browser without one is still read successfully, but one whose
    // relation or user could not be read is not: it would pass for a browser
    // that nobody is logged in on.
    bool databaseFailed = false;
    searchRelationWithUserOnDB(true, &databaseFailed);
    return databaseFailed ? 13 : 0;
}

int M2MClientBrowser::insertOnDB()
{
    if (ID >= 0) {
        error("m2mclientbrowser->insertOnDB error: this object is already present on DB (its ID is <%ld>), you may "
              "want to use updateOnDB()?",
              ID);
        return 15;
    }
    if (checkStorableTexts() != 0) {
        return 13;
    }
    Request request = runStatement(
        "INSERT INTO ORVLD_OBJECT (NAME, MSP, TYPE, OPTIONALP, PHPCLASS, IS_REMOTABLE) VALUES (" +
        sql_literal(ipAddress) + ", " + sql_literal(ipAddress) + ", " + sql_literal("CLIENTBROWSER") + ", " +
        sql_literal(optional) + ", " + sql_literal("orvlClientBrowser") + ", " + sql_literal("1") +
        "); SELECT last_insert_rowid() AS ID;");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->insertOnDB query error from tarn server: %s\n", request->get_last_error());
        return 13;
    }
    if (request->get_rows_num() < 1) {
        error("m2mclientbrowser->insertOnDB error retrieving the ID of the last object inserted");
        return 13;
    }
    auto row = request->rows.begin();
    if (row == request->rows.end()) {
        error("m2mclientbrowser->insertOnDB error retrieving the ID of the last object inserted from the SQL "
              "result");
        return 13;
    }
    ID = toNumber(row->second["ID"]);
    return 0;
}

int M2MClientBrowser::updateOnDB()
{
    if (ID < 0) {
        error("m2mclientbrowser->updateOnDB error: cannot update the object, the ID <%ld> is not valid ", ID);
        return 15;
    }
    if (checkStorableTexts() != 0) {
        return 13;
    }
    Request request = runStatement("UPDATE ORVLD_OBJECT SET NAME=" + sql_literal(ipAddress) +
                                   ", MSP=" + sql_literal(ipAddress) + ", OPTIONALP=" + sql_literal(optional) +
                                   ", IS_REMOTABLE=" + sql_literal("1") + " WHERE ID=" + sql_literal(ID) + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->updateOnDB query error from tarn server: %s\n", request->get_last_error());
        return 13;
    }
    return 0;
}

int M2MClientBrowser::insertOrUpdateOnDB()
{
    // Checked before the search, so that a refused browser sends nothing.
    if (checkStorableTexts() != 0) {
        return 13;
    }
    bool databaseFailed = false;
    if (searchOnDBByIPAddress(false, &databaseFailed)) {
        return updateOnDB();
    }
    if (databaseFailed) {
        return 13;
    }
    return insertOnDB();
}

int M2MClientBrowser::deleteFromDB()
{
    int result = deleteRowFromDB();
    if (result == 0) {
        result = deleteAllRelationsFromDB();
        ID = -1;
    }
    return result;
}

int M2MClientBrowser::deleteRelationsThenRowFromDB()
{
    int result = deleteAllRelationsFromDB();
    if (result == 0) {
        result = deleteRowFromDB();
    }
    if (result == 0) {
        ID = -1;
    }
    return result;
}

int M2MClientBrowser::deleteRowFromDB()
{
    if (ID < 0) {
        error("m2mclientbrowser->deleteFromDB error: cannot delete the object, the ID <%ld> is not valid ", ID);
        return 15;
    }
    Request request = runStatement("DELETE FROM ORVLD_OBJECT WHERE ID=" + sql_literal(ID) + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->deleteFromDB query error from tarn server: %s\n", request->get_last_error());
        return 13;
    }
    return 0;
}

int M2MClientBrowser::deleteAllRelationsFromDB()
{
    if (ID <= 0) {
        error("m2mclientbrowser->deleteAllRelationsFromDB error: client browser ID <%ld> is invalid, cannot "
              "delete!",
              ID);
        return 15;
    }
    Request request = runStatement("DELETE FROM ORVLD_OBJECT_RELATION WHERE PARENTOBJ_ID=" + sql_literal(ID) +
                                   " OR CHILDOBJ_ID=" + sql_literal(ID) + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->deleteAllRelationsFromDB query error from tarn server: %s",
                  request->get_last_error());
        return 13;
    }
    userRelationID = -1;
    return 0;
}

// Only client-browser rows are searched: a match on another remotable object
// whose MSP holds the same text would otherwise be overwritten by the
// insert-or-update that follows.
bool M2MClientBrowser::searchOnDBByIPAddress(bool read, bool* databaseFailed)
{
    if (databaseFailed != nullptr) {
        *databaseFailed = false;
    }
    if (ipAddress.empty() || ipAddress == "NO-VALUE") {
        error("m2mclientbrowser->searchOnDBByIPAddress IP address not set!");
        return false;
    }
    if (refuseUnstorableTexts("m2mclientbrowser", {{"MSP", &ipAddress}}) != 0) {
        return false;
    }
    Request request = runStatement("SELECT COUNT(*) AS RECCOUNT, O.ID AS ID FROM ORVLD_OBJECT O WHERE O.MSP=" +
                                   sql_literal(ipAddress) + " AND O.IS_REMOTABLE=" + sql_literal("1") +
                                   " AND O.TYPE=" + sql_literal("CLIENTBROWSER") + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->searchOnDBByIPAddress query error from tarn server: %s",
                  request->get_last_error());
        if (databaseFailed != nullptr) {
            *databaseFailed = true;
        }
        return false;
    }
    auto row = request->rows.begin();
    if (row == request->rows.end() || toNumber(row->second["RECCOUNT"]) <= 0) {
        return false;
    }
    ID = toNumber(row->second["ID"]);
    request.reset();
    if (read && readFromDB(ID) == 13 && databaseFailed != nullptr) {
        *databaseFailed = true;
    }
    return true;
}

// LIKE narrows the candidates only ("_" is a wildcard and neighbour_id=57
// holds neighbour_id=5); each candidate's item is then compared exactly, so
// that only the browser whose "neighbour_id" equals the ID counts.
bool M2MClientBrowser::searchOnDBByNeighbourID(bool read, long neighbourID, bool* databaseFailed)
{
    if (databaseFailed != nullptr) {
        *databaseFailed = false;
    }
    if (neighbourID < 0) {
        error("m2mclientbrowser->searchOnDBByNeighbourID neighbour ID <%ld> is invalid!", neighbourID);
        return false;
    }
    const std::string wanted = std::to_string(neighbourID);
    Request request = runStatement(
        "SELECT O.ID AS ID, O.OPTIONALP AS OPTIONALS FROM ORVLD_OBJECT O WHERE O.TYPE=" +
        sql_literal("CLIENTBROWSER") + " AND O.OPTIONALP LIKE " + sql_literal("%neighbour_id=" + wanted + "%") +
        " ORDER BY O.ID;");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->searchOnDBByNeighbourID query error from tarn server: %s",
                  request->get_last_error());
        if (databaseFailed != nullptr) {
            *databaseFailed = true;
        }
        return false;
    }
    long found = -1;
    for (auto& row : request->rows) {
        M2MOrvldObject candidate;
        candidate.setOptional(toText(row.second["OPTIONALS"]));
        if (candidate.getOption("neighbour_id") == wanted) {
            found = toNumber(row.second["ID"]);
            break;
        }
    }
    request.reset();
    if (found < 0) {
        return false;
    }
    ID = found;
    if (read && readFromDB(ID) == 13 && databaseFailed != nullptr) {
        *databaseFailed = true;
    }
    return true;
}

std::string M2MClientBrowser::getToken() const
{
    return token;
}

void M2MClientBrowser::setToken(const std::string& token)
{
    this->token = token;
}

void M2MClientBrowser::clearToken()
{
    token.clear();
}

// The token is the only secret of a session: it must not be guessable, so its
// eight bytes come from the cryptographic generator.  Its form (12 Base64
// characters) is what peers and the stored relation expect.
int M2MClientBrowser::generateNewToken()
{
    unsigned char bytes[kTokenBytes];
    if (RAND_bytes(bytes, kTokenBytes) != 1) {
        // An empty token verifies nothing, so the session simply fails its
        // checks rather than running on a predictable token.
        error("m2mclientbrowser->generateNewToken error: no random bytes available for the session token");
        token.clear();
        return 0;
    }
    char* encoded = nullptr;
    base64_encode_bytes(bytes, kTokenBytes, &encoded);
    token = toText(encoded);
    OPENSSL_cleanse(bytes, sizeof bytes);
    xfree(encoded);
    return 0;
}

// Compared in constant time, so that the time of a refusal tells a peer
// nothing about how much of a guessed token was right.
bool M2MClientBrowser::verifyToken(const std::string& candidate) const
{
    if (token.empty() || candidate.size() != token.size()) {
        return false;
    }
    return CRYPTO_memcmp(token.data(), candidate.data(), token.size()) == 0;
}

bool M2MClientBrowser::searchRelationWithUserOnDB(bool fill, bool* databaseFailed)
{
    if (databaseFailed != nullptr) {
        *databaseFailed = false;
    }
    if (ID < 0) {
        error("m2mclientbrowser->searchRelationWithUserOnDB the client browser ID <%ld> is invalid. Maybe you "
              "forgot to insert into/read from DB?",
              ID);
        return true;
    }
    Request request = runStatement(
        "SELECT R.ID AS ID, R.CHILDOBJ_ID AS CB_ID, R.PARENTOBJ_ID AS USER_ID, R.ACTION_VALUE AS TOKEN FROM "
        "ORVLD_OBJECT_RELATION R WHERE R.CHILDOBJ_ID=" +
        sql_literal(ID) + " AND R.RELATION_WEB_TIPOLOGY=" + sql_literal("USER_RELATION") +
        " AND R.ACTION=" + sql_literal("ISLOGGEDAS") + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->searchRelationWithUserOnDB query error from tarn server: %s",
                  request->get_last_error());
        if (databaseFailed != nullptr) {
            *databaseFailed = true;
        }
        return false;
    }
    if (request->get_rows_num() < 1) {
        error("m2mclientbrowser->searchRelationWithUserOnDB error retrieving the ID of the last object inserted");
        return false;
    }
    auto row = request->rows.begin();
    if (fill && row != request->rows.end()) {
        userRelationID = toNumber(row->second["ID"]);
        token = toText(row->second["TOKEN"]);
        long userID = toNumber(row->second["USER_ID"]);
        request.reset();
        setUser(userID);
        if (user->readHasFailed() && databaseFailed != nullptr) {
            *databaseFailed = true;
        }
    }
    return true;
}

int M2MClientBrowser::insertRelationWithUserOnDB()
{
    if (userRelationID >= 0) {
        error("m2mclientbrowser->insertRelationWithUserOnDB error: this relation is already present on DB (its ID "
              "is <%ld>), you may want to use updateOnDB()?",
              userRelationID);
        return 15;
    }
    if (ID < 0) {
        error("m2mclientbrowser->insertRelationWithUserOnDB the client browser ID <%ld> is invalid. Maybe you "
              "forgot to insert into/read from DB?",
              ID);
        return 16;
    }
    if (!user || user->getID() < 0) {
        error("m2mclientbrowser->insertRelationWithUserOnDB the user ID <%ld> is invalid. Maybe you forgot to "
              "insert into/read from DB?",
              user ? user->getID() : -1L);
        return 16;
    }
    Request request = runStatement(
        "INSERT INTO ORVLD_OBJECT_RELATION (PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, ACTION, "
        "ACTION_VALUE, OPTIONAL) VALUES (" +
        sql_literal(user->getID()) + ", " + sql_literal(ID) + ", " + sql_literal("USER_RELATION") + ", " +
        sql_literal("ISLOGGEDAS") + ", " + sql_literal(token) + ", " + sql_literal(lastTimestampOption()) +
        "); SELECT last_insert_rowid() AS ID;");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->insertRelationWithUserOnDB query error from tarn server: %s\n",
                  request->get_last_error());
        return 13;
    }
    if (request->get_rows_num() < 1) {
        error("m2mclientbrowser->insertRelationWithUserOnDB error retrieving the ID of the last object inserted");
        return 13;
    }
    auto row = request->rows.begin();
    if (row == request->rows.end()) {
        error("m2mclientbrowser->insertRelationWithUserOnDB error retrieving the ID of the last object inserted "
              "from SQL result");
        return 13;
    }
    userRelationID = toNumber(row->second["ID"]);
    return 0;
}

int M2MClientBrowser::updateRelationWithUserOnDB()
{
    if (userRelationID <= 0) {
        error("m2mclientbrowser->updateRelationWithUserOnDB error: this relation is not present on DB (its ID is "
              "<%ld>), you may want to use insertOnDB()?",
              userRelationID);
        return 15;
    }
    if (ID < 0) {
        error("m2mclientbrowser->updateRelationWithUserOnDB the client browser ID <%ld> is invalid. Maybe you "
              "forgot to insert into/read from DB?",
              ID);
        return 16;
    }
    if (!user || user->getID() < 0) {
        error("m2mclientbrowser->updateRelationWithUserOnDB the user ID is invalid. Maybe you forgot to insert "
              "into/read from DB?");
        return 16;
    }
    Request request = runStatement(
        "UPDATE ORVLD_OBJECT_RELATION SET PARENTOBJ_ID=" + sql_literal(user->getID()) +
        ", CHILDOBJ_ID=" + sql_literal(ID) + ", ACTION=" + sql_literal("ISLOGGEDAS") +
        ", ACTION_VALUE=" + sql_literal(token) + ", RELATION_WEB_TIPOLOGY=" + sql_literal("USER_RELATION") +
        ", OPTIONAL=" + sql_literal(lastTimestampOption()) + " WHERE ID=" + sql_literal(userRelationID) + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->updateRelationWithUserOnDB query error from tarn server: %s",
                  request->get_last_error());
        return 13;
    }
    return 0;
}

int M2MClientBrowser::insertOrUpdateRelationWithUserOnDB()
{
    // A search that failed says nothing of the row: inserting then could
    // leave the browser with two user relations.
    bool databaseFailed = false;
    bool present = searchRelationWithUserOnDB(false, &databaseFailed);
    if (databaseFailed) {
        return 13;
    }
    int result = present ? updateRelationWithUserOnDB() : insertRelationWithUserOnDB();
    if (result == 0) {
        reloadLoginData();
    }
    return result;
}

int M2MClientBrowser::deleteRelationWithUserOnDB()
{
    if (userRelationID < 0) {
        error("m2mclientbrowser->deleteRelationWithUserOnDB error: this relation is not present on DB (its ID is "
              "<%ld>)",
              userRelationID);
        return 15;
    }
    Request request =
        runStatement("DELETE FROM ORVLD_OBJECT_RELATION WHERE ID=" + sql_literal(userRelationID) + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->deleteRelationWithUserOnDB query error from tarn server: %s",
                  request->get_last_error());
        return 13;
    }
    userRelationID = -1;
    reloadLoginData();
    return 0;
}

// The core service keeps its own view of who is logged in; its answer
// changes nothing here.
void M2MClientBrowser::reloadLoginData()
{
    libnucleus::core_request reload(libnucleus::CORE_SERVICE_SOCKET_PATH, "SERVICE_LOGINDATARELOAD");
    if (reload.get_last_error() == nullptr) {
        reload.compose_updateloginmanagerdata();
        reload.run();
    }
}

// ---- Registrations, discovery and actions ---------------------------------
//
// Registration rows in ORVLD_OBJECT_RELATION, one per registered object and
// one per element child of it:
//   PARENTOBJ_ID   the object or the element child
//   CHILDOBJ_ID    this browser
//   RELATION_WEB_TIPOLOGY 'REMOTABLE_LOGIC_IMPLICIT_RELATION'
//   ACCESS_MODE    'READ-WRITE'
//   ACTION         'M2M_CHANGESTATUS'
//   ACTION_VALUE   the registered object's ID
//   ENABLE_FLAG    the column default at insert; '1' or '0' for all rows at once
// Discovery reads ORVLD_OBJECT (visible, discoverable, in the context or of
// TYPE 'GROUP') and filters by WITH_PERMISSION and the user's groups.

namespace {

const char* const kRegistrationKind = "REMOTABLE_LOGIC_IMPLICIT_RELATION";
const char* const kRegistrationAccessMode = "READ-WRITE";

const int kRegistrationOk = 0;
const int kNoSuchObject = 10;
const int kRegistrationDbFailure = 13;
const int kRegistrationNotAvailable = 16;
const int kNoSessionToken = 29;

// The relation operations refuse a browser that is not stored, whose ID
// would name no row; the log line names the refusing operation.
bool refusedAsNotStored(const char* operation, long browserID)
{
    if (browserID >= 0) {
        return false;
    }
    error("m2mclientbrowser->%s the client browser ID <%ld> is invalid. Maybe you forgot to insert "
          "into/read from DB?",
          operation, browserID);
    return true;
}

// What discovery asks of every object it lists, and the access check of
// every object a request names.
const char* const kVisibleAndDiscoverable = "O.IS_VISIBLE = '1' AND O.IS_DISCOVERABLE = '1'";

// The conditions that single out one browser's registration rows.
std::string registrationRowsOf(long browserID)
{
    return "CHILDOBJ_ID = " + sql_literal(browserID) + " AND RELATION_WEB_TIPOLOGY = " +
           sql_literal(kRegistrationKind);
}

}  // namespace

int M2MClientBrowser::insertRelationWithRemotableObjectOnDB(long objectID, long value,
                                                            const std::string& accessMode)
{
    if (refusedAsNotStored("insertRelationWithRemotableObjectOnDB", ID)) {
        return kRegistrationNotAvailable;
    }
    long actionValue = value >= 0 ? value : objectID;
    Request request = runStatement(
        "INSERT INTO ORVLD_OBJECT_RELATION (PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, "
        "ACCESS_MODE, ACTION, ACTION_VALUE) VALUES (" +
        sql_literal(objectID) + ", " + sql_literal(ID) + ", " + sql_literal(kRegistrationKind) + ", " +
        sql_literal(accessMode) + ", " + sql_literal("M2M_CHANGESTATUS") + ", " +
        sql_literal(actionValue) + ");");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->insertRelationWithRemotableObjectOnDB query error from tarn server: %s\n",
                  request->get_last_error());
        return kRegistrationDbFailure;
    }
    return kRegistrationOk;
}

int M2MClientBrowser::updateRelationWithRemotableObjectOnDB(long objectID, long value,
                                                            const std::string& accessMode)
{
    if (refusedAsNotStored("updateRelationWithRemotableObjectOnDB", ID)) {
        return kRegistrationNotAvailable;
    }
    long actionValue = value >= 0 ? value : objectID;
    Request request = runStatement(
        "UPDATE ORVLD_OBJECT_RELATION SET ACCESS_MODE = " + sql_literal(accessMode) +
        ", ACTION_VALUE = " + sql_literal(actionValue) + " WHERE PARENTOBJ_ID = " +
        sql_literal(objectID) + " AND " + registrationRowsOf(ID) + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->updateRelationWithRemotableObjectOnDB query error from tarn server: %s",
                  request->get_last_error());
        return kRegistrationDbFailure;
    }
    return kRegistrationOk;
}

int M2MClientBrowser::deleteRelationWithRemotableObjectOnDB(long objectID)
{
    if (refusedAsNotStored("deleteRelationWithRemotableObjectOnDB", ID)) {
        return kRegistrationNotAvailable;
    }
    Request request = runStatement("DELETE FROM ORVLD_OBJECT_RELATION WHERE PARENTOBJ_ID = " +
                                   sql_literal(objectID) + " AND " + registrationRowsOf(ID) + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->deleteRelationWithRemotableObjectOnDB query error from tarn server: %s",
                  request->get_last_error());
        return kRegistrationDbFailure;
    }
    return kRegistrationOk;
}

bool M2MClientBrowser::searchRelationWithRemotableObjectOnDB(long objectID, bool* databaseFailed)
{
    if (databaseFailed != nullptr) {
        *databaseFailed = false;
    }
    // Answering true lets the update that follows in
    // insertOrUpdateRelationWithRemotableObjectOnDB refuse with 16.
    if (refusedAsNotStored("searchRelationWithRemotableObjectOnDB", ID)) {
        return true;
    }
    Request request = runStatement(
        "SELECT R.ID AS ID, R.CHILDOBJ_ID AS CB_ID, R.PARENTOBJ_ID AS OBJECT_ID, R.ACCESS_MODE AS "
        "ACCESS_MODE FROM ORVLD_OBJECT_RELATION AS R WHERE R.CHILDOBJ_ID = " +
        sql_literal(ID) + " AND R.RELATION_WEB_TIPOLOGY = " + sql_literal(kRegistrationKind) +
        " AND R.PARENTOBJ_ID = " + sql_literal(objectID) + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->searchRelationWithRemotableObjectOnDB query error from tarn server: %s",
                  request->get_last_error());
        if (databaseFailed != nullptr) {
            *databaseFailed = true;
        }
        return false;
    }
    if (request->get_rows_num() < 1) {
        error("m2mclientbrowser->searchRelationWithRemotableObjectOnDB error retrieving the ID of the "
              "last object inserted");
        return false;
    }
    return true;
}

int M2MClientBrowser::insertOrUpdateRelationWithRemotableObjectOnDB(long objectID, long value,
                                                                    const std::string& accessMode)
{
    bool databaseFailed = false;
    if (searchRelationWithRemotableObjectOnDB(objectID, &databaseFailed)) {
        return updateRelationWithRemotableObjectOnDB(objectID, value, accessMode);
    }
    if (databaseFailed) {
        return kRegistrationDbFailure;
    }
    return insertRelationWithRemotableObjectOnDB(objectID, value, accessMode);
}

int M2MClientBrowser::setEnableAllRelationsRemotableObjectsOnDB(bool enable)
{
    if (refusedAsNotStored("setEnableAllRelationsRemotableObjectsOnDB", ID)) {
        return kRegistrationNotAvailable;
    }
    // The rows and their objects are read first, and the one statement that
    // switches the rows comes last: a switch that fails has then changed
    // nothing, neither the rows nor the flags in memory.
    Request related = runStatement("SELECT PARENTOBJ_ID AS OBJECT_ID FROM ORVLD_OBJECT_RELATION WHERE " +
                                   registrationRowsOf(ID) + ";");
    if (related->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->setEnableAllRelationsRemotableObjectsOnDB query error from tarn server: %s",
                  related->get_last_error());
        return kRegistrationDbFailure;
    }
    // The flags live on the cached objects; a parent without an object is
    // skipped, and one whose load failed makes the whole switch a failure
    // (its flag could not be set).
    std::vector<std::shared_ptr<M2MRemotableObject>> objects;
    for (auto& row : related->rows) {
        long objectID = toNumber(row.second["OBJECT_ID"]);
        int outcome = kRegistrationOk;
        std::shared_ptr<M2MRemotableObject> object =
            M2MRemotableObject::getNewRemotableObject(objectID, false, &outcome);
        if (outcome == kRegistrationDbFailure) {
            error("m2mclientbrowser->setEnableAllRelationsRemotableObjectsOnDB error: object <%ld> could not be "
                  "loaded, no registration is switched",
                  objectID);
            return kRegistrationDbFailure;
        }
        if (object && object->getID() >= 0) {
            objects.push_back(object);
        }
    }
    related.reset();
    Request update = runStatement("UPDATE ORVLD_OBJECT_RELATION SET ENABLE_FLAG = " +
                                  sql_literal(enable ? "1" : "0") + " WHERE " + registrationRowsOf(ID) +
                                  ";");
    if (update->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->setEnableAllRelationsRemotableObjectsOnDB query error from tarn server: %s",
                  update->get_last_error());
        return kRegistrationDbFailure;
    }
    for (const auto& object : objects) {
        if (enable) {
            object->registerObject();
        } else {
            object->unregisterObject();
        }
    }
    return kRegistrationOk;
}

int M2MClientBrowser::registerObjects(std::list<long>* ids)
{
    return changeRegistrations(ids, true);
}

int M2MClientBrowser::unregisterObjects(std::list<long>* ids)
{
    return changeRegistrations(ids, false);
}

// registerObjects and unregisterObjects walk their lists alike.  First every
// listed object is loaded and the browser's registration rows are read as
// they are: reads only, so that a failure there writes nothing.  Then each
// object's flag is changed on the cached instance and, when that succeeded,
// its own row and its element children's rows are written (inserted or
// updated, or deleted).  A step that fails in the database ends the walk:
// every row written so far is written back as the first read found it, and
// every object the walk reached gets back the flag it had.  An object the
// walk did not reach keeps its flag, registered or not: the request changed
// neither it nor its rows.  Other failures (16: a browser not stored) stop
// nothing; the result is that of the last step.
int M2MClientBrowser::changeRegistrations(std::list<long>* ids, bool registering)
{
    if (ids == nullptr) {
        return kRegistrationNotAvailable;
    }
    struct Change {
        long objectID;
        std::shared_ptr<M2MRemotableObject> object;
        bool reached;
        bool wasRegistered;
    };
    std::vector<Change> changes;
    for (long objectID : *ids) {
        int outcome = kRegistrationOk;
        std::shared_ptr<M2MRemotableObject> object =
            M2MRemotableObject::getNewRemotableObject(objectID, false, &outcome);
        if (outcome == kRegistrationDbFailure) {
            return kRegistrationDbFailure;
        }
        if (object) {
            changes.push_back({objectID, object, false, false});
        }
    }
    if (changes.empty()) {
        return kRegistrationNotAvailable;
    }
    std::vector<RegistrationRow> stored;
    if (ID >= 0 && readRegistrationRows(&stored) != kRegistrationOk) {
        return kRegistrationDbFailure;
    }
    // Whether each parent's rows are stored now, for the flags when a
    // take-back fails.
    std::map<long, bool> storedNow;
    for (const RegistrationRow& row : stored) {
        storedNow[row.parent] = true;
    }

    M2MTakeBack takeBack(std::string("m2mclientbrowser->") + (registering ? "registerObjects" : "unregisterObjects"));
    std::set<long> takenBack;  // the parents whose take-back is recorded
    int result = kRegistrationNotAvailable;
    bool failed = false;
    for (Change& change : changes) {
        change.reached = true;
        change.wasRegistered = M2MRemotableObject::objectInCacheIsRegistered(change.objectID);
        result = registering ? change.object->registerObject() : change.object->unregisterObject();
        if (result != kRegistrationOk) {
            continue;
        }
        std::unique_ptr<std::list<long>> children(change.object->getElementChildrenIDList());
        std::vector<long> parents(1, change.objectID);
        parents.insert(parents.end(), children->begin(), children->end());
        for (long parent : parents) {
            result = registering ? insertOrUpdateRelationWithRemotableObjectOnDB(parent, change.objectID,
                                                                                 kRegistrationAccessMode)
                                 : deleteRelationWithRemotableObjectOnDB(parent);
            if (result == kRegistrationDbFailure) {
                failed = true;
                break;
            }
            if (result != kRegistrationOk) {
                continue;
            }
            const bool before = storedNow[parent];
            storedNow[parent] = registering;
            // A parent written again (an ID listed twice, or an element child
            // that is itself listed) keeps the take-back of its first write,
            // which writes back the rows the first read found; a second one
            // would insert deleted rows twice under their own IDs.
            if (!takenBack.insert(parent).second) {
                continue;
            }
            takeBack.wrote("the registration row of <" + std::to_string(parent) + ">",
                           [this, parent, before, registering, &stored, &storedNow] {
                               if (!restoreRegistrationRows(parent, stored, registering)) {
                                   return false;
                               }
                               storedNow[parent] = before;
                               return true;
                           });
        }
        if (failed) {
            break;
        }
    }
    if (!failed) {
        return result;
    }

    // The neighbour is told the change failed: the rows are written back,
    // and each object the walk reached keeps the flag it had, or, where its
    // own row could not be written back, takes the flag that row says.  In
    // reverse, so that an object listed twice ends with the flag of its
    // first walk.
    const bool whole = takeBack.takeBackAll();
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
        if (!change->reached) {
            continue;
        }
        const bool registered = whole ? change->wasRegistered : storedNow[change->objectID];
        if (registered) {
            change->object->registerObject();
        } else {
            change->object->unregisterObject();
        }
    }
    return kRegistrationDbFailure;
}

int M2MClientBrowser::readRegistrationRows(std::vector<RegistrationRow>* rows)
{
    Request request = runStatement(
        "SELECT ID AS ID, PARENTOBJ_ID AS PARENT_ID, ACCESS_MODE AS ACCESS_MODE, ACTION AS ACTION, ACTION_VALUE "
        "AS ACTION_VALUE, OPTIONAL AS OPTIONAL, ENABLE_FLAG AS ENABLE_FLAG FROM ORVLD_OBJECT_RELATION WHERE " +
        registrationRowsOf(ID) + " ORDER BY ID;");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->readRegistrationRows query error from tarn server: %s", request->get_last_error());
        return kRegistrationDbFailure;
    }
    for (auto& row : request->rows) {
        rows->push_back({toNumber(row.second["ID"]), toNumber(row.second["PARENT_ID"]),
                         toText(row.second["ACCESS_MODE"]), toText(row.second["ACTION"]),
                         toText(row.second["ACTION_VALUE"]), toText(row.second["OPTIONAL"]),
                         toText(row.second["ENABLE_FLAG"])});
    }
    return kRegistrationOk;
}

// A register's insert is taken back by deleting the parent's rows, its
// update by writing their access mode and action value back; an
// unregister's delete by inserting the rows again, with their IDs.
bool M2MClientBrowser::restoreRegistrationRows(long parent, const std::vector<RegistrationRow>& stored,
                                               bool registering)
{
    bool found = false;
    for (const RegistrationRow& row : stored) {
        if (row.parent != parent) {
            continue;
        }
        found = true;
        std::string statement =
            registering
                ? "UPDATE ORVLD_OBJECT_RELATION SET ACCESS_MODE = " + sql_literal(row.accessMode) +
                      ", ACTION_VALUE = " + sql_literal(row.actionValue) + " WHERE ID = " + sql_literal(row.id) + ";"
                : "INSERT INTO ORVLD_OBJECT_RELATION (ID, PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, "
                  "ACCESS_MODE, ACTION, ACTION_VALUE, OPTIONAL, ENABLE_FLAG) VALUES (" +
                      sql_literal(row.id) + ", " + sql_literal(row.parent) + ", " + sql_literal(ID) + ", " +
                      sql_literal(kRegistrationKind) + ", " + sql_literal(row.accessMode) + ", " +
                      sql_literal(row.action) + ", " + sql_literal(row.actionValue) + ", " +
                      sql_literal(row.optional) + ", " + sql_literal(row.enableFlag) + ");";
        Request request = runStatement(statement);
        if (request->get_last_error() != nullptr) {
            own_error("m2mclientbrowser->restoreRegistrationRows query error from tarn server: %s",
                      request->get_last_error());
            return false;
        }
    }
    if (!found && registering) {
        return deleteRelationWithRemotableObjectOnDB(parent) == kRegistrationOk;
    }
    return true;
}

int M2MClientBrowser::unregisterAllObjects()
{
    std::list<long> cached = M2MRemotableObject::objectsInCache();
    return unregisterObjects(&cached);
}

std::list<std::shared_ptr<M2MRemotableObject>>* M2MClientBrowser::searchRemotableObjectsInContext(long contextID,
                                                                                                 bool* databaseFailed)
{
    *databaseFailed = false;
    auto* found = new std::list<std::shared_ptr<M2MRemotableObject>>();
    std::string statement =
        std::string("SELECT O.ID AS OBJECT_ID, O.WITH_PERMISSION AS WITH_PERMISSION FROM ORVLD_OBJECT AS O "
                    "WHERE ") +
        kVisibleAndDiscoverable + " AND ";
    if (contextID >= 0) {
        // Children by a relation of any kind.
        statement += "O.ID IN (SELECT R.CHILDOBJ_ID FROM ORVLD_OBJECT_RELATION AS R WHERE R.PARENTOBJ_ID = " +
                     sql_literal(contextID) + ");";
    } else {
        statement += "O.TYPE = " + sql_literal("GROUP") + ";";
    }
    Request request = runStatement(statement);
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->searchRemotableObjectsInContext query error from tarn server: %s\n",
                  request->get_last_error());
        *databaseFailed = true;
        return found;
    }
    if (request->get_rows_num() < 1) {
        error("m2mclientbrowser->searchRemotableObjectsInContext error retrieving the ID of the last "
              "object inserted");
        return found;
    }
    for (auto& row : request->rows) {
        long objectID = toNumber(row.second["OBJECT_ID"]);
        std::string permissionText = toText(row.second["WITH_PERMISSION"]);
        long permission = std::strtol(permissionText.c_str(), nullptr, 10);
        logged_info("m2mclientbrowser->searchRemotableObjectsInContext Valori riga: <%s>, <%s>\n",
                    "WITH_PERMISSION", permissionText.c_str());
        Access access = accessByPermission(objectID, permission);
        int outcome = kRegistrationOk;
        std::shared_ptr<M2MRemotableObject> object;
        if (access == Access::Allowed) {
            object = M2MRemotableObject::getNewRemotableObject(objectID, false, &outcome);
        }
        if (access == Access::DatabaseFailure || outcome == kRegistrationDbFailure) {
            // A list without the objects whose check or load failed would
            // pass for the whole context.
            found->clear();
            *databaseFailed = true;
            return found;
        }
        if (access == Access::Denied) {
            verbose_info("m2mclientbrower->searchRemotableObjectsInContext user is not allowed to see "
                         "object with ID <%ld>",
                         objectID);
            continue;
        }
        if (object) {
            found->push_back(object);
        }
    }
    return found;
}

int M2MClientBrowser::performAction(long objectID, const std::string& item, const std::string& action,
                                    const std::string& value)
{
    if (ID < 0) {
        error("m2mclientbrowser->performAction() error: client browser ID <%ld> on database not valid! "
              "You forgot to insert the object into DB or to read it from DB?",
              ID);
        return kRegistrationNotAvailable;
    }
    if (token.empty()) {
        error("m2mclientbrowser->performAction() error: token is empty or not valid. Try to perform an "
              "ATTACH operation before the DO-ACTION.");
        return kNoSessionToken;
    }
    int outcome = kRegistrationOk;
    std::shared_ptr<M2MRemotableObject> object = M2MRemotableObject::getNewRemotableObject(objectID, false, &outcome);
    if (outcome == kRegistrationDbFailure) {
        return kRegistrationDbFailure;
    }
    if (!object) {
        return kNoSuchObject;
    }
    // The peer's address and session token go with every action to the core service.
    return object->performAction(ipAddress, token, item, action, value);
}

// 0: every user; above 0: users of a group related to the object; below 0:
// nobody.
M2MClientBrowser::Access M2MClientBrowser::accessByPermission(long objectID, long permission)
{
    if (permission == 0) {
        return Access::Allowed;
    }
    if (permission < 0 || !user) {
        return Access::Denied;
    }
    bool databaseFailed = false;
    bool related = user->checkPermissionForObjectID(objectID, &databaseFailed);
    if (databaseFailed) {
        return Access::DatabaseFailure;
    }
    return related ? Access::Allowed : Access::Denied;
}

// Discovery alone does not protect an object: a peer may name any ID in a
// register, doaction or getstatus, the core service any in a push, and the
// object cache hands out an object once loaded without testing it again.  So
// the row is read for every check.
M2MClientBrowser::Access M2MClientBrowser::mayAccessObject(long objectID)
{
    Request request = runStatement("SELECT O.WITH_PERMISSION AS WITH_PERMISSION FROM ORVLD_OBJECT AS O WHERE O.ID = " +
                                   sql_literal(objectID) + " AND " + kVisibleAndDiscoverable + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->mayAccessObject query error from tarn server: %s", request->get_last_error());
        return Access::DatabaseFailure;
    }
    auto row = request->rows.begin();
    if (row == request->rows.end()) {
        verbose_info("m2mclientbrowser->mayAccessObject object with ID <%ld> is not visible or not discoverable",
                     objectID);
        return Access::Denied;
    }
    long permission = toNumber(row->second["WITH_PERMISSION"]);
    request.reset();
    Access access = accessByPermission(objectID, permission);
    if (access == Access::Denied) {
        verbose_info("m2mclientbrowser->mayAccessObject user is not allowed to see object with ID <%ld>", objectID);
    }
    return access;
}
