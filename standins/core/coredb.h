// Every read and write of the installation's database that the core-service
// stand-in makes.  The file is the one the database stand-in serves; each
// operation opens it, runs bound statements and closes it again, so that the
// stand-in never holds a lock between requests and never creates the file.
#ifndef STANDINS_CORE_COREDB_H
#define STANDINS_CORE_COREDB_H

#include <string>
#include <vector>

namespace corestandin {

enum class DbStatus { Ok, NotFound, Failed };

// One enabled registration row of an element: the object that the neighbour
// registered (the row's ACTION_VALUE) and the "neighbour_id" option of the
// client browser that holds the registration.
struct Registration {
    long registeredObjectId = -1;
    std::string neighbourId;
};

struct RunnerRow {
    long id = -1;
    std::string neighbourId;
};

class CoreDatabase {
public:
    explicit CoreDatabase(std::string path) : path_(std::move(path)) {}

    // The stored credential (the SHA column) of a user name.
    DbStatus credentialOf(const std::string& username, std::string* sha) const;
    // The non-empty session tokens of every "USER_RELATION" row.
    DbStatus sessionTokens(std::vector<std::string>* tokens) const;
    // The MSP command line of a runner object (TYPE "CSCMD").
    DbStatus runnerCommand(long id, std::string* command) const;
    // The TYPE of an object and the allowed actions of that type, "|"-joined
    // (empty when the type has no row in ORVLD_OBJECT_TYPES).
    DbStatus objectActions(long id, std::string* type, std::string* allowedActions) const;
    // Sets CURRENT_VALUE; NotFound when no object has that ID.
    DbStatus setCurrentValue(long id, const std::string& value) const;
    // The enabled "REMOTABLE_LOGIC_IMPLICIT_RELATION" rows whose parent is the element.
    DbStatus registrationsOf(long elementId, std::vector<Registration>* registrations) const;
    // Every runner object with its "neighbour_id" option (empty when it has none).
    DbStatus runnerRows(std::vector<RunnerRow>* runners) const;

private:
    std::string path_;
};

// The value of an item of an option string ("name=value" items joined by
// "|"; empty or "NO-VALUE" means no options).  Empty when the item is absent.
std::string optionValue(const std::string& options, const std::string& name);

}  // namespace corestandin

#endif
