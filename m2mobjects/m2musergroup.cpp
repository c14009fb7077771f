// M2MUserGroup: one USERGROUP object of ORVLD_OBJECT, read by ID.
#include "m2mobjects/m2musergroup.h"

#include "m2mobjects/m2mdbstatement.h"

#include "libledger/libledger.h"
#include "libstrata/Cstylecode.h"

using libledger::sql_literal;
using m2mdb::toNumber;
using m2mdb::toText;

// Loads a user group's ID and name with one SELECT restricted to TYPE "USERGROUP", so the ID of
// another kind of object counts as not found. Both members are assigned only after every result
// check has passed, so a failed read leaves the object as it was.
M2MUserGroup::M2MUserGroup() : M2MOrvldObject()
{
}

M2MUserGroup::M2MUserGroup(long id) : M2MUserGroup()
{
    // The result is dropped here; a caller that must tell 13 from 16 calls readFromDB itself, as
    // M2MUser::readUserGroupFromDB does.
    readFromDB(id);
}

M2MUserGroup::M2MUserGroup(M2MUserGroup* other) : M2MUserGroup()
{
    if (other != nullptr) {
        ID = other->ID;
        name = other->name;
    }
}

std::string M2MUserGroup::getName() const
{
    return name;
}

void M2MUserGroup::setName(const std::string& name)
{
    this->name = name;
}

int M2MUserGroup::readFromDB(long id)
{
    m2mdb::Request request = m2mdb::runStatement("SELECT O.ID AS ID, O.NAME AS NAME FROM ORVLD_OBJECT O WHERE O.ID=" +
                                                 sql_literal(id) + " AND O.TYPE=" + sql_literal("USERGROUP") + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2musergroup->readFromDB query error from tarn server: %s", request->get_last_error());
        return 13;
    }
    // No row is an answer, not a failure: on 16 M2MUser keeps the group, on 13 it gives up the
    // whole list.
    if (request->get_rows_num() < 1) {
        error("m2musergroup->readFromDB error retrieving user group with ID <%ld>: user group not found", id);
        return 16;
    }
    auto row = request->rows.begin();
    if (row == request->rows.end()) {
        error("m2musergroup->readFromDB error retrieving the ID of the user group from SQL result");
        return 13;
    }
    ID = toNumber(row->second["ID"]);
    name = toText(row->second["NAME"]);
    return 0;
}
