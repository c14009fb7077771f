// M2MDoActionRequestDatagram: object and item entries, and the four lists.
#include "peerlink/m2mdoactionrequestdatagram.h"

#include "libstrata/Cstylecode.h"
#include "peerlink/m2mdatagramfields.h"

namespace fields = m2mdatagramfields;

namespace {

// Decodes nested object and item entries into four parallel lists and encodes those lists back
// into nested entries. The text constructor walks "objects" through parseObjectJSON, which passes
// each item with its object's ID to parseItemJSON, where one entry is appended to each list.
// encodeJSON walks the lists in step and groups neighbouring items of equal ID. This helper logs a
// tag that could not be read, and decoding goes on after it.
void logMissing(const char* tag) {
    error("m2mdoactionrequestdatagram->M2MDoActionRequestDatagram( string ) error parsing tag <%s> with error: %s",
          tag, "");
}

}  // namespace

M2MDoActionRequestDatagram::M2MDoActionRequestDatagram(M2MDoActionRequestDatagram* other)
    : M2MRequestDatagram(other) {
    if (other != nullptr) {
        // The setters copy each list, and a list the source does not hold stays null here.
        setObjectIDList(other->getObjectIDList());
        setObjectTagList(other->getObjectTagList());
        setActionList(other->getActionList());
        setActionValueList(other->getActionValueList());
    }
}

M2MDoActionRequestDatagram::M2MDoActionRequestDatagram(const std::string& text)
    : M2MRequestDatagram(text) {
    json_error_t loadError;
    json_t* root = fields::load(text, fields::DECODE_ANY, &loadError);
    if (root == nullptr) {
        error("m2mdoactionrequestdatagram->M2MDoActionRequestDatagram( string ) error loading the JSON <%s>",
              printableText(text).c_str());
        return;
    }
    // A root that is not an object yields a null member, which is logged here. An empty array
    // counts as read: nothing is logged and no list is made.
    if (!fields::forEachEntry(json_object_get(root, "objects"),
                      [this](json_t* entry) { parseObjectJSON(entry); })) {
        error("m2mdoactionrequestdatagram->M2MDoActionRequestDatagram( string ) error loading the JSON tag <%s>",
              "objects");
    }
    // The tree can go now, because the parse steps stored their own strings and numbers.
    json_decref(root);
}

M2MDoActionRequestDatagram::~M2MDoActionRequestDatagram() {
    // The casts pick the list overload of each setter rather than the appending one; given null,
    // it frees the held list and stores none.
    setObjectIDList(static_cast<const std::list<long>*>(nullptr));
    setObjectTagList(static_cast<const std::list<std::string>*>(nullptr));
    setActionList(static_cast<const std::list<std::string>*>(nullptr));
    setActionValueList(static_cast<const std::list<std::string>*>(nullptr));
}

void M2MDoActionRequestDatagram::parseObjectJSON(json_t* entry) {
    int id = 0;
    // Both 12 and "12" give 12. After a failure the items are still parsed, under object 0.
    if (!fields::readObjectID(entry, "id", &id)) {
        logMissing("id");
        id = 0;
    }
    long objectID = id;
    // An entry without "items" adds nothing to the lists, so its ID leaves no trace in the
    // message.
    if (!fields::forEachEntry(json_object_get(entry, "items"),
                      [this, objectID](json_t* item) { parseItemJSON(objectID, item); })) {
        logMissing("items");
    }
}

void M2MDoActionRequestDatagram::parseItemJSON(long objectID, json_t* entry) {
    std::string name;
    std::string action;
    std::string value;
    const struct {
        const char* tag;
        std::string* field;
    } members[] = {{"name", &name}, {"action", &action}, {"action_value", &value}};
    // The loop goes on after a failure so that each unreadable tag gets its own log line. An empty
    // text is read without a log line, yet it drops the item below.
    for (const auto& member : members) {
        if (!fields::readText(entry, member.tag, member.field)) {
            logMissing(member.tag);
        }
    }
    // The four lists grow together or not at all.
    if (name.empty() || action.empty() || value.empty()) {
        return;
    }
    // The ID is repeated for each item: object 12 with two items appends 12 twice.
    setObjectIDList(objectID);
    setObjectTagList(name);
    setActionList(action);
    setActionValueList(value);
}

