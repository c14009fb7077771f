// Runner processes of the core-service stand-in.
//
// A stored command line is split at blanks (no quoting), its program must lie
// in "/usr/local/bin/", which maps to the folder given on the command line,
// and "--id" with the object ID is appended.  The process starts without a
// shell, with standard input from /dev/null and standard output into a pipe;
// its first output line is the start-up status line ("0,<port>" or "-1,-1"),
// every later line is logged under the runner's ID.  Every descriptor of the
// stand-in is opened close-on-exec, so a runner inherits none of them.
#include "standins/core/runners.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "standins/core/corelog.h"
#include "standins/core/corewire.h"

namespace corestandin {

namespace {

constexpr const char* kStoredProgramFolder = "/usr/local/bin/";
constexpr std::size_t kMaxOutputLine = 4096;

std::vector<std::string> splitAtBlanks(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execRunner(const std::string& path, std::vector<char*>& argv, int outputFd) {
    int input = open("/dev/null", O_RDONLY);
    if (input >= 0) dup2(input, STDIN_FILENO);
    dup2(outputFd, STDOUT_FILENO);
    // Ignored signals stay ignored across exec; the runner must start with
    // the default dispositions and nothing blocked.
    for (int number : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT}) std::signal(number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
}

bool readStatusLine(const std::string& line, int* port) {
    std::size_t comma = line.find(',');
    if (comma == std::string::npos) return false;
    long code = -1;
    long number = -1;
    if (!readDecimal(line.substr(0, comma), &code) || !readDecimal(line.substr(comma + 1), &number)) return false;
    if (code != 0 || number < 1 || number > 65535) return false;
    *port = static_cast<int>(number);
    return true;
}

}  // namespace

RunnerTable::~RunnerTable() {
    for (auto& entry : runners_) closeOutput(entry.second);
}

bool RunnerTable::resolveProgram(const std::string& program, std::string* path, std::string* why) const {
    // Only the programs of the installation's own folder may run: a command
    // line is data from the database, not a licence to run anything.
    std::string folder = kStoredProgramFolder;
    std::string name = program.compare(0, folder.size(), folder) == 0 ? program.substr(folder.size()) : "";
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        *why = "the program " + program + " is not in " + folder;
        return false;
    }
    *path = binDir_ + "/" + name;
    if (access(path->c_str(), X_OK) != 0) {
        *why = "the program " + *path + " cannot be run: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool RunnerTable::start(long id, const std::string& command, std::string* why) {
    std::vector<std::string> words = splitAtBlanks(command);
    if (words.empty()) {
        *why = "the command line is empty";
        return false;
    }
    std::string path;
    if (!resolveProgram(words[0], &path, why)) return false;
    words.push_back("--id");
    words.push_back(std::to_string(id));
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        *why = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) execRunner(path, argv, output[1]);
    close(output[1]);
    if (pid < 0) {
        close(output[0]);
        *why = std::string("fork failed: ") + std::strerror(errno);
        return false;
    }
    fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);

    RunnerProcess& runner = runners_[id];
    closeOutput(runner);
    runner = RunnerProcess{};
    runner.id = id;
    runner.pid = pid;
    runner.alive = true;
    runner.outputFd = output[0];
    logLine("runner %ld started as process %d: %s --id %ld", id, static_cast<int>(pid), command.c_str(), id);
    return true;
}

RunnerProcess* RunnerTable::find(long id) {
    auto found = runners_.find(id);
    return found == runners_.end() ? nullptr : &found->second;
}

void RunnerTable::closeOutput(RunnerProcess& runner) {
    if (runner.outputFd >= 0) close(runner.outputFd);
    runner.outputFd = -1;
}

void RunnerTable::logOutputLine(RunnerProcess& runner, const std::string& line, DrainResult* result) {
    if (runner.statusSeen) {
        logLine("[runner %ld] %s", runner.id, line.c_str());
        return;
    }
    runner.statusSeen = true;
    result->statusLine = true;
    int port = -1;
    if (readStatusLine(line, &port)) {
        runner.port = port;
        result->port = port;
    }
    logLine("[runner %ld] start-up status line '%s'", runner.id, line.c_str());
}

DrainResult RunnerTable::drain(RunnerProcess& runner) {
    DrainResult result;
    char buffer[4096];
    while (runner.outputFd >= 0) {
        ssize_t count = read(runner.outputFd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno == EAGAIN) break;
        if (count <= 0) {
            if (!runner.partialLine.empty()) logOutputLine(runner, runner.partialLine, &result);
            runner.partialLine.clear();
            closeOutput(runner);
            break;
        }
        for (ssize_t i = 0; i < count; ++i) {
            if (buffer[i] != '\n') runner.partialLine += buffer[i];
            if (buffer[i] == '\n' || runner.partialLine.size() >= kMaxOutputLine) {
                logOutputLine(runner, runner.partialLine, &result);
                runner.partialLine.clear();
            }
        }
    }
    return result;
}

std::vector<ReapedRunner> RunnerTable::reap() {
    std::vector<ReapedRunner> reaped;
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto& entry : runners_) {
            RunnerProcess& runner = entry.second;
            if (!runner.alive || runner.pid != pid) continue;
            runner.alive = false;
            reaped.push_back({runner.id, status});
            if (WIFEXITED(status))
                logLine("runner %ld (process %d) exited with code %d", runner.id, static_cast<int>(pid),
                        WEXITSTATUS(status));
            else if (WIFSIGNALED(status))
                logLine("runner %ld (process %d) ended by signal %d", runner.id, static_cast<int>(pid),
                        WTERMSIG(status));
        }
    }
    return reaped;
}

void RunnerTable::signal(RunnerProcess& runner, int signalNumber) {
    if (runner.alive && runner.pid > 0) kill(runner.pid, signalNumber);
}

void RunnerTable::stopAll(int graceMilliseconds) {
    for (auto& entry : runners_) signal(entry.second, SIGTERM);
    const struct timespec pause = {0, 20 * 1000 * 1000};
    for (int waited = 0; waited < graceMilliseconds; waited += 20) {
        reap();
        bool anyAlive = false;
        for (auto& entry : runners_) anyAlive = anyAlive || entry.second.alive;
        if (!anyAlive) return;
        nanosleep(&pause, nullptr);
    }
    for (auto& entry : runners_) {
        RunnerProcess& runner = entry.second;
        if (!runner.alive) continue;
        logLine("runner %ld did not end on SIGTERM; killing it", runner.id);
        kill(runner.pid, SIGKILL);
        waitpid(runner.pid, nullptr, 0);
        runner.alive = false;
    }
}

}  // namespace corestandin
