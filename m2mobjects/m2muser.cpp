// M2MUser: a USER object of ORVLD_OBJECT read by ID, or by name with the
// login check of its password hash, and the user groups it belongs to.
#include "m2mobjects/m2muser.h"

#include "m2mobjects/m2mdbstatement.h"

#include "libledger/libledger.h"
#include "libnucleus/libnucleus.h"
#include "libstrata/Cstylecode.h"
#include "libstrata/memory.h"

#include <openssl/evp.h>

using libledger::sql_literal;
using m2mdb::Request;
using m2mdb::runStatement;
using m2mdb::toNumber;
using m2mdb::toText;

namespace {

// The published "{SHA}" scheme: "{SHA}" and the Base64 text of all 20 bytes of
// the SHA-1 digest of the password.  The digest is encoded by count, so a zero
// byte in it does not end the text.  Empty on an OpenSSL failure.
std::string shaLoginHash(const std::string& password)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        return std::string();
    }
    char* encoded = nullptr;
    base64_encode_bytes(digest, static_cast<int>(length), &encoded);
    std::string hash = std::string("{SHA}") + (encoded != nullptr ? encoded : "");
    OPENSSL_cleanse(digest, sizeof digest);
    xfree(encoded);
    return hash;
}

}  // namespace

M2MUser::M2MUser() : M2MOrvldObject(), userGroupList(new std::list<M2MUserGroup>())
{
}

M2MUser::M2MUser(long id) : M2MUser()
{
    readFailed = readFromDB(id) == 13;
    // Groups that could not be read would otherwise pass for no group at
    // all, and the user would be refused every object behind a group right
    // for as long as it is kept (a resumed session keeps it for the runner's
    // life).
    if (ID >= 1 && readUserGroupFromDB() == 13) {
        groupsUnknown = true;
    }
}

M2MUser::M2MUser(M2MUser* other) : M2MUser()
{
    if (other != nullptr) {
        ID = other->ID;
        username = other->username;
        setUserGroupList(other->userGroupList.get());
        groupsUnknown = other->groupsUnknown;
        readFailed = other->readFailed;
    }
}

M2MUser::M2MUser(const M2MUser& other)
    : M2MOrvldObject(other),
      username(other.username),
      userGroupList(other.userGroupList ? new std::list<M2MUserGroup>(*other.userGroupList) : nullptr),
      groupsUnknown(other.groupsUnknown),
      readFailed(other.readFailed)
{
}

M2MUser& M2MUser::operator=(const M2MUser& other)
{
    if (this != &other) {
        M2MOrvldObject::operator=(other);
        username = other.username;
        setUserGroupList(other.userGroupList.get());
        groupsUnknown = other.groupsUnknown;
        readFailed = other.readFailed;
    }
    return *this;
}

std::string M2MUser::getUsername() const
{
    return username;
}

void M2MUser::setUsername(const std::string& username)
{
    this->username = username;
}

std::list<M2MUserGroup>* M2MUser::getUserGroupList() const
{
    return userGroupList.get();
}

void M2MUser::setUserGroupList(const std::list<M2MUserGroup>* list)
{
    userGroupList.reset(list != nullptr ? new std::list<M2MUserGroup>(*list) : nullptr);
    groupsUnknown = false;
}

int M2MUser::readFromDB(long id)
{
    Request request = runStatement("SELECT O.ID AS ID, O.NAME AS USERNAME FROM ORVLD_OBJECT O WHERE O.ID=" +
                                   sql_literal(id) + " AND O.TYPE=" + sql_literal("USER") + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2muser->readFromDB query error from tarn server: %s", request->get_last_error());
        return 13;
    }
    if (request->get_rows_num() < 1) {
        error("m2muser->readFromDB error retrieving the ID: object not found");
        return 16;
    }
    auto row = request->rows.begin();
    if (row == request->rows.end()) {
        error("m2muser->readFromDB error retrieving the ID from SQL result");
        return 13;
    }
    ID = toNumber(row->second["ID"]);
    username = toText(row->second["USERNAME"]);
    return 0;
}

int M2MUser::readFromDB(const std::string& username, const std::string& password)
{
    Request request = runStatement("SELECT O.ID AS ID, O.NAME AS USERNAME FROM ORVLD_OBJECT O WHERE O.NAME=" +
                                   sql_literal(username) + " AND O.TYPE=" + sql_literal("USER") + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2muser->readFromDB query error from tarn server: %s", request->get_last_error());
        return 13;
    }
    if (request->get_rows_num() < 1) {
        // The name is the peer's: its control bytes are escaped in the log.
        error("m2muser->readFromDB error retrieving the username <%s>", escape_control_bytes(username).c_str());
        return 16;
    }
    auto row = request->rows.begin();
    if (row == request->rows.end()) {
        error("m2muser->readFromDB error retrieving the user information from SQL result");
        return 13;
    }
    ID = toNumber(row->second["ID"]);
    this->username = toText(row->second["USERNAME"]);
    request.reset();

    if (!checkUsernameAndPasswordValidity(password)) {
        error("m2muser->readFromDB password for the username <%s> is invalid!",
              escape_control_bytes(username).c_str());
        return 29;
    }
    return 0;
}

