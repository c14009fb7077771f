// The relay's option-string reader and its list: how each kind of item is
// typed, which items are dropped, which one a name finds, and the toolkit
// that writes a list back as text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "centralrelay/utility.h"
#include "libstrata/memory.h"
#include "tests/strata/log_capture.h"

namespace {

// A variable as "name|type|text|value" (the value of its type; nothing for a
// string), so that a whole list compares as one vector.
std::string describe(const optionalp_variable* variable) {
  std::string text = std::string(variable->name) + "|" + std::to_string(variable->type) + "|" +
                     variable->text;
  switch (variable->type) {
    case OPTIONALP_TYPE_LONG: return text + "|" + std::to_string(variable->long_value);
    // std::to_string writes six decimals, so 2.5 shows as 2.500000 here, while the text part keeps
    // the spelling of the input.
    case OPTIONALP_TYPE_DOUBLE: return text + "|" + std::to_string(variable->double_value);
    case OPTIONALP_TYPE_BOOLEAN: return text + "|" + std::to_string(variable->boolean_value);
    default: return text;
  }
}

// Follows the links from the front, so the item added last is described first. The cast holds only
// for lists of option variables, not for the number lists further down.
std::vector<std::string> describe(linkedlist* list) {
  std::vector<std::string> described;
  for (linkedlist_element* element = list->first; element != nullptr; element = element->next) {
    described.push_back(describe(static_cast<optionalp_variable*>(element->data)));
  }
  return described;
}

// Parses a writable copy of text; the caller frees the list.
linkedlist* parse(const std::string& text, std::string* copy) {
  *copy = text;
  // For an empty string this is the address of its terminating null, so the case "" reads an empty
  // text and not a null pointer.
  return parse_optionalp_variables(&(*copy)[0]);
}

// Quotes decide first: port='42' is a string (1), port=42 a long (2). Without quotes, true and
// False are booleans (4), a value with a point or comma is tried as a double (3), and the others
// as a long. A value that does not convert whole stays a string and is logged.
TEST(RelayOptionString, ItemsAreTypedByTheirValue) {
  struct Case {
    // An item without '=' is dropped, as are empty ones between bars. The value ends at a second
    // '=', so a=1=2 gives 1, and of ab'cd'ef only the quoted cd is kept. An empty name is allowed,
    // and an empty value is the long 0.
    const char* text;
    std::vector<std::string> variables;  // front first: the item written last comes first
    // Ends with the system's text for errno: a conversion that stops early at a letter leaves it
    // 0, "Success", while one that overflows sets the range error.
    const char* warning;                 // the one warning line expected, or nullptr
  } cases[] = {
      {"port='42'", {"port|1|42"}, nullptr},
      {"port=42", {"port|2|42|42"}, nullptr},
      {"port= 42", {"port|2| 42|42"}, nullptr},
      {"flag=true", {"flag|4|true|1"}, nullptr},
      {"flag=False", {"flag|4|False|0"}, nullptr},
      {"ratio=2.5", {"ratio|3|2.5|2.500000"}, nullptr},
      {"ratio=1,5", {"ratio|1|1,5"},
       "utility->parse_optionalp_variables error converting in double the string '1,5': Success"},
      {"ip_address=127.0.0.1", {"ip_address|1|127.0.0.1"},
       "utility->parse_optionalp_variables error converting in double the string '127.0.0.1': "
       "Success"},
      {"count=12abc", {"count|1|12abc"},
       "utility->parse_optionalp_variables error converting in long the string '12abc': Success"},
      {"count=99999999999999999999", {"count|1|99999999999999999999"},
       "utility->parse_optionalp_variables error converting in long the string "
       "'99999999999999999999': Numerical result out of range"},
      {"empty=", {"empty|2||0"}, nullptr},
      {"a=1=2", {"a|2|1|1"}, nullptr},
      {"=5", {"|2|5|5"}, nullptr},
      {"name=ab'cd'ef", {"name|1|cd"}, nullptr},
      {"name='open", {"name|1|open"}, nullptr},
      {"plain|b=2", {"b|2|2|2"}, nullptr},
      {"b=2|", {"b|2|2|2"}, nullptr},
      {"b=2||c=3", {"c|2|3|3", "b|2|2|2"}, nullptr},
      {"", {}, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::string copy;
    linkedlist* list = parse(c.text, &copy);
    EXPECT_EQ(c.variables, describe(list)) << c.text;
    // The list's own count has to agree with the number of elements found by walking it.
    EXPECT_EQ(static_cast<int>(c.variables.size()), linkedlist_count(list)) << c.text;
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.has(c.warning)) << c.text << "\n" << log.all();
    } else {
      // Dropping an item is silent: "plain|b=2" must log nothing.
      EXPECT_TRUE(LogCapture::lines().empty()) << c.text << "\n" << log.all();
    }
    linkedlist_free(&list);
    EXPECT_EQ(nullptr, list);
  }
  // A null text gives an empty list rather than null, which the caller still has to free.
  linkedlist* none = parse_optionalp_variables(nullptr);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(0, linkedlist_count(none));
  linkedlist_free(&none);
}

