// M2MRendering: one row of ORVLD_RENDERING and its process-wide cache.
//
// The row is read with
//   SELECT O.ID AS ID, O.NAME AS NAME, O.HAS_OPTIONS AS MODE, O.MIN_STATE AS MIN,
//          O.MAX_STATE AS MAX, O.STEP_STATE AS STEP, O.NAME AS NAME,
//          replace(O.OPTION_LABELS, ',', '|') AS OPTION_LABELS
//   FROM ORVLD_RENDERING AS O WHERE O.ID = '<id>';
// The database turns the commas of the stored option list into "|", so the
// stored form value=>"label",value=>"label" arrives as items joined by "|".
//
// JSON form: {"min": real, "max": real, "step": real
//             [, "allowed_values": [{"value": text, "label": text}, ...]]}
#include "m2mobjects/m2mrendering.h"

#include <cstdlib>
#include <new>

#include "libledger/libledger.h"
#include "libstrata/Cstylecode.h"
#include "m2mcommon/M2Mutil.h"
#include "m2mobjects/m2mobjectcache.h"

using m2mobjectcache::firstRowText;

namespace {

const int DB_PORT = libledger::DB_MANAGER_PORT;
const int RESULT_OK = 0;
const int RESULT_DB_FAILURE = 13;

// The option label without its enclosing double quotes.
std::string unquoteLabel(std::string label) {
    if (!label.empty() && label.front() == '"') {
        label.erase(0, 1);
    }
    if (!label.empty() && label.back() == '"') {
        label.pop_back();
    }
    return label;
}

}  // namespace

std::map<long, std::shared_ptr<M2MRendering>>* M2MRendering::cachedRenderingList =
    new std::map<long, std::shared_ptr<M2MRendering>>();

M2MRendering::M2MRendering()
    : ID(-1),
      max(0.0f),
      min(0.0f),
      step(0.0f),
      optionLabels(nullptr),
      mode(RENDERING_MODE_NOT_SET),
      actionList(nullptr) {}

M2MRendering::M2MRendering(M2MRendering* source) : M2MRendering() {
    copyAllAttributes(source);
}

M2MRendering::M2MRendering(long id) : M2MRendering() {
    std::shared_ptr<M2MRendering> known = m2mobjectcache::cached(cachedRenderingList, id);
    if (known) {
        copyAllAttributes(known.get());
    } else {
        readFromDB(id);
    }
}

M2MRendering::M2MRendering(long id, std::string name, renderingMode mode,
                           std::vector<std::string>* actions, int min, int max, int step,
                           std::map<std::string, std::string>* labels)
    : M2MRendering() {
    ID = id;
    this->name = std::move(name);
    this->mode = mode;
    this->min = static_cast<float>(min);
    this->max = static_cast<float>(max);
    this->step = static_cast<float>(step);
    setActionList(actions);
    setOptionLabels(labels);
}

M2MRendering::M2MRendering(long id, std::string name, renderingMode mode, std::string actions,
                           int min, int max, int step, std::string labels)
    : M2MRendering(id, std::move(name), mode, static_cast<std::vector<std::string>*>(nullptr), min,
                   max, step, static_cast<std::map<std::string, std::string>*>(nullptr)) {
    setActionList(std::move(actions));
    setOptionLabels(std::move(labels));
}

M2MRendering::M2MRendering(const M2MRendering& other) : M2MRendering() {
    copyAllAttributes(const_cast<M2MRendering*>(&other));
}

M2MRendering& M2MRendering::operator=(const M2MRendering& other) {
    if (this != &other) {
        copyAllAttributes(const_cast<M2MRendering*>(&other));
    }
    return *this;
}

M2MRendering::~M2MRendering() {
    delete actionList;
    delete optionLabels;
}

void M2MRendering::setActionList(std::vector<std::string>* list) {
    delete actionList;
    actionList = list != nullptr ? new std::vector<std::string>(*list) : nullptr;
}

void M2MRendering::setActionList(std::string text) {
    // Unlike the vector form this appends: entries already in the list stay.
    if (actionList == nullptr) {
        actionList = new std::vector<std::string>();
    }
    tokenize(text, *actionList, "|");
}

void M2MRendering::setOptionLabels(std::map<std::string, std::string>* labels) {
    delete optionLabels;
    optionLabels = labels != nullptr ? new std::map<std::string, std::string>(*labels) : nullptr;
}

void M2MRendering::setOptionLabels(std::string text) {
    // No options recorded: whatever map there is stays as it was.
    if (text.empty() || text == "NO-VALUE") {
        return;
    }
    if (optionLabels == nullptr) {
        optionLabels = new std::map<std::string, std::string>();
    }
    optionLabels->clear();

    std::vector<std::string> items;
    tokenize(text, items, "|");
    for (const std::string& item : items) {
        // "=" and ">" both separate, so value=>"label" and value=label are
        // read alike; anything that does not give two pieces is no option.
        std::vector<std::string> pieces;
        tokenize(item, pieces, "=>");
        if (pieces.size() != 2) {
            continue;
        }
        // The first item with a given value wins.
        optionLabels->emplace(pieces[0], unquoteLabel(pieces[1]));
    }
}

