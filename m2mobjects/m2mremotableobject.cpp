// M2MRemotableObject: loading, process-wide cache, registration, actions,
// value reads and the two JSON forms.
//
// Loading (readFromDB) sends up to three statements, each only when the one
// before succeeded (with the reads of the rendering and the category, and
// the loads of the element children):
//   1. the object row joined with its class:
//        SELECT O.ID AS ID, O.TYPE AS TYPE, O.PHPCLASS AS PHPCLASS,
//               O.OPTIONALP AS OPTIONALS, O.ENABLE_FLAG AS ENABLE_FLAG,
//               O.NAME AS NAME, O.RENDERING_ID AS RENDERING_ID,
//               O.CURRENT_VALUE AS CURRENT_VALUE, P.IS_COMPLEX AS IS_COMPLEX
//        FROM ORVLD_OBJECT AS O JOIN ORVL_WEB_PHPCLASS AS P ON P.CLASSNAME = O.PHPCLASS
//        WHERE O.ID = '<id>' AND O.IS_DISCOVERABLE = '1';   (IS_REMOTABLE for a child)
//   2. the allowed actions of its type ("|"-joined; the last row decides):
//        SELECT T.ALLOWED_ACTIONS AS ALLOWED_ACTIONS FROM ORVLD_OBJECT_TYPES AS T
//        WHERE T.TYPE = '<type>';
//   3. for a complex object, its element children:
//        SELECT R.CHILDOBJ_ID AS CHILDOBJ_ID, R.OPTIONAL AS OPTIONAL
//        FROM ORVLD_OBJECT_RELATION AS R
//        WHERE R.PARENTOBJ_ID = '<id>' AND R.OPTIONAL LIKE '%%tag_complex_element%%';
// A complete load caches a copy under the object's ID; the cached instance is
// never refreshed, except for the current value that the value reads fetch.
// A load is complete only when every part of it was read: a rendering,
// category or element child whose read failed in the database fails the
// object's load (13), and nothing of it is cached, so that the next request
// loads it again.  A rendering, category or element child that does not
// exist is left out, as the data says.
// The value reads fetch it for the objects asked for and their element
// children, with bare decimal IDs:
//   SELECT ID, CURRENT_VALUE FROM ORVLD_OBJECT WHERE ID IN (<id>,<id>,...);
//
// Full JSON form, tags in this order:
//   {"id", "type", ["allowed_actions": [text...]], ["allowed_values": rendering],
//    "name", "current_value", ["category": text], ["items": [full forms]]}
// Value-only form:
//   {"id", "type", "current_value", "name", ["items": [value-only forms]]}
#include "m2mobjects/m2mremotableobject.h"

#include <cstdlib>
#include <new>

#include "libledger/libledger.h"
#include "libnucleus/libnucleus.h"
#include "libstrata/Cstylecode.h"
#include "m2mcommon/M2Mutil.h"
#include "m2mobjects/m2mobjectcache.h"

using m2mdb::toNumber;
using m2mdb::toText;
using m2mobjectcache::firstRowText;

