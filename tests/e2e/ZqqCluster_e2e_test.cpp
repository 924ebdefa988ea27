// zqq in a one-machine cluster of real programs: jobs submitted at Zorq_schedd travel on to
// Zorq_negotiator, and zqq lists them from the negotiator with their owner, class and state,
// selected by class and by job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "tests/commands/ToolRun.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;

class ZqqCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    setenv("TZ", "UTC", 1);
    register_shared_records();
    ZqMachine::register_model_kinds();
    const std::string spool = cluster.dir() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    const std::string admin = cluster.writeFile(
        "Zorq_admin",
        "default: type = user\ndefault: type = group\ndefault: type = class\n"
        "batch: type = class\nshort: type = class\n");
    negotiatorPort = freePort();
    scheddPort = freePort();
    const int collector = freePort(), status = freePort();
    settings = "MACHINE_LIST = localhost " + host + "\nCENTRAL_MANAGER_LIST = " + host +
               "\nMUNGE_SOCKET = " + cluster.mungeSocket() + "\nCOMM = " + cluster.comm() +
               "\nADMIN_FILE = " + admin +
               "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(negotiatorPort) +
               "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
               "\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nNEGOTIATOR_INTERVAL = 0\n"
               "SPOOL = " + spool + "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
               "\nSCHEDD_STATUS_PORT = " + std::to_string(status) +
               "\nSCHEDD_DEBUG = D_SCHEDD\nZORQ_USERID = " + me() + "\nSCHEDD_INTERVAL = 3600\n";
    config = cluster.writeFile("Zorq_config", settings);
    ASSERT_TRUE(startListening(negotiator, cluster, "cm/Zorq_negotiator", config, "negotiator.out",
                               negotiatorPort));
    ASSERT_TRUE(startListening(schedd, cluster, "schedd/Zorq_schedd", config, "schedd.out", scheddPort));
    ASSERT_TRUE(within(20, [&] {
      return negotiator->output().find("Schedd on machine " + host + " is up") !=
             std::string::npos;
    }));
  }
  void TearDown() override {
    for (auto* d : {schedd.get(), negotiator.get()}) {
      if (d == nullptr) continue;
      d->signal(SIGTERM);
      d->waitExit(30);
    }
    if (!HasFailure()) return;
    if (negotiator) fprintf(stderr, "negotiator output:\n%s", negotiator->output().c_str());
    if (schedd) fprintf(stderr, "schedd output:\n%s", schedd->output().c_str());
  }
  // A job whose steps are of the classes given, submitted; its id.
  std::string submitJob(const std::vector<std::string>& classes, int64_t queued) {
    auto [daemon_host, number] = getJobId(scheddPort);
    EXPECT_GT(number, 0);
    JobSpec spec;
    spec.host = daemon_host;
    spec.number = number;
    spec.steps = static_cast<int>(classes.size());
    spec.queueDate = queued;
    Job* job = makeJob(spec);
    UiLink<Step>* link = nullptr;
    int n = 0;
    for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
      s->stepVars().className = classes[n++].c_str();
    Submit r = submit(scheddPort, job);
    EXPECT_EQ(r.second, 1);
    std::string id = job->name.data();
    job->rel_ref("test");
    for (int i = 0; i < static_cast<int>(classes.size()); ++i)
      EXPECT_TRUE(within(20, [&] {
        return negotiator->output().find("Step " + id + "." + std::to_string(i) +
                                         " added to global_steppath.") != std::string::npos;
      }));
    return id;
  }
  ToolRun zqq(std::vector<std::string> args) {
    static int runs = 0;
    return runWithConfig("commands/zqq", config, std::move(args),
                         cluster.dir() + "/zqq" + std::to_string(++runs) + ".out");
  }

  TestCluster cluster;
  std::string settings, config, host;
  int negotiatorPort = 0, scheddPort = 0;
  std::unique_ptr<DaemonProcess> negotiator, schedd;
};

// The rows of a listing: "id owner state class".
std::vector<std::string> rows(const std::string& out) {
  std::vector<std::string> got;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 70 || line.rfind("Id ", 0) == 0 || line[0] == '-' ||
        line.find("job step(s)") != std::string::npos)
      continue;
    auto field = [&](size_t from, size_t width) {
      std::string f = line.substr(from, width);
      return f.substr(0, f.find_last_not_of(' ') + 1);
    };
    got.push_back(field(0, 24) + " " + field(25, 10) + " " + field(48, 2) + " " +
                  field(55, 12));
  }
  return got;
}

TEST_F(ZqqCluster, SubmittedJobsAreListedFromTheNegotiator) {
  const std::string a = submitJob({"batch", "short"}, 1700000000);
  const std::string b = submitJob({"batch"}, 1700000600);
  const std::string user = me().substr(0, 10);
  auto shortId = [](const std::string& id) {
    // The listing names the host without its domain.
    const size_t dot = id.rfind('.');
    std::string h = id.substr(0, dot);
    return h.substr(0, h.find('.')) + id.substr(dot);
  };
  const std::string A = shortId(a), B = shortId(b);

  ToolRun all = zqq({});
  EXPECT_EQ(all.status, 0) << all.out;
  EXPECT_EQ(rows(all.out), (std::vector<std::string>{A + ".0 " + user + " I batch",
                                                     A + ".1 " + user + " I short",
                                                     B + ".0 " + user + " I batch"}))
      << all.out;
  EXPECT_NE(all.out.find("\n\n3 job step(s) in queue, 3 waiting, 0 pending, 0 running, 0 held, "
                         "0 preempted\n"),
            std::string::npos)
      << all.out;

  ToolRun cls = zqq({"-c", "short"});
  EXPECT_EQ(rows(cls.out), (std::vector<std::string>{A + ".1 " + user + " I short"})) << cls.out;
  ToolRun job = zqq({b});
  EXPECT_EQ(rows(job.out), (std::vector<std::string>{B + ".0 " + user + " I batch"})) << job.out;
  EXPECT_NE(job.out.find("1 job step(s) in query, 1 waiting"), std::string::npos) << job.out;
}

}  // namespace
