// Utilities shared by peerlink and peerhub: the discovery endpoint and its
// multicast sockets, the first-look typing of a search datagram, the CRC-16
// that ends every search datagram, a tokenizer, and two database reads.
#ifndef M2MCOMMON_M2MUTIL_H
#define M2MCOMMON_M2MUTIL_H

#include <string>
#include <vector>

// The configuration row that enables attaching, as every caller reads it.
#define M2M_CONFIGURATION_TABLE "ORVL_M2M_CONFIGURATION"
#define M2M_ATTACH_ENABLE_FLAG "ORVL_M2M_ATTACH_ENABLE_FLAG"

// The multicast group of discovery, "239.192.39.238" (static storage).
const char* m2m_get_defaultdiscoveryip();
// The UDP port of discovery, 45222.
int m2m_get_defaultdiscoveryport();

enum {
    M2M_SEARCH_REQUEST = 0,
    M2M_SEARCH_RESPONSE = 1,
    M2M_SEARCH_OTHER = 2
};
// 0 a search request ('z','U', 11 bytes), 1 a search response ('{','V',
// 26 bytes), 2 anything else.
int m2m_getsearchdatagramtype(const unsigned char* buffer, int length);

// CRC-16/MODBUS of the bytes (0xFFFF for none).
unsigned short crc_16(const unsigned char* buffer, unsigned int length);

// Appends the maximal runs of non-delimiter characters to tokens.
void tokenize(const std::string& text, std::vector<std::string>& tokens,
              const std::string& delimiters);

// Whether the VALUE of the row NAME = name of the table equals expected
// exactly; false on every failure.  *databaseFailed (when given) tells a
// read that failed in the database from a flag that is off or missing.
bool m2m_attachlisteningisenabled(const char* table, const char* name, const char* expected,
                                  bool* databaseFailed = nullptr);

// Whether a neighbour with that host address is recorded; its ID is stored
// where neighbourId points when that is not NULL.
bool m2m_neighbouralreadyexists(const char* ipAddress, long* neighbourId);

// The outgoing discovery socket (time-to-live 1, loopback off), or -1.
int m2m_makesendingsearchsocket();
// The incoming discovery socket, bound to the port and joined to the group,
// or a negative number.
int m2m_makelisteningsearchsocket();

#endif
