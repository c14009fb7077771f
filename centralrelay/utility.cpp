// The option-string reader and its list; the rules are in utility.h.
#include "centralrelay/utility.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libstrata/Cstylecode.h"
#include "libstrata/memory.h"

namespace {

// Reads the whole text as a decimal long (leading blanks and a sign
// allowed); false when the conversion fails or leaves characters over, with
// errno as the conversion left it.
bool read_whole_long(const char* text, long* value) {
  errno = 0;
  char* end = nullptr;
  long number = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = number;
  return true;
}

// The same for a double.
bool read_whole_double(const char* text, double* value) {
  errno = 0;
  char* end = nullptr;
  double number = strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = number;
  return true;
}

// Removes and frees every element whose data matches, keeping the order of
// the others; how many.
template <class Match>
int remove_where(linkedlist* list, Match matches) {
  int removed = 0;
  linkedlist_element** link = &list->first;
  while (*link != nullptr) {
    linkedlist_element* element = *link;
    if (matches(element->data)) {
      *link = element->next;
      linkedlist_element_free(&element);
      --list->count;
      ++removed;
    } else {
      link = &element->next;
    }
  }
  return removed;
}

bool name_begins_with(const void* data, const char* prefix) {
  const optionalp_variable* variable = static_cast<const optionalp_variable*>(data);
  return variable != nullptr && variable->name != nullptr &&
         strncasecmp(variable->name, prefix, strlen(prefix)) == 0;
}

// Gives a parsed value its type: a string unless it is a boolean word or
// reads whole as a number.
void type_parsed_value(optionalp_variable* variable, const char* value) {
  variable->type = OPTIONALP_TYPE_STRING;
  if (strcasecmp(value, "TRUE") == 0 || strcasecmp(value, "FALSE") == 0) {
    variable->type = OPTIONALP_TYPE_BOOLEAN;
    variable->boolean_value = strcasecmp(value, "TRUE") == 0 ? 1 : 0;
  } else if (strpbrk(value, ".,") != nullptr) {
    if (read_whole_double(value, &variable->double_value)) {
      variable->type = OPTIONALP_TYPE_DOUBLE;
    } else {
      int failure = errno;  // read before the escape's allocation
      warning("utility->parse_optionalp_variables error converting in double the string '%s': %s",
              escape_control_bytes(value).c_str(), strerror(failure));
    }
  } else if (read_whole_long(value, &variable->long_value)) {
    variable->type = OPTIONALP_TYPE_LONG;
  } else {
    int failure = errno;
    warning("utility->parse_optionalp_variables error converting in long the string '%s': %s",
            escape_control_bytes(value).c_str(), strerror(failure));
  }
}

// One item "name=value"; NULL for an item without "=".
optionalp_variable* parse_item(char* item) {
  char* equals = strchr(item, '=');
  if (equals == nullptr) return nullptr;
  *equals = '\0';
  char* value = equals + 1;
  char* second = strchr(value, '=');
  if (second != nullptr) *second = '\0';

  optionalp_variable* variable = optionalp_variable_new();
  if (variable == nullptr) return nullptr;
  variable->name = xstrcpy(nullptr, item);
  char* apostrophe = strchr(value, '\'');
  if (apostrophe != nullptr) {
    char* quoted = apostrophe + 1;
    char* closing = strchr(quoted, '\'');
    if (closing != nullptr) *closing = '\0';
    variable->type = OPTIONALP_TYPE_STRING;
    variable->text = xstrcpy(nullptr, quoted);
  } else {
    variable->text = xstrcpy(nullptr, value);
    type_parsed_value(variable, value);
  }
  return variable;
}

void free_variable_storage(optionalp_variable* variable) {
  optionalp_variable_free(variable);
  xfree(variable);
}

}  // namespace

// ---- The list --------------------------------------------------------------

linkedlist* linkedlist_new() {
  return static_cast<linkedlist*>(xmalloc(static_cast<int>(sizeof(linkedlist))));
}