// New items go to the front and the search starts there, so of Port=1 and port=2 it finds 2. The
// whole name has to match: "por" finds nothing.
TEST(RelayOptionString, FindTakesTheLastItemOfANameInAnyCase) {
  std::string copy;
  linkedlist* list = parse("Port=1|other=x|port=2", &copy);
  optionalp_variable* found = optionalp_variables_find(list, "PORT");
  ASSERT_NE(nullptr, found);
  EXPECT_STREQ("2", found->text);
  EXPECT_EQ(nullptr, optionalp_variables_find(list, "por"));
  EXPECT_EQ(nullptr, optionalp_variables_find(list, nullptr));
  EXPECT_EQ(nullptr, optionalp_variables_find(nullptr, "port"));
  linkedlist_free(&list);
}

// The text comes out in reverse of the order it was read in. Values keep their spelling, 0.5 and
// TRUE, and 12abc, kept as a string because it is no number, gains quotes.
TEST(RelayOptionString, WrittenBackInListOrderWithStringsQuoted) {
  std::string copy;
  linkedlist* list = parse("a=1|b='x y'|c=TRUE|d=0.5|e=12abc", &copy);
  char* text = optionalp_variables_to_string(list);
  EXPECT_STREQ("e='12abc'|d=0.5|c=TRUE|b='x y'|a=1", text);
  xfree(text);
  linkedlist_free(&list);

  linkedlist* empty = linkedlist_new();
  text = optionalp_variables_to_string(empty);
  EXPECT_STREQ("", text);
  xfree(text);
  linkedlist_free(&empty);
  // Even without a list the result is an allocated empty string, to be freed with xfree like the
  // others.
  text = optionalp_variables_to_string(nullptr);
  EXPECT_STREQ("", text);
  xfree(text);
}

// Names are compared only over the length of the new one, without regard to case, so "port" also
// takes out PORT_ALT and portal. Unlike the search above, this can remove items of other names.
TEST(RelayOptionString, InsertOrReplaceRemovesEveryNameWithThatBeginning) {
  std::string copy;
  linkedlist* list = parse("port=1|PORT_ALT=2|portal=3|other=4", &copy);
  char port[] = "port";
  char value[] = "8080";
  EXPECT_EQ(0, optionalp_variables_insertorreplace(list, port, value, OPTIONALP_TYPE_LONG));
  EXPECT_EQ((std::vector<std::string>{"port|2|8080|8080", "other|2|4|4"}), describe(list));
  EXPECT_EQ(-1, optionalp_variables_insertorreplace(nullptr, port, value, OPTIONALP_TYPE_LONG));
  EXPECT_EQ(-1, optionalp_variables_insertorreplace(list, port, value, 5));
  EXPECT_EQ(-1, optionalp_variables_insertorreplace(list, port, nullptr, OPTIONALP_TYPE_LONG));
  // The refused calls must leave the list as it was, though its port item matches the name they
  // were given.
  EXPECT_EQ(2, linkedlist_count(list));
  linkedlist_free(&list);
}

