// A one-connection server for the line-protocol tests: it reads the client's
// request until it is complete, then writes canned chunks with pauses between
// them (so that each chunk arrives in a read of its own) and closes.
#ifndef TESTS_STRATA_CANNED_SERVER_H
#define TESTS_STRATA_CANNED_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class CannedServer {
 public:
  using Complete = std::function<bool(const std::string&)>;

  // A request ends with an empty line.
  static bool ends_with_empty_line(const std::string& request) {
    return request.size() >= 2 && request.compare(request.size() - 2, 2, "\n\n") == 0;
  }

  // Listens on an ephemeral port of 127.0.0.1.
  static CannedServer* tcp() {
    CannedServer* server = new CannedServer();
    server->listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(server->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(server->listener_, reinterpret_cast<sockaddr*>(&address), &length);
    server->port = ntohs(address.sin_port);
    listen(server->listener_, 4);
    return server;
  }

  static CannedServer* unix_at(const std::string& path) {
    CannedServer* server = new CannedServer();
    server->listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    bind(server->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(server->listener_, 4);
    return server;
  }

  void serve(std::vector<std::string> chunks, Complete complete = ends_with_empty_line) {
    thread_ = std::thread([this, chunks, complete] {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      char buffer[4096];
      while (!complete(request_)) {
        ssize_t n = read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        request_.append(buffer, static_cast<size_t>(n));
      }
      for (size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        size_t sent = 0;
        while (sent < chunks[i].size()) {
          ssize_t n = send(connection, chunks[i].data() + sent, chunks[i].size() - sent,
                           MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      close(connection);
    });
  }

  // The bytes the client sent; waits for the connection to end.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

  ~CannedServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  int port = 0;

 private:
  CannedServer() = default;
  int listener_ = -1;
  std::thread thread_;
  std::string request_;
};

#endif
