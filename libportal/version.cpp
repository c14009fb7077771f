// The version text is the one thing that differs between the programs' builds
// of this framework, so it is compiled per program with its edition macro.
#include "libstrata/editions.h"

namespace libportal_defs {
extern const char* const version = M2M_LIBPORTAL_VERSION;
}
