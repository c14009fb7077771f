// A test's client connection to a port on loopback.  Bound to a local
// address of 127.0.0.0/8 when one is named, so that one test stands for as
// many hosts as it needs; with a receive buffer set before the connect when
// one is given, so that the window the client announces stays small and a
// peer's writes wait for the room its reads make.
#ifndef TESTS_LOOPBACK_CLIENT_H
#define TESTS_LOOPBACK_CLIENT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

inline int connectLoopback(int port, const char* from = nullptr, int receiveBuffer = 0) {
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
        setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(from);
        EXPECT_EQ(0, bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local)) << from;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
    return client;
}

#endif
