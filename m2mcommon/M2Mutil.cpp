// The M2M utilities: discovery endpoint and sockets, search-datagram typing,
// CRC-16/MODBUS, tokenizer, and the attach-enable flag and neighbour reads.
#include "m2mcommon/M2Mutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "libledger/libledger.h"
#include "libstrata/Cstylecode.h"

namespace {

// The getters and both socket makers below read this one pair, so an address reported to a caller
// and the sockets opened here cannot drift apart.
const char DISCOVERY_GROUP[] = "239.192.39.238";
const int DISCOVERY_PORT = 45222;
using libledger::DB_MANAGER_PORT;

// Search lengths are compared for equality, so a datagram one byte longer or shorter than its kind
// is typed as M2M_SEARCH_OTHER.
const int SEARCH_REQUEST_LENGTH = 11;
const int SEARCH_RESPONSE_LENGTH = 26;

// The 256-entry table of CRC-16/MODBUS (reflected polynomial 0xA001): entry
// i is i shifted right eight times, exclusive-ored with the polynomial each
// time the bit shifted out is 1.
struct CrcTable {
    unsigned short entries[256];
    constexpr CrcTable() : entries() {
        for (unsigned int i = 0; i < 256; ++i) {
            unsigned int value = i;
            for (int bit = 0; bit < 8; ++bit) {
                // For i = 1 the eight steps give A001, F001, D801, CC01, C601, C301, C181 and
                // C0C1, so entries[1] is 0xC0C1.
                value = (value & 1u) != 0 ? (value >> 1) ^ 0xA001u : value >> 1;
            }
            entries[i] = static_cast<unsigned short>(value);
        }
    }
};
// Being constexpr, the table is computed at compile time and is complete before any code, static
// initialisers included, can call crc_16.
constexpr CrcTable CRCtbl;

}  // namespace

const char* m2m_get_defaultdiscoveryip() {
    return DISCOVERY_GROUP;
}

int m2m_get_defaultdiscoveryport() {
    return DISCOVERY_PORT;
}

int m2m_getsearchdatagramtype(const unsigned char* buffer, int length) {
    // The length is tested before the two mark bytes are read, which also turns away zero and
    // negative lengths. Only marks and length are looked at; the CRC is left to the caller.
    if (buffer == nullptr || length < 2) {
        return M2M_SEARCH_OTHER;
    }
    if (buffer[0] == 'z' && buffer[1] == 'U' && length == SEARCH_REQUEST_LENGTH) {
        return M2M_SEARCH_REQUEST;
    }
    if (buffer[0] == '{' && buffer[1] == 'V' && length == SEARCH_RESPONSE_LENGTH) {
        return M2M_SEARCH_RESPONSE;
    }
    return M2M_SEARCH_OTHER;
}

unsigned short crc_16(const unsigned char* buffer, unsigned int length) {
    unsigned short crc = 0xFFFF;
    for (unsigned int i = 0; buffer != nullptr && i < length; ++i) {
        // The low byte of the running value, mixed with the data byte, picks the entry. For the
        // single byte 0x01 the index is 0xFF ^ 0x01 = 0xFE, the entry 0x8081, and 0x00FF ^ 0x8081
        // gives 0x807E. A null buffer never enters the loop and yields 0xFFFF.
        crc = static_cast<unsigned short>((crc >> 8) ^ CRCtbl.entries[(crc ^ buffer[i]) & 0xFF]);
    }
    return crc;
}

// Existing elements of tokens are kept. Runs of delimiters produce no empty tokens: ",a,,b" split
// at "," appends "a" and "b". With no delimiters a non-empty text is appended whole.
void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters) {
    size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        size_t end = text.find_first_of(delimiters, start);
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // When the last token reaches the end of the text, start becomes npos and ends the loop;
        // otherwise the whole delimiter run is skipped.
        start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
}

