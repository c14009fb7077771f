// Fuzz target: the do-action request, whose four lists the session handler
// walks in lock-step.
#include "fuzz/datagramtarget.h"
#include "peerlink/m2mdoactionrequestdatagram.h"

namespace {

bool sameLists(const M2MDoActionRequestDatagram& a, const M2MDoActionRequestDatagram& b) {
    using datagramtarget::sameList;
    return sameList(a.getObjectIDList(), b.getObjectIDList()) &&
           sameList(a.getObjectTagList(), b.getObjectTagList()) &&
           sameList(a.getActionList(), b.getActionList()) &&
           sameList(a.getActionValueList(), b.getActionValueList());
}

// The four lists are either all absent or all held with the same length,
// and every text of an item is non-empty.
void checkLockStep(const M2MDoActionRequestDatagram& request) {
    const auto* ids = request.getObjectIDList();
    const auto* names = request.getObjectTagList();
    const auto* actions = request.getActionList();
    const auto* values = request.getActionValueList();
    if (ids == nullptr) {
        FUZZ_CHECK(names == nullptr && actions == nullptr && values == nullptr);
        return;
    }
    FUZZ_CHECK(names != nullptr && actions != nullptr && values != nullptr);
    FUZZ_CHECK(ids->size() == names->size() && ids->size() == actions->size() &&
               ids->size() == values->size());
    for (const auto* texts : {names, actions, values}) {
        for (const std::string& text : *texts) {
            FUZZ_CHECK(!text.empty());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    datagramtarget::decodeAsReceived<M2MDoActionRequestDatagram>(
        data, size, [](M2MDoActionRequestDatagram& request, M2MDoActionRequestDatagram& copy) {
            checkLockStep(request);
            FUZZ_CHECK(sameLists(request, copy));
            datagramtarget::checkRoundTrip(request, sameLists);
        });
    return 0;
}
