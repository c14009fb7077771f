// Collects the system-log texts of the log lines written during a test, so
// that a test can check which error line a failure produced.
#ifndef TESTS_PEERHUB_LOGCAPTURE_H
#define TESTS_PEERHUB_LOGCAPTURE_H

#include <string>
#include <vector>

#include "libstrata/Cstylecode.h"

class LogCapture {
public:
    LogCapture() : previous(strata_syslog_sink) {
        lines().clear();
        strata_syslog_sink = [](int, const char* text) { lines().push_back(text); };
    }
    ~LogCapture() { strata_syslog_sink = previous; }

    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }

    // Whether some captured line contains the text.
    bool contains(const std::string& text) const {
        for (const std::string& line : lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    void (*previous)(int, const char*);
};

#endif
