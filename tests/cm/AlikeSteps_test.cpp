// Steps alike to one searched before take its answer (AlikeSteps): over random clusters (machines
// of one to three starters and two run classes, some busy until a spread of ends, some with a
// START expression; START_CLASS and PREEMPT_CLASS rules, preemption on or off, a top-dog limit)
// and random idle steps (many alike, some placed by host list, blocking or geometry), one
// backfill cycle decides every step with the sharing on and again with it off, each in a
// process of its own; every step's state, start, machines, reserved start, top-dog rank and
// message text must be equal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/cm/BenchDaemon.h"
#include "cm/machine/cmMachine.h"
#include "cm/sched/AlikeSteps.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/thread/Clock.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/TestSteps.h"

namespace {

constexpr const char* kAdmin =
    "default: type = class\n\tmaxjobs = -1\n"
    "small: type = class\n"
    "big: type = class\n\tstart_class = (small < 3)\n"
    "urgent: type = class\n\tpreempt_class = ENOUGH { small }\n"
    "default: type = user\ndefault: type = group\ndefault: type = machine\n";

cmMachine* execMachine(std::mt19937& rng, int i) {
  auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(("exec" + std::to_string(i)).c_str()));
  if (m == nullptr) abort();
  m->writeLock("test");
  m->architecture = i % 4 == 3 ? "ppc64" : "x86_64";
  m->startd_state = "Idle";
  m->setFlag(cmMachine::STARTD_UP | cmMachine::STARTD_UPDATED | cmMachine::ON_SERVERPATH);
  auto p = std::make_unique<ZqRunpolicy>();
  p->max_tasks_per_machine = 1 + static_cast<int>(rng() % 3);
  p->runclasses.push_back(ZqRunclass("small", 1 + static_cast<int>(rng() % 3), 0));
  if (rng() % 2) p->runclasses.push_back(ZqRunclass("big", 1 + static_cast<int>(rng() % 2), 0));
  if (rng() % 2) p->runclasses.push_back(ZqRunclass("urgent", 1, 0));
  if (rng() % 5 == 0) p->start_expr = "(Arch == \"x86_64\")";
  m->setRunpolicy(std::move(p));
  m->set_initiators();
  m->unlock("test");
  return m;
}

cmJob* jobOf(const std::string& id, int64_t queued, const char* user) {
  cmJob* j = new cmJob;
  j->get_ref("test");
  j->name = id.c_str();
  j->scheddHost = "localhost";
  j->queueDate = queued;
  j->credential().userName = user;
  cmModel::the().jobpath.enqueue(j, &j->name);
  return j;
}

cmStep* stepOf(const std::string& id, const char* cls, int machines, int64_t limit) {
  cmStep* s = cmtest::oneNodeStep(id.c_str());
  s->get_ref("test");
  s->stepVars().className = cls;
  s->stepVars().wallClock()->hard = limit;
  UiLink<Node>* link = nullptr;
  Node* n = s->getFirstNode(link);
  n->minInstances = n->maxInstances = machines;
  if (machines > 1) s->jobType = Step::JOB_PARALLEL;
  return s;
}

// A few steps placed otherwise than by whole nodes, and some with requirements: these are
// searched in full or keyed apart, between the alike ones.
void placeOtherwise(std::mt19937& rng, cmStep* s, int machines) {
  UiLink<Node>* link = nullptr;
  Node* n = s->getFirstNode(link);
  switch (rng() % 12) {
    case 0:
      n->minInstances = n->maxInstances = 2;
      s->stepVars().blocking = 1;
      s->jobType = Step::JOB_PARALLEL;
      break;
    case 1:
      n->minInstances = n->maxInstances = 1;
      s->hostList.insert(string(("exec" + std::to_string(rng() % machines)).c_str()));
      n->hostIndex = 0;
      break;
    case 2:
    case 3: n->requirements = "(Arch == \"x86_64\")"; break;
    case 4: n->requirements = "(Arch == \"ppc64\")"; break;
    default: break;
  }
}

