// A cluster at work over four hosts in network namespaces that the test makes: the central
// manager (the negotiator under the backfill scheduler, with preemption, and the job queue
// daemon) and three execute machines, each host's daemons under its own master, every job
// submitted with zqsubmit by an ordinary user. An MPI program's ranks run one on each execute
// machine; a short job is backfilled in front of a wide top dog without delaying it; a low
// job is suspended by a job of a class allowed to preempt it and resumes; and a mixed run of
// 300 jobs goes through a kill -9 of every daemon and every master, each job ending once and
// no program of a job running twice. Skipped when not root or where network namespaces
// cannot be made.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "tests/e2e/NamespacedHosts.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/NetNamespaces.h"
#include "zqapi/store/History.h"

namespace {

using namespace zqtest;
using namespace e2e;

enum { CM = 1, FIRST_EXEC = 2, LAST_EXEC = 4, HOSTS = 4 };

struct End {
  int state = -1;
  int code = -1;
  int records = 0;
};

class ClusterAtWork : public NamespacedHosts {
 protected:
  void SetUp() override {
    register_shared_records();
    // The steps of "urgent" suspend those of "low"; both run on the last machine only. Users
    // may make reservations.
    ASSERT_NO_FATAL_FAILURE(setUpHosts(HOSTS + 1, "zqcw", "10.219",
                                       "low: type = class\nurgent: type = class\n\tpreempt_class = ALL:SU { low }\n",
                                       "\tmax_reservations = 4\n"));
  }
  void TearDown() override {
    tearDownHosts({"MasterLog", "NegotiatorLog", "SchedLog", "StartLog"}, {"annot", "efused", "rror", "eject", "reempt", "RESERVATION_"});
  }

  std::string conf(int i) const { return configFile(i); }

  // starters: how many steps each of the first execute machines runs at once (the last one
  // runs one, so that an urgent step there must preempt).
  void writeConfig(int i, int starters) {
    std::string text = hostConfig(i) +
                       "NEGOTIATOR_DEBUG = D_FULLDEBUG\nSCHEDD_DEBUG = D_FULLDEBUG\nSTARTD_DEBUG = D_FULLDEBUG\n"
                       "NEGOTIATOR_REJECT_DEFER = 5\nSCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = full\n"
                       "MAX_TOP_DOGS = 1\nRESERVATION_SETUP_TIME = 10\n";
    if (i == CM) {
      text += "SCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = false\n";
    } else {
      const int n = i == LAST_EXEC ? 1 : starters;
      text += "SCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = true\nMAX_STARTERS = " + std::to_string(n) +
              "\nCLASS = No_Class(" + std::to_string(n) + ")" + (i == LAST_EXEC ? " low(1) urgent(1)" : "") + "\n";
    }
    NamespacedHosts::writeConfig(i, text);
  }
  void startCluster(int starters = 1) {
    for (int i = 1; i <= HOSTS; ++i) {
      writeConfig(i, starters);
      ASSERT_NO_FATAL_FAILURE(startMaster(i));
    }
    ASSERT_TRUE(within(90, [&] {
      const std::string cm = log(CM, "NegotiatorLog");
      for (int i = FIRST_EXEC; i <= LAST_EXEC; ++i)
        if (cm.find("STARTD update for \"" + addr(i) + "\"") == std::string::npos) return false;
      return cm.find("Schedd on machine " + addr(CM) + " is up") != std::string::npos;
    })) << "the negotiator did not hear every host";
  }

