// The value kinds and container copies shared by every message (see the header).
#include "peerlink/m2mdatagramfields.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "libstrata/Cstylecode.h"
#include "libstrata/memory.h"


namespace m2mdatagramfields {

// Reads typed values out of jansson trees, writes object IDs back into them, and masks secrets in
// text bound for the log. The readers that return bool share one contract: false means the member
// was missing or of another kind, and the field keeps its earlier value. Numbers may come as JSON
// integers or as text; one out of range wraps or saturates as a plain integer but becomes 0 as an
// object ID. The map functions at the end copy deeply, because a map owns the values it points to.
json_t* load(const std::string& text, size_t flags, json_error_t* loadError) {
    return json_loads(text.c_str(), flags, loadError);
}

// jansson's message can quote the input near the failure, which may hold a secret. The masked copy
// is thrown away here, since only the flag matters: if the text held any secret, the whole quote
// goes, wherever the secret stood.
std::string printableError(const std::string& text, const json_error_t& loadError) {
    std::string message = loadError.text;
    bool masked = false;
    maskSecrets(text, &masked);
    if (masked) {
        size_t near = message.find(" near '");
        if (near != std::string::npos) {
            message = message.substr(0, near) + " near '<NOT PRINTED>'";
        }
    }
    return escapeControlBytes(message);
}

namespace {

const char* const HIDDEN_VALUE = "\"<NOT PRINTED>\"";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end (one past) of the value that begins at start: a string up to its
// closing quote, anything else up to the next comma, closing brace or
// closing bracket; the end of the text when there is none.
size_t valueEnd(const std::string& text, size_t start) {
    size_t n = text.size();
    if (start < n && text[start] == '"') {
        for (size_t i = start + 1; i < n; ++i) {
            // Skipping the escaped character keeps \" from ending the value. A backslash as the
            // last byte moves i past n, and the whole rest counts as the value.
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return n;
    }
    size_t end = text.find_first_of(",}]", start);
    return end == std::string::npos ? n : end;
}

// Whether the content of a string, read as the decoders read it, is the name
// of a secret.  jansson itself undoes the escapes, so that a name the attach
// takes for "password" ("pass\u0077ord", say) is masked too.
bool isSecretName(const std::string& content) {
    if (content.find('\\') == std::string::npos) {
        return content == "password" || content == "token";
    }
    std::string quoted = "\"" + content + "\"";
    json_error_t loadError;
    // A bare string is no array or object, so jansson refuses it without JSON_DECODE_ANY. Broken
    // escapes give null, which leaves decoded empty and matches neither name.
    json_t* name = json_loadb(quoted.data(), quoted.size(), JSON_DECODE_ANY, &loadError);
    std::string decoded = json_is_string(name) ? json_string_value(name) : "";
    json_decref(name);
    return decoded == "password" || decoded == "token";
}

}  // namespace

// Copies the text in one pass and swaps only secret values: {"token": "ab","x":1} becomes
// {"token": "<NOT PRINTED>","x":1}. It needs no valid JSON, so cut-off datagrams are handled too.
std::string maskSecrets(const std::string& text, bool* masked) {
    *masked = false;
    std::string out;
    out.reserve(text.size());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        char c = text[i];
        out += c;
        ++i;
        if (c != '"') {
            continue;
        }
        // A string opens: copy it up to its closing quote; inside it a
        // backslash makes the next character ordinary.
        size_t contentStart = i;
        bool closed = false;
        while (i < n) {
            char d = text[i++];
            out += d;
            if (d == '\\') {
                if (i < n) {
                    out += text[i++];
                }
            } else if (d == '"') {
                closed = true;
                break;
            }
        }
        if (!closed) {
            break;
        }
        // i is already one past the closing quote, hence the 1 taken off the length.
        std::string content = text.substr(contentStart, i - 1 - contentStart);
        if (!isSecretName(content)) {
            continue;
        }
        size_t j = i;
        while (j < n && isBlank(text[j])) {
            ++j;
        }
        if (j >= n || text[j] != ':') {
            continue;  // a value, not a name
        }
        ++j;
        while (j < n && isBlank(text[j])) {
            ++j;
        }
        // j only looked ahead, so the colon and blanks are not in out yet. The scan then resumes
        // at the comma or bracket after the value, which the main loop copies.
        out.append(text, i, j - i);
        out += HIDDEN_VALUE;
        i = valueEnd(text, j);
        *masked = true;
    }
    return out;
}

std::string escapeControlBytes(const std::string& text) {
    return escape_control_bytes(text);
}

// Text without leading digits gives 0, and "12ab" gives 12. "9999999999" gives INT_MAX, whatever
// the width of long.
int integerFromText(const char* text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// An integer wraps where a text saturates: 4294967297 is read as 1.
bool integerValue(json_t* value, int* field) {
    if (json_is_integer(value)) {
        // The low 32 bits, as the protocol's 32-bit fields have always read them.
        *field = static_cast<int>(static_cast<uint32_t>(json_integer_value(value)));
        return true;
    }
    if (json_is_string(value)) {
        *field = integerFromText(json_string_value(value));
        return true;
    }
    return false;
}

// Returns 0 instead of the nearest bound, since a clamped ID would name a different object. The
// ERANGE test matters where long is as narrow as the bounds, because strtol's saturated result
// would pass the comparison. errno is cleared first because strtol leaves it alone on success.
long idFromText(const char* text, long lowest, long highest) {
    errno = 0;
    long value = strtol(text, nullptr, 10);
    if (errno == ERANGE || value < lowest || value > highest) {
        return 0;
    }
    return value;
}

bool isObjectIDInteger(json_t* value) {
    if (!json_is_integer(value)) {
        return false;
    }
    json_int_t number = json_integer_value(value);
    return number >= INT_MIN && number <= INT_MAX;
}

// An ID out of range still counts as read: 4294967297 stores 0 and returns true, where
// integerValue would store 1.
bool objectIDValue(json_t* value, int* field) {
    if (json_is_integer(value)) {
        *field = isObjectIDInteger(value) ? static_cast<int>(json_integer_value(value)) : 0;
        return true;
    }
    if (json_is_string(value)) {
        *field = static_cast<int>(idFromText(json_string_value(value), INT_MIN, INT_MAX));
        return true;
    }
    return false;
}

bool readObjectID(json_t* root, const char* tag, int* field) {
    return objectIDValue(json_object_get(root, tag), field);
}

// The integer is compared at full width, so 4294967296 is true although its low 32 bits are zero.
// JSON true and false are not accepted, and the text "true" reads as 0, hence false.
bool flagValue(json_t* value, bool* field) {
    if (json_is_integer(value)) {
        *field = json_integer_value(value) != 0;
        return true;
    }
    if (json_is_string(value)) {
        *field = integerFromText(json_string_value(value)) != 0;
        return true;
    }
    return false;
}

bool readText(json_t* root, const char* tag, std::string* field) {
    json_t* value = json_object_get(root, tag);
    if (!json_is_string(value)) {
        return false;
    }
    *field = json_string_value(value);
    return true;
}

bool readInteger(json_t* root, const char* tag, int* field) {
    return integerValue(json_object_get(root, tag), field);
}

bool readFlag(json_t* root, const char* tag, bool* field) {
    return flagValue(json_object_get(root, tag), field);
}

// A member that is no array is taken as a list of one, and a missing member adds a single 0.
// Unusable elements add 0 and keep their place, texts included: [5,"7",3000000000] adds 5, 0, 0.
// An empty array adds nothing.
void readIDsLeniently(json_t* root, std::list<long>*& ids) {
    auto idOf = [](json_t* value) {
        return isObjectIDInteger(value) ? static_cast<long>(json_integer_value(value)) : 0L;
    };
    json_t* member = json_object_get(root, "object_ids");
    if (!json_is_array(member)) {
        append(ids, idOf(member));
        return;
    }
    size_t index;
    json_t* element;
    json_array_foreach(member, index, element) { append(ids, idOf(element)); }
}

void addIDArray(json_t* object, const std::list<long>& ids, const char* source) {
    json_t* array = json_array();
    for (long id : ids) {
        if (json_array_append_new(array, json_integer(id)) != 0) {
            error("%s->encodeJSON error adding object id <%ld>", source, id);
            // A partial list is never sent: the array is dropped and the object stays without the
            // tag.
            json_decref(array);
            return;
        }
    }
    // json_object_set_new takes over the array even when it fails, so releasing it here would free
    // it twice.
    if (json_object_set_new(object, "object_ids", array) != 0) {
        error("%s->encodeJSON error adding tag <%s>", source, "object_ids");
    }
}

// The values are copied as well, not just their pointers, because release deletes them with their
// map.
TagMap* copyOf(const TagMap* map) {
    if (map == nullptr) {
        return nullptr;
    }
    TagMap* copy = new TagMap();
    for (const auto& entry : *map) {
        (*copy)[entry.first] = copyOf(entry.second);
    }
    return copy;
}

void release(TagMap* map) {
    if (map == nullptr) {
        return;
    }
    for (auto& entry : *map) {
        delete entry.second;
    }
    delete map;
}

void replaceWithCopy(TagMap*& held, const TagMap* given) {
    // The copy comes first because given may be the held map itself, which release would destroy
    // before it was read. A null given leaves held null.
    TagMap* copy = copyOf(given);
    release(held);
    held = copy;
}

}  // namespace m2mdatagramfields
