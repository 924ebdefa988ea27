// Feeds the negotiator's job intake and the resynchronisation after a job queue daemon's
// reset arbitrary sequences of jobs whose steps are reported in arbitrary states (and hold
// bits): new jobs, the same jobs sent again, and full job lists that end the steps they leave
// out. Whatever a job queue daemon reports, the negotiator must go on, and every step it keeps
// must stand in a state its queues hold.
//
// Input, read as a sequence of operations until the bytes run out:
//   kind      (byte % 2: 0 a job sent with JobNew, 1 a full job list after a reset)
//   jobs      (byte % 4 + 1 jobs in the operation), then per job:
//     number  (byte % 6: the job localhost.<number>)
//     steps   (byte % 3 + 1), then per step: its state (signed byte) and a byte whose two low
//             bits are the user and system hold bits.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/ScratchDir.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/machine/cmMachine.h"
#include "cm/sched/Scheduler.h"
#include "lib/trans/Machine.h"
#include "tests/cm/TestSteps.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Printer.h"

namespace {

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

bool configured() {
  static bool done = [] {
    // Removed when the run ends (libFuzzer exits through exit()).
    const std::string dir = scratch::directory("intake_fuzz");
    if (dir.empty()) return false;
    const std::string admin = dir + "/admin";
    const std::string conf = dir + "/config";
    FILE* a = fopen(admin.c_str(), "w");
    FILE* c = fopen(conf.c_str(), "w");
    if (a == nullptr || c == nullptr) return false;
    fputs("default: type = class\n\tmaxjobs = 100\ndefault: type = user\n\tmaxjobs = 100\n"
          "default: type = group\n\tmaxjobs = 100\ndefault: type = machine\n"
          "localhost: type = machine\n",
          a);
    // Orders to the job queue daemon go to a port of this machine that nobody serves.
    fprintf(c, "MACHINE_LIST = localhost\nADMIN_FILE = %s\nSCHEDD_STREAM_PORT = 1\n",
            admin.c_str());
    fclose(a);
    fclose(c);
    Printer::setDefPrinter(nullptr);
    ZqConfigSources src;
    src.config_file = conf.c_str();
    return ZqConfig::load("intake_fuzz", &src) == 0;
  }();
  return done;
}

cmStep* arrivingStep(const std::string& id, int state, int holds) {
  cmStep* s = cmtest::oneNodeStep(id.c_str());
  s->state = state;
  if (holds & 1) s->flags |= Step::USER_HOLD;
  if (holds & 2) s->flags |= Step::SYSTEM_HOLD;
  return s;
}

cmJob* arrivingJob(Bytes& in) {
  const std::string id = "localhost." + std::to_string(in.next() % 6);
  cmJob* j = new cmJob;
  j->get_ref("fuzz");
  j->name = id.c_str();
  j->scheddHost = "localhost";
  j->queueDate = 1000;
  j->credential().userName = "alice";
  const int steps = in.next() % 3 + 1;
  for (int k = 0; k < steps; ++k) {
    const int state = static_cast<int8_t>(in.next());
    j->addStep(arrivingStep(id + "." + std::to_string(k), state, in.next()));
  }
  return j;
}

bool holdable(int state) {
  switch (state) {
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING:
    case Step::REJECTED:
    case Step::VACATED:
    case Step::IDLE2:
    case Step::SUBMISSION_ERROR: return false;
    default: return state >= Step::IDLE && state <= Step::RESUME_PENDING;
  }
}

std::vector<cmStep*> filedSteps() {
  std::vector<cmStep*> out;
  cmModel::the().global_steppath.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("fuzz");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &out, nullptr);
  return out;
}

// Every filed step leaves as a terminated one does; the jobs and their steps let go of each
// other.
void clear(cm* daemon) {
  std::vector<cmJob*> jobs;
  cmModel::the().jobpath.scan(
      [](cmJob* j, void* v, void*) {
        j->get_ref("fuzz");
        static_cast<std::vector<cmJob*>*>(v)->push_back(j);
      },
      &jobs, nullptr);
  std::vector<cmStep*> steps = filedSteps();
  cmtest::terminateSteps(daemon, steps);
  for (cmStep* s : steps) s->rel_ref("fuzz");
  for (cmJob* j : jobs) {
    // Forgotten at once instead of after the inactive delay.
    daemon->time_delay_queues.inactive_queue.dequeueJob(j);
    cmModel::the().jobpath.dequeue(&j->name);
    std::vector<Step*> of;
    UiLink<Step>* link = nullptr;
    for (Step* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link)) of.push_back(s);
    for (Step* s : of) j->removeStep(s);
    j->rel_ref("fuzz");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!configured()) abort();
  // One daemon object for every input: each input leaves nothing filed behind.
  static cm* daemon = [] {
    cmModel::reset();
    cm* d = new cm;
    d->scheduler = new HoldandDefer;
    return d;
  }();
  auto* local = dynamic_cast<cmMachine*>(Machine::get_machine("localhost"));
  if (local == nullptr) abort();
  local->clearFlag(~0);
  local->setFlag(cmMachine::CONNECTED | cmMachine::SCHEDD_UP);
  local->schedd_state = ZqMachine::SCHEDD_AVAIL;

  Bytes in{data, size};
  while (in.more()) {
    const bool resync = in.next() % 2 == 1;
    SimpleVector<cmJob*> jobs(0, 5);
    const int count = in.next() % 4 + 1;
    for (int i = 0; i < count; ++i) {
      cmJob* j = arrivingJob(in);
      if (resync) j->job_receive_flags |= cmJob::RECEIVED_IN_SEND_ALL;
      jobs.insert(j);
    }
    // A job the negotiator knows comes again: its steps are reconciled, not filed twice.
    for (int i = 0; i < jobs.size(); ++i)
      if (cmJob* known = cmModel::the().jobpath.find(&jobs[i]->name)) {
        jobs[i]->job_receive_flags |= cmJob::RECEIVED_AGAIN;
        known->rel_ref("fuzz");
      }
    daemon->lockQueues("fuzz");
    if (resync) local->markSteps(true);
    daemon->process_received_steps(&jobs);
    if (resync) local->verify_steps();
    daemon->unlockQueues("fuzz");
    // The receiver's references go; a filed job stays in the job path.
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref("fuzz");
    for (cmStep* s : filedSteps()) {
      if (!holdable(s->state)) abort();
      s->rel_ref("fuzz");
    }
  }
  clear(daemon);
  if (cmModel::the().global_steppath.count() != 0 || cmModel::the().jobpath.count() != 0) abort();
  return 0;
}
