// The rules by which every peer-protocol message reads its fields from a
// received text and keeps the lists and maps it holds, in one place so that
// the decoders of the ten messages cannot drift apart.
//
// Kinds of value of a received tag:
//   text     only a JSON string;
//   integer  a JSON integer, of which the low 32 bits are taken as a signed
//            int, or a JSON string read by strtol in base 10 (leading blanks,
//            a sign, the digits up to the first other character; 0 without
//            digits), a value outside the int range becoming its nearest limit;
//   flag     a JSON integer, set when any of its 64 bits is not 0, or a JSON
//            string, set when the integer reading above is not 0.
// Anything else (reals, true and false, null, arrays, objects) is mistyped.
//
// Object IDs are integers with one difference: a number outside the ID's
// range (an int's; a long's for the discovery's context) is no ID at all,
// since its low bits or its nearest limit would name another object (the ID
// 4294967308 would act on object 12).  Each message treats it as it treats a
// text that is not a number.
//
// Ownership: a message holds each list or map through a pointer it owns; a
// setter stores a deep copy (none for null) and the caller keeps what it
// passed.  Lists of shared object pointers copy the pointers, not the objects.
#ifndef PEERLINK_M2MDATAGRAMFIELDS_H
#define PEERLINK_M2MDATAGRAMFIELDS_H

#include <jansson.h>

#include <list>
#include <map>
#include <string>

namespace m2mdatagramfields {

// JSON_DECODE_ANY of jansson: any JSON value may stand at the top of a text.
const size_t DECODE_ANY = JSON_DECODE_ANY;

// Loads a received text (up to its first zero byte) with the given flags;
// null on failure, with jansson's error in loadError.
json_t* load(const std::string& text, size_t flags, json_error_t* loadError);

// The text with the values of the members named "password" and "token"
// (also when the name is written with JSON escapes) replaced by
// "<NOT PRINTED>" (the rule is M2MDatagram::printableText's);
// masked tells whether anything was replaced.
std::string maskSecrets(const std::string& text, bool* masked);

// The base library's escape_control_bytes: C0 and C1 controls, DEL and every
// byte outside well-formed UTF-8 written as \xNN, so that a text received
// from a peer cannot start a log line of its own or drive the terminal that
// shows the log.  No other byte changes.
std::string escapeControlBytes(const std::string& text);

// jansson's error text as it may enter a log line about the text.  jansson
// quotes up to 20 bytes of the input near the error; when the text holds a
// password or token value, that quote could be part of it, so it is hidden.
std::string printableError(const std::string& text, const json_error_t& loadError);

// The readers of a member of an object; each returns false when the member is
// absent or of a kind that the reader does not accept, and then leaves the
// field alone.  A root that is not an object has no members.
bool readText(json_t* root, const char* tag, std::string* field);
bool readInteger(json_t* root, const char* tag, int* field);
bool readFlag(json_t* root, const char* tag, bool* field);

// The same rules applied to a value itself.
bool integerValue(json_t* value, int* field);
bool flagValue(json_t* value, bool* field);

// strtol in base 10 without end pointer, saturated to the int range.
int integerFromText(const char* text);

// Object IDs (see above).  objectIDValue reads a JSON integer or string as
// the integer rule does, except that a number outside the int range gives 0,
// as a text without digits does; isObjectIDInteger is true for a JSON
// integer inside the int range only; idFromText is strtol in base 10 with 0
// for a number outside [lowest, highest].
bool objectIDValue(json_t* value, int* field);
bool readObjectID(json_t* root, const char* tag, int* field);
bool isObjectIDInteger(json_t* value);
long idFromText(const char* text, long lowest, long highest);

// "object_ids" as the unregister and change-status requests read it: one ID
// per element of an array (0 for an element that is not a JSON integer
// inside the ID's range), exactly one for anything else, the absence of the
// member included; an empty array appends nothing.  Nothing is logged.
void readIDsLeniently(json_t* root, std::list<long>*& ids);

// Adds "object_ids" as a JSON array of the IDs in list order.  A failure is
// logged under the source's name (such as "m2mregisterrequestdatagram"): an
// ID that cannot be appended leaves the member out.
void addIDArray(json_t* object, const std::list<long>& ids, const char* source);

// The entries of "objects" and "items" of the do-action and get-status
// requests: an array gives one entry per element, a single object is the
// only entry; false (nothing parsed) for anything else.
template <class Parse>
bool forEachEntry(json_t* member, Parse parse) {
    if (json_is_array(member)) {
        size_t index;
        json_t* element;
        json_array_foreach(member, index, element) { parse(element); }
        return true;
    }
    if (json_is_object(member)) {
        parse(member);
        return true;
    }
    return false;
}

// Deep copies for the setters and the copy constructors; null for null.
template <class T>
std::list<T>* copyOf(const std::list<T>* list) {
    return list == nullptr ? nullptr : new std::list<T>(*list);
}

// The item name map: object ID to a list of item names, owned with its lists.
typedef std::map<long, std::list<std::string>*> TagMap;
TagMap* copyOf(const TagMap* map);
void release(TagMap* map);

// Replaces an owned container by a copy of the given one; the copy is made
// before the old one is freed, so that a message may be given its own.
template <class T>
void replaceWithCopy(std::list<T>*& held, const std::list<T>* given) {
    std::list<T>* copy = copyOf(given);
    delete held;
    held = copy;
}
void replaceWithCopy(TagMap*& held, const TagMap* given);

// Appends one entry, making the list first when none is held.
template <class T>
void append(std::list<T>*& held, const T& value) {
    if (held == nullptr) {
        held = new std::list<T>();
    }
    held->push_back(value);
}

}  // namespace m2mdatagramfields

#endif
