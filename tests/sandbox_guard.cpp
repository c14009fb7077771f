// Linked into every test binary that uses the system's fixed endpoints (the
// database port, the core socket under /tmp, multicast on eth0, /web/key).
// Such a binary run by hand outside tests/sandbox/sandbox would touch this
// machine's real network and folders, so it refuses to start there.
//
// Inside a sandbox M2M_SANDBOX is 1 and /tmp is the sandbox's private tmpfs,
// mounted as "sandboxtmp"; the variable alone is no proof, since it may have
// been left in an environment outside (the test of tests/sandbox/sandbox and
// tests/sandboxguard.py).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The source of the file system mounted last on /tmp, or "" (from
// /proc/self/mountinfo: the mount point is the fifth field, the source the
// second after the "-" separator).
std::string tmpSource() {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    std::string source;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        std::string mountPoint;
        for (int i = 0; i < 5 && fields >> field; ++i) mountPoint = field;
        if (mountPoint != "/tmp") continue;
        while (fields >> field && field != "-") {
        }
        std::string type;
        std::string found;
        if (fields >> type >> found) source = found;
    }
    return source;
}

struct SandboxGuard {
    SandboxGuard() {
        const char* inside = std::getenv("M2M_SANDBOX");
        if (inside == nullptr || std::strcmp(inside, "1") != 0 || tmpSource() != "sandboxtmp") {
            std::fprintf(stderr,
                         "this test uses the fixed endpoints and runs only inside the sandbox: "
                         "tests/sandbox/sandbox [tests/sandbox/with-standins] <test>\n");
            std::exit(2);
        }
    }
};

const SandboxGuard guard;

}  // namespace