namespace {

const int DB_PORT = libledger::DB_MANAGER_PORT;
const int RESULT_OK = 0;
const int RESULT_ACTION_FAILED = 11;
const int RESULT_DB_FAILURE = m2mobjectcache::LOAD_FAILED;
const int RESULT_NOT_AVAILABLE = 16;
const int RESULT_NOT_FOUND = m2mobjectcache::NOT_FOUND;

const char* const RUN_ON_ELEMENT = "SERVICE_RUNONELEMENT";

const std::string CHILD_TAG_KEY = "tag_complex_element";

long decimal(const std::string& text) { return strtol(text.c_str(), nullptr, 10); }

// A null or empty name list asks for every element child.
bool isNameWanted(const std::list<std::string>* names, const std::string& name) {
    if (names == nullptr || names->empty()) {
        return true;
    }
    for (const std::string& wanted : *names) {
        if (wanted == name) {
            return true;
        }
    }
    return false;
}

// Sets "items" of a JSON form: an array holding the full form (or the
// value-only form with every element child of its own) of every non-empty
// element child that the name list takes, in ascending ID order.  A child
// whose form is null or cannot be appended is logged and left out.
void setItems(json_t* object, const M2MRemotableObject::ChildMap& children,
              const std::list<std::string>* names, bool fullForms) {
    json_t* items = json_array();
    for (const auto& entry : children) {
        M2MRemotableObject* child = entry.second.get();
        if (child == nullptr || !isNameWanted(names, child->getName())) {
            continue;
        }
        json_t* item = fullForms ? child->encodeJSON() : child->encodeJSONWithValueOnly();
        if (json_array_append_new(items, item) == 0) {
            continue;
        }
        if (fullForms) {
            error("m2mremotableobject->encodeJSON error adding tag <%s> to items JSON array",
                  child->getName().c_str());
        } else {
            error("m2mremotableobject->encodeJSON error adding tag <%s>", child->getName().c_str());
        }
    }
    if (json_object_set_new(object, "items", items) != 0) {
        error("m2mremotableobject->encodeJSON error adding tag <%s>", "items");
    }
}

// Runs one statement of the named operation (readFromDB, readValuesFromDB);
// null after that operation's error line.
libledger::db_request* runLoadStatement(const std::string& statement,
                                        const char* operation = "readFromDB") {
    libledger::db_request* request =
        new (std::nothrow) libledger::db_request(DB_PORT, statement.c_str());
    if (request == nullptr) {
        own_error("m2mclientbrowser->%s error connecting to DB manager", operation);
        return nullptr;
    }
    if (request->get_last_error() != nullptr) {
        own_error("m2mremotableobject->%s query error from tarn server: %s", operation,
                  request->get_last_error());
        delete request;
        return nullptr;
    }
    return request;
}

// A new core request for one action; null after its error line.
libnucleus::core_request* newActionRequest() {
    libnucleus::core_request* request =
        new (std::nothrow) libnucleus::core_request(libnucleus::CORE_SERVICE_SOCKET_PATH, RUN_ON_ELEMENT);
    if (request == nullptr) {
        own_error("m2mclientbrowser->performAction( <%s> ) error creating the request to tarn server!",
                  RUN_ON_ELEMENT);
        return nullptr;
    }
    if (request->get_last_error() != nullptr) {
        own_error("m2mclientbrowser->performAction( <%s> ) error creating the request to tarn server: %s",
                  RUN_ON_ELEMENT, request->get_last_error());
        delete request;
        return nullptr;
    }
    return request;
}

}  // namespace

M2MRemotableObject::ChildMap* M2MRemotableObject::cachedObjectList = new M2MRemotableObject::ChildMap();
std::set<long> M2MRemotableObject::loadsInProgress;

// ---- Construction ---------------------------------------------------------

M2MRemotableObject::M2MRemotableObject()
    : M2MOrvldObject(),
      pollingRequired(false),
      enabled(false),
      registered(false),
      complex(false),
      actionList(nullptr),
      elementChildren(nullptr),
      parentObjectID(-1) {}

M2MRemotableObject::M2MRemotableObject(M2MRemotableObject* source)
    : M2MOrvldObject(source),
      pollingRequired(false),
      enabled(false),
      registered(false),
      complex(false),
      actionList(nullptr),
      elementChildren(nullptr),
      parentObjectID(-1) {
    copyAllAttributes(source);
}

M2MRemotableObject::M2MRemotableObject(long id, bool asElementChild) : M2MRemotableObject() {
    std::shared_ptr<M2MRemotableObject> known = m2mobjectcache::cached(cachedObjectList, id);
    if (known) {
        copyAllAttributes(known.get());
    } else {
        readFromDB(id, !asElementChild);
    }
}

M2MRemotableObject::M2MRemotableObject(long id) : M2MRemotableObject(id, false) {}

M2MRemotableObject::M2MRemotableObject(const M2MRemotableObject& other)
    : M2MRemotableObject(const_cast<M2MRemotableObject*>(&other)) {}

M2MRemotableObject::~M2MRemotableObject() {
    rendering.reset();
    category.reset();
    delete actionList;
    delete elementChildren;
}

// ---- Attributes -----------------------------------------------------------

