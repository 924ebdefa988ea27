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

// Runs program (relative to the build tree) with config until it ends, at most seconds.
inline ToolRun runWithConfig(const std::string& program, const std::string& config,
                             std::vector<std::string> args, const std::string& output_file,
                             int seconds = 40) {
  DaemonProcess p(program, config, std::move(args), output_file);
  ToolRun r;
  if (!p.start()) return r;
  const int st = p.waitExit(seconds);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = p.output();
  return r;
}

inline ToolRun runTool(TestCluster& cluster, std::vector<std::string> args,
                       const std::string& extra,
                       const std::string& program = "tests/commands/zq_cmdutil_tool") {
  static int runs = 0;
  std::string conf = cluster.writeConfig(extra);
  return runWithConfig(program, conf, std::move(args),
                       cluster.dir() + "/tool" + std::to_string(++runs) + ".out");
}

// The settings of a tool on this machine, in cluster home of a multicluster whose clusters c1
// and c2 have their central managers on 127.0.0.3 and 127.0.0.2; every central manager
// listens on port.
inline std::string threeClusterSettings(TestCluster& cluster, int port) {
  const std::string admin = cluster.writeFile(
      "admin",
      "default: type = user\ndefault: type = group\ndefault: type = class\n"
      "localhost: type = machine\n"
      "home: type = cluster\n\tcentral_managers = localhost\n\tinbound_schedds = localhost\n"
      "\toutbound_schedds = localhost\n"
      "c1: type = cluster\n\tcentral_managers = 127.0.0.3\n\tinbound_schedds = 127.0.0.3\n"
      "\toutbound_schedds = 127.0.0.3\n"
      "c2: type = cluster\n\tcentral_managers = 127.0.0.2\n\tinbound_schedds = 127.0.0.2\n"
      "\toutbound_schedds = 127.0.0.2\n");
  return "ADMIN_FILE = " + admin +
         "\nCLUSTER_NAME = home\nCENTRAL_MANAGER_LIST = localhost\n"
         "NEGOTIATOR_STREAM_PORT = " + std::to_string(port) + "\n";
}

}  // namespace zqtest
