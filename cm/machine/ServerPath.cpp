/*
 * Keeps machines in a list sorted by priority and places a machine anew whenever its load average
 * is adjusted. cm::adjust_loadavg turns a step's nodes into machines with counts, and
 * adjust_loadavg_machs takes each machine off, adjusts it and puts it back. Nothing sorts the list
 * as a whole, so a machine must come off before its priority changes. The list relies on the
 * caller's lock, while the thread count has a mutex of its own.
 */
#include "cm/machine/ServerPath.h"

#include <algorithm>
#include <cmath>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"

namespace {
// How long the daemon waits at its end for server-path threads still running.
const int64_t kThreadsEndWaitMs = 60 * 1000;

// A priority that is not a number orders below every number.
float orderKey(float prio) { return std::isnan(prio) ? -INFINITY : prio; }

bool before(const cmMachine* a, const cmMachine* b) {
  return machine_prio_compare(const_cast<cmMachine*>(a), const_cast<cmMachine*>(b)) < 0;
}
}  // namespace

int machine_prio_compare(void* a, void* b) {
  auto* x = static_cast<cmMachine*>(a);
  auto* y = static_cast<cmMachine*>(b);
  // Comparing a NaN directly is false both ways, which would tie it with every number and break
  // the sorted order. Priorities 5 against 3 give -1, so the 5 comes first.
  const float px = orderKey(x->machprio), py = orderKey(y->machprio);
  if (py > px) return 1;
  if (px > py) return -1;
  return strcmpx(x->name().data(), y->name().data());
}

// Puts the higher index first: 7 against 3 gives -1.
int machine_index_compare(void* a, void* b) {
  const int x = static_cast<cmMachine*>(a)->machine_index;
  const int y = static_cast<cmMachine*>(b)->machine_index;
  return x < y ? 1 : (x == y ? 0 : -1);
}

ServerPath::~ServerPath() {
  // The wait comes before anything is torn down, because a thread still running has yet to call
  // threadEnded on this object.
  if (!waitIdle(kThreadsEndWaitMs)) ZQEXCEPT("a server-path thread did not end");
  for (cmMachine* m : list_) m->Context::rel_ref("ServerPath");
}

int ServerPath::insert(cmMachine* m) {
  if (contains(m)) return 0;
  // The binary search finds the right place only while the priorities of the listed machines still
  // match their positions.
  list_.insert(std::upper_bound(list_.begin(), list_.end(), m, before), m);
  m->Context::get_ref("ServerPath");
  return 1;
}

int ServerPath::remove(cmMachine* m) {
  // By address: the machine's priority may have changed since it was placed.
  auto it = std::find(list_.begin(), list_.end(), m);
  if (it == list_.end()) return 0;
  list_.erase(it);
  m->Context::rel_ref("ServerPath");
  return 1;
}

bool ServerPath::contains(const cmMachine* m) const {
  return std::find(list_.begin(), list_.end(), m) != list_.end();
}

// The copy takes no references, so it does not by itself keep the machines alive.
std::vector<cmMachine*> ServerPath::machines() const { return list_; }

void ServerPath::print(const char* heading) const {
  if (!dprintf_flag_is_set(D_MACHINE)) return;
  dprintfx(D_MACHINE, "%s", heading);
  for (const cmMachine* m : list_)
    dprintfx(D_MACHINE, "\t\tmachine %s   priority=%f   loadavg=%f\n",
             const_cast<cmMachine*>(m)->name().data(), static_cast<double>(m->machprio),
             m->load_average);
}

void ServerPath::threadStarted() {
  std::lock_guard<std::mutex> lk(threads_m_);
  ++threads_;
}

void ServerPath::threadEnded() {
  std::lock_guard<std::mutex> lk(threads_m_);
  --threads_;
  threads_cv_.notify_all();
}

bool ServerPath::waitIdle(int64_t ms) {
  std::unique_lock<std::mutex> lk(threads_m_);
  return Clock::current()->wait_until(lk, threads_cv_, Clock::deadline_in(ms),
                                      [&] { return threads_ == 0; });
}

void cm::adjust_loadavg_machs(const std::vector<cmMachine*>& machines,
                              const std::vector<int>* counts) {
  static const char* const fn =
      "void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*)";
  server_path.print("Server list order before update\n");
  for (size_t i = 0; i < machines.size(); ++i) {
    cmMachine* m = machines[i];
    m->writeLock(fn);
    // The flag and the list must agree here. Removal precedes adjust_loadavg so that a changed
    // priority cannot leave the machine at a stale position.
    if (!m->hasFlag(cmMachine::ON_SERVERPATH) || !server_path.remove(m))
      ZQEXCEPT("Machine %s not found in server list.", m->name().data());
    m->clearFlag(cmMachine::ON_SERVERPATH);
    // Without a count for this machine, 1 is used: counts {4} with two machines gives 4 and 1.
    m->adjust_loadavg(counts && i < counts->size() ? (*counts)[i] : 1);
    if (m->hasFlag(cmMachine::SERVERPATH_UPDATE)) {
      // It was leaving: the raise is kept, the machine stays off.
      m->clearFlag(cmMachine::SERVERPATH_UPDATE);
    } else {
      if (!server_path.insert(m)) ZQEXCEPT("Machine %s already on server list.", m->name().data());
      m->setFlag(cmMachine::ON_SERVERPATH);
    }
    m->unlock(fn);
  }
  server_path.print("Server list order after update\n");
}

void cm::adjust_loadavg(cmStep* step) {
  std::vector<cmMachine*> machines;
  std::vector<int> counts;
  UiLink<Node>* link = nullptr;
  for (Node* node = step->getFirstNode(link); node; node = step->getNextNode(link)) {
    const int initiators = node->initiatorCount(0);
    Node::MachineList::cursor_t cursor = nullptr;
    for (auto* a = node->machines.associations.next(cursor); a;
         a = node->machines.associations.next(cursor)) {
      auto* m = dynamic_cast<cmMachine*>(a->object);
      if (m == nullptr) continue;
      // A machine that left the server path since the step was placed is not there to move.
      if (!m->hasFlag(cmMachine::ON_SERVERPATH)) {
        // Passing such a machine on would end in ZQEXCEPT in adjust_loadavg_machs.
        dprintfx(D_ALWAYS, "Step %s started on machine %s, which is no longer on the server path.\n",
                 step->id().data(), m->name().data());
        continue;
      }
      machines.push_back(m);
      // Entry i belongs to machines[i]. With 2 initiators and a task_count of 3 the count is 6. A
      // machine used by two nodes gets two entries, one for each.
      counts.push_back(initiators * a->attribute->task_count);
    }
  }
  if (!machines.empty()) adjust_loadavg_machs(machines, &counts);
}