int linkedlist_add(linkedlist** list, void* data, void (*free_data)(void*)) {
  if (list == nullptr || *list == nullptr) {
    error("utility->linkedlist_add error: parameter list is null");
    return -1;
  }
  linkedlist_element* element =
      static_cast<linkedlist_element*>(xmalloc(static_cast<int>(sizeof(linkedlist_element))));
  if (element == nullptr) return -1;
  element->in_use = 1;
  element->data = data;
  element->free_data = free_data;
  element->next = (*list)->first;
  (*list)->first = element;
  ++(*list)->count;
  return 0;
}

int linkedlist_count(linkedlist* list) {
  return list == nullptr ? -1 : list->count;
}

void* linkedlist_get_first(linkedlist* list) {
  if (list == nullptr || list->first == nullptr) return nullptr;
  return list->first->data;
}

void* linkedlist_get_last(linkedlist* list) {
  if (list == nullptr || list->first == nullptr) return nullptr;
  linkedlist_element* element = list->first;
  while (element->next != nullptr) element = element->next;
  return element->data;
}

void* linkedlist_find(linkedlist** list, int (*predicate)(void*), int first) {
  if (list == nullptr || *list == nullptr || predicate == nullptr) return nullptr;
  void* found = nullptr;
  for (linkedlist_element* element = (*list)->first; element != nullptr; element = element->next) {
    if (predicate(element->data)) {
      found = element->data;
      if (first != 0) break;
    }
  }
  return found;
}

void* linkedlist_find_first(linkedlist** list, int (*predicate)(void*)) {
  return linkedlist_find(list, predicate, 1);
}

void linkedlist_element_free(linkedlist_element** element) {
  if (element == nullptr || *element == nullptr) return;
  if ((*element)->free_data != nullptr) (*element)->free_data((*element)->data);
  xfree((*element)->data);
  xfree(*element);
  *element = nullptr;
}

int linkedlist_remove_if(linkedlist** list, int (*predicate)(void*)) {
  if (list == nullptr || *list == nullptr) return -1;
  if (predicate == nullptr) return 0;
  return remove_where(*list, [predicate](void* data) { return predicate(data) != 0; });
}

void linkedlist_free(linkedlist** list) {
  if (list == nullptr || *list == nullptr) return;
  linkedlist_element* element = (*list)->first;
  while (element != nullptr) {
    linkedlist_element* next = element->next;
    linkedlist_element_free(&element);
    element = next;
  }
  xfree(*list);
  *list = nullptr;
}

void linkedlist_print(linkedlist* list, char* (*to_string)(void*)) {
  info("utility->linkedlist_print --- start printing list");
  info("utility->linkedlist_print --- element count %d", linkedlist_count(list));
  for (linkedlist_element* element = list ? list->first : nullptr; element != nullptr;
       element = element->next) {
    info("utility->linkedlist_print --- element %p", static_cast<void*>(element));
    char* text = to_string != nullptr ? to_string(element->data) : nullptr;
    if (text != nullptr) {
      info("utility->linkedlist_print --- element %s", text);
      xfree(text);
    }
  }
  info("utility->linkedlist_print --- end printing list");
}

// ---- Option-string variables -----------------------------------------------

optionalp_variable* optionalp_variable_new() {
  return static_cast<optionalp_variable*>(xmalloc(static_cast<int>(sizeof(optionalp_variable))));
}

void optionalp_variable_free(void* data) {
  optionalp_variable* variable = static_cast<optionalp_variable*>(data);
  if (variable == nullptr) return;
  xfree(variable->name);
  xfree(variable->text);
  memset(variable, 0, sizeof *variable);
}

