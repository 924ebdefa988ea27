#pragma once
// A one-machine cluster of real programs for the job control tools' tests: Zorq_negotiator and
// Zorq_schedd with a private munged on loopback, jobs submitted with zqsubmit, the tools run
// with the cluster's configuration, requests sent as other users, and the steps as either
// daemon answers them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/CmdParms.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/StepCmdParms.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/util/HostName.h"

namespace zqtest {

// A step as the job queue daemon answers it.
struct Held {
  int state = -1;
  int flags = 0;
  int userPrio = -1;
  std::string className, account;
  int preemptable = -1;
  int sysPrio = 0;
  int64_t wallHard = 0;
};

inline std::string me() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// Sends a command record as number and reads the one integer answered; -9 when none came.
inline int command(int port, int number, Element* record) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -9;
  ZqStream s(c);
  s.setTimeout(20);
  if (!sendHeader(s, number, true)) return -9;
  s.encode();
  if ((record && !Element::route_element(s, record)) || !s.endofrecord(1)) return -9;
  s.decode();
  int answer = -9;
  return s.route(answer) ? answer : -9;
}

inline void setList(Vector<string>& list, const std::vector<std::string>& items) {
  list.clear();
  for (const std::string& i : items) list.insert(string(i.c_str()));
}

class JobToolCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    // The daemons name themselves by this machine's name, which must be a loopback one.
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    if (geteuid() != 0) GTEST_SKIP() << "the other users' requests need root";
    register_shared_records();
    ZqMachine::register_model_kinds();
    spool = cluster.dir() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    admin = cluster.writeFile("Zorq_admin", adminStanzas());
    negotiatorPort = freePort();
    scheddPort = freePort();
    collector = freePort();
    status = freePort();
    configure("daemon", 0);
    ASSERT_TRUE(startListening(negotiator, cluster, "cm/Zorq_negotiator", config, "negotiator.out",
                               negotiatorPort));
    ASSERT_TRUE(startListening(schedd, cluster, "schedd/Zorq_schedd", config, "schedd.out", scheddPort));
    ASSERT_TRUE(negotiatorLogged("Schedd on machine " + host + " is up"));
    exe = cluster.writeFile("job.sh", "#!/bin/sh\necho hello\n");
    chmod(exe.c_str(), 0755);
  }
  void TearDown() override {
    for (auto* d : {&schedd, &negotiator}) {
      if (!*d || !(*d)->running()) continue;
      (*d)->signal(SIGTERM);
      EXPECT_NE((*d)->waitExit(30), -1);
    }
    if (HasFailure()) {
      if (negotiator) fprintf(stderr, "negotiator output:\n%s", negotiator->output().c_str());
      if (schedd) fprintf(stderr, "schedd output:\n%s", schedd->output().c_str());
    }
  }
  // The administration file's stanzas.
  virtual std::string adminStanzas() {
    return "default: type = user\ndefault: type = group\ndefault: type = class\nbatch: type = class\n";
  }
  // Settings a fixture adds to the cluster's.
  virtual std::string extraSettings() { return ""; }
  // administrators: the ZORQ_ADMIN list; interval: NEGOTIATOR_INTERVAL.
  void configure(const std::string& administrators, int interval) {
    settings = "MACHINE_LIST = localhost " + host + "\nCENTRAL_MANAGER_LIST = " + host +
               "\nADMIN_FILE = " + admin +
               "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(negotiatorPort) +
               "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
               "\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB D_NEGOTIATE D_QUEUE\nNEGOTIATOR_INTERVAL = " +
               std::to_string(interval) + "\nSPOOL = " + spool +
               "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
               "\nSCHEDD_STATUS_PORT = " + std::to_string(status) +
               "\nSCHEDD_DEBUG = D_SCHEDD\nSCHEDD_INTERVAL = 3600\nZORQ_USERID = " + me() +
               "\nZORQ_ADMIN = " + administrators + "\n" + extraSettings();
    config = cluster.writeConfig(settings);
  }
  void reconfigure(const std::string& administrators, int interval) {
    configure(administrators, interval);
    const size_t before = count(negotiator->output(), "Re reading config file");
    ASSERT_TRUE(negotiator->signal(SIGHUP));
    ASSERT_TRUE(negotiatorLogged("Re reading config file", before + 1));
  }
  bool negotiatorLogged(const std::string& text, size_t n = 1, int seconds = 20) {
    return within(seconds, [&] { return count(negotiator->output(), text) >= n; });
  }
  ToolRun tool(const std::string& program, std::vector<std::string> args) {
    return runTool(cluster, std::move(args), settings, "commands/" + program);
  }
  // A tool run with further settings of its own (the daemons keep theirs).
  ToolRun toolWith(const std::string& extra, const std::string& program, std::vector<std::string> args) {
    static int runs = 0;
    const std::string conf = cluster.writeConfig(settings + extra, "Zorq_config.tool");
    return runWithConfig("commands/" + program, conf, std::move(args),
                         cluster.dir() + "/with" + std::to_string(++runs) + ".out");
  }
  // A tool run as user, a user of this machine, with the cluster's settings.
  ToolRun toolAs(const std::string& user, const std::string& program, const std::vector<std::string>& args) {
    ToolRun r;
    for (const std::string& d : {cluster.dir(), cluster.dir() + "/munge"})
      if (chmod(d.c_str(), 0711) != 0) return r;
    const std::string conf = cluster.writeConfig(settings, "Zorq_config." + user);
    if (chmod(conf.c_str(), 0644) != 0 || chmod(admin.c_str(), 0644) != 0) return r;
    std::string cmd = "runuser -u " + user + " -- env ZORQ_CONFIG=" + conf + " " +
                      getenv("ZQ_TEST_BINARY_DIR") + "/commands/" + program;
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
      const int st = pclose(p);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return r;
  }
  // Submits a job of steps steps with zqsubmit; its id, once the negotiator filed its steps.
  std::string submitJob(int steps) {
    std::string text;
    for (int i = 0; i < steps; ++i) text += "# @ executable = " + exe + "\n# @ class = batch\n# @ queue\n";
    ToolRun r = tool("zqsubmit", {cluster.writeFile("job" + std::to_string(++jobs) + ".cmd", text)});
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t at = r.out.find("The job \"");
    if (at == std::string::npos) return "";
    const std::string id = r.out.substr(at + 9, r.out.find('"', at + 9) - at - 9);
    EXPECT_TRUE(negotiatorLogged("Step " + id + "." + std::to_string(steps - 1) +
                                 " added to global_steppath."));
    return id;
  }
  // The jobs of a daemon's answer (port: the job queue daemon's or the negotiator's) to a
  // query for every job, by id; the caller frees them.
  static std::map<std::string, Job*> queryJobs(int port) {
    std::map<std::string, Job*> out;
    QueryParms q;
    q.flags = QueryParms::QUERY_ALL;
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return out;
    ZqStream s(c);
    s.setTimeout(10);
    if (!sendHeader(s, 31, true)) return out;
    s.encode();
    Element* e = &q;
    if (!Element::route_element(s, e) || !s.endofrecord(1)) return out;
    s.decode();
    for (;;) {
      Element* got = nullptr;
      if (!Element::route_decode(s, got) || got == nullptr) return out;
      auto* j = dynamic_cast<Job*>(got);
      if (j == nullptr) {
        Element::free_elem(got);
        return out;
      }
      out[j->name.data()] = j;
    }
  }
  static void freeJobs(std::map<std::string, Job*>& jobs) {
    for (auto& [id, j] : jobs) Element::free_elem(j);
    jobs.clear();
  }
  // The steps of a daemon's answer to a query for every job, by id.
  static std::map<std::string, Held> stepsAt(int port) {
    std::map<std::string, Held> out;
    std::map<std::string, Job*> jobs = queryJobs(port);
    for (auto& [id, j] : jobs) {
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link)) {
        StepVars& v = st->stepVars();
        out[st->id().data()] = {st->state,        st->flags,   v.userPriority,
                                v.className.data(), v.account.data(), st->preemptable,
                                st->queueSysPrio, v.wallClock() ? v.wallClock()->hard : 0};
      }
    }
    freeJobs(jobs);
    return out;
  }
  std::map<std::string, Held> scheddSteps() { return stepsAt(scheddPort); }
  // Waits until the job queue daemon's step id satisfies pred.
  template <class Pred>
  bool scheddStep(const std::string& id, Pred pred) {
    return within(20, [&] {
      auto steps = scheddSteps();
      auto it = steps.find(id);
      return pred(it == steps.end() ? nullptr : &it->second);
    });
  }
  // A request sent as the user named (as the test's own user when name is empty).
  int as(const std::string& name, int number, Element* record) {
    if (name.empty()) return command(negotiatorPort, number, record);
    struct passwd* pw = getpwnam(name.c_str());
    if (pw == nullptr) return -100;
    const int port = negotiatorPort;
    return askAs(cluster, pw->pw_uid, pw->pw_gid, [&] { return command(port, number, record); });
  }

  TestCluster cluster;
  std::string host, spool, admin, settings, config, exe;
  int negotiatorPort = 0, scheddPort = 0, collector = 0, status = 0, jobs = 0;
  std::unique_ptr<DaemonProcess> negotiator, schedd;
};

}  // namespace zqtest
