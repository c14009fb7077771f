// The version text is the one thing that differs between the programs' builds
// of this library, so it is compiled per program with its edition macro.
#include "libstrata/editions.h"

namespace libnucleus_defs {
extern const char* const version = M2M_LIBNUCLEUS_VERSION;
}
