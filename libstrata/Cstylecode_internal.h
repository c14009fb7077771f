// Internal variants of the network-information functions that take the
// interface name, so that tests can ask about an interface that is missing.
// The public functions of Cstylecode.h always ask about "eth0".
#ifndef LIBSTRATA_CSTYLECODE_INTERNAL_H
#define LIBSTRATA_CSTYLECODE_INTERNAL_H

int strata_getlocalip_of(const char* interfaceName, char** text);
int strata_getlocalmac_of(const char* interfaceName, char** text);
int strata_getlocalrawmac_of(const char* interfaceName, unsigned char** bytes);

#endif
