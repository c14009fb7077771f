// M2MNeighbour: one row of ORVLD_NEIGHBOUR, read by ID or by host UID,
// inserted, updated and deleted, with its enable and use-SSL flags.
#include "m2mobjects/m2mneighbour.h"

#include "m2mobjects/m2mdbstatement.h"

#include "libledger/libledger.h"
#include "libstrata/Cstylecode.h"

#include <strings.h>

using libledger::sql_literal;
using m2mdb::refuseUnstorableTexts;
using m2mdb::Request;
using m2mdb::runStatement;
using m2mdb::toNumber;
using m2mdb::toText;

namespace {

// To the database this is an ordinary text: a neighbour inserted without a name stores NO-VALUE in
// HOST_NAME, and a later read brings it back unchanged.
const char* const kNoValue = "NO-VALUE";

// Flags travel as the texts 1 and 0; fillFromDB turns them back by testing toNumber against zero.
std::string flagLiteral(bool flag)
{
    return sql_literal(flag ? "1" : "0");
}

// Both forms of "not set" count, because toText turns a NULL column into an empty text, not into
// the placeholder.
bool isMissing(const std::string& text)
{
    return text.empty() || text == kNoValue;
}

}  // namespace

// The ID of -1 means "no row yet": fillFromDB accepts only IDs from 0 upwards as a key. The other
// constructors delegate here first, so every field has a defined value before a read that may
// fail.
M2MNeighbour::M2MNeighbour()
    : ID(-1),
      productorTag(kNoValue),
      softwareVersion(kNoValue),
      ipAddress(kNoValue),
      port(-1),
      uid(kNoValue),
      name(kNoValue),
      optionals(kNoValue),
      enableFlag(false),
      lastAccess(0),
      useSSL(false)
{
}

// The UID is still the placeholder when fillFromDB runs, which is what makes it search by ID. The
// result code is dropped here, so a caller that must know whether the row was found has to call
// fillFromDB itself.
M2MNeighbour::M2MNeighbour(long id) : M2MNeighbour()
{
    ID = id;
    fillFromDB();
}

M2MNeighbour::M2MNeighbour(std::string uid) : M2MNeighbour()
{
    // The parameter hides the member of the same name, hence the explicit this.
    this->uid = uid;
    fillFromDB();
}

// The status and the use-SSL flag describe the session that read the row, not
// the neighbour, so a copy starts without them.
M2MNeighbour::M2MNeighbour(M2MNeighbour* other) : M2MNeighbour()
{
    // A null source leaves the plain defaults. The assignment takes every field, the ID included,
    // so an update or delete through the copy addresses the same row as the source; the two resets
    // must follow it or they would be overwritten.
    if (other != nullptr) {
        *this = *other;
        status.clear();
        useSSL = false;
    }
}

long M2MNeighbour::getID() const { return ID; }
// Changes the object only. While a UID is set, fillFromDB still searches by that UID and replaces
// this ID with the one in the row.
void M2MNeighbour::setID(long id) { ID = id; }
std::string M2MNeighbour::getProductorTag() const { return productorTag; }
void M2MNeighbour::setProductorTag(const std::string& productorTag) { this->productorTag = productorTag; }
std::string M2MNeighbour::getSoftwareVersion() const { return softwareVersion; }
void M2MNeighbour::setSoftwareVersion(const std::string& softwareVersion) { this->softwareVersion = softwareVersion; }
std::string M2MNeighbour::getIpAddress() const { return ipAddress; }
void M2MNeighbour::setIpAddress(const std::string& ipAddress) { this->ipAddress = ipAddress; }
int M2MNeighbour::getPort() const { return port; }
void M2MNeighbour::setPort(int port) { this->port = port; }
std::string M2MNeighbour::getStatus() const { return status; }
void M2MNeighbour::setStatus(const std::string& status) { this->status = status; }
std::string M2MNeighbour::getUID() const { return uid; }
// Decides which row the next lookup or read by UID finds; updateOnDB does not write it.
void M2MNeighbour::setUID(const std::string& uid) { this->uid = uid; }
std::string M2MNeighbour::getName() const { return name; }
void M2MNeighbour::setName(const std::string& name) { this->name = name; }
std::string M2MNeighbour::getOptionals() const { return optionals; }
void M2MNeighbour::setOptionals(const std::string& optionals) { this->optionals = optionals; }
bool M2MNeighbour::getEnableFlag() const { return enableFlag; }
void M2MNeighbour::setEnableFlag(bool enableFlag) { this->enableFlag = enableFlag; }
int M2MNeighbour::getLastAccess() const { return lastAccess; }
void M2MNeighbour::setLastAccess(int lastAccess) { this->lastAccess = lastAccess; }
bool M2MNeighbour::getUseSSL() const { return useSSL; }
void M2MNeighbour::setUseSSL(bool useSSL) { this->useSSL = useSSL; }

