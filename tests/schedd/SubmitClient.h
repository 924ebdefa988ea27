#pragma once
// A submit client for tests that run Zorq_schedd as a program: it asks for a job number (30)
// and sends a job made here (34) with its executables and job command file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ZqMachine.h"
#include "lib/stream/SpoolFileTransfer.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

namespace zqtest {

// This process's user name.
inline std::string me() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : std::to_string(geteuid());
}

// What a test job is made of.
struct JobSpec {
  std::string host = "localhost";  // the daemon's host, as GetJobid answers it
  int number = 0;
  int steps = 1;
  int executables = -1;  // -1: one per step
  std::string owner = me();
  std::string cls = "batch";
  std::string stepIdOverride;  // the first step's id when set
  int64_t queueDate = 1700000000;
};

// A new job (one reference, labelled "test") with steps host.number.0, .1 ...
inline Job* makeJob(const JobSpec& spec) {
  auto* job = new Job;
  job->get_ref("test");
  job->number = spec.number;
  job->name = string((spec.host + "." + std::to_string(spec.number)).c_str());
  job->scheddHost = spec.host.c_str();
  job->submitHost = spec.host.c_str();
  job->jobQueueKey = spec.number;
  job->queueDate = spec.queueDate;
  job->credential().userName = spec.owner.c_str();
  job->credential().uid = static_cast<int>(geteuid());
  const int exes = spec.executables < 0 ? spec.steps : spec.executables;
  for (int i = 0; i < exes; ++i) job->executables.insert(string("/bin/true"));
  for (int i = 0; i < spec.steps; ++i) {
    auto* s = new Step;
    s->stepId = string((std::string(job->name.data()) + "." + std::to_string(i)).c_str());
    if (i == 0 && !spec.stepIdOverride.empty()) s->stepId = spec.stepIdOverride.c_str();
    s->number = i;
    s->stepVars().className = spec.cls.c_str();
    job->addStep(s);
  }
  return job;
}

// The file sent as executable n of a job.
inline std::string exeBytes(int number, int n) {
  return "#!/bin/sh\necho job " + std::to_string(number) + " step " + std::to_string(n) + "\n";
}

// The two replies of a submission.
struct Submit {
  int first = -9, second = -9;
};

// 30 on c (a TCP connection, proven with a credential, or one to the local socket): the host
// and number answered; number -9 when the exchange broke.
inline std::pair<std::string, int> getJobIdOn(SocketConnection* c, bool with_credential) {
  if (c == nullptr) return {"", -9};
  ZqStream s(c);
  if (!sendHeader(s, 30, with_credential)) return {"", -9};
  s.decode();
  string host;
  int n = -9;
  if (!s.route(host) || !s.route(n)) return {"", -9};
  return {host.data(), n};
}
inline std::pair<std::string, int> getJobId(int port) { return getJobIdOn(connectTcp(port), true); }

// 34 up to its first reply: the header and the job's record; the reply, -9 when none came.
inline int openArrival(ZqStream& s, Job* job, bool with_credential = true) {
  if (!sendHeader(s, 34, with_credential)) return -9;
  s.encode();
  Element* e = job;
  if (!Element::route_element(s, e) || !s.endofrecord(1)) return -9;
  s.decode();
  int first = -9;
  return s.route(first) ? first : -9;
}

// The rest of 34 after its first reply: the executables (one per entry of job->executables),
// the job command file and the credentials record; the second reply (-9 when none came).
inline int finishArrival(ZqStream& s, Job* job, const std::string& jcf = "# @ queue\n",
                         int creds = 0) {
  for (int n = 0; n < job->executables.size(); ++n) {
    std::string bytes = exeBytes(job->number, n);
    s.encode();
    if (!SpoolFileTransfer::send(s, "a.out", bytes.data(), int64_t(bytes.size())) ||
        !s.endofrecord(1))
      return -9;
  }
  int flag = jcf.empty() ? 0 : 1;
  s.encode();
  if (!s.route(flag) || !s.endofrecord(1)) return -9;
  if (flag) {
    s.encode();
    if (!SpoolFileTransfer::send(s, "job.cmd", jcf.data(), int64_t(jcf.size())) ||
        !s.endofrecord(1))
      return -9;
  }
  s.decode();
  int second = -9;
  if (!s.skiprecord() || !s.route(second)) return -9;
  s.encode();
  if (s.route(creds)) s.endofrecord(1);
  return second;
}

