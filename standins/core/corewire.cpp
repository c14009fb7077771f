// The Ordan line protocol of the core-service stand-in.
//
// A message is split into lines at every line feed and empty lines are
// skipped wherever they occur.  Tags are compared without regard to case,
// numbers are strict decimals.  A request in the plain framing is:
//
//   Request: <function>
//   Parameter Count: <n>
//   ParamNNN Length: <length>      three lines per parameter; the first
//   ParamNNN:                      17 characters of the length line are
//   <value>                        dropped unread, and a length of 0 or
//   ...                            less has no tag line and no value line
//   Waittime: <number>
//   <empty line>
//
// In the length framing the same body is preceded by "LengthRequestIs: N",
// N being the body's length in bytes; the body starts at the first
// "Request: " of what was received.  A response is "Response Status:
// ORDN-%03d", the count line and the parameters, then the empty line.
//
// Error texts name positions, never the content of a line: a line out of
// place may be a value, and values include login hashes and session tokens.
#include "standins/core/corewire.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace corestandin {

namespace {

constexpr std::size_t kLengthLineTagSize = 17;  // "Param%03d Length: " once filled

bool hasTag(const std::string& line, const char* tag) {
    std::size_t size = std::char_traits<char>::length(tag);
    return line.size() >= size && strncasecmp(line.c_str(), tag, size) == 0;
}

// The non-empty lines of a text.  Unless the text is final, bytes after the
// last line feed are an unfinished line and are left out.
std::vector<std::string> splitLines(const std::string& text, bool final) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (final) lines.push_back(text.substr(start));
            break;
        }
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Walks the lines of a request body and records the first fault.
class BodyReader {
public:
    BodyReader(const std::string& body, bool final) : lines_(splitLines(body, final)), final_(final) {}

    ParseResult read() {
        ParseResult result;
        if (!readHeader(result.request) || !readParameters(result.request) || !readTrailer()) {
            result.outcome = outcome_;
            result.error = error_;
            return result;
        }
        result.outcome = ParseOutcome::Complete;
        return result;
    }

private:
    bool next(std::string* line, const std::string& what) {
        if (index_ < lines_.size()) {
            *line = lines_[index_++];
            return true;
        }
        if (final_) return fail("the request ends before its " + what + " line");
        outcome_ = ParseOutcome::NeedMore;
        return false;
    }

    bool fail(const std::string& why) {
        outcome_ = ParseOutcome::Malformed;
        error_ = why;
        return false;
    }

    bool readHeader(OrdanRequest& request) {
        std::string line;
        if (!next(&line, "'Request: '")) return false;
        if (!hasTag(line, "Request: ")) return fail("the first line is not a 'Request: ' line");
        request.function = line.substr(9);
        if (!next(&line, "'Parameter Count: '")) return false;
        if (!hasTag(line, "Parameter Count: ")) return fail("the second line is not a 'Parameter Count: ' line");
        if (!readDecimal(line.substr(17), &count_)) return fail("the parameter count is not a number");
        if (count_ < 0 || count_ > kMaxParameters)
            return fail("the parameter count " + std::to_string(count_) + " is out of bounds");
        return true;
    }

    bool readParameters(OrdanRequest& request) {
        for (long i = 0; i < count_; ++i) {
            std::string value;
            if (!readParameter(i, &value)) return false;
            request.parameters.push_back(value);
        }
        return true;
    }

    bool readParameter(long i, std::string* value) {
        std::string name = "parameter " + std::to_string(i);
        std::string line;
        if (!next(&line, name + " length")) return false;
        long length = 0;
        std::string rest = line.size() > kLengthLineTagSize ? line.substr(kLengthLineTagSize) : "";
        if (!readDecimal(rest, &length)) return fail("the length of " + name + " is not a number");
        if (length <= 0) return true;
        if (!next(&line, name + " tag")) return false;
        if (!next(&line, name + " value")) return false;
        if (line.size() != static_cast<std::size_t>(length))
            return fail("the value of " + name + " does not have its announced length");
        *value = line;
        return true;
    }

    bool readTrailer() {
        std::string line;
        long waittime = 0;
        if (!next(&line, "'Waittime: '")) return false;
        if (!hasTag(line, "Waittime: ")) return fail("the line after the parameters is not a 'Waittime: ' line");
        if (!readDecimal(line.substr(10), &waittime)) return fail("the waiting time is not a number");
        if (index_ < lines_.size()) return fail("a line follows the 'Waittime: ' line");
        return true;
    }

    std::vector<std::string> lines_;
    bool final_;
    std::size_t index_ = 0;
    long count_ = 0;
    ParseOutcome outcome_ = ParseOutcome::Malformed;
    std::string error_;
};

ParseResult malformed(const std::string& why) {
    ParseResult result;
    result.outcome = ParseOutcome::Malformed;
    result.error = why;
    return result;
}

ParseResult parseLengthFramed(const std::string& received, const std::string& firstLine, bool peerClosed) {
    long length = 0;
    if (!readDecimal(firstLine.substr(17), &length)) return malformed("the request length is not a number");
    if (length <= 0 || length > static_cast<long>(kMaxRequestBytes))
        return malformed("the request length " + std::to_string(length) + " is out of bounds");
    std::size_t start = received.find("Request: ");
    std::string body = start == std::string::npos ? std::string() : received.substr(start);
    if (body.size() < static_cast<std::size_t>(length)) {
        if (peerClosed) return malformed("the connection closed before the announced length arrived");
        ParseResult result;
        result.outcome = ParseOutcome::NeedMore;
        return result;
    }
    return BodyReader(body.substr(0, length), true).read();
}

}  // namespace

bool readDecimal(const std::string& text, long* value) {
    if (text.empty()) {
        *value = 0;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *value = number;
    return true;
}

ParseResult parseRequest(const std::string& received, bool peerClosed) {
    if (received.size() > kMaxRequestBytes + 64) return malformed("the request is longer than the stand-in accepts");
    std::size_t firstEnd = received.find('\n');
    if (firstEnd == std::string::npos && !peerClosed) return ParseResult{};
    std::string firstLine = received.substr(0, firstEnd);
    if (hasTag(firstLine, "LengthRequestIs: ")) return parseLengthFramed(received, firstLine, peerClosed);
    return BodyReader(received, peerClosed).read();
}

std::string composeResponse(int status) {
    char line[64];
    std::snprintf(line, sizeof line, "Response Status: ORDN-%03d\n", status);
    return std::string(line) + "Parameter Count: 0\n\n";
}

std::string composeRequest(const std::string& function, const std::vector<std::string>& parameters,
                           const std::string& waittime) {
    std::string text = "Request: " + function + "\n";
    text += "Parameter Count: " + std::to_string(parameters.size()) + "\n";
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        char tag[32];
        std::snprintf(tag, sizeof tag, "Param%03zu", i);
        text += std::string(tag) + " Length: " + std::to_string(parameters[i].size()) + "\n";
        text += std::string(tag) + ":\n" + parameters[i] + "\n";
    }
    return text + "Waittime: " + waittime + "\n\n";
}

bool parseResponseStatus(const std::string& received, int* status) {
    std::vector<std::string> lines = splitLines(received, true);
    if (lines.empty() || !hasTag(lines[0], "Response Status: ")) return false;
    std::string value = lines[0].substr(17);
    if (value.compare(0, 5, "ORDN-") != 0) return false;
    long number = 0;
    if (!readDecimal(value.substr(5), &number) || number < 0 || number > 999999) return false;
    *status = static_cast<int>(number);
    return true;
}

}  // namespace corestandin