// The texts come from the peer's attach and are read back with SELECT NL.*,
// where they precede ENABLE_FLAG, LAST_ACCESS and USE_SSL: one comma in them
// would let a neighbour read back as enabled without the web interface.
int M2MNeighbour::checkStorableTexts() const
{
    // The order of the list decides which column is logged when several texts are unfit. A name
    // such as "Lab, east" gives 13 and an error line naming HOST_NAME. Port, flags and last access
    // are numbers and need no check.
    return refuseUnstorableTexts("m2mneighbour", {{"PRODUCTOR_TAG_ID", &productorTag},
                                                  {"SOFTWARE_VERSION", &softwareVersion},
                                                  {"HOST_IP_ADDRESS", &ipAddress},
                                                  {"HOST_STATUS", &status},
                                                  {"HOST_UID", &uid},
                                                  {"HOST_NAME", &name},
                                                  {"HOST_OPTIONALS", &optionals}});
}

bool M2MNeighbour::alreadyPresendOnDB(bool* databaseFailed)
{
    // Cleared before any early return, so the caller's variable is defined on every path and
    // becomes true only when the query itself fails.
    if (databaseFailed != nullptr) {
        *databaseFailed = false;
    }
    if (isMissing(uid)) {
        error("m2mneighbour->alreadyPresentOnDB neighboud UID not set!");
        return false;
    }
    // A refused UID returns false with *databaseFailed still false, just like an unrecorded one;
    // insertOrUpdateOnDB has already checked all texts before it calls this.
    if (refuseUnstorableTexts("m2mneighbour", {{"HOST_UID", &uid}}) != 0) {
        return false;
    }
    Request request = runStatement(
        "SELECT COUNT(*) AS RECCOUNT, NL.ID AS NEIGHBOUD_ID FROM ORVLD_NEIGHBOUR NL WHERE NL.HOST_UID=" +
        sql_literal(uid) + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mneighbour->alreadyPresentOnDB query error from tarn server: %s", request->get_last_error());
        if (databaseFailed != nullptr) {
            *databaseFailed = true;
        }
        return false;
    }
    auto row = request->rows.begin();
    if (row == request->rows.end()) {
        return false;
    }
    const char* neighbourID = row->second["NEIGHBOUD_ID"];
    // COUNT(*) without grouping yields a row even when nothing matches, so the presence of a row
    // proves nothing. An unknown UID gives a RECCOUNT of 0 and ends here. The ID is tested as text
    // because an empty one would read as 0, which passes for a valid ID.
    if (toNumber(row->second["RECCOUNT"]) <= 0 || neighbourID == nullptr || neighbourID[0] == '\0') {
        return false;
    }
    ID = toNumber(neighbourID);
    return true;
}

// The UID wins over the ID when both are set. Every failing path returns before a field is
// assigned, so the object keeps its former values.
int M2MNeighbour::fillFromDB()
{
    std::string statement;
    if (!isMissing(uid)) {
        if (refuseUnstorableTexts("m2mneighbour", {{"HOST_UID", &uid}}) != 0) {
            return 13;
        }
        statement = "SELECT NL.* FROM ORVLD_NEIGHBOUR NL WHERE NL.HOST_UID=" + sql_literal(uid) + ";";
    } else if (ID >= 0) {
        statement = "SELECT NL.* FROM ORVLD_NEIGHBOUR NL WHERE NL.ID=" + sql_literal(ID) + ";";
    } else {
        error("m2mneighbour->fillFromDB neither neighboud UID nor ID are set!");
        return 16;
    }
    Request request = runStatement(statement);
    if (request->get_last_error() != nullptr) {
        own_error("m2mneighbour->fillFromDB query error from tarn server: %s", request->get_last_error());
        return 13;
    }
    auto row = request->rows.begin();
    if (row == request->rows.end()) {
        return 16;
    }
    // HOST_OPTIONALS is written but deliberately never read back.
    for (const auto& item : row->second.items) {
        const char* column = item.name.c_str();
        const char* value = item.data;
        // Columns are matched by name, ignoring case, so their order does not matter and unknown
        // ones are skipped. A column absent from the reply leaves its field as it was, while a
        // NULL sets a text to empty and a number to 0.
        if (strcasecmp(column, "ID") == 0) {
            ID = toNumber(value);
        } else if (strcasecmp(column, "PRODUCTOR_TAG_ID") == 0) {
            productorTag = toText(value);
        } else if (strcasecmp(column, "SOFTWARE_VERSION") == 0) {
            softwareVersion = toText(value);
        } else if (strcasecmp(column, "HOST_IP_ADDRESS") == 0) {
            ipAddress = toText(value);
        } else if (strcasecmp(column, "HOST_PORT") == 0) {
            port = static_cast<int>(toNumber(value));
        } else if (strcasecmp(column, "HOST_STATUS") == 0) {
            status = toText(value);
        } else if (strcasecmp(column, "HOST_UID") == 0) {
            // After a read by ID this normally sets the UID, so the next fillFromDB on the same
            // object searches by UID.
            uid = toText(value);
        } else if (strcasecmp(column, "HOST_NAME") == 0) {
            name = toText(value);
        } else if (strcasecmp(column, "ENABLE_FLAG") == 0) {
            enableFlag = toNumber(value) != 0;
        } else if (strcasecmp(column, "LAST_ACCESS") == 0) {
            lastAccess = static_cast<int>(toNumber(value));
        } else if (strcasecmp(column, "USE_SSL") == 0) {
            useSSL = toNumber(value) != 0;
        }
    }
    return 0;
}

