// The relay's reader of option strings, and the small list it fills.
//
// An option string is the OPTIONALP text of an object: items of a name, "="
// and a value, joined by "|" ("ip_address='10.0.0.5'|bridge_port=7000").
// parse_optionalp_variables turns it into a list of typed variables:
//   - a value holding an apostrophe is a string: the text between the first
//     apostrophe and the next one (or the end); what stands before the first
//     apostrophe is dropped;
//   - TRUE or FALSE, in any case, is a boolean 1 or 0;
//   - a value holding "." or "," must read whole as a double, any other value
//     whole as a decimal long (the empty value is the long 0); a value that
//     does not stays a string, after a warning line.
// An item without "=" is dropped, and a second "=" ends the value.  New
// elements go in front of the list, so the item written last comes first,
// and optionalp_variables_find returns the last item of a name.
//
// Every text and element is allocated with xmalloc and released with xfree
// (libstrata/memory.h); an element owns its data and frees it after running
// the data's free callback.
#ifndef CENTRALRELAY_UTILITY_H
#define CENTRALRELAY_UTILITY_H

typedef struct linkedlist_element {
  int in_use;                     // 1 while the element is in a list
  void* data;                     // owned by the element
  void (*free_data)(void* data);  // run on the data before it is freed; may be NULL
  struct linkedlist_element* next;
} linkedlist_element;

typedef struct linkedlist {
  int count;
  linkedlist_element* first;  // the element added last; NULL when empty
} linkedlist;

// The types of an optionalp_variable.
enum {
  OPTIONALP_TYPE_NONE = 0,
  OPTIONALP_TYPE_STRING = 1,
  OPTIONALP_TYPE_LONG = 2,
  OPTIONALP_TYPE_DOUBLE = 3,
  OPTIONALP_TYPE_BOOLEAN = 4
};

typedef struct optionalp_variable {
  char* name;         // owned
  int type;           // OPTIONALP_TYPE_...
  char* text;         // owned, always set: the value as written (a string without apostrophes)
  long long_value;    // OPTIONALP_TYPE_LONG
  double double_value;  // OPTIONALP_TYPE_DOUBLE
  int boolean_value;  // OPTIONALP_TYPE_BOOLEAN: 0 or 1
} optionalp_variable;

// ---- The list --------------------------------------------------------------

// An empty list (count 0).
linkedlist* linkedlist_new();
// Puts a new element holding data in front: 0, or -1 after an error line
// when *list is NULL (or the element cannot be allocated).
int linkedlist_add(linkedlist** list, void* data, void (*free_data)(void*));
// The count, -1 for NULL.
int linkedlist_count(linkedlist* list);
// The data of the front element (the one added last), of the last element
// (the one added first); NULL for a NULL or empty list.
void* linkedlist_get_first(linkedlist* list);
void* linkedlist_get_last(linkedlist* list);
// Walks from the front: the first data that the predicate accepts when
// first is not 0, else the last one; NULL when none.
void* linkedlist_find(linkedlist** list, int (*predicate)(void* data), int first);
void* linkedlist_find_first(linkedlist** list, int (*predicate)(void* data));
// Runs the free callback on the data, frees the data and the element, sets
// *element to NULL.
void linkedlist_element_free(linkedlist_element** element);
// Removes and frees every element whose data the predicate accepts, keeping
// the others in order: how many, -1 for no list.
int linkedlist_remove_if(linkedlist** list, int (*predicate)(void* data));
// Frees every element and the header and sets *list to NULL.
void linkedlist_free(linkedlist** list);
// Writes the list as information lines, each data through to_string (which
// returns a new text, or NULL) when it is given.
void linkedlist_print(linkedlist* list, char* (*to_string)(void* data));

// ---- Option-string variables -----------------------------------------------

// A zeroed variable.
optionalp_variable* optionalp_variable_new();
// The free callback of a variable: frees name and text and zeroes every
// member; the variable's own storage is freed by its element.
void optionalp_variable_free(void* variable);

// The variables of an option string, always a new list (empty for NULL or
// ""); the caller frees it with linkedlist_free.  The text is cut in place:
// pass a writable copy that the caller owns.
linkedlist* parse_optionalp_variables(char* text);
// The first variable from the front whose name equals name in any case;
// NULL for a NULL list or name.
optionalp_variable* optionalp_variables_find(linkedlist* list, const char* name);
// Removes every variable whose name begins with key, in any case: how many,
// -1 for no list.
int optionalp_variables_remove(linkedlist* list, const char* key);
// Removes every variable whose name begins with name (not only the one of
// that name), then puts a new variable with copies of name and text in
// front, converted by type (a boolean from a decimal long: "1" or "0"); a
// text that does not convert makes a string after an error line.  0, or -1
// for a NULL list, name or text or a type outside 0 to 4.
int optionalp_variables_insertorreplace(linkedlist* list, char* name, char* text, int type);
// The list as an option string, front first: strings between apostrophes,
// numbers and booleans as their text, no trailing "|"; a new text.
char* optionalp_variables_to_string(linkedlist* list);

#endif
