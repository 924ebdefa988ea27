#pragma once
// What the benchmarks against real daemons share: the set-up of the benchmark process and
// the resident set of a daemon.
#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"

// VmRSS of pid in KB; -1 when it cannot be read.
inline long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Readies the process (the daemons from binaryDir, the record kinds) and answers the sizes
// given on the command line, or fallback.
inline std::vector<int> benchSizes(int argc, char** argv, const char* binaryDir,
                                   std::vector<int> fallback) {
  setenv("ZQ_TEST_BINARY_DIR", binaryDir, 0);
  signal(SIGPIPE, SIG_IGN);
  register_shared_records();
  ZqMachine::register_model_kinds();
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  return sizes.empty() ? fallback : sizes;
}