// A neighbour is always recorded disabled: only the web interface enables it.
int M2MNeighbour::insertOnDB()
{
    if (checkStorableTexts() != 0) {
        return 13;
    }
    verbose_info("m2mneighbour->insertOnDB Inserting Orvale NEIGHBOUR System: Host '%s', Port %d, Status %s",
                 ipAddress.c_str(), port, status.c_str());
    // The insert and the select of the new ID share one request because SQLite keeps
    // last_insert_rowid per connection. The enable column gets a fixed false whatever the member
    // holds, and the member itself is not changed here.
    Request request = runStatement(
        "INSERT INTO ORVLD_NEIGHBOUR (PRODUCTOR_TAG_ID, SOFTWARE_VERSION, HOST_IP_ADDRESS, HOST_PORT, "
        "HOST_STATUS, HOST_UID, HOST_NAME, HOST_OPTIONALS, ENABLE_FLAG, LAST_ACCESS, USE_SSL) VALUES (" +
        sql_literal(productorTag) + ", " + sql_literal(softwareVersion) + ", " + sql_literal(ipAddress) + ", " +
        sql_literal(port) + ", " + sql_literal(status) + ", " + sql_literal(uid) + ", " + sql_literal(name) +
        ", " + sql_literal(optionals) + ", " + flagLiteral(false) + ", " + sql_literal(lastAccess) + ", " +
        flagLiteral(useSSL) + "); SELECT last_insert_rowid() AS ID;");
    if (request->get_last_error() != nullptr) {
        own_error("m2mneighbour->insertOnDB query error from tarn server: %s\n", request->get_last_error());
        return 13;
    }
    // A reply without the new ID still counts as success and leaves the old ID in place.
    auto row = request->rows.begin();
    if (row != request->rows.end()) {
        const char* newID = row->second["ID"];
        if (newID != nullptr) {
            ID = toNumber(newID);
        }
    }
    return 0;
}

// HOST_UID is the key of the neighbour and is never rewritten.
int M2MNeighbour::updateOnDB()
{
    if (checkStorableTexts() != 0) {
        return 13;
    }
    verbose_info("tarnlib Updating Orvale NEIGHBOUR System: Host '%s', Port %d, Status %s", ipAddress.c_str(),
                 port, status.c_str());
    // The row is chosen by ID alone, so the ID must come from an earlier read, lookup or insert.
    // Every listed column takes this object's value, the enable flag included: an object that
    // never read its row writes its default of false.
    Request request = runStatement(
        "UPDATE ORVLD_NEIGHBOUR SET PRODUCTOR_TAG_ID=" + sql_literal(productorTag) +
        ", SOFTWARE_VERSION=" + sql_literal(softwareVersion) + ", HOST_IP_ADDRESS=" + sql_literal(ipAddress) +
        ", HOST_PORT=" + sql_literal(port) + ", HOST_STATUS=" + sql_literal(status) +
        ", HOST_NAME=" + sql_literal(name) + ", HOST_OPTIONALS=" + sql_literal(optionals) +
        ", ENABLE_FLAG=" + flagLiteral(enableFlag) + ", LAST_ACCESS=" + sql_literal(lastAccess) +
        ", USE_SSL=" + flagLiteral(useSSL) + " WHERE ID=" + sql_literal(ID) + ";");
    if (request->get_last_error() != nullptr) {
        own_error("m2mneighbour->updateOnDB query error from tarn server: %s", request->get_last_error());
        return 13;
    }
    return 0;
}

int M2MNeighbour::insertOrUpdateOnDB()
{
    // Checked before the lookup, so that a refused neighbour sends nothing.
    if (checkStorableTexts() != 0) {
        return 13;
    }
    // A lookup that failed says nothing of the row: inserting then could
    // record the same UID twice.
    bool databaseFailed = false;
    // A successful lookup also stores the row's ID in this object, and updateOnDB depends on it.
    if (alreadyPresendOnDB(&databaseFailed)) {
        return updateOnDB();
    }
    if (databaseFailed) {
        return 13;
    }
    // Brings the member in line with the disabled row that insertOnDB writes.
    enableFlag = false;
    return insertOnDB();
}

// Sends only the numeric ID, so no text check is needed.
int M2MNeighbour::deleteFromDB()
{
    verbose_info("tarnlib Deleting Orvale NEIGHBOUR System: ID '%ld'", ID);
    Request request = runStatement("DELETE FROM ORVLD_NEIGHBOUR WHERE ID=" + sql_literal(ID) + ";\n");
    if (request->get_last_error() != nullptr) {
        own_error("m2mneighbour->deleteFromDB query error from tarn server: %s", request->get_last_error());
        return 13;
    }
    // Reset only after success; a failed delete keeps the ID, so the call can be repeated. The UID
    // and the other fields stay.
    ID = -1;
    return 0;
}
