#pragma once
// Runs a tool (the test tool unless named) in a test cluster with a configuration of its own and collects its
// output (standard output and error) and exit status.
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/DaemonTest.h"

namespace zqtest {

struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not end by itself in time
  std::string out;
};

// Runs program with the configuration file config, its output going to output_file.
inline ToolRun runWithConfig(const std::string& program, const std::string& config,
                             std::vector<std::string> args, const std::string& output_file) {
  DaemonProcess p(program, config, std::move(args), output_file);
  ToolRun r;
  if (!p.start()) return r;
  const int st = p.waitExit(40);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = p.output();
  return r;
}

inline ToolRun runTool(TestCluster& cluster, std::vector<std::string> args,
                       const std::string& extra,
                       const std::string& program = "tests/commands/zq_cmdutil_tool") {
  static int runs = 0;
  return runWithConfig(program, cluster.writeConfig(extra), std::move(args),
                       cluster.dir() + "/tool" + std::to_string(++runs) + ".out");
}

}  // namespace zqtest