// 34: the job with its files (openArrival, then finishArrival); the two replies (-9 for one
// that did not come).
inline Submit submitOn(SocketConnection* c, bool with_credential, Job* job,
                       const std::string& jcf = "# @ queue\n", int creds = 0) {
  Submit r;
  if (c == nullptr) return r;
  // The files follow the job in small records: none waits for the acknowledgement of the last.
  int one = 1;
  if (!c->isLocal()) setsockopt(c->get_fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ZqStream s(c);
  s.setTimeout(20);
  r.first = openArrival(s, job, with_credential);
  if (r.first != 1) return r;
  r.second = finishArrival(s, job, jcf, creds);
  return r;
}
inline Submit submit(int port, Job* job, const std::string& jcf = "# @ queue\n", int creds = 0) {
  return submitOn(connectTcp(port), true, job, jcf, creds);
}

// Asks for a job number and submits a job of that many steps, first given to shape when set;
// its id ("host.number").
inline std::string submitSteps(int port, int steps, const std::function<void(Job*)>& shape = {}) {
  auto [host, number] = getJobId(port);
  JobSpec spec;
  spec.host = host;
  spec.number = number;
  spec.steps = steps;
  Job* job = makeJob(spec);
  if (shape) shape(job);
  Submit r = submit(port, job);
  job->rel_ref("test");
  EXPECT_EQ(r.second, 1);
  return host + "." + std::to_string(number);
}

// The central manager's start order (3) for step, on the machines named that it does not
// hold yet (added to its machine list); the int answered, -9 when none came. With an id, the
// order names that id and carries no step record.
inline int sendStartOrder(int port, Step* s, const std::vector<std::string>& machines,
                          const std::string& id = "") {
  for (size_t i = static_cast<size_t>(s->machines.associations.count); i < machines.size(); ++i) {
    auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(machines[i].c_str()));
    s->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
    s->machines.associations.last->elem->attribute->machineName = m->name();
  }
  s->dispatchTime = 1700000100;
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -9;
  ZqStream st(c);
  st.setTimeout(20);
  string sid(id.empty() ? s->id().data() : id.c_str());
  Element* e = s;
  int answer = -9;
  if (!sendHeader(st, 3, true) || (st.encode(), !st.route(sid)) ||
      (id.empty() && !Element::route_element(st, e)) || !st.endofrecord(1) ||
      (st.decode(), !st.route(answer)))
    return -9;
  return answer;
}


// Reads a list answer of job records up to its ending integer (9 for a query; for 25 the
// count of jobs sent); each job as "<job id>:<step numbers>," ({"-"} when the answer broke
// off or ended otherwise).
inline std::vector<std::string> readJobList(ZqStream& s, bool endsWithCount = false) {
  std::vector<std::string> out;
  s.decode();
  for (;;) {
    Element* got = nullptr;
    if (!Element::route_decode(s, got) || got == nullptr) return {"-"};
    if (got->type() == KIND_Integer) {
      int value = 0;
      got->to_int(value);
      Element::free_elem(got);
      const int expected = endsWithCount ? static_cast<int>(out.size()) : 9;
      return value == expected ? out : std::vector<std::string>{"-"};
    }
    Job* j = dynamic_cast<Job*>(got);
    if (j == nullptr) {
      Element::free_elem(got);
      return {"-"};
    }
    std::string text = std::string(j->name.data()) + ":";
    UiLink<Step>* link = nullptr;
    for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
      text += std::to_string(st->number) + ",";
    out.push_back(text);
    Element::free_elem(got);
  }
}

// 31 with q: the jobs answered, as readJobList gives them.
inline std::vector<std::string> queryJobs(int port, QueryParms& q) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return {"-"};
  ZqStream s(c);
  s.setTimeout(10);
  if (!sendHeader(s, 31, true)) return {"-"};
  s.encode();
  Element* e = &q;
  if (!Element::route_element(s, e) || !s.endofrecord(1)) return {"-"};
  return readJobList(s);
}

// 25 as the central manager on host asks it over c: the jobs answered, as readJobList gives
// them.
inline std::vector<std::string> sendAllJobs(SocketConnection* c, const std::string& host = "localhost") {
  if (c == nullptr) return {"-"};
  ZqStream s(c);
  s.setTimeout(20);
  // The request is an empty record, as the negotiator sends it.
  if (!sendHeader(s, 25, true, ZqStream::CURRENT_VERSION, host)) return {"-"};
  s.encode();
  if (!s.endofrecord(1)) return {"-"};
  return readJobList(s, true);
}


// An order of texts alone (95 with the preempting step, 96 ...) as the central manager
// sends it; the int answered, -9 when none came.
inline int sendTextOrder(int port, int number, const std::vector<std::string>& texts) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -9;
  ZqStream s(c);
  s.setTimeout(10);
  if (!sendHeader(s, number, true)) return -9;
  s.encode();
  for (const std::string& t : texts) {
    string text(t.c_str());
    if (!s.route(text)) return -9;
  }
  if (!s.endofrecord(1)) return -9;
  s.decode();
  int answer = -9;
  return s.route(answer) ? answer : -9;
}

}  // namespace zqtest