  // A shell command run as the test user on the central manager, in its home, with the
  // cluster's configuration; its output ("" when it did not end within seconds).
  std::string asUser(const std::string& command, int seconds = 60) { return onCM(user, command, seconds); }
  // The same as the administrator (root).
  std::string asAdmin(const std::string& command, int seconds = 60) { return onCM("root", command, seconds); }
  std::string onCM(const std::string& u, const std::string& command, int seconds) {
    const std::string out = dir + "/run." + std::to_string(++runs), c = conf(CM), h = home;
    pid_t p = spawnInNamespace(nets->names[CM], addr(CM), out, [=] {
      if (chdir(h.c_str()) != 0) return 126;
      setenv("ZORQ_CONFIG", c.c_str(), 1);
      execlp("runuser", "runuser", "-u", u.c_str(), "--", "/bin/sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    if (!within(seconds, [&] { return waitpid(p, nullptr, WNOHANG) == p; })) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
      return "";
    }
    return readFile(out);
  }
  std::string tool(const std::string& name, const std::string& args) {
    return asUser(build + "/commands/" + name + " " + args);
  }
  // A job command file of the user's: its keyword lines, then a script that stamps the
  // program's start and end (seconds) into name.out and its run into name.runs.
  void jobFile(const std::string& name, const std::string& keywords, const std::string& body) {
    const std::string file = home + "/" + name + ".cmd";
    std::ofstream(file) << "#!/bin/sh\n# @ job_name = " << name << "\n# @ output = " << name
                        << ".out\n# @ error = " << name << ".err\n" << keywords << "# @ queue\necho run >> " << name
                        << ".runs\necho \"start $(date +%s.%N)\"\n" << body << "\necho \"end $(date +%s.%N)\"\n";
    EXPECT_EQ(chown(file.c_str(), uid, gid), 0);
  }
  // The job ids of zqsubmit's output, in order.
  static std::vector<std::string> jobIds(const std::string& text) {
    std::vector<std::string> out;
    const std::string key = "The job \"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const size_t from = at + key.size();
      out.push_back(text.substr(from, text.find('"', from) - from));
    }
    return out;
  }
  std::string submit(const std::string& name, const std::string& keywords, const std::string& body) {
    jobFile(name, keywords, body);
    const std::string text = tool("zqsubmit", name + ".cmd");
    const std::vector<std::string> ids = jobIds(text);
    EXPECT_EQ(ids.size(), 1u) << text;
    return ids.empty() ? "" : ids[0] + ".0";
  }
  static std::string keywords(const std::string& cls, int nodes, int limit, int prio, const std::string& type = "") {
    return "# @ class = " + cls + "\n# @ node = " + std::to_string(nodes) + "\n# @ job_type = " +
           (type.empty() ? (nodes > 1 ? "parallel" : "serial") : type) + "\n# @ wall_clock_limit = " +
           std::to_string(limit) + "\n# @ user_priority = " + std::to_string(prio) + "\n";
  }
  // A stamp of the job's output ("start", "end"): seconds, -1 while there is none.
  double stamp(const std::string& name, const std::string& what) {
    const std::string out = "\n" + readFile(home + "/" + name + ".out"), key = "\n" + what + " ";
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : atof(out.c_str() + at + key.size());
  }
  size_t runsOf(const std::string& name) { return count(readFile(home + "/" + name + ".runs"), "run\n"); }

  std::map<std::string, End> ends() {
    std::map<std::string, End> out;
    history::read_jobs((machineDir(CM) + "/spool/history").c_str(), [&](Job* job) {
      UiLink<Step>* link = nullptr;
      for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
        End& e = out[s->id().data()];
        e.state = s->state;
        e.code = s->completionCode;
        ++e.records;
      }
      job->rel_ref(nullptr);
      return 0;
    });
    return out;
  }
  bool ended(const std::vector<std::string>& steps, int seconds) {
    return within(seconds, [&] {
      auto e = ends();
      for (const std::string& s : steps)
        if (!e.count(s)) return false;
      return true;
    });
  }
  void expectCompleted(const std::vector<std::string>& steps) {
    auto e = ends();
    for (const std::string& s : steps) {
      EXPECT_EQ(e[s].state, Step::COMPLETED) << s;
      EXPECT_EQ(e[s].code, 0) << s;
      EXPECT_EQ(e[s].records, 1) << s;
    }
  }
  // The negotiator's state changes of step into state.
  size_t changesTo(const std::string& step, const std::string& state) {
    const std::string text = log(CM, "NegotiatorLog"), key = "Step " + step + ": state change";
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.find(key) != std::string::npos && line.find("->" + state + "(new)") != std::string::npos) ++n;
    return n;
  }
  static std::vector<std::string> daemonsOf(int i) {
    return i == CM ? std::vector<std::string>{"Zorq_negotiator", "Zorq_schedd"} : std::vector<std::string>{"Zorq_startd"};
  }
  // The processes of host i's daemons (those run with its configuration) that still run, the
  // master's own starters left out.
  std::vector<pid_t> daemonProcesses(int i) {
    std::vector<pid_t> out;
    const std::string mark = "ZORQ_CONFIG=" + conf(i);
    DIR* d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      const pid_t p = atoi(e->d_name);
      if (p <= 1 || !running(p)) continue;
      std::string comm = readFile("/proc/" + std::to_string(p) + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      const std::vector<std::string> mine = daemonsOf(i);
      if (std::find(mine.begin(), mine.end(), comm) == mine.end()) continue;
      // Each entry of the environment ends with a NUL.
      const std::string env = std::string(1, '\0') + readFile("/proc/" + std::to_string(p) + "/environ");
      if (env.find(std::string(1, '\0') + mark + std::string(1, '\0')) != std::string::npos) out.push_back(p);
    }
    closedir(d);
    return out;
  }
  // kill -9 of host i's master, and what an operator does then: its daemons outlive it and
  // keep their ports, so that a master started beside them refuses to start ("must be
  // killed"); they are found and ended, and the master is started again, with daemons of its
  // own. The steps' starters are left running, as after a kill of the execute-node daemon.
  void killAndRestartMaster(int i) {
    std::vector<pid_t> before;
    for (const std::string& program : daemonsOf(i)) before.push_back(daemonOf(i, program));
    ASSERT_EQ(kill(masters[i], SIGKILL), 0);
    waitpid(masters[i], nullptr, 0);
    masters[i] = -1;
    // A killed process loses its environment (and so leaves the search) before its sockets
    // close: each one found is waited for until every thread of it is gone, and then its
    // ports are free for the new master's check.
    std::set<pid_t> killed;
    ASSERT_TRUE(within(30, [&] {
      const std::vector<pid_t> left = daemonProcesses(i);
      for (pid_t p : left) {
        kill(p, SIGKILL);
        killed.insert(p);
      }
      return left.empty() && std::none_of(killed.begin(), killed.end(), [](pid_t p) { return running(p); });
    })) << "a daemon of the killed master did not end";
    auto daemonsStarted = [&] {
      for (size_t d = 0; d < before.size(); ++d) {
        const pid_t now = daemonOf(i, daemonsOf(i)[d]);
        if (now <= 0 || now == before[d]) return false;
      }
      return true;
    };
    ASSERT_NO_FATAL_FAILURE(startMaster(i));
    bool ended = false;
    const bool started = within(90, [&] {
      ended = waitpid(masters[i], nullptr, WNOHANG) == masters[i];
      return ended || daemonsStarted();
    }) && !ended;
    if (ended) masters[i] = -1;
    // Who holds the host's ports when its master did not start.
    const std::string sockets = dir + "/sockets." + std::to_string(i);
    if (!started) (void)system(("ip netns exec " + nets->names[i] + " ss -tanpe > " + sockets + " 2>&1").c_str());
    ASSERT_TRUE(started) << "the restarted master did not start its daemons:\n"
                         << readFile(machineDir(i) + "/out") << log(i, "MasterLog") << readFile(sockets);
  }
  // The pid of a daemon under host i's master, -1 when none runs.
  pid_t daemonOf(int i, const std::string& program) {
    const std::string text = log(i, "MasterLog"), key = program + " started, pid = ";
    const size_t at = text.rfind(key);
    if (at == std::string::npos) return -1;
    const pid_t p = atoi(text.c_str() + at + key.size());
    return p > 0 && running(p) ? p : -1;
  }

