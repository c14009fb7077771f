// The option-string reader when the list cannot take an element.  The
// allocation of a list element fails on demand: this binary is linked with
// xmalloc wrapped (see CMakeLists.txt), so only the calls from other objects
// than libstrata's own, the list's among them, pass through the wrapper.
#include <gtest/gtest.h>

#include <string>

#include "centralrelay/utility.h"
#include "libstrata/memory.h"
#include "tests/strata/log_capture.h"

namespace {

bool failElements = false;

}  // namespace

// xmalloc(int) under its mangled name, which is what the linker wraps.
extern "C" void* __real__Z7xmalloci(int n);
extern "C" void* __wrap__Z7xmalloci(int n) {
  if (failElements && n == static_cast<int>(sizeof(linkedlist_element))) return nullptr;
  return __real__Z7xmalloci(n);
}

namespace {

TEST(RelayOptionString, AnElementThatCannotBeAddedIsLoggedWholeAndDropped) {
  // No name or value of 31 characters, whose copy would be as long as an element.
  std::string text = "bridge_port=45300|ip_address='127.0.0.1'";
  LogCapture log;
  failElements = true;
  linkedlist* list = parse_optionalp_variables(&text[0]);
  failElements = false;
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(0, linkedlist_count(list));
  EXPECT_TRUE(log.has("utility->parse_optionalp_variables error adding element 'bridge_port=45300' to "
                      "linked list"))
      << log.all();
  EXPECT_TRUE(log.has("utility->parse_optionalp_variables error adding element 'ip_address='127.0.0.1'' "
                      "to linked list"))
      << log.all();
  linkedlist_free(&list);
}

}  // namespace
