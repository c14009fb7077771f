// The version text of the peerhub program.  Its first three numbers also go
// out in every search response that peerhub sends.
#ifndef PEERHUB_PEERHUBVERSION_H
#define PEERHUB_PEERHUBVERSION_H

#define PEERHUB_VERSION "0.0.3 [rev.16103]"

#endif