void M2MDoActionRequestDatagram::setObjectIDList(const std::list<long>* list) {
    // Only this list changes, so a caller that replaces one list must replace the other three to
    // keep the lengths equal.
    fields::replaceWithCopy(objectIDs, list);
}
void M2MDoActionRequestDatagram::setObjectTagList(const std::list<std::string>* list) {
    fields::replaceWithCopy(itemNames, list);
}
void M2MDoActionRequestDatagram::setActionList(const std::list<std::string>* list) {
    fields::replaceWithCopy(actions, list);
}
void M2MDoActionRequestDatagram::setActionValueList(const std::list<std::string>* list) {
    fields::replaceWithCopy(actionValues, list);
}
void M2MDoActionRequestDatagram::setObjectIDList(long id) { fields::append(objectIDs, id); }
void M2MDoActionRequestDatagram::setObjectTagList(std::string name) {
    fields::append(itemNames, name);
}
void M2MDoActionRequestDatagram::setActionList(std::string action) {
    fields::append(actions, action);
}
void M2MDoActionRequestDatagram::setActionValueList(std::string value) {
    fields::append(actionValues, value);
}

json_t* M2MDoActionRequestDatagram::encodeJSON() {
    json_t* object = M2MRequestDatagram::encodeJSON();
    if (object == nullptr) {
        return nullptr;
    }
    json_t* entries = json_array();
    // The items of the run being built; its object entry is made and handed
    // over once the run ends, so no value is used after it was given away.
    json_t* items = nullptr;
    // Meaningful only while items is not null.
    long runID = 0;
    // The tag of the first addition that failed.  The encoding stops there,
    // so that no entry goes out silently short of an item (a text that is not
    // valid UTF-8 makes no JSON string).
    const char* failed = nullptr;
    auto endRun = [&entries, &items, &runID, &failed]() {
        if (items == nullptr) {
            return;
        }
        // Each call below releases what it was given, also when it fails.
        json_t* run = items;
        // Cleared before the run is given away, so the json_decref after the loop cannot release
        // it a second time.
        items = nullptr;
        json_t* entry = json_object();
        if (json_object_set_new(entry, "id", json_integer(runID)) != 0) {
            failed = "id";
            // The run was not handed over yet, so it is released separately from the entry; in the
            // next branch the failed call has already released it.
            json_decref(run);
            json_decref(entry);
        } else if (json_object_set_new(entry, "items", run) != 0) {
            failed = "items";
            json_decref(entry);
        } else if (json_array_append_new(entries, entry) != 0) {
            failed = "items";
        }
    };
    // If one of the lists is null, the loop is skipped and "objects" goes out as an empty array.
    if (objectIDs != nullptr && itemNames != nullptr && actions != nullptr &&
        actionValues != nullptr) {
        auto id = objectIDs->begin();
        auto name = itemNames->begin();
        auto action = actions->begin();
        auto value = actionValues->begin();
        // The walk ends with the shortest list: three IDs with two names give two items.
        for (; failed == nullptr && id != objectIDs->end() && name != itemNames->end() &&
               action != actions->end() && value != actionValues->end();
             ++id, ++name, ++action, ++value) {
            // Only neighbours are grouped: the IDs 12, 12, 7, 12 give three entries, for 12 with
            // two items, for 7 and for 12 again.
            if (items != nullptr && *id != runID) {
                endRun();
                if (failed != nullptr) {
                    break;
                }
            }
            if (items == nullptr) {
                items = json_array();
                runID = *id;
            }
            json_t* item = json_object();
            const struct {
                const char* tag;
                const std::string& text;
            } members[] = {{"name", *name}, {"action", *action}, {"action_value", *value}};
            for (const auto& member : members) {
                // json_string gives null for invalid UTF-8, and setting a null value fails, which
                // is how such a text is noticed.
                if (json_object_set_new(item, member.tag, json_string(member.text.c_str())) != 0) {
                    failed = member.tag;
                    break;
                }
            }
            if (failed != nullptr) {
                // The item is not in the array yet, so it needs its own release; a failed append
                // releases it by itself.
                json_decref(item);
            } else if (json_array_append_new(items, item) != 0) {
                failed = "items";
            }
        }
        if (failed == nullptr) {
            // The loop closes a run only when the ID changes, so the last run is closed here.
            endRun();
        }
        // Still set only when a failure cut a run short; otherwise it is null, which json_decref
        // accepts.
        json_decref(items);
    }
    if (failed != nullptr) {
        error("m2mdoactionrequestdatagram->encodeJSON error adding tag <%s>", failed);
        // Finished entries are dropped too: the message goes out with its header but without
        // "objects", rather than with part of the actions.
        json_decref(entries);
        return object;
    }
    if (json_object_set_new(object, "objects", entries) != 0) {
        error("m2mdoactionrequestdatagram->encodeJSON error adding tag <%s>", "objects");
    }
    return object;
}
