// The version text is the one thing that differs between the programs' builds
// of this library, so it is compiled per program with its edition macro.
// centralrelay carries its own db_request class, so this file defines only
// the text and declares nothing of the class.
#include "libstrata/editions.h"

namespace libledger_defs {
extern const char* const version = M2M_LIBLEDGER_VERSION;
}
