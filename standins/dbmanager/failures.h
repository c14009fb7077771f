// Statements that the database-manager stand-in fails on purpose, so that a
// test can see what the system makes of a statement that fails at one chosen
// step: the stand-in then closes the connection without a reply and runs
// nothing, as the real manager answers a statement that fails.
//
// The test names them in a file, one line each:
//   "<count> <text>"   a statement that holds <text> fails while the count is
//                      above 0; each failure takes one off the count
//   "<count> @<n>"     the n-th statement from now fails, and the count - 1
//                      after it; every statement takes one off n until it is
//                      1, so that a test that fails each statement of a
//                      request in turn also reads from n how many there were
// The first line that chooses the statement and whose count is left
// decides.  The file is read again at every request and rewritten whole
// (under a new name, then renamed) before the connection is closed, so that
// a test reads the counts left as soon as its request has failed.  No file,
// or a line that is not of that form, fails nothing.
#ifndef STANDINS_DBMANAGER_FAILURES_H
#define STANDINS_DBMANAGER_FAILURES_H

#include <string>
#include <utility>

namespace dbstandin {

class ChosenFailures {
 public:
  // An empty path fails nothing.
  explicit ChosenFailures(std::string path) : path_(std::move(path)) {}

  // True when the statement is to fail now, with the line's text in `text`;
  // the line's count is then one less in the file.
  bool take(const std::string& statement, std::string& text) const;

 private:
  std::string path_;
};

}  // namespace dbstandin

#endif