  int runs = 0;
};

// The MPICH launcher, with zqspawn as its remote shell, starts one rank on each of the step's
// three machines: every rank prints the host it ran on, and the token went round all three.
TEST_F(ClusterAtWork, AnMpiProgramRunsOneRankOnEachExecuteMachine) {
  const std::string ring = build + "/tests/e2e/zq_test_ring";
  if (access(ring.c_str(), X_OK) != 0) GTEST_SKIP() << "no MPICH compiler here";
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string step = submit(
      "ring", keywords("No_Class", 3, 120, 50, "mpich") + "# @ environment = ZORQ_CONFIG=" + conf(CM) + "\n",
      "mpiexec -launcher rsh -launcher-exec " + build + "/helpers/zqspawn -f \"$ZORQ_HOSTFILE\" -n $ZORQ_TOTAL_TASKS " +
          ring);
  ASSERT_FALSE(step.empty());
  ASSERT_TRUE(ended({step}, 180)) << "the MPI job did not end";
  expectCompleted({step});
  const std::string out = readFile(home + "/ring.out");
  std::set<std::string> hosts;
  for (int r = 0; r < 3; ++r) {
    const std::string key = "rank " + std::to_string(r) + " of 3 ";
    const size_t at = out.find(key);
    ASSERT_NE(at, std::string::npos) << out << readFile(home + "/ring.err");
    const std::string line = out.substr(at, out.find('\n', at) - at);
    hosts.insert(line.substr(line.rfind(" on ") + 4));
  }
  EXPECT_EQ(hosts, (std::set<std::string>{addr(2), addr(3), addr(4)})) << out;
  EXPECT_NE(out.find("rank 0 of 3 pid"), std::string::npos);
  EXPECT_NE(out.find(" token 3 on "), std::string::npos) << out;
}