// The caller names the type here. A text that does not convert is stored all the same, as a
// string, and the call still returns 0, so only the stored type and the log show it. Booleans are
// read as numbers: 1 converts, TRUE does not, though the reader accepts it.
TEST(RelayOptionString, InsertOrReplaceConvertsByType) {
  struct Case {
    const char* text;
    int type;
    const char* variable;
    const char* errorLine;  // or nullptr
  } cases[] = {
      {"12", OPTIONALP_TYPE_LONG, "v|2|12|12", nullptr},
      {"1", OPTIONALP_TYPE_BOOLEAN, "v|4|1|1", nullptr},
      {"0", OPTIONALP_TYPE_BOOLEAN, "v|4|0|0", nullptr},
      {"2.5", OPTIONALP_TYPE_DOUBLE, "v|3|2.5|2.500000", nullptr},
      {"any", OPTIONALP_TYPE_STRING, "v|1|any", nullptr},
      {"TRUE", OPTIONALP_TYPE_BOOLEAN, "v|1|TRUE",
       "utility->optionalp_variables_insertorreplace error converting to long value 'TRUE': Success"},
      {"1x", OPTIONALP_TYPE_LONG, "v|1|1x",
       "utility->optionalp_variables_insertorreplace error converting to long value '1x': Success"},
      {"x.5", OPTIONALP_TYPE_DOUBLE, "v|1|x.5",
       "utility->optionalp_variables_insertorreplace error converting to double value 'x.5': "
       "Success"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    linkedlist* list = linkedlist_new();
    std::string name = "v";
    std::string text = c.text;
    ASSERT_EQ(0, optionalp_variables_insertorreplace(list, &name[0], &text[0], c.type)) << c.text;
    EXPECT_EQ(std::vector<std::string>{c.variable}, describe(list)) << c.text;
    if (c.errorLine != nullptr) {
      EXPECT_TRUE(log.has(c.errorLine)) << log.all();
    }
    linkedlist_free(&list);
  }
}

// Any nonzero result is a match, so the -1 that % gives for a negative odd number would count too.
int is_odd(void* data) {
  return *static_cast<int*>(data) % 2;
}

int* new_number(int value) {
  int* number = static_cast<int*>(xmalloc(static_cast<int>(sizeof(int))));
  *number = value;
  return number;
}

// Removing the odd numbers from 5, 4, 3, 2, 1 takes out both ends as well as the middle, so first
// and last must both be moved, to 4 and 2.
TEST(RelayList, FrontIsTheLastAddedAndRemovalKeepsOrder) {
  linkedlist* list = linkedlist_new();
  for (int value = 1; value <= 5; ++value) {
    ASSERT_EQ(0, linkedlist_add(&list, new_number(value), nullptr));
  }
  EXPECT_EQ(5, *static_cast<int*>(linkedlist_get_first(list)));
  EXPECT_EQ(1, *static_cast<int*>(linkedlist_get_last(list)));
  EXPECT_EQ(5, *static_cast<int*>(linkedlist_find_first(&list, is_odd)));
  // Expected to give the match nearest the rear, the 1, where the call above gives the one nearest
  // the front.
  EXPECT_EQ(1, *static_cast<int*>(linkedlist_find(&list, is_odd, 0)));
  EXPECT_EQ(3, linkedlist_remove_if(&list, is_odd));
  EXPECT_EQ(2, linkedlist_count(list));
  EXPECT_EQ(4, *static_cast<int*>(linkedlist_get_first(list)));
  EXPECT_EQ(2, *static_cast<int*>(linkedlist_get_last(list)));
  EXPECT_EQ(nullptr, linkedlist_find_first(&list, is_odd));
  linkedlist_free(&list);

  LogCapture log;
  linkedlist* none = nullptr;
  int* orphan = new_number(1);
  // The address is valid but no list stands behind it: the add creates none, and the refused
  // number stays with the caller, who frees it below.
  EXPECT_EQ(-1, linkedlist_add(&none, orphan, nullptr));
  EXPECT_TRUE(log.has("utility->linkedlist_add error: parameter list is null")) << log.all();
  xfree(orphan);
  EXPECT_EQ(-1, linkedlist_count(nullptr));
  EXPECT_EQ(-1, linkedlist_remove_if(&none, is_odd));
  EXPECT_EQ(nullptr, linkedlist_get_first(nullptr));
  linkedlist_free(&none);
}

}  // namespace