bool m2m_attachlisteningisenabled(const char* table, const char* name, const char* expected, bool* databaseFailed) {
    // Cleared first, so that the returns which leave it alone, such as the one for a missing row,
    // report no database failure.
    if (databaseFailed != nullptr) {
        *databaseFailed = false;
    }
    // The table is an identifier fixed by the callers; the name is a value
    // and goes in as a literal.
    std::string statement = std::string("SELECT VALUE FROM ") + (table == nullptr ? "" : table) +
                            " WHERE NAME = " + libledger::sql_literal(name) + ";";
    libledger::db_request* request = new (std::nothrow) libledger::db_request(DB_MANAGER_PORT, statement.c_str());
    if (request == nullptr) {
        own_error("M2Mutil->m2m_attachlisteningisenabled error connecting to DB manager");
        if (databaseFailed != nullptr) {
            *databaseFailed = true;
        }
        return false;
    }
    if (request->get_last_error() != nullptr) {
        // The error text is obtained from the request, so it is logged before the request is
        // deleted.
        own_error("M2Mutil->m2m_attachlisteningisenabled query error from tarn server: %s", request->get_last_error());
        delete request;
        if (databaseFailed != nullptr) {
            *databaseFailed = true;
        }
        return false;
    }
    if (request->get_rows_num() < 1) {
        error("M2Mutil->m2m_attachlisteningisenabled flag '%s' not found in %s table, default value = 0",
              name == nullptr ? "" : name, table == nullptr ? "" : table);
        delete request;
        return false;
    }
    bool enabled = false;
    for (request->field_values_it = request->field_values.begin();
         request->field_values_it != request->field_values.end(); ++request->field_values_it) {
        if (strcmp(request->field_values_it->first, "VALUE") == 0) {
            // A null expected value matches nothing, and the comparison is of text, not numbers:
            // "01" does not equal "1".
            enabled = expected != nullptr && strcmp(request->field_values_it->second, expected) == 0;
            break;
        }
    }
    delete request;
    return enabled;
}

// False covers a failed read as well as an unknown address, and *neighbourId is then left
// untouched.
bool m2m_neighbouralreadyexists(const char* ipAddress, long* neighbourId) {
    std::string statement =
        "SELECT COUNT(*) AS RECCOUNT, NL.ID AS NEIGHBOUD_ID FROM ORVLD_NEIGHBOUR NL WHERE NL.HOST_IP_ADDRESS = " +
        libledger::sql_literal(ipAddress) + ";";
    libledger::db_request* request = new (std::nothrow) libledger::db_request(DB_MANAGER_PORT, statement.c_str());
    if (request == nullptr) {
        own_error("M2Mutil->m2m_neighbouralreadyexists error connecting to DB manager");
        return false;
    }
    if (request->get_last_error() != nullptr) {
        own_error("M2Mutil->m2m_neighbouralreadyexist query error from tarn server: %s", request->get_last_error());
        delete request;
        return false;
    }
    if (request->get_rows_num() < 1) {
        delete request;
        return false;
    }
    request->rows_it = request->rows.begin();
    const char* countText = request->rows_it->second["RECCOUNT"];
    // COUNT without GROUP BY returns a row even when no neighbour matches, so the count decides,
    // not the presence of a row.
    bool exists = countText != nullptr && strtol(countText, nullptr, 10) >= 1;
    if (exists && neighbourId != nullptr) {
        for (request->field_values_it = request->field_values.begin();
             request->field_values_it != request->field_values.end(); ++request->field_values_it) {
            // This name must match the alias in the statement above, spelling included; only its
            // case is ignored.
            if (strcasecmp(request->field_values_it->first, "NEIGHBOUD_ID") == 0) {
                *neighbourId = strtol(request->field_values_it->second, nullptr, 10);
                break;
            }
        }
    }
    delete request;
    return exists;
}

int m2m_makesendingsearchsocket() {
    int descriptor = make_localudpclient_socket_outgoing(DISCOVERY_GROUP, DISCOVERY_PORT, 1, 0);
    if (descriptor < 0) {
        error("M2Mutil->m2m_makesendingsearchsocket error: cannot connect to M2M multicast address '%s', port %d",
              DISCOVERY_GROUP, DISCOVERY_PORT);
        // Whatever negative number the socket call gave, the caller gets -1.
        return -1;
    }
    return descriptor;
}

int m2m_makelisteningsearchsocket() {
    int descriptor = make_localudpclient_socket_incoming(DISCOVERY_GROUP, DISCOVERY_PORT);
    if (descriptor < 0) {
        // errno is copied before anything else runs, since a later library call may overwrite it.
        int savedErrno = errno;
        error("M2Mutil->m2m_makesearchsocket error: cannot initialize internet m2m discovery endpoint. Error %d: %s",
              savedErrno, strerror(savedErrno));
    }
    // Unlike the sending socket, a failure passes on the negative value as received, so callers
    // must test for below zero rather than for -1.
    return descriptor;
}
