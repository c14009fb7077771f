// Fuzz target: db_request's readers of a reply payload (the rows of a select
// and the number of an insert).  The first byte chooses the statement type.
#include <memory>

#include "fuzz/fuzzcheck.h"
#include "libledger/libledger.h"

using libledger::db_request;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    fuzzcheck::beginInput();
    int type = data[0] % 5;
    std::string payload = fuzzcheck::text(data + 1, size - 1);
    std::unique_ptr<db_request> request(db_request::from_reply(type, payload.c_str()));
    if (type == db_request::QUERY_SELECT && request->get_last_error() == nullptr) {
        // Callers walk the rows by index up to the count: it must not promise more.
        FUZZ_CHECK(request->get_rows_num() >= 0);
        FUZZ_CHECK(static_cast<size_t>(request->get_rows_num()) == request->rows.size());
        FUZZ_CHECK(static_cast<size_t>(request->get_fields_num()) == request->columns.size());
        for (auto& row : request->rows) {
            FUZZ_CHECK(row.second.Size() <= request->get_fields_num());
        }
    }
    return 0;
}
