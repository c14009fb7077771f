// M2MObjectCategory: one row of ORVL_WEB_OBJECT_CATEGORY and its process-wide
// cache.
//
// The row is read with
//   SELECT O.ID AS ID, O.TYPE AS TYPE, O.DESCRIPTION AS DESCRIPTION
//   FROM ORVL_WEB_OBJECT_CATEGORY AS O WHERE O.ID = '<id>';
// JSON form: the description as a JSON string.
#include "m2mobjects/m2mobjectcategory.h"

#include <cstdlib>
#include <new>

#include "libledger/libledger.h"
#include "libstrata/Cstylecode.h"
#include "m2mobjects/m2mobjectcache.h"

using m2mobjectcache::firstRowText;

namespace {

const int DB_PORT = libledger::DB_MANAGER_PORT;
const int RESULT_OK = 0;
const int RESULT_DB_FAILURE = 13;

// Descriptions written by the web interface's theme carry this prefix; the
// peers receive the rest.
const std::string THEME_PREFIX = "_ORVL_THEME_OBJECT_CATEGORY_";

}  // namespace

std::map<long, std::shared_ptr<M2MObjectCategory>>* M2MObjectCategory::cachedCategoryList =
    new std::map<long, std::shared_ptr<M2MObjectCategory>>();

M2MObjectCategory::M2MObjectCategory() : ID(-1) {}

M2MObjectCategory::M2MObjectCategory(M2MObjectCategory* source) : M2MObjectCategory() {
    copyAllAttributes(source);
}

M2MObjectCategory::M2MObjectCategory(long id) : M2MObjectCategory() {
    std::shared_ptr<M2MObjectCategory> known = m2mobjectcache::cached(cachedCategoryList, id);
    if (known) {
        copyAllAttributes(known.get());
    } else {
        readFromDB(id);
    }
}

M2MObjectCategory::~M2MObjectCategory() = default;

void M2MObjectCategory::setDescription(std::string text) {
    // Only a description that begins with the prefix loses it; one that holds
    // the prefix further on is kept whole rather than losing an arbitrary start.
    if (text.compare(0, THEME_PREFIX.size(), THEME_PREFIX) == 0) {
        text.erase(0, THEME_PREFIX.size());
    }
    description = std::move(text);
}

int M2MObjectCategory::copyAllAttributes(M2MObjectCategory* source) {
    if (source == nullptr || source == this) {
        return RESULT_OK;
    }
    ID = source->ID;
    type = source->type;
    setDescription(source->description);
    return RESULT_OK;
}

int M2MObjectCategory::readFromDB(long id) {
    std::string statement =
        "SELECT O.ID AS ID, O.TYPE AS TYPE, O.DESCRIPTION AS DESCRIPTION "
        "FROM ORVL_WEB_OBJECT_CATEGORY AS O WHERE O.ID = " +
        libledger::sql_literal(id) + ";";

    libledger::db_request* request = new (std::nothrow) libledger::db_request(DB_PORT, statement.c_str());
    if (request == nullptr) {
        own_error("m2mclientbrowser->readFromDB error connecting to DB manager");
        return RESULT_DB_FAILURE;
    }
    int result = RESULT_DB_FAILURE;
    if (request->get_last_error() != nullptr) {
        own_error("m2mobjectcategory->readFromDB query error from tarn server: %s",
                  request->get_last_error());
    } else if (request->get_rows_num() < 1) {
        error("m2mobjectcategory->readFromDB error retrieving information from DB");
        result = m2mobjectcache::NOT_FOUND;
    } else if (request->rows.empty()) {
        error("m2mobjectcategory->readFromDB error retrieving information of the sql result");
    } else {
        ID = strtol(firstRowText(*request, "ID").c_str(), nullptr, 10);
        type = firstRowText(*request, "TYPE");
        setDescription(firstRowText(*request, "DESCRIPTION"));
        result = RESULT_OK;
    }
    delete request;

    // The copy passes setDescription once more on its way into the cache.
    if (result == RESULT_OK) {
        m2mobjectcache::keepCopy(cachedCategoryList, ID, this);
    }
    return result;
}

json_t* M2MObjectCategory::encodeJSON() {
    // Null for a description that is not valid UTF-8; the caller drops the tag.
    return json_string(description.c_str());
}

std::shared_ptr<M2MObjectCategory> M2MObjectCategory::getNewObjectCategory(long id) {
    return getNewObjectCategory(id, nullptr);
}

std::shared_ptr<M2MObjectCategory> M2MObjectCategory::getNewObjectCategory(long id, int* outcome) {
    // Called on a cache miss: the temporary reads the row and caches a copy
    // when the read was whole.
    return m2mobjectcache::cachedOrLoaded(
        cachedCategoryList, id, [id] { return M2MObjectCategory().readFromDB(id); }, outcome);
}

void M2MObjectCategory::deleteCache() { m2mobjectcache::release(cachedCategoryList); }
