// The Ordan line protocol as the core-service stand-in speaks it: the reader
// of client requests (plain framing and the framing with a
// "LengthRequestIs: " line), the writer of its responses, and the writer and
// reader of the calls it makes on a runner's commands endpoint.  Every byte
// of the wire format is written and read in corewire.cpp only.
#ifndef STANDINS_CORE_COREWIRE_H
#define STANDINS_CORE_COREWIRE_H

#include <string>
#include <vector>

namespace corestandin {

// Bounds on what a client may send; anything beyond them is malformed.
constexpr std::size_t kMaxRequestBytes = 65536;
constexpr long kMaxParameters = 64;

struct OrdanRequest {
    std::string function;
    std::vector<std::string> parameters;  // a parameter of length 0 is empty
};

enum class ParseOutcome { Complete, NeedMore, Malformed };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::NeedMore;
    OrdanRequest request;
    std::string error;  // why the request is malformed
};

// Reads one request from the bytes received so far on a connection.  While
// the connection is open a request that is cut short needs more bytes; once
// the peer has closed its side (peerClosed) it is malformed.
ParseResult parseRequest(const std::string& received, bool peerClosed);

// A response with a status and no parameters, as written in one piece.
std::string composeResponse(int status);

// A request in the plain framing, ending in the "Waittime: " line and the
// empty line; the form in which the stand-in calls a runner.
std::string composeRequest(const std::string& function, const std::vector<std::string>& parameters,
                           const std::string& waittime);

// The status number of a response; false when it lacks the status line or
// the status is not "ORDN-" and a decimal number.
bool parseResponseStatus(const std::string& received, int* status);

// A decimal long read the way the protocol reads numbers: leading blanks and
// a sign allowed, an empty text reads as 0, anything after the digits or a
// value out of range is an error.
bool readDecimal(const std::string& text, long* value);

}  // namespace corestandin

#endif
