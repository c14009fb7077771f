// standin_core: a stand-in for the core service Ordan, so that the M2M
// programs run end to end without it.
//
//   standin_core --db PATH [--bindir DIR] [--socket PATH] [--control PATH]
//                [--requests PATH]
//
// --db is the SQLite file that the database stand-in serves; --bindir is the
// folder that "/usr/local/bin/" of the runners' command lines stands for.
// SIGTERM or SIGINT stops every runner, removes the sockets and exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "standins/core/coreserver.h"

namespace {

int wakeWriteFd = -1;

// Signals only leave a byte in the wake-up pipe; the loop does the work.
void wakeLoop(int signalNumber) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signalNumber);
    if (write(wakeWriteFd, &byte, 1) < 0) {
        // A full pipe already holds a wake-up; nothing is lost.
    }
    errno = saved;
}

bool installSignals(int wakeFd) {
    wakeWriteFd = wakeFd;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = wakeLoop;
    action.sa_flags = SA_RESTART;
    struct sigaction ignore {};
    sigemptyset(&ignore.sa_mask);
    ignore.sa_handler = SIG_IGN;
    return sigaction(SIGCHLD, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
           sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

bool parseOptions(int argc, char** argv, corestandin::Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (name == "--db") options->database = value;
        else if (name == "--bindir") options->binDir = value;
        else if (name == "--socket") options->socketPath = value;
        else if (name == "--control") options->controlPath = value;
        else if (name == "--requests") options->requestsPath = value;
        else return false;
    }
    return !options->database.empty();
}

}  // namespace

int main(int argc, char** argv) {
    // Each log line goes out as it ends, also into a pipe, as in every program
    // of the system.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    corestandin::Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: standin_core --db PATH [--bindir DIR] [--socket PATH] [--control PATH] "
                     "[--requests PATH]\n");
        return 2;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0 || !installSignals(wake[1])) {
        std::fprintf(stderr, "standin_core: cannot set up signal handling: %s\n", std::strerror(errno));
        return 1;
    }
    int code = 1;
    {
        corestandin::CoreServer server(options);
        if (server.open()) code = server.serve(wake[0]);
    }
    close(wake[0]);
    close(wake[1]);
    return code;
}