// The long job holds one machine; the wide job of a higher priority needs all three and gets
// its start reserved at the long job's end (a top dog). The short job, which ends before then,
// is backfilled onto a free machine at once; the longer one would delay the wide job and waits
// until it has started. The long job runs long enough for the three submissions and a cycle
// to come before its end on a loaded machine (the short job's start is compared with it).
TEST_F(ClusterAtWork, AShortJobIsBackfilledInFrontOfTheTopDogWithoutDelayingIt) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string longStep = submit("long", keywords("No_Class", 1, 60, 50), "sleep 40");
  ASSERT_TRUE(within(60, [&] { return stamp("long", "start") > 0; })) << "the long job did not start";
  const std::string wide = submit("wide", keywords("No_Class", 3, 30, 100), "sleep 1");
  const std::string longer = submit("longer", keywords("No_Class", 1, 300, 10), "sleep 1");
  const std::string shortStep = submit("short", keywords("No_Class", 1, 10, 10), "sleep 2");
  ASSERT_FALSE(wide.empty() || longer.empty() || shortStep.empty());
  const std::string job = wide.substr(0, wide.size() - 2), longerJob = longer.substr(0, longer.size() - 2);
  std::string why;
  EXPECT_TRUE(within(30, [&] {
    why = tool("zqq", "-s " + job + " " + longerJob);
    return why.find("This step is a top-dog.") != std::string::npos;
  })) << why;
  EXPECT_NE(why.find("Top dog estimated start time"), std::string::npos) << why;
  EXPECT_NE(why.find("Not enough resources for this step to be backfilled."), std::string::npos) << why;

  ASSERT_TRUE(ended({longStep, wide, longer, shortStep}, 180)) << "not every job ended";
  expectCompleted({longStep, wide, longer, shortStep});
  const double shortStart = stamp("short", "start"), shortEnd = stamp("short", "end");
  const double wideStart = stamp("wide", "start"), longEnd = stamp("long", "end");
  ASSERT_GT(shortStart, 0);
  ASSERT_GT(wideStart, 0);
  EXPECT_LT(shortStart, wideStart) << "the short job was not backfilled";
  EXPECT_LT(shortStart, longEnd) << "the short job waited for the long one";
  EXPECT_LE(shortEnd, wideStart);
  EXPECT_GE(wideStart, longEnd);
  // Not delayed: it started within a few negotiation cycles of the long job's end.
  EXPECT_LT(wideStart - longEnd, 20) << "the top dog was delayed";
  EXPECT_GE(stamp("longer", "start"), wideStart) << "the longer job was started in front of the top dog";
}