int M2MRemotableObject::setRendering(long id) {
    rendering.reset();
    int outcome = RESULT_OK;
    if (id >= 0) {
        rendering = M2MRendering::getNewRendering(id, &outcome);
    }
    return outcome;
}

int M2MRemotableObject::setCategory(long id) {
    category.reset();
    int outcome = RESULT_OK;
    if (id >= 0) {
        category = M2MObjectCategory::getNewObjectCategory(id, &outcome);
    }
    return outcome;
}

void M2MRemotableObject::setActionList(std::vector<std::string>* list) {
    delete actionList;
    actionList = list != nullptr ? new std::vector<std::string>(*list) : nullptr;
}

void M2MRemotableObject::setActionList(std::string text) {
    // Always leaves a list: an empty text gives an empty one, not none.
    std::vector<std::string> pieces;
    tokenize(text, pieces, "|");
    setActionList(&pieces);
}

void M2MRemotableObject::setElementChildren(ChildMap* children) {
    ChildMap* replaced = elementChildren;
    elementChildren = children != nullptr ? new ChildMap(*children) : nullptr;
    delete replaced;
    if (elementChildren == nullptr) {
        return;
    }
    for (auto& entry : *elementChildren) {
        if (entry.second) {
            entry.second->setParentObjectID(ID);
        }
    }
}

void M2MRemotableObject::setElementChildren(std::shared_ptr<M2MRemotableObject> child) {
    if (elementChildren == nullptr) {
        elementChildren = new ChildMap();
    }
    if (child) {
        elementChildren->emplace(child->getID(), child);
    }
}

int M2MRemotableObject::copyAllAttributes(M2MRemotableObject* source) {
    if (source == nullptr || source == this) {
        return RESULT_OK;
    }
    M2MOrvldObject::copyAllAttributes(source);
    name = source->name;
    currentValue = source->currentValue;
    if (source->category) {
        setCategory(source->category->getID());
    }
    enabled = source->enabled;
    registered = source->registered;
    pollingRequired = source->pollingRequired;
    if (source->rendering) {
        setRendering(source->rendering->getID());
    }
    complex = source->complex;
    setActionList(source->actionList);
    setElementChildren(source->elementChildren);
    return RESULT_OK;
}

std::string M2MRemotableObject::tagFromRelationOption(const std::string& optional) {
    // The value follows the key, an equals sign and an opening double quote,
    // and ends with a closing double quote before the next "|" (or the end).
    // A text too short for that gives an empty tag.
    std::string::size_type keyAt = optional.find(CHILD_TAG_KEY);
    if (keyAt == std::string::npos) {
        return std::string();
    }
    std::string::size_type start = keyAt + CHILD_TAG_KEY.size() + 2;
    std::string::size_type end = optional.find('|', keyAt);
    if (end == std::string::npos) {
        end = optional.size();
    }
    if (end <= start + 1) {
        return std::string();
    }
    return optional.substr(start, end - 1 - start);
}

// ---- Loading ----------------------------------------------------------------

int M2MRemotableObject::readFromDB(long id) { return readFromDB(id, true); }

int M2MRemotableObject::readFromDB(long id, bool discoverable) {
    // Relations that make an object its own element child are a fault of
    // the data, not of the database: the child is refused as one that cannot
    // be had, and the load that asked for it goes on without it.
    if (loadsInProgress.count(id) != 0) {
        error("m2mremotableobject->readFromDB error: object <%ld> is already being loaded, "
              "its relations make it an element child of itself",
              id);
        return RESULT_NOT_FOUND;
    }
    loadsInProgress.insert(id);
    int result = readObjectRow(id, discoverable);
    if (result == RESULT_OK) {
        result = readAllowedActions();
    }
    if (result == RESULT_OK && complex) {
        result = readElementChildren();
    }
    loadsInProgress.erase(id);

    if (result == RESULT_OK) {
        m2mobjectcache::keepCopy(cachedObjectList, ID, this);
    }
    return result;
}

