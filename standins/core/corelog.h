// The two outputs of the core-service stand-in: its log on standard output
// (one flushed line per event) and the request log that tests read, one
// line per request received and per call made on a runner.
#ifndef STANDINS_CORE_CORELOG_H
#define STANDINS_CORE_CORELOG_H

#include <string>
#include <vector>

#include "standins/core/corewire.h"

namespace corestandin {

// Written in place of a login hash or a session token.
extern const char* const kNotPrinted;

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The parameters of a request as they may be shown: the hash of a
// "SERVICE_LOGIN" and the token of an "M2MCLIENT" action are replaced.
std::vector<std::string> printableParameters(const OrdanRequest& request);

// Creates the folders above a file or socket path; false after logging why.
bool makeParentFolders(const std::string& path);

// Joins texts with a separator.
std::string joinTexts(const std::vector<std::string>& texts, const std::string& separator);

class RequestLog {
public:
    // Opens (and creates) the file for appending; logs and carries on
    // without a request log when that fails.
    explicit RequestLog(const std::string& path);
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // The function, a TAB and the printable parameters joined by TABs.
    void request(const OrdanRequest& request);
    // "NOTIFY", the runner, its port, "CHANGESTATUS" and the object, TAB-joined.
    void notification(long runnerId, int port, long objectId);

private:
    void write(const std::string& line);
    int fd_ = -1;
};

}  // namespace corestandin

#endif
