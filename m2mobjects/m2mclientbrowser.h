// M2MClientBrowser: the attached neighbour seen from this controller, stored as
// an object of its own in ORVLD_OBJECT (TYPE "CLIENTBROWSER", PHPCLASS
// "orvlClientBrowser", NAME and MSP the peer's IPv4 address).
//
// Besides its own row it carries the user of the session and the session
// token, which are recorded as one relation row user -> browser
// (RELATION_WEB_TIPOLOGY "USER_RELATION", ACTION "ISLOGGEDAS", ACTION_VALUE the
// token).  The token is the Base64 text of 8 random bytes (12 characters).
// Registrations of remotable objects are further relation rows of which the
// browser is the child; they go with the browser when it is deleted.
#ifndef M2MOBJECTS_M2MCLIENTBROWSER_H
#define M2MOBJECTS_M2MCLIENTBROWSER_H

#include "m2mobjects/m2morvldobject.h"
#include "m2mobjects/m2muser.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

class M2MRemotableObject;

class M2MClientBrowser : public M2MOrvldObject {
public:
    M2MClientBrowser();
    // Defaults, then readFromDB(id); the result is not kept.
    explicit M2MClientBrowser(long id);
    // Defaults, then a deep copy of another browser when it is not null.
    explicit M2MClientBrowser(M2MClientBrowser* other);
    M2MClientBrowser(const M2MClientBrowser& other);
    M2MClientBrowser& operator=(const M2MClientBrowser& other);
    ~M2MClientBrowser() = default;

    // The user of the session, owned by the browser; null when there is none.
    M2MUser* getUser() const;
    // Stores a deep copy of the given user; null removes the user.
    void setUser(M2MUser* user);
    // Reads that user with its groups and stores it, also when the read failed.
    void setUser(long userID);
    // Login: reads the user by name, has the password checked and reads the
    // groups.  0, 13, 16 or 29; on failure the previous user stays.
    int setUser(const std::string& username, const std::string& password);

    long getUserRelationID() const;
    void setUserRelationID(long userRelationID);

    std::string getIPAddress() const;
    void setIPAddress(const std::string& ipAddress);

    // 0 when the peer's address (stored as NAME and MSP) and the option
    // string (OPTIONALP) can be stored; 13 after an error line naming the
    // first that cannot, because it holds ",", "\n" or "\r".  The inserts,
    // updates and the search by address run it before sending anything; the
    // attach may run it on its own.
    int checkStorableTexts() const;

    // Reads the row and, when there is one, the user relation with its user:
    // 0, or 13 when any of these reads failed in the database (a browser
    // without a user relation is read successfully).
    int readFromDB(long id);
    int insertOnDB();
    int updateOnDB();
    // Update when a browser with this address is stored, else insert; 13
    // when the search for it failed in the database (inserting then could
    // store the browser twice).
    int insertOrUpdateOnDB();
    // Deletes the row, then every relation row that names the browser: 0,
    // 13 when a delete failed in the database, 15 for a browser not stored.
    // A row whose delete fails leaves the browser whole, with its user
    // relation, for its neighbour's next attach to take over.
    int deleteFromDB();
    // The same deletes the other way round, for a browser whose neighbour is
    // gone and which nobody takes over: a delete that fails part-way leaves
    // the row, whose options name that neighbour and by which it is found
    // again, never relation rows of a browser that nothing names any more.
    int deleteRelationsThenRowFromDB();
    int deleteAllRelationsFromDB();
    // True when a remotable browser with this address exists; as the search
    // by neighbour below.
    bool searchOnDBByIPAddress(bool read, bool* databaseFailed = nullptr);
    // True when a browser of that neighbour exists; its ID is taken, and with
    // read its row is read.  *databaseFailed (when given) tells a search or
    // read that failed in the database from a neighbour without a browser.
    bool searchOnDBByNeighbourID(bool read, long neighbourID, bool* databaseFailed = nullptr);

    // Session token and user relation.
    std::string getToken() const;
    void setToken(const std::string& token);
    void clearToken();
    int generateNewToken();
    bool verifyToken(const std::string& candidate) const;
    // True when the user relation exists; with fill its token and user are
    // taken.  *databaseFailed (when given) is set when the search, or with
    // fill the read of the user, failed in the database.
    bool searchRelationWithUserOnDB(bool fill, bool* databaseFailed = nullptr);
    int insertRelationWithUserOnDB();
    int updateRelationWithUserOnDB();
    int insertOrUpdateRelationWithUserOnDB();
    // Deletes the user relation row with userRelationID (the take-back of an
    // insert): 0, 13, or 15 when no relation row is known.  The core service
    // is told to reload its login data after the delete, as after a write.
    int deleteRelationWithUserOnDB();

