// Starts the database-manager stand-in for a test and stops it again.
#ifndef TESTS_STANDINS_DB_STANDIN_PROCESS_H
#define TESTS_STANDINS_DB_STANDIN_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace standintest {

// A private folder under /tmp, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One running standin_dbmanager.  With no ports given it listens on two
// ports that the system chooses, read back from its log.
class StandinProcess {
 public:
  StandinProcess(const std::string& db, const std::string& logFile,
                 const std::vector<int>& ports = {0, 0}, bool seed = true);
  ~StandinProcess();

  // False when the process did not report "serving" in time.
  bool started() const { return started_; }
  const std::vector<int>& ports() const { return ports_; }
  // Stops it with SIGTERM; the exit status, or -1 when it had to be killed.
  int stop();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  std::string logFile_;
  std::vector<int> ports_;
};

// One raw exchange: writes the bytes, then reads until the service closes.
std::string raw_exchange(int port, const std::string& request);

// A well-formed request for the statement.
std::string compose_request(const std::string& type, const std::string& statement);

}  // namespace standintest

#endif
