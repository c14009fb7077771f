// Counts the descriptors the test process holds, so that a test can show that
// a failed call leaves none of its own open.
#ifndef TESTS_STRATA_OPEN_DESCRIPTORS_H
#define TESTS_STRATA_OPEN_DESCRIPTORS_H

#include <dirent.h>

inline int open_descriptors() {
  int count = 0;
  DIR* folder = opendir("/proc/self/fd");
  while (readdir(folder) != nullptr) ++count;
  closedir(folder);
  return count;
}

#endif
