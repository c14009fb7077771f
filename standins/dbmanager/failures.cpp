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
  long nth = 0;        // for "@<n>": the statements until the one that fails
  std::string raw;     // kept as it was unless its count or nth changes
  bool valid = false;

  void rewrite() { raw = std::to_string(count) + " " + (nth > 0 ? "@" + std::to_string(nth) : text); }
};

// The n of "@<n>", or 0 when the text is no such position.
long position_of(const std::string& text) {
  if (text.size() < 2 || text[0] != '@') return 0;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text.c_str() + 1, &end, 10);
  return errno == 0 && end != nullptr && *end == '\0' && n > 0 ? n : 0;
}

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
  line.nth = position_of(line.text);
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

  // Every position counts this statement, whichever line chooses it.
  Line* chosen = nullptr;
  bool changed = false;
  for (Line& line : lines) {
    if (!line.valid || line.count <= 0) continue;
    if (line.nth > 1) {
      --line.nth;
      line.rewrite();
      changed = true;
    } else if (chosen == nullptr && (line.nth == 1 || statement.find(line.text) != std::string::npos)) {
      chosen = &line;
    }
  }
  if (chosen != nullptr) {
    --chosen->count;
    chosen->rewrite();
    text = chosen->text;
  }
  if (chosen == nullptr && !changed) return false;

  const std::string written = path_ + ".new";
  {
    std::ofstream out(written, std::ios::trunc);
    for (const Line& line : lines) out << line.raw << '\n';
    if (!out) return chosen != nullptr;  // the statement fails all the same; the count stays
  }
  std::rename(written.c_str(), path_.c_str());
  return chosen != nullptr;
}

}  // namespace dbstandin
