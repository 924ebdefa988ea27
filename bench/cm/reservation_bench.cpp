// Making an advance reservation in process, through the make request's handler (123 as the
// job queue daemon relays it): the checks, the grading of every machine for the window and the
// entry. Two scenes, each timed over several requests (each made reservation is taken out
// again, so every request meets the same cluster):
//   - by count: 10,000 machines, 1,000 reservations of 5 machines each spread over the next
//     days; a request for 10 machines (target 50 ms);
//   - every minute: 1,000 machines, 100 series of 30 seconds every minute on 5 machines each;
//     an every-minute series for 5 machines (target 500 ms).
// and two parts of a request on their own:
//   - the grading of every machine for a window (the gathering) in the first scene's cluster
//     (target 20 ms);
//   - whether a running step extended by ten years meets any of 1,000 every-minute series on
//     other machines (the modify command's test; target 10 ms).
//
// Usage: reservation_bench [repetitions] (default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/cm/BenchDaemon.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/ReservationSelection.h"
#include "cm/reservation/cmReservation.h"
#include "cm/trans/Reservations.h"
#include "lib/model/Node.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/trans/Machine.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/cm/TestSteps.h"

namespace {

const char* kAdmin =
    "default: type = class\nsmall: type = class\ndefault: type = user\n\tmax_reservations = 100000\n"
    "default: type = group\n\tmax_reservations = 100000\ndefault: type = machine\n";

cmMachine* execMachine(const std::string& name) {
  auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
  if (m == nullptr) abort();
  m->writeLock("bench");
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

struct Scene {
  cm* daemon;
  std::vector<cmMachine*> machines;
  int rid = 0;
};

// A reservation of 5 machines from first, entered as a make request enters it.
void enter(Scene& s, int n, int64_t start, int64_t duration, size_t first, const char* recurrence) {
  auto* r = new cmReservation;
  r->get_ref("bench");
  r->id = ("localhost." + std::to_string(100000 + n) + ".r").c_str();
  r->owner = "alice";
  r->group = "staff";
  r->scheddHost = "localhost";
  r->startTime = start;
  r->duration = duration;
  r->mode = RESERVATION_FIRM;
  if (recurrence) r->setRecurrence(recurrence, start);
  r->initializeCM(nullptr, nullptr);
  std::vector<cmMachine*> ms;
  for (size_t k = 0; k < 5; ++k) ms.push_back(s.machines[(first + k) % s.machines.size()]);
  r->addMachines(ms);
  s.daemon->lockQueues("bench");
  s.daemon->reservation_queues.enqueue_reservation(r);
  s.daemon->unlockQueues("bench");
  r->rel_ref("bench");
}

// One make request through the handler; its answer, the time in ms in ms.
int make(Scene& s, int64_t start, int duration, int count, const char* recurrence, double& ms) {
  ZqMakeReservationParms p;
  p.scheddHost = "localhost";
  p.submitHost = "localhost";
  p.owner = "alice";
  p.group = "staff";
  p.rid = ++s.rid;
  p.startTime = start;
  p.duration = duration;
  p.reservationType = ZqReservationParms::RESERVATION_BY_NODE;
  p.nodeCount = count;
  if (recurrence) p.recurrence = recurrence;
  std::vector<char> in = zqtest::records([&](ZqStream& o) {
    Element* e = &p;
    Element::route_element(o, e);
  });
  Machine* local = Machine::get_machine("localhost");
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = zqtest::answerOf(zqtest::runInbound<MakeReservationInboundTransaction>(
      123, in, zqtest::provenSender(local, 0), local));
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Taken out again: the next request meets the same cluster.
  string key = p.reservationId();
  if (cmReservation* r = s.daemon->global_reservation_path.find(&key)) {
    s.daemon->lockQueues("bench");
    s.daemon->reservation_queues.cancel(r);
    s.daemon->unlockQueues("bench");
    r->removeAllMachines();
    s.daemon->global_reservation_path.dequeue(&key);
    r->rel_ref("BTreeManager::find");
  }
  return rc;
}

Scene scene(const char* name, int machines) {
  Scene s;
  s.daemon = bench::daemonObject(name, kAdmin, "ZORQ_ADMIN = opadmin\nMACHINE_LIST = localhost\n");
  if (s.daemon == nullptr) {
    fprintf(stderr, "the configuration does not load\n");
    exit(2);
  }
  cmModel::the().scheduler_type = ZqCluster::SCHED_BACKFILL;
  cmModel::the().queue_to_schedd = [](cmMachine*, OutboundTransAction* tx) {
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return 1;
  };
  Machine::get_machine("localhost");
  for (int i = 0; i < machines; ++i) {
    cmMachine* m = execMachine("node" + std::to_string(i));
    m->machprio = static_cast<float>(i % 17);
    s.daemon->server_path.insert(m);
    s.machines.push_back(m);
  }
  return s;
}

void report(const char* what, std::vector<double>& times, double target) {
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2], worst = times.back();
  printf("%-60s median %8.2f ms  max %8.2f ms  (target %.0f ms) %s\n", what, median, worst, target,
         median <= target ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  // The owner need not exist here: its groups are given.
  Reservation::groupsOfUser = [](const char*) {
    Vector<string> g(0, 5);
    g.insert(string("staff"));
    return g;
  };
  const int64_t now = time(nullptr);
  {
    Scene s = scene("reservation_bench_count", 10000);
    s.daemon->reservation_queues.setup_time = 60;
    for (int n = 0; n < 1000; ++n) enter(s, n, now + 3600 + (n % 100) * 1800, 1800, static_cast<size_t>(n) * 7, nullptr);
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
      double ms = 0;
      const int rc = make(s, now + 3600 + (i % 50) * 1800, 3600, 10, nullptr, ms);
      if (rc != 0) fprintf(stderr, "make by count answered %d\n", rc);
      times.push_back(ms);
    }
    report("make by count, 10,000 machines, 1,000 reservations", times, 50);
    std::vector<double> gathers;
    for (int i = 0; i < reps; ++i) {
      const int64_t start = now + 3600 + (i % 50) * 1800;
      s.daemon->lockQueues("bench");
      const auto t0 = std::chrono::steady_clock::now();
      size_t found = 0;
      {
        ReservationWindow w(start - 60, start + 3600, nullptr, false);
        ReservationCandidates c;
        c.gather(w, RES_PRIO_FREE);
        found = c.size();
      }
      gathers.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      s.daemon->unlockQueues("bench");
      if (found == 0) fprintf(stderr, "the gathering found no machine\n");
    }
    report("gathering, 10,000 machines, 1,000 reservations", gathers, 20);
    s.daemon->reservation_queues.stop();
    delete s.daemon;
    // The next scene's model starts with fresh machine records.
    Machine::clear_registry();
  }
  {
    Scene s = scene("reservation_bench_minute", 1000);
    s.daemon->reservation_queues.setup_time = 10;
    const int64_t first = (now + 3600) / 60 * 60;
    for (int n = 0; n < 100; ++n) enter(s, n, first, 30, static_cast<size_t>(n) * 5, "* * * * *");
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
      double ms = 0;
      const int rc = make(s, first, 30, 5, "* * * * *", ms);
      if (rc != 0) fprintf(stderr, "every-minute make answered %d\n", rc);
      times.push_back(ms);
    }
    report("every-minute recurring make, 1,000 machines, 100 series", times, 500);
    s.daemon->reservation_queues.stop();
    delete s.daemon;
    Machine::clear_registry();
  }
  {
    Scene s = scene("reservation_bench_overlap", 1001);
    s.daemon->reservation_queues.setup_time = 10;
    const int64_t first = (now + 3600) / 60 * 60;
    // Every series on machines 1 to 1000; the step runs on machine 0.
    for (int n = 0; n < 1000; ++n) enter(s, n, first, 30, 1 + static_cast<size_t>(n) * 5 % 1000, "* * * * *");
    cmStep* step = cmtest::oneNodeStep("localhost.1.0");
    step->get_ref("bench");
    UiLink<Node>* link = nullptr;
    step->getFirstNode(link)->addMachine(s.machines[0]);
    step->refreshMachineList();
    step->state = Step::RUNNING;
    step->expected_end_time = now + 600;
    std::vector<double> times;
    const int64_t tenYears = 10LL * 366 * 86400;
    for (int i = 0; i < reps; ++i) {
      s.daemon->lockQueues("bench");
      const auto t0 = std::chrono::steady_clock::now();
      const bool meets = step->overlapWithReservation(tenYears);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      s.daemon->unlockQueues("bench");
      if (meets) fprintf(stderr, "the step met a series on other machines\n");
      if (i == 0 && step->machines.associations.count != 1) fprintf(stderr, "the step runs nowhere\n");
    }
    report("ten-year extension against 1,000 every-minute series", times, 10);
    step->rel_ref("bench");
    s.daemon->reservation_queues.stop();
    delete s.daemon;
    Machine::clear_registry();
  }
  return 0;
}
