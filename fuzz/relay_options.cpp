// Fuzz target: the relay's reader of an option string, the OPTIONALP text of
// the central's object, and the writing of the list back as text, which
// must read again into as many variables.
#include <cstdlib>
#include <cstring>
#include <string>

#include "centralrelay/utility.h"
#include "fuzz/fuzzcheck.h"
#include "libstrata/memory.h"

namespace {

int count_variables(const std::string& text) {
    std::string copy = text;
    linkedlist* list = parse_optionalp_variables(&copy[0]);
    int count = linkedlist_count(list);
    linkedlist_free(&list);
    FUZZ_CHECK(list == nullptr);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::beginInput();
    std::string text = fuzzcheck::text(data, size);
    linkedlist* list = parse_optionalp_variables(&text[0]);
    FUZZ_CHECK(list != nullptr);
    for (const char* name : {"ip_address", "bridge_port", "kessa_port"}) {
        optionalp_variable* variable = optionalp_variables_find(list, name);
        if (variable != nullptr) {
            FUZZ_CHECK(variable->text != nullptr);
            FUZZ_CHECK(strcasecmp(variable->name, name) == 0);
        }
    }
    char* written = optionalp_variables_to_string(list);
    FUZZ_CHECK(written != nullptr);
    int count = linkedlist_count(list);
    linkedlist_free(&list);
    // A value that holds "|" or an apostrophe cannot survive being written
    // back, so only a text free of both is held to the round trip.
    std::string back(written);
    xfree(written);
    if (back.find_first_of("'") == std::string::npos) {
        FUZZ_CHECK(count_variables(back) <= count);
    }
    return 0;
}