int M2MRemotableObject::readObjectRow(long id, bool discoverable) {
    std::string statement =
        "SELECT O.ID AS ID, O.TYPE AS TYPE, O.PHPCLASS AS PHPCLASS, O.OPTIONALP AS OPTIONALS, "
        "O.ENABLE_FLAG AS ENABLE_FLAG, O.NAME AS NAME, O.RENDERING_ID AS RENDERING_ID, "
        "O.CURRENT_VALUE AS CURRENT_VALUE, P.IS_COMPLEX AS IS_COMPLEX "
        "FROM ORVLD_OBJECT AS O JOIN ORVL_WEB_PHPCLASS AS P ON P.CLASSNAME = O.PHPCLASS "
        "WHERE O.ID = " +
        libledger::sql_literal(id) +
        (discoverable ? " AND O.IS_DISCOVERABLE = '1'" : " AND O.IS_REMOTABLE = '1'") + ";\n";

    libledger::db_request* request = runLoadStatement(statement);
    if (request == nullptr) {
        return RESULT_DB_FAILURE;
    }
    int result = RESULT_DB_FAILURE;
    if (request->get_rows_num() < 1) {
        error("m2mremotableobject->readFromDB error retrieving information from DB: not found "
              "object with this query <%s>",
              statement.c_str());
        result = RESULT_NOT_FOUND;
    } else if (request->rows.empty()) {
        error("m2mremotableobject->readFromDB error retrieving information of the sql result");
    } else {
        ID = decimal(firstRowText(*request, "ID"));
        type = firstRowText(*request, "TYPE");
        phpClass = firstRowText(*request, "PHPCLASS");
        optional = firstRowText(*request, "OPTIONALS");
        enabled = decimal(firstRowText(*request, "ENABLE_FLAG")) != 0;
        int renderingRead = setRendering(decimal(firstRowText(*request, "RENDERING_ID")));
        name = firstRowText(*request, "NAME");
        currentValue = firstRowText(*request, "CURRENT_VALUE");
        std::string categoryOption = getOption("category");
        int categoryRead = RESULT_OK;
        if (!categoryOption.empty()) {
            categoryRead = setCategory(decimal(categoryOption));
        }
        complex = decimal(firstRowText(*request, "IS_COMPLEX")) != 0;
        // An object without the rendering or category it names, because
        // their read failed, is not the object: kept, it would be shown
        // without them for the life of the process.
        if (renderingRead == RESULT_DB_FAILURE || categoryRead == RESULT_DB_FAILURE) {
            error("m2mremotableobject->readFromDB error: the %s of object <%ld> could not be read, the "
                  "object is not loaded",
                  renderingRead == RESULT_DB_FAILURE ? "rendering" : "category", ID);
            result = RESULT_DB_FAILURE;
        } else {
            result = RESULT_OK;
        }
    }
    delete request;
    return result;
}

int M2MRemotableObject::readAllowedActions() {
    std::string statement =
        "SELECT T.ALLOWED_ACTIONS AS ALLOWED_ACTIONS FROM ORVLD_OBJECT_TYPES AS T WHERE T.TYPE = " +
        libledger::sql_literal(type) + ";\n";

    libledger::db_request* request = runLoadStatement(statement);
    if (request == nullptr) {
        return RESULT_DB_FAILURE;
    }
    // Each row replaces the list, so with several rows the last decides.
    for (auto& row : request->rows) {
        setActionList(toText(row.second["ALLOWED_ACTIONS"]));
    }
    delete request;
    return RESULT_OK;
}

int M2MRemotableObject::readElementChildren() {
    std::string statement =
        "SELECT R.CHILDOBJ_ID AS CHILDOBJ_ID, R.OPTIONAL AS OPTIONAL FROM ORVLD_OBJECT_RELATION AS R "
        "WHERE R.PARENTOBJ_ID = " +
        libledger::sql_literal(ID) + " AND R.OPTIONAL LIKE '%%" + CHILD_TAG_KEY + "%%';\n";

    libledger::db_request* request = runLoadStatement(statement);
    if (request == nullptr) {
        return RESULT_DB_FAILURE;
    }
    int result = RESULT_OK;
    for (auto& row : request->rows) {
        long childID = toNumber(row.second["CHILDOBJ_ID"]);
        std::string relationOption = toText(row.second["OPTIONAL"]);
        int outcome = RESULT_OK;
        std::shared_ptr<M2MRemotableObject> child = getNewRemotableObject(childID, true, &outcome);
        // A child whose load failed fails its parent's: a parent kept
        // without it would lack that item for the life of the process.
        if (outcome == RESULT_DB_FAILURE) {
            error("m2mremotableobject->readFromDB error: element child <%ld> of object <%ld> could not be "
                  "loaded, the object is not loaded",
                  childID, ID);
            result = RESULT_DB_FAILURE;
            break;
        }
        // A child that does not exist is left out; its load has logged why.
        if (!child) {
            continue;
        }
        // LIKE may match the key in another letter case; only the exact key
        // carries a tag.
        if (relationOption.find(CHILD_TAG_KEY) != std::string::npos) {
            child->setTag(tagFromRelationOption(relationOption));
            child->setParentObjectID(ID);
        }
        setElementChildren(child);
    }
    delete request;
    return result;
}

