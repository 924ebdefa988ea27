#pragma once
// What the benchmarks against real daemons share: the set-up of the benchmark process and
// the resident set of a daemon.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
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

// CPU seconds (user and system, all threads) pid has used so far; -1 when unreadable.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // After the name: state is field 3, utime 14 and stime 15 of the whole line.
  if (fields.size() < 13) return -1;
  return double(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
         double(sysconf(_SC_CLK_TCK));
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
