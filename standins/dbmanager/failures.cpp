// The statements the stand-in fails on purpose: the file of chosen failures
// read, matched against a statement and written back with one count less.
#include "standins/dbmanager/failures.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace dbstandin {

namespace {

struct Line {
  long count = 0;
  std::string text;
  std::string raw;     // kept as it was unless its count changes
  bool valid = false;
};

Line parse_line(const std::string& raw) {
  Line line;
  line.raw = raw;
  size_t blank = raw.find(' ');
  if (blank == std::string::npos || blank == 0 || blank + 1 >= raw.size()) return line;
  const std::string number = raw.substr(0, blank);
  char* end = nullptr;
  errno = 0;
  long count = std::strtol(number.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return line;
  line.count = count;
  line.text = raw.substr(blank + 1);
  line.valid = true;
  return line;
}

}  // namespace

bool ChosenFailures::take(const std::string& statement, std::string& text) const {
  if (path_.empty()) return false;
  std::ifstream in(path_);
  if (!in) return false;
  std::vector<Line> lines;
  std::string raw;
  while (std::getline(in, raw)) lines.push_back(parse_line(raw));
  in.close();

  Line* chosen = nullptr;
  for (Line& line : lines) {
    if (line.valid && line.count > 0 && statement.find(line.text) != std::string::npos) {
      chosen = &line;
      break;
    }
  }
  if (chosen == nullptr) return false;
  --chosen->count;
  chosen->raw = std::to_string(chosen->count) + " " + chosen->text;
  text = chosen->text;

  const std::string written = path_ + ".new";
  {
    std::ofstream out(written, std::ios::trunc);
    for (const Line& line : lines) out << line.raw << '\n';
    if (!out) return true;  // the statement fails all the same; the count stays
  }
  std::rename(written.c_str(), path_.c_str());
  return true;
}

}  // namespace dbstandin
