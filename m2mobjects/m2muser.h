// M2MUser: the user under whose name a neighbour attaches, an object of TYPE
// "USER" in ORVLD_OBJECT, read by ID or by name.
//
// The password is checked by the core service ("SERVICE_LOGIN" with the
// "{SHA}" hash); this program never reads a stored credential.  The user keeps
// its groups, which decide the objects with a permission requirement that it
// may see.
#ifndef M2MOBJECTS_M2MUSER_H
#define M2MOBJECTS_M2MUSER_H

#include "m2mobjects/m2morvldobject.h"
#include "m2mobjects/m2musergroup.h"

#include <list>
#include <memory>
#include <string>

class M2MUser : public M2MOrvldObject {
public:
    M2MUser();
    // Reads the user; when it was found, also its groups.  Neither result is
    // kept, but a read of the user that failed in the database is remembered
    // (see readHasFailed), and groups whose read failed are remembered as
    // unknown (see checkPermissionForObjectID).
    explicit M2MUser(long id);
    // A deep copy of another user (ID, username and group list) when it is not null.
    explicit M2MUser(M2MUser* other);
    M2MUser(const M2MUser& other);
    M2MUser& operator=(const M2MUser& other);
    ~M2MUser() = default;

    std::string getUsername() const;
    void setUsername(const std::string& username);

    // The owned group list, possibly null; the caller must not free it.
    std::list<M2MUserGroup>* getUserGroupList() const;
    // Replaces the owned list by a deep copy of the given one (null: no list);
    // the groups are then known.
    void setUserGroupList(const std::list<M2MUserGroup>* list);
    // True while the groups could not be read: the user's rights are unknown,
    // which is not the same as a user in no group.
    bool groupsAreUnknown() const { return groupsUnknown; }
    // True when the user's own row could not be read in the database by the
    // constructor that takes an ID: the user is then unknown, which is not
    // the same as no user.
    bool readHasFailed() const { return readFailed; }

    // Reads ID and username of the user with that ID: 0, 13 or 16.
    int readFromDB(long id);
    // Reads the user by name, then has the core service check the password:
    // 0, 13, 16 or 29 (password refused).
    int readFromDB(const std::string& username, const std::string& password);
    // Asks the core service whether username and password are valid.
    bool checkUsernameAndPasswordValidity(const std::string& password);
    // Appends the user's groups to the list: 0, 13 or 16 (no group at all).
    // 13 also when the read of one of the groups failed; nothing is appended
    // then.  A group that does not exist is kept with ID -1.
    int readUserGroupFromDB();
    // True when one of the user's groups is related to the object.  False
    // also when the statement failed; *databaseFailed (when given) then tells
    // the failure from a refusal.  Groups that are unknown are read again
    // first; while they stay unknown the check fails as a database failure.
    bool checkPermissionForObjectID(long objectID, bool* databaseFailed = nullptr);

private:
    std::string username;
    std::unique_ptr<std::list<M2MUserGroup>> userGroupList;
    bool groupsUnknown = false;
    bool readFailed = false;
};

#endif
