// Fuzz target: the relay's own db_request, its readers of a reply payload
// (the rows of a select, the number of an insert).  The first byte chooses
// the statement type.
#include <memory>
#include <string>

#include "centralrelay/libledger.h"
#include "fuzz/fuzzcheck.h"

using libledger::db_request;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    fuzzcheck::beginInput();
    int type = data[0] % 5;
    std::string payload = fuzzcheck::text(data + 1, size - 1);
    std::unique_ptr<db_request> request(db_request::from_reply(type, payload));
    if (type == db_request::QUERY_SELECT && request->get_last_error().empty()) {
        // The configuration read takes the first row when the count says
        // there is one: the count must not promise rows that are not there.
        FUZZ_CHECK(request->get_rows_num() >= 0);
        FUZZ_CHECK(static_cast<size_t>(request->get_rows_num()) == request->rows.size());
        // A line with more fields than the header fails the request, so no
        // row names a column that the header does not have.
        for (auto& row : request->rows) {
            FUZZ_CHECK(row.second.size() <= request->columns.size());
        }
    }
    return 0;
}
