// Linked into every test binary that uses the system's fixed endpoints (the
// database port, the core socket under /tmp, multicast on eth0, /web/key).
// Such a binary run by hand outside tests/sandbox/sandbox would touch this
// machine's real network and folders, so it refuses to start there.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct SandboxGuard {
    SandboxGuard() {
        const char* inside = std::getenv("M2M_SANDBOX");
        if (inside == nullptr || std::strcmp(inside, "1") != 0) {
            std::fprintf(stderr,
                         "this test uses the fixed endpoints and runs only inside the sandbox: "
                         "tests/sandbox/sandbox [tests/sandbox/with-standins] <test>\n");
            std::exit(2);
        }
    }
};

const SandboxGuard guard;

}  // namespace
