// One call of the core service as the commands endpoint of GtwHandler received it.
#ifndef LIBPORTAL_CALLFROMCOREPARAMETERS_H
#define LIBPORTAL_CALLFROMCOREPARAMETERS_H

#include <string>

namespace callfromcoreparametersnamespace {

// The object ID is the call's first parameter read as a decimal number; the
// five texts are the next five parameters, empty when the call did not carry
// them.  What they mean is up to the gateway that receives them.
class CallFromCoreParameters {
public:
    long objectID;
    std::string param1;
    std::string param2;
    std::string param3;
    std::string param4;
    std::string param5;

    // None of the texts may be NULL; the object keeps copies of them.
    CallFromCoreParameters(long objectID, const char* param1, const char* param2,
                           const char* param3, const char* param4, const char* param5);
    ~CallFromCoreParameters();

    // A deep copy that the caller deletes.  The handler deletes the original
    // after its last callback, so a gateway that keeps the call keeps a clone.
    CallFromCoreParameters* clone();
};

}  // namespace callfromcoreparametersnamespace

#endif