// ---- Cache ------------------------------------------------------------------

std::shared_ptr<M2MRemotableObject> M2MRemotableObject::getNewRemotableObject(long id, bool asElementChild,
                                                                              int* outcome) {
    if (id < 0) {
        if (outcome != nullptr) {
            *outcome = RESULT_NOT_FOUND;
        }
        return std::shared_ptr<M2MRemotableObject>();
    }
    // An object cached once is handed out to every caller, whatever the flag;
    // otherwise a temporary loads the object and caches a copy when the load
    // was whole.
    return m2mobjectcache::cachedOrLoaded(
        cachedObjectList, id, [id, asElementChild] { return M2MRemotableObject().readFromDB(id, !asElementChild); },
        outcome);
}

std::shared_ptr<M2MRemotableObject> M2MRemotableObject::getNewRemotableObject(long id,
                                                                              bool asElementChild) {
    return getNewRemotableObject(id, asElementChild, nullptr);
}

std::shared_ptr<M2MRemotableObject> M2MRemotableObject::getNewRemotableObject(long id) {
    return getNewRemotableObject(id, false, nullptr);
}

void M2MRemotableObject::deleteCache() { m2mobjectcache::release(cachedObjectList); }

std::list<long> M2MRemotableObject::objectsInCache() {
    std::list<long> ids;
    if (cachedObjectList != nullptr) {
        for (const auto& entry : *cachedObjectList) {
            ids.push_back(entry.first);
        }
    }
    return ids;
}

bool M2MRemotableObject::objectExistsInCache(long id) {
    return cachedObjectList != nullptr && cachedObjectList->count(id) != 0;
}

bool M2MRemotableObject::objectInCacheIsRegistered(long id) {
    if (cachedObjectList == nullptr) {
        return false;
    }
    auto found = cachedObjectList->find(id);
    return found != cachedObjectList->end() && found->second && found->second->isRegistered();
}

std::list<std::string>* M2MRemotableObject::getSupportedObjectTypes() {
    return new std::list<std::string>{"GROUP", "VESKIDX", "VESKOBJ"};
}

// ---- Registration -------------------------------------------------------------

int M2MRemotableObject::setRegisteredOnCache(bool value) {
    // The flag lives on the cached instance, whatever instance is asked.
    if (cachedObjectList == nullptr) {
        return RESULT_NOT_AVAILABLE;
    }
    auto found = cachedObjectList->find(ID);
    if (found == cachedObjectList->end() || !found->second) {
        return RESULT_NOT_AVAILABLE;
    }
    M2MRemotableObject* cached = found->second.get();
    cached->registered = value;
    if (cached->elementChildren != nullptr) {
        for (auto& entry : *cached->elementChildren) {
            if (entry.second) {
                entry.second->registered = value;
            }
        }
    }
    return RESULT_OK;
}

int M2MRemotableObject::registerObject() { return setRegisteredOnCache(true); }

int M2MRemotableObject::unregisterObject() { return setRegisteredOnCache(false); }

std::list<long>* M2MRemotableObject::getElementChildrenIDList() {
    std::list<long>* ids = new std::list<long>();
    if (elementChildren != nullptr) {
        for (const auto& entry : *elementChildren) {
            ids->push_back(entry.first);
        }
    }
    return ids;
}

// ---- Actions --------------------------------------------------------------------