bool M2MUser::checkUsernameAndPasswordValidity(const std::string& password)
{
    std::string hash = shaLoginHash(password);
    std::unique_ptr<libnucleus::core_request> request(
        new libnucleus::core_request(libnucleus::CORE_SERVICE_SOCKET_PATH, "SERVICE_LOGIN"));
    if (request->get_last_error() != nullptr) {
        own_error("m2mclienthandler->checkUsernameAndPasswordValidity( <%s> ) error creating the request to tarn "
                  "server: %s",
                  "SERVICE_LOGIN", request->get_last_error());
        OPENSSL_cleanse(&hash[0], hash.size());
        return false;
    }
    request->set_coreservicerequestparameter(username.c_str());
    request->set_coreservicerequestparameter(hash.c_str());
    request->set_coreservicerequestparameter("127.0.0.1");
    OPENSSL_cleanse(&hash[0], hash.size());

    int result = request->run();
    if (result < 0) {
        // The call failed (the refusal of a login is a status, not a
        // failure): the program's own.
        own_error("m2mclienthandler->checkUsernameAndPasswordValidity( <%s> ) error: username and password not "
                  "valid [ error code %d ]",
                  "SERVICE_LOGIN", result);
        return false;
    }
    return request->get_coreserviceresponsestatus() == 0;
}

int M2MUser::readUserGroupFromDB()
{
    Request request = runStatement("SELECT R.PARENTOBJ_ID AS ID FROM ORVLD_OBJECT_RELATION R WHERE R.CHILDOBJ_ID=" +
                                   sql_literal(ID) + " AND R.RELATION_WEB_TIPOLOGY=" +
                                   sql_literal("USERGROUP_RELATION") + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2muser->readUserGroupFromDB query error from tarn server: %s", request->get_last_error());
        return 13;
    }
    if (request->get_rows_num() < 1) {
        error("m2muser->readUserGroupFromDB error retrieving the user groups related to user <%ld>", ID);
        return 16;
    }
    std::list<M2MUserGroup> groups;
    for (auto& row : request->rows) {
        const char* groupID = row.second["ID"];
        if (groupID == nullptr || groupID[0] == '\0') {
            continue;
        }
        // A group that does not exist is kept all the same, with ID -1: the
        // permission check then simply finds no relation for it.  One whose
        // read failed leaves the user's groups unknown, not one fewer.
        M2MUserGroup group;
        if (group.readFromDB(toNumber(groupID)) == 13) {
            error("m2muser->readUserGroupFromDB error reading user group <%s> of user <%ld>", groupID, ID);
            return 13;
        }
        groups.push_back(group);
    }
    if (!userGroupList) {
        userGroupList.reset(new std::list<M2MUserGroup>());
    }
    userGroupList->splice(userGroupList->end(), groups);
    return 0;
}

bool M2MUser::checkPermissionForObjectID(long objectID, bool* databaseFailed)
{
    if (databaseFailed != nullptr) {
        *databaseFailed = false;
    }
    if (groupsUnknown) {
        if (readUserGroupFromDB() == 13) {
            error("m2muser->checkPermissionForObjectID error: the user groups of username <%s> are unknown, "
                  "their read failed again",
                  username.c_str());
            if (databaseFailed != nullptr) {
                *databaseFailed = true;
            }
            return false;
        }
        groupsUnknown = false;
    }
    if (!userGroupList || userGroupList->empty()) {
        error("m2muser->checkPermissionForObjectID error: user group list for username <%s> is NULL or empty ",
              escape_control_bytes(username).c_str());
        return false;
    }
    // The IN list takes the group IDs as bare decimal numbers, without
    // quotes; a number formatted from a long cannot change the statement.
    std::string groupIDs;
    for (const M2MUserGroup& group : *userGroupList) {
        if (!groupIDs.empty()) {
            groupIDs += ",";
        }
        groupIDs += std::to_string(group.getID());
    }
    Request request = runStatement("SELECT COUNT(*) AS COUNT FROM ORVLD_OBJECT_RELATION R WHERE R.CHILDOBJ_ID=" +
                                   sql_literal(objectID) + " AND R.RELATION_WEB_TIPOLOGY=" +
                                   sql_literal("USERGROUP_RELATION") + " AND R.PARENTOBJ_ID IN (" + groupIDs +
                                   ");");
    if (request->get_last_error() != nullptr) {
        own_error("m2muser->checkPermissionForObjectID query error from tarn server: %s", request->get_last_error());
        if (databaseFailed != nullptr) {
            *databaseFailed = true;
        }
        return false;
    }
    auto row = request->rows.begin();
    if (row == request->rows.end()) {
        error("m2muser->checkPermissionForObjectID permission for user <%s> and object ID <%ld> not found",
              escape_control_bytes(username).c_str(), objectID);
        return false;
    }
    return toNumber(row->second["COUNT"]) > 0;
}
