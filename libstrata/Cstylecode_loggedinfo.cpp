// The logged-information level writes nothing in peerlink and peerhub.  It
// lives in a source of its own because centralrelay links an edition of its
// own instead, and a static library only leaves out a whole object file.
#include "libstrata/Cstylecode.h"

void logged_info(const char*, ...) {}

bool logged_info_writes() { return false; }