    // Registrations, discovery and actions.
    // A registration is one relation row per object and per element child
    // (RELATION_WEB_TIPOLOGY "REMOTABLE_LOGIC_IMPLICIT_RELATION", the browser
    // as child, ACTION "M2M_CHANGESTATUS", ACTION_VALUE the registered
    // object's ID).  The operations below refuse a browser that is not stored.
    // A negative value writes objectID as the action value.  0, 13 or 16.
    int insertRelationWithRemotableObjectOnDB(long objectID, long value, const std::string& accessMode);
    int updateRelationWithRemotableObjectOnDB(long objectID, long value, const std::string& accessMode);
    int deleteRelationWithRemotableObjectOnDB(long objectID);
    // True when the row of that parent exists (and for a browser not stored,
    // so that the update which follows refuses it).  *databaseFailed (when
    // given) tells a search that failed in the database from no row.
    bool searchRelationWithRemotableObjectOnDB(long objectID, bool* databaseFailed = nullptr);
    // Update when the row exists, else insert; 13 when the search failed in
    // the database (a failed search is never "no row", which would store
    // the registration twice).
    int insertOrUpdateRelationWithRemotableObjectOnDB(long objectID, long value, const std::string& accessMode);
    // Switches all the browser's registrations on or off, and registers or
    // unregisters the cached objects they name.  0, 13 or 16.  The rows are
    // read and their objects loaded before the one statement that switches
    // them, so that a 13 (also for an object that could not be loaded) has
    // switched nothing, stored or in memory.
    int setEnableAllRelationsRemotableObjectsOnDB(bool enable);
    // The ID lists belong to the caller and may be null (16).  The result is
    // that of the last step made; 16 when no listed ID has an object.  A
    // register or unregister is whole or changes nothing: 13 when a load or
    // a statement of any step failed in the database, and then every row it
    // wrote is written back as it was (M2MTakeBack) and every listed object
    // keeps the registered flag it had.  Where a take-back fails too, the
    // rows it could not write back stay, and the flag of each listed object
    // follows its own row.
    int registerObjects(std::list<long>* ids);
    int unregisterObjects(std::list<long>* ids);
    int unregisterAllObjects();
    // The objects of a context (all top-level groups for a negative ID) that
    // the user may see: a new list, never null, that the caller frees; the
    // objects are the cached instances.  *databaseFailed tells whether a
    // statement of the search, an access check or the load of an object
    // failed in the database; the list is then empty, and no answer may
    // take it for a context without objects.
    std::list<std::shared_ptr<M2MRemotableObject>>* searchRemotableObjectsInContext(long contextID,
                                                                                   bool* databaseFailed);
    // One action of the peer on the element children named item: 16 for a
    // browser not stored, 29 without a session token, 10 for no such object,
    // 13 when the object's load failed in the database, else the object's
    // result.
    int performAction(long objectID, const std::string& item, const std::string& action,
                      const std::string& value);
    // The outcome of an access check.  A statement that fails in the
    // database is told apart from a refusal, so that no request answers a
    // failure as "no such object".
    enum class Access { Allowed, Denied, DatabaseFailure };
    // Whether the user of the session may work on the object: the rule by
    // which discovery shows it (visible, discoverable, and WITH_PERMISSION 0,
    // or above 0 with a user whose group is related to it), applied to the
    // object's row as it is now.  No such row denies.
    Access mayAccessObject(long objectID);

private:
    // The browser's own row: 0, 13 or 15, as deleteFromDB.
    int deleteRowFromDB();
    // The WITH_PERMISSION part of that rule for one object.
    Access accessByPermission(long objectID, long permission);

    // One registration row as it is stored.
    struct RegistrationRow {
        long id;
        long parent;
        std::string accessMode;
        std::string action;
        std::string actionValue;
        std::string optional;
        std::string enableFlag;
    };
    // The steps shared by registerObjects and unregisterObjects.
    int changeRegistrations(std::list<long>* ids, bool registering);
    // Every registration row of the browser: 0 or 13.
    int readRegistrationRows(std::vector<RegistrationRow>* rows);
    // Writes the rows of one parent back as they were stored (after a
    // register's insert or update, or an unregister's delete of them): true
    // when it could.
    bool restoreRegistrationRows(long parent, const std::vector<RegistrationRow>& stored, bool registering);
    void reloadLoginData();

    std::unique_ptr<M2MUser> user;
    long userRelationID;
    std::string token;
    std::string ipAddress;
};

#endif