int M2MRemotableObject::sendActionToChild(const std::string& ip, const std::string& token,
                                          long childID, const std::string& action,
                                          const std::string& payload) {
    libnucleus::core_request* request = newActionRequest();
    if (request == nullptr) {
        return RESULT_ACTION_FAILED;
    }
    std::string childText = std::to_string(childID);
    int result = request->compose_runonelement(ip.c_str(), token.c_str(), childText.c_str(),
                                               action.c_str(), payload.c_str(), nullptr, nullptr,
                                               "M2MCLIENT");
    if (result == 0) {
        // run refuses a parameter that holds a line feed or carriage return
        // (it would break the core service's line framing) before anything
        // is sent, so such a value ends here as a failed call.
        if (request->run() != 0) {
            own_error("m2mclientbrowser->performAction( <%s> ) error contacting tarn server: %s",
                      RUN_ON_ELEMENT,
                      request->get_last_error() != nullptr ? request->get_last_error() : "");
            result = RESULT_ACTION_FAILED;
        } else {
            result = request->get_coreserviceresponsestatus();
        }
    } else {
        result = RESULT_ACTION_FAILED;
    }
    delete request;
    return result;
}

int M2MRemotableObject::performAction(std::string ip, std::string token, std::string item,
                                      std::string action, std::string payload) {
    if (!registered) {
        error("m2mclientbrowser->performAction( <%s> ) error the object <%ld> is not registered!",
              RUN_ON_ELEMENT, ID);
        return RESULT_ACTION_FAILED;
    }
    // The core service stores an action's value as the element's current
    // value, which every later read takes from the database manager, whose
    // reply cannot carry a comma inside a value: the value would be read
    // back cut, by every neighbour.  Such a value is refused before anything
    // is sent, as one with a line break is (core_request::run).
    if (payload.find(',') != std::string::npos) {
        error("m2mclientbrowser->performAction( <%s> ) error the value for object <%ld> holds a comma, which the "
              "database manager cannot carry",
              RUN_ON_ELEMENT, ID);
        return RESULT_ACTION_FAILED;
    }
    // A request that cannot even be made ends the action before any child
    // is walked; each matching child then gets a request of its own, since a
    // request serves one call.
    libnucleus::core_request* probe = newActionRequest();
    if (probe == nullptr) {
        return RESULT_ACTION_FAILED;
    }
    delete probe;

    // The object itself is never the target: only its element children
    // whose name equals the item, each with a call of its own.
    int result = RESULT_NOT_AVAILABLE;
    if (elementChildren != nullptr) {
        for (const auto& entry : *elementChildren) {
            if (!entry.second || entry.second->getName() != item) {
                continue;
            }
            result = sendActionToChild(ip, token, entry.second->getID(), action, payload);
        }
    }
    return result;
}

// ---- Value reads ----------------------------------------------------------------

M2MRemotableObject::ObjectList* M2MRemotableObject::readValuesFromDB(TagMap* tags) {
    if (tags == nullptr) {
        error("m2mclientbrowser->readValuesFromDB error object list parameter is NULL");
        return nullptr;
    }
    ObjectList* objects = new ObjectList();
    for (const auto& entry : *tags) {
        int outcome = RESULT_OK;
        objects->push_back(getNewRemotableObject(entry.first, false, &outcome));
        // An object that does not exist gives an empty entry; one whose load
        // failed is a failure of the read, not a missing object.
        if (outcome == RESULT_DB_FAILURE) {
            error("m2mremotableobject->readValuesFromDB error: object <%ld> could not be loaded, no value is "
                  "read",
                  entry.first);
            delete objects;
            return nullptr;
        }
        logged_info("m2mclientbrowser->readValuesFromDB add to query list <%ld>", entry.first);
    }

    // The object and the element children asked for under its ID (all of
    // them for no or an empty name list).  The IDs go in as bare decimal
    // numbers: written from a long, they cannot change the statement.
    std::string idList;
    for (const auto& object : *objects) {
        if (!object) {
            continue;
        }
        idList += std::to_string(object->getID()) + ",";
        if (!object->isComplex() || object->elementChildren == nullptr) {
            continue;
        }
        auto named = tags->find(object->getID());
        std::list<std::string>* names = named != tags->end() ? named->second : nullptr;
        if (names == nullptr || names->empty()) {
            for (const auto& child : *object->elementChildren) {
                idList += std::to_string(child.first) + ",";
            }
            continue;
        }
        for (const std::string& wanted : *names) {
            for (const auto& child : *object->elementChildren) {
                if (child.second && child.second->getName() == wanted) {
                    idList += std::to_string(child.first) + ",";
                }
            }
        }
    }
    if (!idList.empty()) {
        idList.pop_back();
    }
    std::string statement = "SELECT ID, CURRENT_VALUE FROM ORVLD_OBJECT WHERE ID IN (" + idList + ");\n";

    libledger::db_request* request = runLoadStatement(statement, "readValuesFromDB");
    if (request == nullptr) {
        delete objects;
        return nullptr;
    }
    // Rows of objects that are not cached are ignored.
    for (auto& row : request->rows) {
        long id = toNumber(row.second["ID"]);
        if (cachedObjectList == nullptr) {
            break;
        }
        auto found = cachedObjectList->find(id);
        if (found != cachedObjectList->end() && found->second) {
            found->second->setCurrentValue(toText(row.second["CURRENT_VALUE"]));
        }
    }
    delete request;
    return objects;
}