// The low job runs on the one machine of its class; the urgent job, whose class may preempt
// it, suspends it there and runs; the low job resumes afterwards and completes: no tick of
// its program falls inside the urgent job's run, and every tick is there.
TEST_F(ClusterAtWork, ALowJobSuspendedByAClassAllowedToPreemptItResumesAndCompletes) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const int ticks = 12;
  const std::string low = submit("low", keywords("low", 1, 300, 10),
                                 "i=0; while [ $i -lt " + std::to_string(ticks) +
                                     " ]; do i=$((i+1)); echo \"tick $(date +%s.%N)\"; sleep 1; done");
  ASSERT_TRUE(within(60, [&] { return count(readFile(home + "/low.out"), "tick ") >= 3; })) << "the low job did not run";
  const std::string urgent = submit("urgent", keywords("urgent", 1, 60, 90), "sleep 5");
  ASSERT_FALSE(low.empty() || urgent.empty());
  ASSERT_TRUE(within(60, [&] { return changesTo(low, "Preempted") >= 1; })) << "the low job was not preempted";
  ASSERT_TRUE(ended({low, urgent}, 180)) << "the jobs did not end";
  expectCompleted({low, urgent});
  EXPECT_GE(changesTo(low, "Running"), 2u) << "the low job did not resume";
  const double from = stamp("urgent", "start"), to = stamp("urgent", "end");
  ASSERT_GT(from, 0);
  std::istringstream in(readFile(home + "/low.out"));
  int seen = 0, during = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("tick ", 0) == 0) {
      ++seen;
      const double t = atof(line.c_str() + 5);
      // A tick within a second of the urgent job's start may have been on its way already.
      if (t > from + 1 && t < to) ++during;
    }
  EXPECT_EQ(seen, ticks);
  EXPECT_EQ(during, 0) << "the low job ran on while the urgent one ran:\n" << readFile(home + "/low.out");
  EXPECT_GT(stamp("low", "end"), to) << "the low job ended before the urgent one";
  EXPECT_EQ(runsOf("low"), 1u) << "the low job was started again instead of resumed";
}