// Every idle step's outcome, one line each, in priority order.
std::string cycle(uint32_t seed, bool share, uint64_t& shared) {
  // Time stands still: both forms see the same ends and reserved starts.
  Clock::install(new FakeClock);
  std::mt19937 rng(seed);
  const bool preemption = rng() % 3 == 0;
  const int dogs = 1 + static_cast<int>(rng() % 4);
  std::string config = "SCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = " + std::to_string(dogs) + "\n";
  if (preemption) config += "PREEMPTION_SUPPORT = full\n";
  cm* daemon = bench::daemonObject("test_cm_alikesteps", kAdmin, config);
  if (daemon == nullptr) return "no daemon";
  delete daemon->scheduler;
  auto* hard = new Hard;
  daemon->scheduler = hard;
  hard->share_alike_steps = share;
  daemon->max_top_dogs = dogs;
  auto* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("localhost"));
  if (schedd == nullptr) return "no schedd";
  schedd->max_jobs_scheduled = -1;
  const int64_t now = cmModel::now();
  const int machines = 3 + static_cast<int>(rng() % 10);
  std::vector<cmMachine*> ms;
  for (int i = 0; i < machines; ++i) {
    cmMachine* m = execMachine(rng, i);
    daemon->server_path.insert(m);
    ms.push_back(m);
  }
  for (int i = 0; i < machines; ++i) {
    if (rng() % 2) continue;
    const std::string id = "running." + std::to_string(i);
    cmJob* j = jobOf(id, 100, "bob");
    cmStep* s = stepOf(id + ".0", "small", 1, 36000);
    cmtest::runOn(j, s, ms[static_cast<size_t>(i)], now + 60 + static_cast<int64_t>(rng() % 7200));
  }
  static const int64_t limits[] = {60, 600, 3600};
  static const char* const classes[] = {"small", "small", "small", "big", "urgent"};
  static const char* const users[] = {"alice", "alice", "carol"};
  std::vector<cmStep*> idle;
  const int steps = 10 + static_cast<int>(rng() % 60);
  for (int i = 0; i < steps; ++i) {
    const std::string id = "idle." + std::to_string(i);
    cmJob* j = jobOf(id, 1000 + i, users[rng() % 3]);
    const int wide = 1 + static_cast<int>(rng() % 3 == 0 ? rng() % 3 : 0);
    cmStep* s = stepOf(id + ".0", classes[rng() % 5], wide, limits[rng() % 3]);
    if (rng() % 4 == 0) placeOtherwise(rng, s, machines);
    bench::fileStep(daemon, j, s);
    idle.push_back(s);
  }
  for (cmStep* s : idle) schedd->scheddQueue(s)->block();
  hard->do_dispatching();
  shared = AlikeSteps::instance().shared();

  std::vector<cmStep*> ranked;
  for (ResourceAllocation* a : daemon->resource_allocation_list)
    if (auto* dog = dynamic_cast<TopDog*>(a)) ranked.push_back(dog->step);
  std::string out;
  for (cmStep* s : idle) {
    out += s->id().data();
    out += " state " + std::to_string(s->state) + " collection " + std::to_string(s->in_start_collection);
    const int64_t t = s->dispatchPart.view().topDogStartTime;
    out += " reserved " + std::to_string(t == 0 ? -1 : t - now);
    int rank = -1;
    for (size_t k = 0; k < ranked.size(); ++k)
      if (ranked[k] == s) rank = static_cast<int>(k);
    out += " rank " + std::to_string(rank) + " on";
    for (ZqMachine* r : s->run_mach)
      if (r != nullptr) out += std::string(" ") + r->name().data();
    out += "\n";
    out += s->getMessages().data();
    out += "\n";
  }
  return out;
}

// The cycle in a child process (the daemon object and the machine registry are the
// process's): its outcome through a pipe.
std::string inChild(uint32_t seed, bool share, uint64_t& shared) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    uint64_t n = 0;
    const std::string out = cycle(seed, share, n);
    const std::string all = std::to_string(n) + "\n" + out;
    size_t done = 0;
    while (done < all.size()) {
      const ssize_t w = write(fds[1], all.data() + done, all.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    close(fds[1]);
    scratch::removeAll();
    _exit(0);
  }
  close(fds[1]);
  std::string all;
  char buf[65536];
  for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  const size_t nl = all.find('\n');
  if (nl == std::string::npos) return "no outcome";
  shared = std::stoull(all.substr(0, nl));
  return all.substr(nl + 1);
}

TEST(BackfillAlikeSteps, SharedAnswersDecideEveryStepAsFullSearches) {
  uint64_t sharedTotal = 0;
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    uint64_t shared = 0, none = 0;
    const std::string withSharing = inChild(seed, true, shared);
    const std::string without = inChild(seed, false, none);
    EXPECT_EQ(none, 0u) << "seed " << seed;
    EXPECT_EQ(withSharing, without) << "seed " << seed;
    sharedTotal += shared;
  }
  // The fixtures must make the answers be shared, or the comparison shows nothing.
  EXPECT_GT(sharedTotal, 600u);
}

}  // namespace
