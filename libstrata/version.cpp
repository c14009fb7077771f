// The version text is the one thing that differs between the programs' builds
// of this library, so it is compiled per program with its edition macro.
#include "libstrata/Cstylecode.h"
#include "libstrata/editions.h"
#include "libstrata/memory.h"

char* libstrata_get_version() {
  return xstrcpy(nullptr, M2M_LIBSTRATA_VERSION);
}