// A reservation of one execute machine for the next whole minute, made with zqmkres by the
// user: zqqres lists its window and machine as the negotiator holds them; a job of the user,
// submitted while the machines take no new step and bound with zqbind, is listed with the
// reservation by the next zqqres; once the machines take steps again it waits for the window
// although they are free, then runs on the reserved machine inside it.
TEST_F(ClusterAtWork, AJobBoundToAReservationRunsOnItsMachineInsideItsWindow) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string reserved = addr(3);
  const std::string made = "zqmkres: The reservation ", done = " has been successfully made.";
  // The negotiator may not have heard of the reserved machine yet: a refused make leaves
  // nothing, so it is asked again for a while, each time for a window far enough ahead.
  int64_t begin = 0;
  struct tm tm {};
  std::string out;
  ASSERT_TRUE(within(40, [&] {
    const int64_t now = time(nullptr);
    begin = (now / 60 + 1) * 60;
    // A make is refused while the set-up would begin before now; one accepted just after that
    // would be in set-up at once. Time enough to list and bind while it still waits.
    if (begin - now < 75) begin += 60;
    const time_t b = begin;
    char when[32];
    gmtime_r(&b, &tm);
    strftime(when, sizeof when, "%m/%d/%Y %H:%M", &tm);
    out = asUser("TZ=UTC " + build + "/commands/zqmkres -t '" + when + "' -d 1 -h " + reserved);
    if (out.find(made) != std::string::npos) return true;
    sleep(1);
    return false;
  })) << out;
  const size_t from = out.find(made) + made.size();
  const std::string id = out.substr(from, out.find(done, from) - from);
  ASSERT_FALSE(id.empty()) << out;

  // The raw line: id!created!owner!group!start!duration!expected end!...!status!...
  auto fields = [&](const std::string& text) {
    std::vector<std::string> f;
    const std::string line = text.substr(0, text.find('\n'));
    for (size_t at = 0;;) {
      const size_t bang = line.find('!', at);
      f.push_back(line.substr(at, bang == std::string::npos ? std::string::npos : bang - at));
      if (bang == std::string::npos) return f;
      at = bang + 1;
    }
  };
  std::vector<std::string> f = fields(out = tool("zqqres", "-r"));
  ASSERT_GE(f.size(), 20u) << out;
  EXPECT_EQ(f[0].rfind(id, 0), 0u) << out;
  EXPECT_EQ(f[2], user) << out;
  EXPECT_EQ(f[4], std::to_string(begin)) << out;
  EXPECT_EQ(f[5], "1") << out;
  EXPECT_EQ(f[6], std::to_string(begin + 60)) << out;
  EXPECT_EQ(f[9], "WAITING") << out;
  EXPECT_EQ(f[16], "1") << out;
  EXPECT_EQ(f[17], reserved) << out;
  EXPECT_EQ(f[18], "0") << out;
  // The table's line: waiting, from the minute asked for, one minute, one machine.
  out = asUser("TZ=UTC " + build + "/commands/zqqres");
  const size_t row = out.find(id);
  ASSERT_NE(row, std::string::npos) << out;
  std::istringstream cols(out.substr(row, out.find('\n', row) - row));
  std::string rid, owner, st, day, hour, minutes, nodes;
  cols >> rid >> owner >> st >> day >> hour >> minutes >> nodes;
  char hhmm[8];
  strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
  EXPECT_EQ(st, "W") << out;
  EXPECT_EQ(day, std::to_string(tm.tm_mon + 1) + "/" + std::to_string(tm.tm_mday)) << out;
  EXPECT_EQ(hour, hhmm) << out;
  EXPECT_EQ(minutes, "1") << out;
  EXPECT_EQ(nodes, "1") << out;

  // No machine takes a new step while the job is submitted and bound, so that it cannot start
  // before it is bound.
  auto everyMachine = [&](const std::string& state) {
    return within(60, [&] {
      out = tool("zqstatus", "");
      for (int i = FIRST_EXEC; i <= LAST_EXEC; ++i) {
        const size_t at = out.find(addr(i) + " ");
        if (at == std::string::npos || out.substr(at, out.find('\n', at) - at).find(state) == std::string::npos)
          return false;
      }
      return true;
    });
  };
  for (int i = FIRST_EXEC; i <= LAST_EXEC; ++i) asAdmin(build + "/commands/zqctl -h " + addr(i) + " drain startd");
  ASSERT_TRUE(everyMachine("Drned")) << out;
  const std::string step = submit("bound", keywords("No_Class", 1, 20, 50), "hostname; sleep 3");
  ASSERT_FALSE(step.empty());
  out = tool("zqbind", "-R " + id + " " + step);
  EXPECT_NE(out.find("Request to bind job steps to reservation " + id + " has been sent"), std::string::npos) << out;
  ASSERT_TRUE(within(30, [&] {
    f = fields(out = tool("zqqres", "-r"));
    return f.size() > 19 && f[18] == "1" && f[19] == step;
  })) << "the binding is not listed: " << out;
  // The long listing: owner, the owning group (the user's own, no -g given), window, machine
  // and the bound step.
  out = asUser("TZ=UTC " + build + "/commands/zqqres -l -R " + id);
  const struct group* g = getgrgid(gid);
  ASSERT_NE(g, nullptr);
  char start[64];
  strftime(start, sizeof start, "%a %b %e %H:%M:%S %Y", &tm);
  for (const std::string& line : std::vector<std::string>{
           "            Owner: " + user + "\n", "            Group: " + std::string(g->gr_name) + "\n",
        "       Start Time: " + std::string(start) + "\n", "         Duration: 1 minutes\n",
        "           Status: WAITING\n", "            Nodes: 1\n                   " + reserved + "\n",
        "        Job Steps: 1\n                   " + step + "\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " not in:\n" << out;
  for (int i = FIRST_EXEC; i <= LAST_EXEC; ++i) asAdmin(build + "/commands/zqctl -h " + addr(i) + " resume startd");
  ASSERT_TRUE(everyMachine("Idle")) << out;
  ASSERT_TRUE(ended({step}, 180)) << "the bound job did not end";
  expectCompleted({step});
  EXPECT_GE(stamp("bound", "start"), begin) << "it ran before its reservation began";
  EXPECT_LE(stamp("bound", "end"), begin + 60) << "it ran past its reservation's end";
  EXPECT_NE(readFile(home + "/bound.out").find("\n" + reserved + "\n"), std::string::npos)
      << "not on the reserved machine: " << readFile(home + "/bound.out");
}

// 300 jobs of every kind (serial, parallel over two machines, backfilled short ones behind
// wide ones, low jobs with urgent ones that preempt them) while each daemon on each host is
// killed with kill -9 in turn: the negotiator, the job queue daemon and each execute machine's
// execute-node daemon, which their masters start again, then each host's master, which is
// started again as an operator would. Every job ends once, in one terminal state, and no
// program of a job ran twice (each run of a program adds a line to the job's own file).
TEST_F(ClusterAtWork, ThreeHundredMixedJobsEachEndOnceThroughAKillOfEveryDaemon) {
  ASSERT_NO_FATAL_FAILURE(startCluster(10));
  const int kJobs = 300;
  std::vector<std::string> names;
  // In each thirty: one wide job and one low job with the urgent one that preempts it (these
  // three share the last machine, one step at a time), three parallel, three short low-priority
  // ones to backfill, and serial ones. Limits are short, so that the backfill plan is close to
  // what the jobs take.
  for (int i = 0; i < kJobs; ++i) {
    const std::string name = "j" + std::to_string(i);
    switch (i % 30) {
      case 0: jobFile(name, keywords("No_Class", 3, 20, 90), "sleep 1"); break;  // wide
      case 1: jobFile(name, keywords("low", 1, 30, 10), "sleep 2"); break;       // preempted
      case 2: jobFile(name, keywords("urgent", 1, 20, 90), "sleep 1"); break;    // preempts
      case 3: case 13: case 23: jobFile(name, keywords("No_Class", 2, 20, 60), "sleep 1"); break;  // parallel
      case 4: case 14: case 24: jobFile(name, keywords("No_Class", 1, 10, 10), "sleep 1"); break;  // backfilled
      default: jobFile(name, keywords("No_Class", 1, 20, 50), "sleep 0.5"); break;                // serial
    }
    names.push_back(name);
  }
  // Four submitters at once, each a shell loop of zqsubmit over its share.
  std::vector<pid_t> submitters;
  for (int k = 0; k < 4; ++k) {
    std::string files;
    for (int i = k; i < kJobs; i += 4) files += " " + names[i] + ".cmd";
    const std::string out = dir + "/submit." + std::to_string(k), c = conf(CM), h = home, u = user;
    const std::string loop = "for f in" + files + "; do echo \"$f\"; " + build + "/commands/zqsubmit $f; done";
    submitters.push_back(spawnInNamespace(nets->names[CM], addr(CM), out, [=] {
      if (chdir(h.c_str()) != 0) return 126;
      setenv("ZORQ_CONFIG", c.c_str(), 1);
      execlp("runuser", "runuser", "-u", u.c_str(), "--", "/bin/sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
      return 127;
    }));
  }
  // Each daemon in turn, once some jobs have ended since the last kill, and back under its
  // master before the next; then each master. The job queue daemon and the masters are
  // killed once every job is submitted: a submission the daemon's end cuts off cannot tell
  // whether the job was stored, so its user could not know whether to submit it again.
  const std::vector<std::pair<int, std::string>> victims = {
      {CM, "Zorq_negotiator"}, {2, "Zorq_startd"}, {3, "Zorq_startd"}, {CM, "Zorq_schedd"}, {4, "Zorq_startd"},
      {2, "Zorq_master"},      {CM, "Zorq_master"}, {3, "Zorq_master"}, {4, "Zorq_master"}};
  auto waitForSubmitters = [&] {
    for (pid_t& p : submitters) {
      if (p > 0 && !within(300, [&] { return waitpid(p, nullptr, WNOHANG) == p; })) {
        ADD_FAILURE() << "a submitter did not end";
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
      p = -1;
    }
  };
  size_t endedBefore = 0;
  for (const auto& [host, program] : victims) {
    SCOPED_TRACE(program + " on host " + std::to_string(host));
    if (program == "Zorq_master" || program == "Zorq_schedd") waitForSubmitters();
    ASSERT_TRUE(within(240, [&] { return ends().size() >= endedBefore + 8; })) << ends().size() << " ended";
    if (program == "Zorq_master") {
      ASSERT_NO_FATAL_FAILURE(killAndRestartMaster(host));
    } else {
      const pid_t before = daemonOf(host, program);
      ASSERT_GT(before, 0) << log(host, "MasterLog");
      ASSERT_EQ(kill(before, SIGKILL), 0);
      ASSERT_TRUE(within(60, [&] { return daemonOf(host, program) > 0 && daemonOf(host, program) != before; }))
          << "the master did not start it again";
    }
    endedBefore = ends().size();
  }
  waitForSubmitters();
  std::map<std::string, std::string> stepOf;  // job name -> step id
  for (int k = 0; k < 4; ++k) {
    std::istringstream in(readFile(dir + "/submit." + std::to_string(k)));
    std::string file;
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 4 && line.compare(line.size() - 4, 4, ".cmd") == 0 && line.find(' ') == std::string::npos) {
        file = line.substr(0, line.size() - 4);
      } else if (const std::vector<std::string> ids = jobIds(line); !ids.empty() && !file.empty()) {
        stepOf[file] = ids[0] + ".0";
        file.clear();
      }
    }
  }
  ASSERT_EQ(stepOf.size(), static_cast<size_t>(kJobs)) << "not every job was submitted";
  std::vector<std::string> steps;
  for (const auto& [name, step] : stepOf) steps.push_back(step);
  std::string left;
  EXPECT_TRUE(ended(steps, 600)) << [&] {
    auto e = ends();
    for (const std::string& s : steps)
      if (!e.count(s)) left += " " + s;
    return "not ended:" + left;
  }();
  const std::set<int> terminal = {Step::COMPLETED, Step::REMOVED, Step::NOT_RUN, Step::CANCELED};
  auto e = ends();
  size_t completed = 0;
  for (const auto& [name, step] : stepOf) {
    SCOPED_TRACE(name + " " + step);
    if (!e.count(step)) continue;
    EXPECT_EQ(e[step].records, 1) << "ended more than once";
    EXPECT_TRUE(terminal.count(e[step].state)) << "state " << e[step].state;
    EXPECT_LE(runsOf(name), 1u) << "its program ran twice";
    // Completed only when its program ran and ended: it ran once, reached its end and
    // returned 0 (what the kills end is requeued or vacated, never recorded as completed).
    if (e[step].state == Step::COMPLETED) {
      ++completed;
      const bool ran = runsOf(name) == 1 && stamp(name, "end") > 0 && e[step].code == 0;
      EXPECT_TRUE(ran) << "recorded Completed (code " << e[step].code << ") though its program ran "
                       << runsOf(name) << " time(s) and " << (stamp(name, "end") > 0 ? "reached" : "did not reach")
                       << " its end";
      if (!ran)
        for (int i = 1; i <= HOSTS; ++i)
          for (const char* l : {"SchedLog", "StartLog", "NegotiatorLog"})
            fprintf(stderr, "---- host %d %s, step %s:\n%s\n", i, l, step.c_str(),
                    linesHolding(log(i, l), {step}).c_str());
    }
  }
  // The kills end no program: a step caught in its start is offered again, not lost.
  EXPECT_EQ(completed, static_cast<size_t>(kJobs));
  EXPECT_EQ(e.size(), static_cast<size_t>(kJobs)) << "a step not submitted was recorded";
}

}  // namespace
