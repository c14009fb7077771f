// What every fuzz target shares: a check that aborts (so that libFuzzer and
// the corpus replay both report the input), the capture of the log lines
// that an input produced, and the socket pair through which the decoders
// that read from a connection are fed.
#ifndef FUZZ_FUZZCHECK_H
#define FUZZ_FUZZCHECK_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libstrata/Cstylecode.h"

#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                   \
        }                                                                              \
    } while (0)

namespace fuzzcheck {

inline std::vector<std::string>& logLines() {
    static std::vector<std::string> lines;
    return lines;
}

// Starts one input: the log lines of the previous one are dropped.  The
// first call sends standard output (where every log line is also printed)
// to /dev/null, so that a run is not slowed down by its own log.
inline void beginInput() {
    static bool started = false;
    if (!started) {
        started = true;
        if (freopen("/dev/null", "w", stdout) == nullptr) {
            abort();
        }
        strata_syslog_sink = [](int, const char* text) { logLines().push_back(text); };
    }
    logLines().clear();
}

inline std::string text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A connected socket pair whose far end has already sent the bytes and
// closed its sending side, so that every read of the near end ends.  The
// bytes that do not fit the socket's buffer are dropped: the targets cap
// their inputs far below it.
class FedSocket {
public:
    FedSocket(const uint8_t* data, size_t size) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
            abort();
        }
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        size_t sent = 0;
        while (sent < size) {
            ssize_t written = send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (written <= 0) {
                break;
            }
            sent += static_cast<size_t>(written);
        }
        shutdown(ends[1], SHUT_WR);
    }
    ~FedSocket() {
        close(ends[0]);
        close(ends[1]);
    }
    FedSocket(const FedSocket&) = delete;
    FedSocket& operator=(const FedSocket&) = delete;

    int descriptor() const { return ends[0]; }

private:
    int ends[2];
};

}  // namespace fuzzcheck

#endif
