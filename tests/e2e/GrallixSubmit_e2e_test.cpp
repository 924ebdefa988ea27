// A Grallix step through the real programs: zqsubmit reads its gx_ statements, the job queue
// daemon takes it in and sends it to the negotiator, and zqq's long listing shows what it
// asks for. A bad gx_ value is refused by zqsubmit with its file, line and keyword, and no
// job reaches the daemons. No ordinary machine runs the step: it waits for a partition.
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/grallix/GxSimFixture.h"
#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

class GrallixSubmit : public OneMachine {};

TEST_F(GrallixSubmit, TheRequestReachesTheListingAndABadValueSubmitsNothing) {
  TestUser& u = addUser();
  startCluster();
  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  auto zqq = [&](const std::string& args) {
    return commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqq " + args + " 2>&1");
  };

  const std::string bad = jobFile(u, "bad.cmd",
                                  "#!/bin/sh\n# @ job_type = grallix\n# @ gx_shape = 2x0x1\n# @ queue\ntrue\n");
  std::string out;
  EXPECT_EQ(submit(u, bad, &out), "") << out;
  EXPECT_NE(out.find("bad.cmd: line 3: gx_shape \"2x0x1\" is not XxYxZ base partitions"), std::string::npos) << out;
  const std::string none = zqq("");
  EXPECT_EQ(none.find(host + "."), std::string::npos) << none;

  // The step waits for the test's word, should it be started at all, so that it stays listed.
  const std::string file = jobFile(
      u, "gx.cmd",
      "#!/bin/sh\n# @ job_type = grallix\n# @ initialdir = " + u.home +
          "\n# @ gx_shape = 2x1x1\n# @ gx_connection = TORUS\n# @ gx_rotate = false\n"
          "# @ gx_partition_type = HTC_VN\n# @ gx_requirements = (Memory >= 256)\n"
          "# @ gx_user_list = " + u.name + " root\n# @ queue\n"
          "i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
  const std::string id = submit(u, file, &out);
  ASSERT_FALSE(id.empty()) << out;
  std::string listing;
  ASSERT_TRUE(within(30, [&] {
    listing = zqq("-l " + id);
    return listing.find("Step Type: Grallix\n") != std::string::npos;
  })) << listing;
  // No ordinary machine runs it: two dispatching cycles later it is still idle.
  auto count = [&](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const size_t before = count(log("NegotiatorLog"), "Do_negotiations time");
  ASSERT_TRUE(within(30, [&] { return count(log("NegotiatorLog"), "Do_negotiations time") >= before + 2; }));
  listing = zqq("-l " + id);
  EXPECT_NE(listing.find("Status: Idle\n"), std::string::npos) << listing;
  EXPECT_EQ(log("NegotiatorLog").find("Sent JobStart (3) to schedd on " + host + " for step " + id + ".0"),
            std::string::npos);
  for (const char* line : {"Shape Requested: 2x1x1\n", "Wiring Requested: TORUS\n", "Rotate: False\n",
                           "GX Partition Type: HTC_VN\n", "GX Requirements: (Memory >= 256)\n"})
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;

  // A size request in place of the shape, through the same road.
  const std::string sized = jobFile(u, "size.cmd",
                                    "#!/bin/sh\n# @ job_type = grallix\n# @ initialdir = " + u.home +
                                        "\n# @ gx_size = 300\n# @ gx_connection = prefer_torus\n# @ queue\n"
                                        "i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
  const std::string id2 = submit(u, sized, &out);
  ASSERT_FALSE(id2.empty()) << out;
  ASSERT_TRUE(within(30, [&] {
    listing = zqq("-l " + id2);
    return listing.find("Size Requested: 300\n") != std::string::npos;
  })) << listing;
  EXPECT_NE(listing.find("Wiring Requested: PREFER TORUS\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Rotate: True\n"), std::string::npos) << listing;
  ASSERT_TRUE(std::ofstream(u.home + "/go").good());
  // Without Grallix support the machine status tool says so and fails.
  EXPECT_EQ(commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqstatus -b 2>&1; echo rc=$?"),
            "zqstatus: 2512-305 Support for Grallix is not enabled.\nrc=1\n");
}


// The same cluster with Grallix on the simulator's 2x1x1 machine (two BPs of 512 c-nodes):
// steps are given partitions that the negotiator defines, boots and gives to their owners.
class GrallixRun : public OneMachine {
 protected:
  void SetUp() override {
    OneMachine::SetUp();
    SetUpState();
  }
  // The simulator's state file: the machine and the partition lines of the test.
  void SetUpState() {
    state_ = dir + "/grallix.state";
    GxSimFixture machine = GxSimFixture::torus(2, 1, 1);
    for (const std::string& l : partitions) machine.extra.push_back(l);
    if (!r100.empty()) machine.bp(1, 0, 0, r100);
    ASSERT_TRUE(machine.write(state_));
    setenv("ZQ_GXSIM_STATE", state_.c_str(), 1);
  }
  void TearDown() override {
    OneMachine::TearDown();
    unsetenv("ZQ_GXSIM_STATE");
  }
  void start(bool reuse) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    writeConfig("SCHEDULER_TYPE = BACKFILL\nGRALLIX_ENABLED = true\nGRALLIX_BRIDGE_LIBRARY = " + bin +
                "/platform/grallix/libzqgxbridge.so\nGRALLIX_PARTITION_REUSE = " + (reuse ? "true" : "false") + "\n");
    startCluster();
  }
  // A step asking for gx_size c-nodes (or naming a partition), its script waiting for the
  // file name in its directory.
  std::string gxJob(TestUser& u, const std::string& name, const std::string& request, const std::string& until) {
    return jobFile(u, name,
                   "#!/bin/sh\n# @ job_type = grallix\n# @ wall_clock_limit = 00:10:00\n# @ initialdir = " + u.home + "\n# @ " + request +
                       "\n# @ queue\ni=0; while [ ! -e " + until + " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
  }
  bool logHas(const std::string& what, int seconds = 60) {
    return within(seconds, [&] { return log("NegotiatorLog").find(what) != std::string::npos; });
  }
  // The partition the negotiator started the step on ("" when none).
  std::string startedOn(const std::string& step) {
    const std::string key = "ZQ: GX: Step " + step + ": started on partition ";
    const std::string text = log("NegotiatorLog");
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
  }
  std::string zqstatus(const std::string& args) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    return commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqstatus " + args + " 2>&1; echo rc=$?");
  }
  // Waits until the negotiator answers zqstatus with these arguments; its last output.
  std::string zqstatusAnswered(const std::string& args) {
    std::string out;
    within(30, [&] {
      out = zqstatus(args);
      return out.find("rc=0") != std::string::npos;
    });
    return out;
  }
  std::string zqq(const std::string& args) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    return commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqq " + args + " 2>&1");
  }
  std::vector<std::string> partitions;
  std::string r100;  // the words of BP R100's line
  std::string state_;
};

// The negotiator's side of a Grallix step's start: the partition is defined, booted and
// given to its owner in the simulator. No execute machine takes a Grallix step yet (the job
// queue daemon refuses the start and the negotiator drops a started step without machines),
// so the partition a step started on is left booted and nothing uses it: reusable.
TEST_F(GrallixRun, AStepsPartitionIsBootedForItsOwnerAndTheNextStepOfThatSizeReusesIt) {
  TestUser& u = addUser();
  TestUser& other = addUser();
  partitions = {"partition THEIRS state 2 desc \"theirs\" owner bob users bob bps R100"};
  SetUpState();
  start(true);
  // The foreign booted partition holds R100: a step of the whole machine waits for its BP.
  const std::string w = submit(u, gxJob(u, "w.cmd", "gx_size = 1024", "goW"));
  ASSERT_FALSE(w.empty());
  std::string why;
  EXPECT_TRUE(within(60, [&] {
    why = zqq("-s " + w);
    return why.find("BP \"R100\" is busy.") != std::string::npos;
  })) << why;
  // A step naming it is not among its users.
  const std::string n = submit(other, gxJob(other, "n.cmd", "gx_partition = THEIRS", "goN"));
  ASSERT_FALSE(n.empty());
  EXPECT_TRUE(within(60, [&] {
    why = zqq("-s " + n);
    return why.find("User \"" + other.name + "\" is not allowed to use requested partition \"THEIRS\".") != std::string::npos;
  })) << why;

  const std::string a = submit(u, gxJob(u, "a.cmd", "gx_size = 512", "goA"));
  ASSERT_FALSE(a.empty());
  ASSERT_TRUE(logHas("ZQ: GX: Step " + a + ".0: started on partition ")) << log("NegotiatorLog");
  const std::string pa = startedOn(a + ".0");
  EXPECT_TRUE(pa.rfind("ZQ", 0) == 0 && pa.size() == 16) << pa;
  EXPECT_TRUE(logHas("GX: PT: Creating partition " + pa + ".")) << log("NegotiatorLog");
  EXPECT_TRUE(logHas("GX: PT: Adding user " + u.name + " to partition " + pa + ".")) << log("NegotiatorLog");

  // The next step of that size takes the booted partition as it is.
  const std::string b = submit(u, gxJob(u, "b.cmd", "gx_size = 512", "goB"));
  ASSERT_FALSE(b.empty());
  ASSERT_TRUE(logHas("ZQ: GX: Step " + b + ".0: started on partition ", 90)) << log("NegotiatorLog");
  EXPECT_EQ(startedOn(b + ".0"), pa);
  for (const char* f : {"goW", "goA", "goB"}) ASSERT_TRUE(std::ofstream(u.home + "/" + f).good());
  ASSERT_TRUE(std::ofstream(other.home + "/goN").good());
}

TEST_F(GrallixRun, WithoutReuseAPartitionNothingUsesIsFreedAtTheNextCycle) {
  TestUser& u = addUser();
  start(false);
  const std::string a = submit(u, gxJob(u, "a.cmd", "gx_size = 512", "goA"));
  ASSERT_FALSE(a.empty());
  ASSERT_TRUE(logHas("ZQ: GX: Step " + a + ".0: started on partition ")) << log("NegotiatorLog");
  const std::string pa = startedOn(a + ".0");
  EXPECT_TRUE(logHas("GX: PT: Partition " + pa + " has been destroyed.")) << log("NegotiatorLog");
  EXPECT_TRUE(logHas("GX: partition \"" + pa + "\" added to terminatingAndAvailablePartitions list"));
  ASSERT_TRUE(std::ofstream(u.home + "/goA").good());
}

TEST_F(GrallixRun, TheMachineStatusToolListsTheMachineItsBasePartitionsAndPartitions) {
  partitions = {"partition THEIRS state 2 desc \"theirs\" owner bob users bob,carol bps R100"};
  r100 = "part THEIRS 2";
  SetUpState();
  start(true);
  std::string out = zqstatusAnswered("-b");
  EXPECT_EQ(out,
            "Name         Base Partitions c-nodes    InQ Run\n"
            "             2x1x1           16x8x8       0   0\n"
            "rc=0\n");
  out = zqstatus("-b -l");
  EXPECT_NE(out.find("\tTotal Grallix Base Partitions  2\n\tTotal Grallix Compute Nodes    1024\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   |        R000|        R100|\n"
                     " 0 |      <none>|       READY|\n"
                     "   |      <none>|      THEIRS|\n"),
            std::string::npos)
      << out;
  out = zqstatus("-B R100");
  EXPECT_EQ(out,
            "Base Partition Id: R100\n  Base Partition State: UP\n  Location: (1,0,0)\n  C-node Memory: 512 mb\n"
            "  Number of IONodes: 32\n  Sub Divided Busy: False\n  PartitionState=READY Partition=THEIRS\n\nrc=0\n");
  out = zqstatus("-P THEIRS");
  for (const char* line : {"Partition Id: THEIRS\n", "  Partition State: READY\n", "  Owner: bob\n", "  Users: bob carol \n",
                           "  Size: 512\n", "  Shape: 1x1x1\n", "  Base Partition List: R100 \n", "rc=0\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_EQ(zqstatus("-P NONE"), "zqstatus: There is currently no partition status to report.\nrc=0\n");
}

// The columns the query's detail carries: the wires of the long listing, the node cards of a
// sub-divided busy BP, a partition's connection, size and I/O nodes.
TEST_F(GrallixRun, TheMachineStatusToolShowsWiresNodeCardsAndAPartitionsDetail) {
  GxSimFixture machine = GxSimFixture::torus(2, 1, 1);
  machine.bp(1, 0, 0, "sdb 1");
  machine.nodeLines = {"nodecard R100 N00 sdb 1", "ionode R100 N00 J00 ip 10.1.1.1 part SMALL 2",
                       "nodecard R100 N01 quarter 1 part SMALL2 3"};
  machine.extra.push_back("partition THEIRS state 2 desc \"theirs\" owner bob users bob conn 1 bps R000");
  ASSERT_TRUE(machine.write(state_));
  start(true);
  std::string out = zqstatusAnswered("-b -l");
  // Every wire, none in a partition: by id.
  const size_t wires = out.find("\t-- list of wires --\n");
  ASSERT_NE(wires, std::string::npos) << out;
  EXPECT_EQ(out.substr(wires, out.find("Wire Id: CX_R100_R000_2") - wires),
            "\t-- list of wires --\nWire Id: CX_R000_R100_2\n  Wire State: UP\n  FromComponent=SX_R000 FromPort=P2\n"
            "  ToComponent=SX_R100 ToPort=P3\n  PartitionState=NONE Partition=NONE\n")
      << out;
  EXPECT_NE(out.find("Wire Id: WZ_R100_out\n  Wire State: UP\n  FromComponent=SZ_R100 FromPort=P0\n"
                     "  ToComponent=R100 ToPort=P6\n  PartitionState=NONE Partition=NONE\nrc=0\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(zqstatus("-B R100"),
            "Base Partition Id: R100\n  Base Partition State: UP\n  Location: (1,0,0)\n  C-node Memory: 512 mb\n"
            "  Number of IONodes: 4\n  Sub Divided Busy: True\n  Node Card List:\n"
            "    NodeCardId=N00      NodeCardState=UP    Quarter=Q1 SubDividedBusy=True\n"
            "      IONodeId=J00      IPAddress=10.1.1.1        PartitionState=READY Partition=SMALL\n"
            "      IONodeId=J01      IPAddress=10.0.0.2        PartitionState=NONE  Partition=NONE\n"
            "    NodeCardId=N01      NodeCardState=UP    Quarter=Q2 PartitionState=BUSY  Partition=SMALL2\n\nrc=0\n");
  out = zqstatus("-P THEIRS");
  for (const char* line : {"  Connection: TORUS\n  Size: 512\n  Shape: 1x1x1\n  Number of IONodes: 32\n"
                           "  IONodes / Base Partition: N00-J00 N00-J01 N01-J00 ",
                           "  Small Partitions: False\n  Base Partition List: R000 \n\nrc=0\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

// Reservations of the Grallix machine made with zqmkres by its user: one for a number of
// c-nodes holds a partition of one BP, which zqqres finds it by; one for a held step that names
// a free partition in a high-throughput mode holds that partition and boots nothing: zqstatus
// still shows it free.
TEST_F(GrallixRun, AReservationHoldsAPartitionAndOneNamingAFreePartitionBootsNothing) {
  TestUser& u = addUser();
  partitions = {"partition FREE1 state 0 desc \"theirs\" owner " + u.name + " users " + u.name + " bps R100"};
  SetUpState();
  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  writeConfig("SCHEDULER_TYPE = BACKFILL\nGRALLIX_ENABLED = true\nGRALLIX_BRIDGE_LIBRARY = " + bin +
              "/platform/grallix/libzqgxbridge.so\n");
  // Users may make reservations.
  cluster.writeFile("Zorq_admin", "default: type = machine\ndefault: type = user\n\tmax_reservations = 4\n"
                                  "default: type = group\ndefault: type = class\n" + host +
                                      ": type = machine\nNo_Class: type = class\n");
  startCluster();
  auto asUser = [&](const std::string& args) {
    return commandOutput("cd " + u.home + " && runuser -u " + u.name + " -- env TZ=UTC ZORQ_CONFIG=" + config + " " +
                         bin + "/commands/" + args + " 2>&1");
  };
  auto when = [](int64_t t) {
    const time_t tt = t;
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char text[32];
    strftime(text, sizeof text, "%m/%d/%Y %H:%M", &tm);
    return std::string(text);
  };
  const std::string made = "zqmkres: The reservation ", done = " has been successfully made.";
  auto idOf = [&](const std::string& out) {
    const size_t from = out.find(made);
    if (from == std::string::npos) return std::string();
    return out.substr(from + made.size(), out.find(done, from) - from - made.size());
  };
  const int64_t first = (time(nullptr) / 60 + 120) * 60;
  std::string out;
  // The negotiator may not have loaded the machine yet: a refused make leaves nothing.
  ASSERT_TRUE(within(60, [&] {
    out = asUser("zqmkres -t '" + when(first) + "' -d 10 -c 512");
    return !idOf(out).empty() || (sleep(1), false);
  })) << out;
  const std::string bySize = idOf(out);
  const std::string onR000 = asUser("zqqres -r -B R000"), onR100 = asUser("zqqres -r -B R100");
  EXPECT_NE((onR000.find(bySize) != std::string::npos) + (onR100.find(bySize) != std::string::npos), 0)
      << onR000 << onR100;
  EXPECT_FALSE(onR000.find(bySize) != std::string::npos && onR100.find(bySize) != std::string::npos)
      << "a partition of one BP";

  const std::string step = submit(u, gxJob(u, "f.cmd", "gx_partition = FREE1\n# @ gx_partition_type = HTC_VN\n# @ hold = user", "goF"));
  ASSERT_FALSE(step.empty());
  ASSERT_TRUE(within(60, [&] {
    out = asUser("zqmkres -t '" + when(first + 3600) + "' -d 10 -j " + step + ".0");
    return !idOf(out).empty() || (sleep(1), false);
  })) << out;
  const std::string forStep = idOf(out);
  EXPECT_NE(asUser("zqqres -r -B R100").find(forStep), std::string::npos);
  EXPECT_EQ(asUser("zqqres -r -B R000").find(forStep), std::string::npos);
  out = commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqstatus -P FREE1 2>&1");
  EXPECT_NE(out.find("  Partition State: FREE\n"), std::string::npos) << out;
  EXPECT_EQ(log("NegotiatorLog").find("Creating partition FREE1"), std::string::npos);
  ASSERT_TRUE(std::ofstream(u.home + "/goF").good());
}

}  // namespace
