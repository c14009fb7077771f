// M2MUserGroup: one user group, an object of TYPE "USERGROUP" in ORVLD_OBJECT.
//
// Groups are only read here (the web interface owns them).  A user holds its
// groups by value in its group list; the groups decide which objects with a
// permission requirement the user may discover.
#ifndef M2MOBJECTS_M2MUSERGROUP_H
#define M2MOBJECTS_M2MUSERGROUP_H

#include "m2mobjects/m2morvldobject.h"

#include <string>

class M2MUserGroup : public M2MOrvldObject {
public:
    M2MUserGroup();
    // A default group, then readFromDB(id); a failed read leaves the defaults.
    explicit M2MUserGroup(long id);
    // A default group, then ID and name of another group when it is not null.
    explicit M2MUserGroup(M2MUserGroup* other);
    M2MUserGroup(const M2MUserGroup& other) = default;
    M2MUserGroup& operator=(const M2MUserGroup& other) = default;
    ~M2MUserGroup() = default;

    std::string getName() const;
    void setName(const std::string& name);

    // Reads ID and name of the group with that ID: 0, 13 (database failure)
    // or 16 (no such group).
    int readFromDB(long id);

private:
    std::string name;
};

#endif
