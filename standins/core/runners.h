// The runner processes that the core-service stand-in starts: one record
// per runner object ID, with the process, the port of its commands endpoint
// and the read end of its standard output.  This file holds every rule for
// starting, draining, reaping and stopping them.
#ifndef STANDINS_CORE_RUNNERS_H
#define STANDINS_CORE_RUNNERS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace corestandin {

struct RunnerProcess {
    long id = -1;
    pid_t pid = -1;
    int port = -1;           // of its commands endpoint, once the status line said so
    bool alive = false;      // started and not yet reaped
    bool statusSeen = false; // the first line of its output has arrived
    int outputFd = -1;       // read end of its standard output; -1 after end of file
    std::string partialLine;
};

// What the output of a runner told, read by one drain.
struct DrainResult {
    bool statusLine = false;  // the first line arrived in this drain
    int port = -1;            // its port when that line was "0,<port>", else -1
};

// An ended process, reaped.
struct ReapedRunner {
    long id = -1;
    int status = 0;  // as waitpid gives it
};

class RunnerTable {
public:
    // Where "/usr/local/bin/" of a stored command line points to.
    explicit RunnerTable(std::string binDir) : binDir_(std::move(binDir)) {}
    ~RunnerTable();
    RunnerTable(const RunnerTable&) = delete;
    RunnerTable& operator=(const RunnerTable&) = delete;

    // Starts a stored command line with "--id" and the ID appended; the
    // record is made or reused.  False with a reason when it cannot start.
    bool start(long id, const std::string& command, std::string* why);
    RunnerProcess* find(long id);
    const std::map<long, RunnerProcess>& all() const { return runners_; }

    // Reads what the runner has written, logs each line after the first
    // under its ID, and reads the first one as the start-up status line.
    DrainResult drain(RunnerProcess& runner);
    // Reaps every ended child without waiting.
    std::vector<ReapedRunner> reap();
    void signal(RunnerProcess& runner, int signalNumber);
    // SIGTERM to every live runner, then waits for them, at most
    // graceMilliseconds before the rest get SIGKILL.
    void stopAll(int graceMilliseconds);

private:
    bool resolveProgram(const std::string& program, std::string* path, std::string* why) const;
    void closeOutput(RunnerProcess& runner);
    void logOutputLine(RunnerProcess& runner, const std::string& line, DrainResult* result);

    std::string binDir_;
    std::map<long, RunnerProcess> runners_;
};

}  // namespace corestandin

#endif