int M2MRendering::copyAllAttributes(M2MRendering* source) {
    if (source == nullptr || source == this) {
        return RESULT_OK;
    }
    ID = source->ID;
    name = source->name;
    mode = source->mode;
    min = source->min;
    max = source->max;
    step = source->step;
    setActionList(source->actionList);
    setOptionLabels(source->optionLabels);
    return RESULT_OK;
}

int M2MRendering::readFromDB(long id) {
    std::string statement =
        "SELECT O.ID AS ID, O.NAME AS NAME, O.HAS_OPTIONS AS MODE, O.MIN_STATE AS MIN, "
        "O.MAX_STATE AS MAX, O.STEP_STATE AS STEP, O.NAME AS NAME, "
        "replace(O.OPTION_LABELS, ',', '|') AS OPTION_LABELS FROM ORVLD_RENDERING AS O "
        "WHERE O.ID = " +
        libledger::sql_literal(id) + ";";

    libledger::db_request* request = new (std::nothrow) libledger::db_request(DB_PORT, statement.c_str());
    if (request == nullptr) {
        own_error("m2mclientbrowser->readFromDB error connecting to DB manager");
        return RESULT_DB_FAILURE;
    }
    int result = RESULT_DB_FAILURE;
    if (request->get_last_error() != nullptr) {
        own_error("m2mremotableobject->readFromDB query error from tarn server: %s",
                  request->get_last_error());
    } else if (request->get_rows_num() < 1) {
        error("m2mremotableobject->readFromDB error retrieving information from DB");
        result = m2mobjectcache::NOT_FOUND;
    } else if (request->rows.empty()) {
        error("m2mremotableobject->readFromDB error retrieving information of the sql result");
    } else {
        ID = strtol(firstRowText(*request, "ID").c_str(), nullptr, 10);
        name = firstRowText(*request, "NAME");
        mode = strtol(firstRowText(*request, "MODE").c_str(), nullptr, 10) != 0
                   ? RENDERING_MODE_WITH_OPTIONS
                   : RENDERING_MODE_WITHOUT_OPTIONS;
        min = strtof(firstRowText(*request, "MIN").c_str(), nullptr);
        max = strtof(firstRowText(*request, "MAX").c_str(), nullptr);
        step = strtof(firstRowText(*request, "STEP").c_str(), nullptr);
        setOptionLabels(firstRowText(*request, "OPTION_LABELS"));
        result = RESULT_OK;
    }
    delete request;

    // The first successful read of an ID is cached; an entry already there
    // stays.  A failed read, or one that found no row, leaves the cache as
    // it was, so the next request for the ID reads again.
    if (result == RESULT_OK) {
        m2mobjectcache::keepCopy(cachedRenderingList, ID, this);
    }
    return result;
}

json_t* M2MRendering::encodeJSON() {
    json_t* object = json_object();
    if (object == nullptr) {
        return nullptr;
    }
    // Reals are widened from single precision, so 0.1 goes out as
    // 0.10000000149011612: the peers expect exactly what jansson writes.
    const char* const rangeTags[] = {"min", "max", "step"};
    const float rangeValues[] = {min, max, step};
    for (int i = 0; i < 3; ++i) {
        if (json_object_set_new(object, rangeTags[i], json_real(static_cast<double>(rangeValues[i]))) != 0) {
            error("m2mrendering->encodeJSON error adding tag <%s>", rangeTags[i]);
        }
    }
    if (optionLabels == nullptr || optionLabels->empty()) {
        return object;
    }

    json_t* values = json_array();
    for (const auto& option : *optionLabels) {
        json_t* element = json_object();
        if (element == nullptr) {
            continue;
        }
        bool complete = true;
        if (json_object_set_new(element, "value", json_string(option.first.c_str())) != 0) {
            error("m2mrendering->encodeJSON error adding tag <%s>", "value");
            complete = false;
        }
        if (json_object_set_new(element, "label", json_string(option.second.c_str())) != 0) {
            error("m2mrendering->encodeJSON error adding tag <%s>", "label");
            complete = false;
        }
        if (!complete) {
            json_decref(element);
            continue;
        }
        if (json_array_append_new(values, element) != 0) {
            error("m2mrendering->encodeJSON error adding value <%s> to allowed values list",
                  option.first.c_str());
        }
    }
    if (json_object_set_new(object, "allowed_values", values) != 0) {
        error("m2mrendering->encodeJSON error adding tag <%s>", "allowed_values");
    }
    return object;
}

std::shared_ptr<M2MRendering> M2MRendering::getNewRendering(long id) { return getNewRendering(id, nullptr); }

std::shared_ptr<M2MRendering> M2MRendering::getNewRendering(long id, int* outcome) {
    // Called on a cache miss: the temporary reads the row and caches a copy
    // when the read was whole.
    return m2mobjectcache::cachedOrLoaded(
        cachedRenderingList, id, [id] { return M2MRendering().readFromDB(id); }, outcome);
}

void M2MRendering::deleteCache() { m2mobjectcache::release(cachedRenderingList); }
