// One backfill dispatching cycle in process: machines with one starter each, half of them
// running a step whose ends are spread over the next hours, and more idle steps than free
// starters, of one to four machines and limits from a minute to hours. Some steps start,
// some are backfilled before the top dogs, and top dogs form (MAX_TOP_DOGS 8). Each size is
// built afresh and timed for one cycle; the targets are 200 ms at 10,000 steps x 1,000 machines
// and 2 s at 100,000 x 10,000, in under 300 MB.
// Each line also says how many steps started (and how many of them were backfilled after the
// first top dog) and how many top dogs formed; a cycle with no start or no top dog fails.
// With --mix, two idle steps in ten are placed otherwise: by packing or blocking their tasks,
// by a host list naming two machines, or by a task geometry of two rows.
//
// With --digest, a digest of the decisions (each idle step's message, reserved start and planned
// machines) and the size of the messages follow each line: a change meant to make the
// cycle faster must leave the digest as it was.
//
// Each line gives the process's peak resident set size after the cycle, and how many decisions
// took the answer of an alike step searched before (AlikeSteps); --no-share searches every
// step in full, the plain form the shared answers must equal.
//
// With --shapes=K, the wall clock limits take K values where they took one (a limit adds 0 to
// K-1 seconds), so that K times as many steps are alike to none before them.
//
// Usage: backfill_bench [--mix] [--digest] [--no-share] [--shapes=K] [steps machines]...
//        (default: 1000 100, 10000 100, 10000 1000, 100000 10000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/cm/BenchDaemon.h"
#include "cm/machine/cmMachine.h"
#include "cm/sched/AlikeSteps.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/TestSteps.h"

