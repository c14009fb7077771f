// The neighbour's port for pushes in the tests of the session handler: a
// plain listening socket of the test, and the text of what came in on it.
// A push is written whole before the core call returns, so one look at the
// socket, without waiting, tells whether it came.
#ifndef TESTS_PEERLINK_PUSHPORT_H
#define TESTS_PEERLINK_PUSHPORT_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/peerlink/sessionfixture.h"

namespace sessiontest {

class PushPort {
public:
    PushPort() { listening = make_internet_socket_randomport(&port, 4); }
    ~PushPort() { close(listening); }
    PushPort(const PushPort&) = delete;
    PushPort& operator=(const PushPort&) = delete;

    // The text of the one connection that has come in, or "<none>".
    std::string take() {
        pollfd ready{listening, POLLIN, 0};
        if (poll(&ready, 1, 0) != 1) {
            return "<none>";
        }
        int connection = accept(listening, nullptr, nullptr);
        std::string text = readToEnd(connection);
        close(connection);
        return text;
    }

    int port = 0;
    int listening = -1;
};

}  // namespace sessiontest

#endif
