// The database-manager stand-in run as a process of its own for the tests:
// a private folder, the process started on a free port and stopped, its
// log, and a raw exchange with it.
#include "tests/standins_db/standin_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace standintest {

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

// mkdtemp writes the final name into pattern, hence the writable array. On failure the path stays
// empty, and the destructor then removes nothing.
TempFolder::TempFolder() {
  char pattern[] = "/tmp/standins_db_test.XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "";
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::string command = "rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0) {
    // Nothing more to do: a leftover folder under /tmp harms no later test.
  }
}

StandinProcess::StandinProcess(const std::string& db, const std::string& logFile,
                               const std::vector<int>& ports, bool seed)
    : logFile_(logFile) {
  const std::string build = env_or("M2M_BUILD_DIR", ".");
  const std::string source = env_or("M2M_SOURCE_DIR", ".");
  std::vector<std::string> args = {build + "/bin/standin_dbmanager", "--db", db};
  if (seed) {
    args.insert(args.end(), {"--schema", source + "/standins/schema.sql", "--seed",
                             source + "/standins/seed.sql"});
  }
  // {0, 0} becomes "--port 0 --port 0"; an empty list adds nothing.
  for (int port : ports) {
    args.push_back("--port");
    args.push_back(std::to_string(port));
  }

  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit keeps the child from running the test program's exit handlers and flushing its copied
    // output buffers.
    _exit(127);
  }

  // The log names every bound port before the line "serving".
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    std::string text = log();
    if (text.find("standin_dbmanager: serving") != std::string::npos) {
      std::istringstream lines(text);
      std::string line;
      const std::string tag = "listening on 127.0.0.1 port ";
      while (std::getline(lines, line)) {
        size_t at = line.find(tag);
        if (at != std::string::npos) ports_.push_back(std::atoi(line.c_str() + at + tag.size()));
      }
      started_ = true;
      return;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // Forgetting the reaped pid keeps stop() from signalling a number that the system may have
      // given to another process.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

StandinProcess::~StandinProcess() { stop(); }

// Waits about 5 seconds, 500 times 10 ms, before SIGKILL. The result is also -1 when no child is
// left or a signal ended it.
int StandinProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

// Gives an empty string while the file does not exist, which the constructor may meet before the
// child has created it.
std::string StandinProcess::log() const {
  std::ifstream in(logFile_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string raw_exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "<no socket>";
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "<no connection>";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // A send may take only part of the request, so the next one resumes at sent. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Marks the end of the request while the reply can still be read.
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  close(fd);
  return reply;
}

// The length counts the statement's bytes alone, without the closing newlines: "SELECT 1;" gives
// 9.
std::string compose_request(const std::string& type, const std::string& statement) {
  return "Request: DML-SQL\nType: " + type + "\nStatement payload length: " +
         std::to_string(statement.size()) + "\nStatement: " + statement + "\n\n";
}

}  // namespace standintest