namespace {

cmMachine* execMachine(const std::string& name) {
  auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
  if (m == nullptr) abort();
  m->writeLock("bench");
  m->architecture = "x86_64";
  m->startd_state = "Idle";
  m->setFlag(cmMachine::STARTD_UP | cmMachine::STARTD_UPDATED | cmMachine::ON_SERVERPATH);
  auto p = std::make_unique<ZqRunpolicy>();
  p->max_tasks_per_machine = 1;
  p->runclasses.push_back(ZqRunclass("small", 1, 0));
  m->setRunpolicy(std::move(p));
  m->set_initiators();
  m->unlock("bench");
  return m;
}

cmJob* jobOf(const std::string& id, int64_t queued) {
  cmJob* j = new cmJob;
  j->get_ref("bench");
  j->name = id.c_str();
  j->scheddHost = "localhost";
  j->queueDate = queued;
  j->credential().userName = "alice";
  cmModel::the().jobpath.enqueue(j, &j->name);
  return j;
}

cmStep* stepOf(const std::string& id, int machines, int64_t limit) {
  cmStep* s = cmtest::oneNodeStep(id.c_str());
  s->get_ref("bench");
  s->stepVars().className = "small";
  s->stepVars().group = "staff";
  s->stepVars().wallClock()->hard = limit;
  UiLink<Node>* link = nullptr;
  Node* n = s->getFirstNode(link);
  n->minInstances = n->maxInstances = machines;
  if (machines > 1) s->jobType = Step::JOB_PARALLEL;
  return s;
}

// Every tenth step from the second packs 3 tasks, from the fourth blocks 3 tasks by 2, from
// the sixth names two machines in a host list, from the eighth has a task geometry of two
// one-task rows.
void placeOtherwise(cmStep* s, int i, int machines) {
  UiLink<Node>* link = nullptr;
  Node* n = s->getFirstNode(link);
  auto secondNode = [&] {
    Node* m = new Node;
    m->index = 1;
    Task* t = new Task;
    t->instanceCount = 1;
    m->addTask(t);
    s->addNode(m);
    s->jobType = Step::JOB_PARALLEL;
  };
  switch (i % 10) {
    case 1:
    case 3:
      n->minInstances = n->maxInstances = 3;
      s->stepVars().blocking = i % 10 == 1 ? 1 : 2;
      s->jobType = Step::JOB_PARALLEL;
      break;
    case 5:
      n->minInstances = n->maxInstances = 1;
      secondNode();
      s->hostList.insert(string(("exec" + std::to_string(i % machines)).c_str()));
      s->hostList.insert(string(("exec" + std::to_string((i + 1) % machines)).c_str()));
      n->hostIndex = 0;
      link = nullptr;
      s->getFirstNode(link);
      s->getNextNode(link)->hostIndex = 1;
      break;
    case 7:
      n->minInstances = n->maxInstances = 1;
      secondNode();
      s->taskGeometry = "{(0) (1)}";
      break;
    default: break;
  }
}

// What the cycle decided, read from the steps' messages (idle steps are in priority order): a
// step started now has none, a top dog says so, and a start after the first top dog is a
// backfill. A cycle that starts nothing or makes no top dog measures the wrong thing.
struct Outcome {
  double ms = 0;
  int started = 0, backfilled = 0, dogs = 0;
  // Decisions that took an alike step's answer, and keyed decisions searched in full.
  uint64_t shared = 0, searched = 0, maps = 0;
  size_t messageBytes = 0;
  // Over every idle step in order: its message, reserved start and planned machines.
  uint64_t digest = 1469598103934665603ULL;
};

void fold(uint64_t& h, const void* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ULL;
}

Outcome outcomeOf(const std::vector<cmStep*>& idle, int64_t now) {
  Outcome o;
  bool dogSeen = false;
  for (cmStep* s : idle) {
    const string m = s->getMessages();
    o.messageBytes += static_cast<size_t>(m.length());
    // From the cycle's start, so that runs at different times compare.
    const int64_t t = s->dispatchPart.view().topDogStartTime;
    const int64_t dogStart = t == 0 ? -1 : t - now;
    fold(o.digest, m.data(), static_cast<size_t>(m.length()));
    fold(o.digest, &dogStart, sizeof dogStart);
    for (ZqMachine* r : s->run_mach)
      if (r != nullptr) fold(o.digest, r->name().data(), static_cast<size_t>(r->name().length()) + 1);
    if (m.length() == 0) {
      ++o.started;
      if (dogSeen) ++o.backfilled;
    } else if (strstr(m.data(), "is a top-dog.") != nullptr) {
      ++o.dogs;
      dogSeen = true;
    }
  }
  return o;
}

Outcome oneCycle(int steps, int machines, bool mix, bool share, int shapes) {
  cm* daemon = bench::daemonObject("backfill_bench",
                                   "default: type = class\n\tmaxjobs = -1\nsmall: type = class\n"
                                   "default: type = user\ndefault: type = group\ndefault: type = machine\n",
                                   "SCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = 8\n");
  if (daemon == nullptr) abort();
  delete daemon->scheduler;
  auto* hard = new Hard;
  daemon->scheduler = hard;
  hard->share_alike_steps = share;
  daemon->max_top_dogs = 8;
  // The job queue daemon's machine, as the configuration leaves one without a stanza: no
  // limit on the steps it has scheduled.
  auto* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("localhost"));
  if (schedd == nullptr) abort();
  schedd->max_jobs_scheduled = -1;
  const int64_t now = cmModel::now();
  std::vector<cmMachine*> ms;
  for (int i = 0; i < machines; ++i) {
    cmMachine* m = execMachine("exec" + std::to_string(i));
    daemon->server_path.insert(m);
    ms.push_back(m);
  }
  // Half the machines run a step, ending over the next hours.
  for (int i = 0; i < machines; i += 2) {
    const std::string id = "running." + std::to_string(i);
    cmJob* j = jobOf(id, 100);
    cmStep* s = stepOf(id + ".0", 1, 36000);
    cmtest::runOn(j, s, ms[static_cast<size_t>(i)], now + 600 + (i * 37) % 14400);
  }
  std::vector<cmStep*> idle;
  static const int64_t limits[] = {60, 300, 1800, 7200, 28800};
  for (int i = 0; i < steps; ++i) {
    const std::string id = "idle." + std::to_string(i);
    cmJob* j = jobOf(id, 1000 + i);
    // The first step asks for one machine more than are free: it cannot start and becomes the
    // first top dog at once, so the shorter steps after it are backfilled in front of it.
    const int wide = i == 0 ? (machines + 1) / 2 + 1 : 1 + (i % 7 == 0 ? 3 : i % 3 == 0 ? 1 : 0);
    cmStep* s = stepOf(id + ".0", wide, limits[i % 5] + (shapes > 1 ? (i / 7) % shapes : 0));
    if (mix) placeOtherwise(s, i, machines);
    bench::fileStep(daemon, j, s);
    idle.push_back(s);
  }
  // The start orders wait unsent in the job queue daemon's queues: a failed delivery would
  // put its step back to Idle on the sender's thread while the decisions are read.
  for (cmStep* s : idle) schedd->scheddQueue(s)->block();
  const auto start = std::chrono::steady_clock::now();
  hard->do_dispatching();
  const auto end = std::chrono::steady_clock::now();
  Outcome o = outcomeOf(idle, now);
  o.ms = std::chrono::duration<double, std::milli>(end - start).count();
  o.shared = AlikeSteps::instance().shared();
  o.searched = AlikeSteps::instance().searched();
  o.maps = AlikeSteps::instance().mapsShared();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> sizes;
  int first = 1;
  bool mix = false, digest = false, share = true;
  int shapes = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (strncmp(argv[first], "--shapes=", 9) == 0) shapes = std::max(1, atoi(argv[first] + 9));
    mix = mix || std::string(argv[first]) == "--mix";
    digest = digest || std::string(argv[first]) == "--digest";
    share = share && std::string(argv[first]) != "--no-share";
  }
  for (int i = first; i + 1 < argc; i += 2) sizes.emplace_back(atoi(argv[i]), atoi(argv[i + 1]));
  if (sizes.empty()) sizes = {{1000, 100}, {10000, 100}, {10000, 1000}, {100000, 10000}};
  // Each size in a process of its own: the daemon object and the machine registry are the
  // process's.
  for (const auto& [steps, machines] : sizes) {
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      const Outcome o = oneCycle(steps, machines, mix, share, shapes);
      struct rusage use {};
      getrusage(RUSAGE_SELF, &use);
      printf("backfill cycle%s: %6d idle steps x %5d machines: %9.1f ms (%d started, %d of them backfilled, %d top "
             "dogs), peak RSS %ld MB\n",
             mix ? " (mixed placements)" : "", steps, machines, o.ms, o.started, o.backfilled, o.dogs,
             use.ru_maxrss / 1024);
      printf("  %llu decisions took an alike step's answer, %llu alike-keyed searched in full, %llu "
             "maps taken from an alike step\n",
             static_cast<unsigned long long>(o.shared), static_cast<unsigned long long>(o.searched),
             static_cast<unsigned long long>(o.maps));
      if (digest)
        printf("  decisions digest %016llx, %zu bytes of messages\n", static_cast<unsigned long long>(o.digest),
               o.messageBytes);
      fflush(stdout);
      scratch::removeAll();
      _exit(o.started > 0 && o.dogs > 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "backfill cycle: %d x %d failed\n", steps, machines);
      return 1;
    }
  }
  return 0;
}
