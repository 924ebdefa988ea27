#include "tests/support/BuildTree.h"

#include <unistd.h>

namespace zqtest {

std::string buildTreeAboveBinary() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string dir(exe, static_cast<size_t>(n));
  for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0; slash = dir.rfind('/')) {
    dir.resize(slash);
    if (access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0) return dir;
  }
  return "";
}

}  // namespace zqtest
