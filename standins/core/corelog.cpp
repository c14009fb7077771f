// The stand-in's log on standard output and its request log.
#include "standins/core/corelog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corestandin {

const char* const kNotPrinted = "<NOT PRINTED>";

void logLine(const char* format, ...) {
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Runner output and values may hold control characters; a log line stays one line.
    for (char* c = text; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 && *c != '\t') *c = '?';
    std::printf("standin_core: %s\n", text);
    std::fflush(stdout);
}

std::vector<std::string> printableParameters(const OrdanRequest& request) {
    // The session of a runner's start or stop is no secret; that of every
    // other caller may be a neighbour's session token.
    std::vector<std::string> shown = request.parameters;
    bool login = strcasecmp(request.function.c_str(), "SERVICE_LOGIN") == 0;
    bool action = strcasecmp(request.function.c_str(), "SERVICE_RUNONELEMENT") == 0 &&
                  !(shown.size() > 7 && shown[7] == "COMMANDLINETOOL");
    if ((login || action) && shown.size() > 1) shown[1] = kNotPrinted;
    return shown;
}

std::string joinTexts(const std::vector<std::string>& texts, const std::string& separator) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += separator;
        joined += texts[i];
    }
    return joined;
}

bool makeParentFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            logLine("cannot create the folder %s: %s", folder.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

RequestLog::RequestLog(const std::string& path) {
    makeParentFolders(path);
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) logLine("cannot open the request log %s: %s", path.c_str(), std::strerror(errno));
}

RequestLog::~RequestLog() {
    if (fd_ >= 0) close(fd_);
}

void RequestLog::request(const OrdanRequest& request) {
    std::vector<std::string> fields{request.function};
    for (const std::string& parameter : printableParameters(request)) fields.push_back(parameter);
    write(joinTexts(fields, "\t"));
}

void RequestLog::notification(long runnerId, int port, long objectId) {
    write("NOTIFY\t" + std::to_string(runnerId) + "\t" + std::to_string(port) + "\tCHANGESTATUS\t" +
          std::to_string(objectId));
}

void RequestLog::write(const std::string& line) {
    if (fd_ < 0) return;
    // One write per line, so that a reader never sees half a line.
    std::string text = line + "\n";
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        logLine("writing the request log failed: %s", std::strerror(errno));
}

}  // namespace corestandin