M2MRemotableObject::ObjectList* M2MRemotableObject::readValuesFromDB(std::list<long>* ids) {
    if (ids == nullptr) {
        return nullptr;
    }
    TagMap tags;
    for (long id : *ids) {
        tags.emplace(id, nullptr);
    }
    return readValuesFromDB(&tags);
}

// ---- JSON forms -----------------------------------------------------------------

json_t* M2MRemotableObject::encodeJSON() {
    json_t* object = M2MOrvldObject::encodeJSON();
    if (object == nullptr) {
        return nullptr;
    }
    if (actionList != nullptr) {
        json_t* actions = json_array();
        for (const std::string& action : *actionList) {
            if (json_array_append_new(actions, json_string(action.c_str())) != 0) {
                error("m2mremotableobject->encodeJSON error adding tag <%s> to allowed action JSON array",
                      action.c_str());
            }
        }
        if (json_object_set_new(object, "allowed_actions", actions) != 0) {
            error("m2mremotableobject->encodeJSON error adding tag <%s>", "allowed_actions");
        }
    }
    if (rendering && rendering->getID() >= 0) {
        if (json_object_set_new(object, "allowed_values", rendering->encodeJSON()) != 0) {
            error("m2mremotableobject->encodeJSON error adding tag <%s>", "allowed_values");
            return object;
        }
    }
    if (json_object_set_new(object, "name", json_string(name.c_str())) != 0) {
        error("m2mremotableobject->encodeJSON error adding tag <%s>", "name");
    }
    if (json_object_set_new(object, "current_value", json_string(currentValue.c_str())) != 0) {
        error("m2mremotableobject->encodeJSON error adding tag <%s>", "current_value");
    }
    if (category && category->getID() >= 0) {
        if (json_object_set_new(object, "category", category->encodeJSON()) != 0) {
            error("m2mremotableobject->encodeJSON error adding tag <%s>", "category");
            return object;
        }
    }
    if (complex && elementChildren != nullptr) {
        setItems(object, *elementChildren, nullptr, true);
    }
    return object;
}

json_t* M2MRemotableObject::encodeJSONWithValueOnly(std::list<std::string>* names) {
    json_t* object = M2MOrvldObject::encodeJSON();
    if (object == nullptr) {
        return nullptr;
    }
    if (json_object_set_new(object, "current_value", json_string(currentValue.c_str())) != 0) {
        error("m2mremotableobject->encodeJSON error adding tag <%s>", "current_value");
        return object;
    }
    if (json_object_set_new(object, "name", json_string(name.c_str())) != 0) {
        error("m2mremotableobject->encodeJSON error adding tag <%s>", "name");
    }
    if (complex && elementChildren != nullptr) {
        // The name filter applies to the first level only.
        setItems(object, *elementChildren, names, false);
    }
    return object;
}

json_t* M2MRemotableObject::encodeJSONWithValueOnly() { return encodeJSONWithValueOnly(nullptr); }
