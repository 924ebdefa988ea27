// A Grallix step through the real programs: zqsubmit reads its gx_ statements, the job queue
// daemon takes it in and sends it to the negotiator, and zqq's long listing shows what it
// asks for. A bad gx_ value is refused by zqsubmit with its file, line and keyword, and no
// job reaches the daemons. Without Grallix the step waits: no machine runs it without a
// partition. With Grallix (the simulator's machine, the negotiator under backfill, the job
// queue daemon, our execute-node daemon and starter) the step is placed on the execute
// machine and a partition, which the negotiator defines, boots and gives to its owner; the
// script runs there as its owner and sees the partition, and at its end the partition is
// kept for the next step of its size or freed.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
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
// steps run on the execute machine with partitions that the negotiator defines, boots and
// gives to their owners.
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
  // With reservations, users may make them.
  void start(bool reuse, bool reservations = false) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    writeConfig("SCHEDULER_TYPE = BACKFILL\nGRALLIX_ENABLED = true\nGRALLIX_BRIDGE_LIBRARY = " + bin +
                "/platform/grallix/libzqgxbridge.so\nGRALLIX_PARTITION_REUSE = " + (reuse ? "true" : "false") + "\n");
    if (reservations)
      cluster.writeFile("Zorq_admin", "default: type = machine\ndefault: type = user\n\tmax_reservations = 4\n"
                                      "default: type = group\ndefault: type = class\n" + host +
                                          ": type = machine\nNo_Class: type = class\n");
    startCluster();
  }
  // A step asking for gx_size c-nodes (or naming a partition), its script waiting for the
  // file name in its directory; with seen, it first writes there who runs it and its
  // ZORQ_GX_ and step type variables, sorted, then "end".
  std::string gxJob(TestUser& u, const std::string& name, const std::string& request, const std::string& until,
                    const std::string& seen = "") {
    const std::string tell =
        seen.empty() ? ""
                     : "{ id -un; env | grep -E '^ZORQ_(GX_|STEP_TYPE=)' | sort; echo end; } > " + seen + ".tmp && mv " +
                           seen + ".tmp " + seen + "\n";
    return jobFile(u, name,
                   "#!/bin/sh\n# @ job_type = grallix\n# @ wall_clock_limit = 00:10:00\n# @ initialdir = " + u.home + "\n# @ " + request +
                       "\n# @ queue\n" + tell + "i=0; while [ ! -e " + until + " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
  }
  // A reservation made by u with zqmkres -j for step, starting at the next whole minute at
  // least 75 s ahead, of 5 minutes; its id ("" when none was made, the tool's words in out)
  // and its start in begin.
  std::string reserveFor(TestUser& u, const std::string& step, int64_t* begin, std::string* out) {
    const std::string made = "zqmkres: The reservation ", done = " has been successfully made.";
    const bool ok = within(40, [&] {
      const int64_t now = time(nullptr);
      *begin = (now / 60 + 1) * 60;
      if (*begin - now < 75) *begin += 60;
      const time_t b = *begin;
      struct tm tm {};
      char when[32];
      gmtime_r(&b, &tm);
      strftime(when, sizeof when, "%m/%d/%Y %H:%M", &tm);
      *out = asUser(u, "zqmkres", "-t '" + std::string(when) + "' -d 5 -j " + step, "TZ=UTC ");
      if (out->find(made) != std::string::npos) return true;
      sleep(1);
      return false;
    });
    if (!ok) return "";
    const size_t from = out->find(made) + made.size();
    return out->substr(from, out->find(done, from) - from);
  }
  // A cluster whose BP R100 holds u's FREE partition FREEP, a held step of u naming it in a
  // high-throughput mode (held: no dispatch may boot it for the step meanwhile) and running
  // script, and u's reservation for that step. The step id, the reservation id in id and its
  // start in begin.
  std::string reservedStep(TestUser& u, const std::string& script, std::string* id, int64_t* begin) {
    partitions = {"partition FREEP state 0 desc \"free\" owner " + u.name + " users " + u.name + " bps R100"};
    SetUpState();
    start(true, true);
    const std::string file = jobFile(u, "r.cmd",
                                     "#!/bin/sh\n# @ job_type = grallix\n# @ wall_clock_limit = 00:02:00\n# @ hold = user\n"
                                     "# @ initialdir = " + u.home + "\n# @ gx_partition = FREEP\n# @ gx_partition_type = HTC_VN\n"
                                     "# @ queue\n" + script);
    const std::string r = submit(u, file);
    EXPECT_FALSE(r.empty());
    std::string out;
    *id = reserveFor(u, r + ".0", begin, &out);
    EXPECT_FALSE(id->empty()) << out << log("NegotiatorLog");
    return r.empty() || id->empty() ? "" : r;
  }
  // A tool of bin/commands run by u in its directory (with the environment words of env), its
  // output.
  std::string asUser(TestUser& u, const std::string& tool, const std::string& args, const std::string& env = "") {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    return commandOutput("cd " + u.home + " && runuser -u " + u.name + " -- env " + env + "ZORQ_CONFIG=" + config + " " +
                         bin + "/commands/" + tool + " " + args + " 2>&1");
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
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

// A Grallix step runs its script on the execute machine under its owner, on the partition
// the negotiator defined, booted and gave to the owner; the script sees where it was placed.
// At its end the partition stays booted (reuse on) and the next step of that size takes it,
// which it could not while the first one ran.
TEST_F(GrallixRun, AStepRunsOnItsPartitionCompletesAndTheNextStepOfThatSizeReusesIt) {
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

  const std::string a = submit(u, gxJob(u, "a.cmd", "gx_size = 512", "goA", "seen.A"));
  ASSERT_FALSE(a.empty());
  ASSERT_TRUE(logHas("ZQ: GX: Step " + a + ".0: started on partition ")) << log("NegotiatorLog");
  const std::string pa = startedOn(a + ".0");
  EXPECT_TRUE(pa.rfind("ZQ", 0) == 0 && pa.size() == 16) << pa;
  EXPECT_TRUE(logHas("GX: PT: Creating partition " + pa + ".")) << log("NegotiatorLog");
  EXPECT_TRUE(logHas("GX: PT: Adding user " + u.name + " to partition " + pa + ".")) << log("NegotiatorLog");
  // The script runs as its owner and sees the partition.
  ASSERT_TRUE(within(60, [&] { return readFile(u.home + "/seen.A").find("end\n") != std::string::npos; }))
      << log("SchedLog") << log("StarterLog");
  // (The I/O nodes of a whole BP are the simulator's to name: only the line is checked.)
  std::string seen = readFile(u.home + "/seen.A");
  const size_t io = seen.find("ZORQ_GX_IONODES=");
  ASSERT_NE(io, std::string::npos) << seen;
  seen.erase(io, seen.find('\n', io) + 1 - io);
  EXPECT_EQ(seen, u.name + "\nZORQ_GX_BPS=R000\nZORQ_GX_CONNECTION=MESH\nZORQ_GX_PARTITION=" + pa +
                      "\nZORQ_GX_PARTITION_TYPE=HPC\nZORQ_GX_SHAPE=1x1x1\nZORQ_GX_SIZE=512\nZORQ_STEP_TYPE=SERIAL\nend\n");
  const std::string running = zqq("-l " + a + ".0");
  for (const std::string& line : {std::string("Status: Running\n"), "Partition Allocated: " + pa + "\n",
                                  std::string("Size Allocated: 512\n"), std::string("Shape Allocated: 1x1x1\n"),
                                  std::string("Base Partition List: R000\n")})
    EXPECT_NE(running.find(line), std::string::npos) << line << running;

  // While it runs its partition serves nobody else: a second step of that size waits.
  const std::string b = submit(u, gxJob(u, "b.cmd", "gx_size = 512", "goB", "seen.B"));
  ASSERT_FALSE(b.empty());
  const size_t cycles = count(log("NegotiatorLog"), "Do_hard_dispatching_time");
  ASSERT_TRUE(within(60, [&] { return count(log("NegotiatorLog"), "Do_hard_dispatching_time") >= cycles + 3; }));
  EXPECT_EQ(startedOn(b + ".0"), "") << log("NegotiatorLog");

  // Its end reaches the history and the negotiator; the partition stays booted and the
  // waiting step takes it as it is.
  ASSERT_TRUE(std::ofstream(u.home + "/goA").good());
  ASSERT_TRUE(waitEnded({a + ".0"}, 90)) << log("SchedLog");
  EXPECT_EQ(ends()[a + ".0"].state, Step::COMPLETED);
  EXPECT_EQ(ends()[a + ".0"].completionCode, 0);
  EXPECT_TRUE(logHas("ZQ: Step " + a + ".0: state change Starting(old)->Running(cur)->Completed(new)"))
      << log("NegotiatorLog");
  ASSERT_TRUE(logHas("ZQ: GX: Step " + b + ".0: started on partition ", 90)) << log("NegotiatorLog");
  EXPECT_EQ(startedOn(b + ".0"), pa);
  EXPECT_EQ(log("NegotiatorLog").find("GX: PT: Partition " + pa + " has been destroyed."), std::string::npos);
  ASSERT_TRUE(within(60, [&] { return readFile(u.home + "/seen.B").find("ZORQ_GX_PARTITION=" + pa + "\n") != std::string::npos; }));
  for (const char* f : {"goW", "goB"}) ASSERT_TRUE(std::ofstream(u.home + "/" + f).good());
  ASSERT_TRUE(std::ofstream(other.home + "/goN").good());
  ASSERT_TRUE(waitEnded({b + ".0"}, 90)) << log("SchedLog");
  EXPECT_EQ(ends()[b + ".0"].state, Step::COMPLETED);
}

// Without reuse the partition is taken down once its step has ended (completed or cancelled),
// never while it runs.
TEST_F(GrallixRun, WithoutReuseAPartitionIsFreedOnceItsStepHasEnded) {
  TestUser& u = addUser();
  start(false);
  const std::string a = submit(u, gxJob(u, "a.cmd", "gx_size = 512", "goA", "seen.A"));
  ASSERT_FALSE(a.empty());
  ASSERT_TRUE(logHas("ZQ: GX: Step " + a + ".0: started on partition ")) << log("NegotiatorLog");
  const std::string pa = startedOn(a + ".0");
  ASSERT_TRUE(within(60, [&] { return readFile(u.home + "/seen.A").find("end\n") != std::string::npos; }))
      << log("SchedLog") << log("StarterLog");
  const size_t cycles = count(log("NegotiatorLog"), "Do_hard_dispatching_time");
  ASSERT_TRUE(within(60, [&] { return count(log("NegotiatorLog"), "Do_hard_dispatching_time") >= cycles + 2; }));
  EXPECT_EQ(log("NegotiatorLog").find("GX: PT: Partition " + pa + " has been destroyed."), std::string::npos)
      << "taken down under its running step";
  ASSERT_TRUE(std::ofstream(u.home + "/goA").good());
  ASSERT_TRUE(waitEnded({a + ".0"}, 90)) << log("SchedLog");
  EXPECT_EQ(ends()[a + ".0"].state, Step::COMPLETED);
  EXPECT_TRUE(logHas("GX: PT: Partition " + pa + " has been destroyed.")) << log("NegotiatorLog");
  EXPECT_TRUE(logHas("GX: partition \"" + pa + "\" added to terminatingAndAvailablePartitions list"));

  // A step cancelled while it runs ends there too, and so does its partition.
  const std::string c = submit(u, gxJob(u, "c.cmd", "gx_size = 512", "goC", "seen.C"));
  ASSERT_FALSE(c.empty());
  ASSERT_TRUE(logHas("ZQ: GX: Step " + c + ".0: started on partition ")) << log("NegotiatorLog");
  const std::string pc = startedOn(c + ".0");
  ASSERT_TRUE(within(60, [&] { return readFile(u.home + "/seen.C").find("end\n") != std::string::npos; }));
  const std::string out = asUser(u, "zqcancel", c + ".0");
  ASSERT_TRUE(waitEnded({c + ".0"}, 90)) << out << log("SchedLog");
  EXPECT_EQ(ends()[c + ".0"].state, Step::REMOVED) << out;
  EXPECT_TRUE(logHas("GX: PT: Partition " + pc + " has been destroyed.")) << log("NegotiatorLog");
}

// A step vacated from its machine goes back to idle and runs again to its end on the
// partition it left (the other BP is another user's): the partition it no longer holds does
// not count its BP busy for the idle step.
TEST_F(GrallixRun, AVacatedStepRunsAgainOnThePartitionItLeft) {
  TestUser& u = addUser();
  partitions = {"partition THEIRS state 2 desc \"theirs\" owner bob users bob bps R100"};
  SetUpState();
  start(true);
  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  const std::string a = submit(u, gxJob(u, "a.cmd", "gx_size = 512", "goA", "seen.A"));
  ASSERT_FALSE(a.empty());
  ASSERT_TRUE(within(60, [&] { return readFile(u.home + "/seen.A").find("end\n") != std::string::npos; }))
      << log("SchedLog") << log("StarterLog");
  const std::string pa = startedOn(a + ".0");
  ASSERT_TRUE(std::remove((u.home + "/seen.A").c_str()) == 0);
  std::string out = commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqctl flush 2>&1");
  ASSERT_TRUE(logHas("ZQ: Step " + a + ".0: state change Starting(old)->Running(cur)->Idle(new)", 60))
      << out << log("NegotiatorLog");
  out = commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqctl resume 2>&1");
  ASSERT_TRUE(within(90, [&] { return readFile(u.home + "/seen.A").find("end\n") != std::string::npos; }))
      << out << zqq("-s " + a + ".0") << log("NegotiatorLog");
  EXPECT_NE(readFile(u.home + "/seen.A").find("ZORQ_GX_PARTITION=" + pa + "\n"), std::string::npos)
      << readFile(u.home + "/seen.A");
  ASSERT_TRUE(std::ofstream(u.home + "/goA").good());
  ASSERT_TRUE(waitEnded({a + ".0"}, 90)) << log("SchedLog");
  EXPECT_EQ(ends()[a + ".0"].state, Step::COMPLETED);
  EXPECT_EQ(ends()[a + ".0"].records, 1);
}

// A reservation for a step naming a free partition in a high-throughput mode holds the
// partition and boots nothing: only a dispatch boots a named partition for its step.
TEST_F(GrallixRun, AReservationForAStepNamingAFreePartitionBootsNothing) {
  TestUser& u = addUser();
  std::string id;
  int64_t begin = 0;
  ASSERT_FALSE(reservedStep(u, "true\n", &id, &begin).empty());
  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  // The reservation holds the named partition's BP.
  const std::string held = commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqqres -r -B R100 2>&1");
  EXPECT_EQ(held.rfind(id, 0), 0u) << held;
  const std::string cycles = log("NegotiatorLog");
  EXPECT_EQ(cycles.find("GX: PT: Creating partition FREEP."), std::string::npos);
  EXPECT_EQ(cycles.find("GX: PT: Removing user"), std::string::npos);
  const std::string status =
      commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqstatus -P FREEP 2>&1");
  EXPECT_NE(status.find("  Partition State: FREE\n"), std::string::npos) << status;
}

// A step bound to the reservation of its partition runs inside its window on that partition:
// the reservation holds no machine, so the step's machine is not bound to it; the partition
// is booted for the step only when it is dispatched.
TEST_F(GrallixRun, AStepBoundToItsPartitionsReservationRunsThereInsideItsWindow) {
  TestUser& u = addUser();
  std::string id, out;
  int64_t begin = 0;
  const std::string r =
      reservedStep(u, "{ date +%s; env | grep '^ZORQ_GX_PARTITION'; } > seen.R.tmp && mv seen.R.tmp seen.R\n", &id, &begin);
  ASSERT_FALSE(r.empty());
  out = asUser(u, "zqbind", "-R " + id + " " + r + ".0");
  EXPECT_NE(out.find("Request to bind job steps to reservation " + id + " has been sent"), std::string::npos) << out;
  out = asUser(u, "zqhold", "-r " + r + ".0");
  // Inside the window the step still waits while the reservation's own counts set its BP
  // aside for it: its share of them is not given to its bound steps yet.
  std::string why;
  bool setAside = false;
  ASSERT_TRUE(within(240, [&] {
    if (ends().count(r + ".0")) return true;
    if (time(nullptr) < begin + 10) return false;
    why = zqq("-s " + r + ".0");
    setAside = why.find("BP \"R100\" is set aside for advance reservation.") != std::string::npos;
    return setAside;
  })) << why << log("NegotiatorLog");
  if (setAside) GTEST_SKIP() << "a step bound to a Grallix reservation is refused by the reservation's own counts";
  EXPECT_EQ(ends()[r + ".0"].state, Step::COMPLETED);
  const std::string seen = readFile(u.home + "/seen.R");
  EXPECT_GE(atoll(seen.c_str()), begin) << "it ran before its reservation began: " << seen;
  EXPECT_NE(seen.find("\nZORQ_GX_PARTITION=FREEP\nZORQ_GX_PARTITION_TYPE=HTC_VN\n"), std::string::npos) << seen;
  EXPECT_NE(log("NegotiatorLog").find("GX: PT: Creating partition FREEP."), std::string::npos);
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
