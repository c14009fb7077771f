// CallFromCoreParameters: one call of the core service (an object ID and five
// texts), each text an owned copy, and its deep copy.
#include "libportal/callfromcoreparameters.h"

namespace callfromcoreparametersnamespace {

CallFromCoreParameters::CallFromCoreParameters(long objectID, const char* param1, const char* param2,
                                               const char* param3, const char* param4,
                                               const char* param5)
    : objectID(objectID), param1(param1), param2(param2), param3(param3), param4(param4),
      param5(param5) {}

CallFromCoreParameters::~CallFromCoreParameters() {}

CallFromCoreParameters* CallFromCoreParameters::clone() {
    return new CallFromCoreParameters(objectID, param1.c_str(), param2.c_str(), param3.c_str(),
                                      param4.c_str(), param5.c_str());
}

}  // namespace callfromcoreparametersnamespace
