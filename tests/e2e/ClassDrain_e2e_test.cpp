// Draining run classes of the execute-node daemon on a one-machine cluster of the real
// programs: "zqctl drain startd <class>" reaches the execute-node daemon through the master,
// the daemon's next machine report carries it, and zqstatus -l shows the class draining while
// a step of it runs and drained once none does; a job of the class submitted meanwhile waits;
// "zqctl resume startd" gives the class back and the waiting job runs.
#include <sstream>

#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

class ClassDrain : public OneMachine {
 protected:
  // A tool of the build run as root with the cluster's configuration; its output.
  std::string tool(const std::string& program, const std::string& args) {
    return commandOutput("timeout -s KILL 60 env ZORQ_CONFIG=" + config + " " +
                         std::string(getenv("ZQ_TEST_BINARY_DIR")) + "/commands/" + program + " " + args + " 2>&1");
  }
  // The lines of a log that name what.
  std::string linesOf(const std::string& name, const std::string& what) {
    std::string out, line;
    std::istringstream in(log(name));
    while (std::getline(in, line))
      if (line.find(what) != std::string::npos) out += line + "\n";
    return out.size() > 8000 ? out.substr(out.size() - 8000) : out;
  }
  // The value of a field of this machine's zqstatus -l listing, its blanks trimmed.
  std::string field(const std::string& name) {
    std::istringstream in(tool("zqstatus", "-l " + host));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name, 0) != 0 || line.find('=') == std::string::npos) continue;
      if (line.find_first_not_of(' ', name.size()) != line.find('=')) continue;
      std::string v = line.substr(line.find('=') + 1);
      v.erase(0, v.find_first_not_of(' '));
      v.erase(v.find_last_not_of(' ') + 1);
      return v;
    }
    return "?";
  }
};

TEST_F(ClassDrain, ADrainedClassShowsInZqstatusAndTakesNoStepUntilResumed) {
  TestUser& u = addUser();
  // A refused step is offered again soon.
  writeConfig("CLASS = small(2) big(2)\nNEGOTIATOR_REJECT_DEFER = 3\n");
  // Both classes known to the administration file, as zqctl checks the names it is given.
  cluster.writeFile("Zorq_admin",
                    "default: type = machine\ndefault: type = user\ndefault: type = group\n"
                    "default: type = class\n" + host + ": type = machine\nNo_Class: type = class\n"
                    "small: type = class\nbig: type = class\n");
  startCluster();
  ASSERT_TRUE(within(60, [&] { return field("ConfiguredClasses").find("small(2)") != std::string::npos; }))
      << field("ConfiguredClasses");

  // A step of small runs while the class drains: draining, not drained; big stays offered.
  const std::string running = submit(u, jobFile(u, "long.cmd",
                                                "#!/bin/sh\n# @ class = small\n# @ queue\nsleep 30\n"));
  ASSERT_FALSE(running.empty());
  ASSERT_TRUE(within(60, [&] { return log("StartLog").find("step " + running + ".0 is Running here") != std::string::npos; }))
      << log("StartLog");
  const std::string drained = tool("zqctl", "drain startd small");
  ASSERT_TRUE(within(30, [&] { return field("DrainingClasses") == "small"; }))
      << drained << "\n" << tool("zqstatus", "-l " + host);
  EXPECT_EQ(field("DrainedClasses"), "");
  EXPECT_EQ(field("AvailableClasses").find("small"), std::string::npos) << field("AvailableClasses");
  EXPECT_NE(field("AvailableClasses").find("big"), std::string::npos) << field("AvailableClasses");

  // A new job of the class waits; once the running one is cancelled, the class is drained.
  const std::string waiting = submit(u, jobFile(u, "wait.cmd", "#!/bin/sh\n# @ class = small\n# @ queue\ntrue\n"));
  ASSERT_FALSE(waiting.empty());
  tool("zqcancel", running);
  ASSERT_TRUE(within(60, [&] { return field("DrainedClasses") == "small"; })) << tool("zqstatus", "-l " + host);
  EXPECT_EQ(field("DrainingClasses"), "");
  EXPECT_EQ(log("StartLog").find("step " + waiting + ".0 is Running here"), std::string::npos);
  EXPECT_NE(log("StartLog").find("the start order of step " + waiting + ".0 is refused: the class small drains."),
            std::string::npos)
      << linesOf("StartLog", waiting);

  tool("zqctl", "resume startd small");
  EXPECT_TRUE(within(60, [&] { return field("DrainedClasses") == "" && field("DrainingClasses") == ""; }))
      << tool("zqstatus", "-l " + host);
  EXPECT_TRUE(waitEnded({waiting + ".0"}, 90)) << "the waiting job did not run after the resume:\n"
                                                 << linesOf("NegotiatorLog", waiting) << linesOf("SchedLog", waiting)
                                                 << linesOf("StartLog", waiting);
}

}  // namespace