linkedlist* parse_optionalp_variables(char* text) {
  linkedlist* list = linkedlist_new();
  if (text == nullptr || list == nullptr) return list;
  char* item = text;
  while (item != nullptr) {
    char* bar = strchr(item, '|');
    if (bar != nullptr) *bar = '\0';
    // parse_item cuts the item at its "=": the error line below shows the
    // whole item from the copy taken first.
    const std::string whole = item;
    optionalp_variable* variable = parse_item(item);
    if (variable != nullptr && linkedlist_add(&list, variable, optionalp_variable_free) != 0) {
      error("utility->parse_optionalp_variables error adding element '%s' to linked list",
            escape_control_bytes(whole).c_str());
      free_variable_storage(variable);
    }
    item = bar != nullptr ? bar + 1 : nullptr;
  }
  return list;
}

optionalp_variable* optionalp_variables_find(linkedlist* list, const char* name) {
  if (list == nullptr || name == nullptr) return nullptr;
  for (linkedlist_element* element = list->first; element != nullptr; element = element->next) {
    optionalp_variable* variable = static_cast<optionalp_variable*>(element->data);
    if (variable != nullptr && variable->name != nullptr && strcasecmp(variable->name, name) == 0) {
      return variable;
    }
  }
  return nullptr;
}

int optionalp_variables_remove(linkedlist* list, const char* key) {
  if (list == nullptr) return -1;
  if (key == nullptr) return 0;
  return remove_where(list, [key](void* data) { return name_begins_with(data, key); });
}

int optionalp_variables_insertorreplace(linkedlist* list, char* name, char* text, int type) {
  if (list == nullptr || name == nullptr || text == nullptr || type < OPTIONALP_TYPE_NONE ||
      type > OPTIONALP_TYPE_BOOLEAN) {
    return -1;
  }
  optionalp_variables_remove(list, name);
  optionalp_variable* variable = optionalp_variable_new();
  if (variable == nullptr) return -1;
  variable->name = xstrcpy(nullptr, name);
  variable->text = xstrcpy(nullptr, text);
  variable->type = type;
  if (type == OPTIONALP_TYPE_DOUBLE) {
    if (!read_whole_double(text, &variable->double_value)) {
      int failure = errno;
      error("utility->optionalp_variables_insertorreplace error converting to double value '%s': %s",
            escape_control_bytes(text).c_str(), strerror(failure));
      variable->type = OPTIONALP_TYPE_STRING;
    }
  } else if (type == OPTIONALP_TYPE_LONG || type == OPTIONALP_TYPE_BOOLEAN) {
    long number = 0;
    if (!read_whole_long(text, &number)) {
      int failure = errno;
      error("utility->optionalp_variables_insertorreplace error converting to long value '%s': %s",
            escape_control_bytes(text).c_str(), strerror(failure));
      variable->type = OPTIONALP_TYPE_STRING;
    } else if (type == OPTIONALP_TYPE_LONG) {
      variable->long_value = number;
    } else {
      variable->boolean_value = number != 0 ? 1 : 0;
    }
  }
  if (linkedlist_add(&list, variable, optionalp_variable_free) != 0) {
    free_variable_storage(variable);
    return -1;
  }
  return 0;
}

char* optionalp_variables_to_string(linkedlist* list) {
  std::string text;
  for (linkedlist_element* element = list ? list->first : nullptr; element != nullptr;
       element = element->next) {
    optionalp_variable* variable = static_cast<optionalp_variable*>(element->data);
    if (variable == nullptr) continue;
    if (!text.empty()) text += '|';
    text += variable->name != nullptr ? variable->name : "";
    text += '=';
    const char* value = variable->text != nullptr ? variable->text : "";
    switch (variable->type) {
      case OPTIONALP_TYPE_STRING:
        text += '\'';
        text += value;
        text += '\'';
        break;
      case OPTIONALP_TYPE_LONG:
      case OPTIONALP_TYPE_DOUBLE:
      case OPTIONALP_TYPE_BOOLEAN:
        text += value;
        break;
      default:
        variable->type = OPTIONALP_TYPE_NONE;
        break;
    }
  }
  return xstrcpy(nullptr, text.c_str());
}
