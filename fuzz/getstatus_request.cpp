// Fuzz target: the get-status request, its ID list and its item name map.
#include <set>

#include "fuzz/datagramtarget.h"
#include "peerlink/m2mgetstatusrequestdatagram.h"

namespace {

// Compares two maps by content, yet fails when both hold the same list pointer, so a map compared
// with itself passes only when null or empty.
bool sameMap(const M2MGetStatusRequestDatagram::TagMap* a,
             const M2MGetStatusRequestDatagram::TagMap* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    if (a->size() != b->size()) {
        return false;
    }
    // Keys are unique and the sizes match, so looking up a's keys in b is enough.
    for (const auto& entry : *a) {
        auto other = b->find(entry.first);
        if (other == b->end() || other->second == entry.second ||
            !datagramtarget::sameList(entry.second, other->second)) {
            return false;  // a copy must hold lists of its own
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    datagramtarget::decodeAsReceived<M2MGetStatusRequestDatagram>(
        data, size,
        [](M2MGetStatusRequestDatagram& request, M2MGetStatusRequestDatagram& copy) {
            const auto* ids = request.getObjectIDList();
            const auto* map = request.getObjectTagList();
            // Both or neither: an accepted entry enters its ID in both.
            FUZZ_CHECK((ids == nullptr) == (map == nullptr));
            if (ids != nullptr) {
                // The set folds repeated IDs: a list of 5, 5, 7 must meet a map of two entries.
                std::set<long> listed(ids->begin(), ids->end());
                FUZZ_CHECK(listed.size() == map->size());
                for (const auto& entry : *map) {
                    // With the sizes equal, finding every key among the listed IDs proves that
                    // both hold the same IDs.
                    FUZZ_CHECK(entry.first >= 0 && listed.count(entry.first) == 1);
                    FUZZ_CHECK(entry.second != nullptr);
                    for (const std::string& name : *entry.second) {
                        FUZZ_CHECK(!name.empty());
                    }
                }
            }
            FUZZ_CHECK(datagramtarget::sameList(ids, copy.getObjectIDList()));
            // Runs for a null map too: the copy's must then be null.
            FUZZ_CHECK(sameMap(map, copy.getObjectTagList()));
        });
    return 0;
}
