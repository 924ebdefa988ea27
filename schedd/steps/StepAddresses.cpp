/*
 * Obtains virtual addresses for a parallel step when it starts and gives them back when it leaves
 * its running states. A walk over the step's nodes, machines and tasks makes a plain layout, which
 * the vipfile functions fill or release through the address servers, and the results are written
 * back by position. atStart expects the step's write lock, drops it while it talks to servers and
 * user files, and takes it again before it touches the step. Releases normally run in worker
 * threads; a count per step id, guarded by one mutex, lets a new start wait for them.
 */
#include "schedd/steps/StepAddresses.h"

#include <sys/time.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqMachine.h"
#include "lib/thread/Clock.h"
#include "lib/thread/UserIdentity.h"
#include "lib/vip/VantrelVipClient.h"
#include "schedd/ScheddRecords.h"
#include "schedd/steps/Tracker.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZorqUserid.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace stepvip {

namespace {

// The machine usages and adapter usages of a layout, in the layout's order, so that the
// addresses go back where they came from.
struct Places {
  // machines[k] belongs to layout.machines[k], and adapters[k][i] to instance i of that machine.
  // The pointers lead into the step, so they hold only while its lock is kept.
  std::vector<NodeMachineUsage*> machines;
  std::vector<std::vector<ZqAdapterUsage*>> adapters;  // per machine, per instance (null: none)
};

// Fills layout and places side by side. A failing return uses the comma operator to set why and
// yield -1 in one statement, and may leave both partly filled.
int walk(Step& s, vipfile::Layout& layout, Places& places, std::string& why) {
  layout = vipfile::Layout{};
  places = Places{};
  layout.physnet = s.network.view().physnet.data();
  layout.master = s.network.view().masterAddress.data();
  const std::string id = s.stepId.data();
  UiLink<Node>* link = nullptr;
  Node* node = s.getFirstNode(link);
  if (node == nullptr) return why = "Step " + id + " doesn't have any Node objects.", -1;
  // Counts on across machines and nodes, so each instance in the layout gets its own id. Master
  // tasks are skipped and use up no id.
  int taskId = 0;
  for (; node; node = s.getNextNode(link)) {
    Node::MachineList::cursor_t at = nullptr;
    while (auto* a = node->machines.associations.next(at)) {
      if (a->object == nullptr || a->attribute == nullptr)
        return why = "Step " + id + " has a NULL NodeMachineUsage object for machine " +
                     (a->object ? a->object->name().data() : "?") + ".",
               -1;
      NodeMachineUsage* u = a->attribute;
      vipfile::Machine m;
      m.name = a->object->name().data();
      m.address = u->virtualAddress.data();
      std::vector<ZqAdapterUsage*> usages;
      ContextList<ZqAdapterUsage>::cursor_t uc = nullptr;
      for (ZqAdapterUsage* au = u->adapterUsages.list.next(uc); au; au = u->adapterUsages.list.next(uc))
        usages.push_back(au);
      std::vector<ZqAdapterUsage*> mine;
      // Starts again at 0 for each machine but runs on across its tasks, so the second task
      // continues where the first stopped in the list of usages.
      size_t next = 0;
      ContextList<Task>::cursor_t tc = nullptr;
      for (Task* t = node->tasks.list.next(tc); t; t = node->tasks.list.next(tc)) {
        if (t->type == Task::MASTER) continue;
        // Example: a task_count of 2 and an instanceCount of 3 give 6 instances. With only 4
        // adapter usages recorded, the last two get a null entry and no adapter address.
        const long count = static_cast<long>(u->task_count) * t->instanceCount;
        for (long c = 0; c < count; ++c) {
          vipfile::Instance i;
          i.taskId = taskId++;
          // Each task's usage of the machine's adapters was recorded in task order.
          ZqAdapterUsage* au = next < usages.size() ? usages[next] : nullptr;
          ++next;
          if (au) {
            string net;
            if (evaluateAdapterPhysnet(a->object, *au, net) < 0)
              return why = "Cannot determine physnet for task " + std::to_string(i.taskId) + ".", -1;
            i.adapterNetworks.push_back(net.data());
            i.adapterAddresses.push_back(au->virtualAddress.data());
          }
          mine.push_back(au);
          m.instances.push_back(i);
        }
      }
      layout.machines.push_back(m);
      places.machines.push_back(u);
      places.adapters.push_back(mine);
    }
  }
  if (layout.machines.empty()) return why = "Step " + id + " doesn't have a machine list.", -1;
  return 0;
}

// Matches by position and stops at the shorter list, so a layout read from a file may have a
// different number of machines than the step has now.
void put(Step& s, const vipfile::Layout& layout, const Places& places) {
  StepNetwork& net = s.network.make();
  net.masterAddress = layout.master.c_str();
  // A layout without a netmask leaves the step's present one in place.
  if (!layout.netmask.empty()) net.virtualNetmask = layout.netmask.c_str();
  for (size_t k = 0; k < places.machines.size() && k < layout.machines.size(); ++k) {
    places.machines[k]->virtualAddress = layout.machines[k].address.c_str();
    const std::vector<vipfile::Instance>& instances = layout.machines[k].instances;
    for (size_t i = 0; i < instances.size() && i < places.adapters[k].size(); ++i)
      if (ZqAdapterUsage* au = places.adapters[k][i]; au && !instances[i].adapterAddresses.empty())
        au->virtualAddress = instances[i].adapterAddresses[0].c_str();
  }
}

const char* const daemonName = "Zorq_schedd";

// Releases under way, per step.
std::mutex pending_m;
std::condition_variable pending_cv;
// Number of unfinished releases for a step id. An entry exists only while that number is above
// zero, which is what waitForReleases tests.
std::map<std::string, int> pending;

// Holds copies only and no pointer to the step, because the worker runs without the step lock and
// may outlive the step.
struct ReleaseJob {
  vipfile::Layout layout;
  std::string stepId;
  vipfile::FindServer find;
};

void releaseNow(const ReleaseJob& j) {
  std::string log;
  vipfile::release(j.layout, j.stepId, j.find, log);
  // Logs the collected text one line per entry, moving from to just behind each newline found.
  size_t from = 0;
  for (size_t nl; (nl = log.find('\n', from)) != std::string::npos; from = nl + 1)
    dprintfx(D_CKPT, "CKPT: %s: %s: %s\n", "releaseVirtualAddresses", j.stepId.c_str(),
             log.substr(from, nl - from).c_str());
}

void done(const std::string& id) {
  std::lock_guard<std::mutex> g(pending_m);
  // Erasing at zero is what lets waiters go on: they test for a missing entry, not for a count of
  // 0.
  if (--pending[id] <= 0) pending.erase(id);
  pending_cv.notify_all();
}

void releaseThread(void* arg, void*) {
  // Takes over the job handed in by giveBack and deletes it on return. done comes after the
  // release, since a waiting start may go on as soon as it has run.
  std::unique_ptr<ReleaseJob> j(static_cast<ReleaseJob*>(arg));
  releaseNow(*j);
  done(j->stepId);
}

// The pending states count as running, and so do the preempted ones, so a step keeps its addresses
// until it has really come to an end or gone back.
bool runningLike(int state) {
  switch (state) {
    case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING: case Step::REMOVE_PENDING: case Step::VACATE_PENDING: case Step::PREEMPTED:
    case Step::PREEMPT_PENDING: case Step::RESUME_PENDING:
      return true;
    default:
      return false;
  }
}

// On failure returns a default identity and sets why; atStart finds out through valid().
UserIdentity ownerIdentity(ScheddStep* r, std::string& why) {
  const std::string user = tracker::ownerOf(r);
  uid_t uid;
  gid_t gid;
  if (user.empty() || zq_getUserID(user.c_str(), uid, gid) != 0) {
    why = "Unable to get the user id of " + user;
    return UserIdentity();
  }
  return UserIdentity::of(uid, gid, user.c_str());
}

void trace(const char* what) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  dprintfx(D_CKPT, "CKPT_VIP: %ld.%ld %s.\n", static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec), what);
}

}  // namespace

bool needed(const Step& s) {
  const StepVars& v = const_cast<Step&>(s).stepVars();
  return v.checkpoint != 2 && s.jobType == Step::JOB_PARALLEL && (v.flags & StepVars::DROVANE);
}

// An absolute checkpoint file name is used alone, another is put below the checkpoint directory:
// "/ckpt" and "job1" give "/ckpt/job1". The null tests are needed because a std::string must not
// be made from a null pointer.
std::string checkpointDirectory(const Step& s) {
  const StepVars& v = const_cast<Step&>(s).stepVars();
  const std::string file = v.rare.view().ckptFile.data() ? v.rare.view().ckptFile.data() : "";
  if (!file.empty() && file[0] == '/') return file;
  return std::string(v.ckptDir.data() ? v.ckptDir.data() : "") + "/" + file;
}

int layoutOf(Step& s, vipfile::Layout& layout, std::string& why) {
  Places places;
  return walk(s, layout, places, why);
}

void applyTo(Step& s, const vipfile::Layout& layout) {
  vipfile::Layout shape;
  Places places;
  std::string why;
  // Walks the step afresh for the places instead of taking pointers from the caller, as the step
  // may have changed since. If the walk fails nothing is written.
  if (walk(s, shape, places, why) == 0) put(s, layout, places);
}

vipfile::FindServer configuredServers() {
  // Wraps the found client in a unique_ptr, so whoever calls the function for a network owns the
  // client it gets.
  return [](const std::string& network) { return std::unique_ptr<VantrelVipClient>(findVipserver(network)); };
}

bool waitForReleases(const std::string& stepId, int64_t ms) {
  std::unique_lock<std::mutex> g(pending_m);
  // Returns at once when the step has no release under way, and false if one is still counted
  // after ms milliseconds.
  return pending_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return pending.count(stepId) == 0; });
}

// Call with the step's write lock held; it is held again on return but may have been dropped in
// between, so conclusions drawn earlier about the step must be checked anew. 0 means the step may
// start, also when it needs no addresses; -1 leaves a message on the step.
int atStart(ScheddStep* r, const vipfile::FindServer& find) {
  static const char* const fn = "int stepvip::atStart(ZmDaemon&, ScheddStep*)";
  Step* s = r->step();
  if (!needed(*s)) return 0;
  const std::string id = r->id().data();
  const bool restart = s->stepVars().flags & StepVars::RESTART_FROM_CKPT;
  vipfile::Layout layout;
  std::string why;
  Places places;
  int rc = walk(*s, layout, places, why);
  // Directory, owner and layout are all read before the lock is dropped, so the part without the
  // lock works on copies.
  const std::string directory = checkpointDirectory(*s);
  const UserIdentity who = rc == 0 ? ownerIdentity(r, why) : UserIdentity();
  if (rc == 0 && !who.valid()) rc = -1;
  // A restart with this port unset or 0 is refused here, before the lock is dropped and a server
  // is asked.
  if (rc == 0 && restart && (ZqConfig::this_cluster == nullptr ||
                             ZqConfig::this_cluster->get_int("DROVANE_VIPSERVER_PORT", 0, 0, 65535) <= 0)) {
    why = "ERROR: The configuration keyword DROVANE_VIPSERVER_PORT must be used to specify a the port number "
          "used by the Drovane vipserver program.";
    rc = -1;
  }
  bool assigned = false;
  if (rc == 0) {
    // The servers and the user's part run without the step lock: the step waits for them
    // in Idle, and a release of its last run goes first.
    Step::unlock(s, fn, __LINE__);
    // The wait has a limit: if the earlier release has not finished by then, the start logs it and
    // goes on.
    if (!waitForReleases(id, 2 * VantrelVipClient::TIMEOUT_MS))
      dprintfx(D_ALWAYS, "CKPT: %s: %s: an earlier release of the step's addresses is still under way.\n",
               daemonName, id.c_str());
    if (restart) {
      std::string text;
      rc = vipfile::readFromUserDirectory(directory, who, text, why);
      if (rc == 0) {
        // Replaces the layout from the walk with the one in the file, so the restarted step asks
        // for the addresses it had before. An empty result from parse means success.
        why = vipfile::parse(text, directory + "/" + vipfile::FILE_NAME, layout);
        rc = why.empty() ? 0 : -1;
      }
      if (rc == 0) {
        trace("before use");
        rc = vipfile::reserve(layout, id, find, why);
        trace("after use");
      }
      if (rc == 0)
        dprintfx(D_CKPT, "CKPT: %s: %s: Re-using addresses on network %s on restart.\n", daemonName, id.c_str(),
                 layout.physnet.c_str());
    } else {
      trace("before get");
      rc = vipfile::assign(layout, id, find, why);
      trace("after get");
      // Recorded before the file is written, so that addresses already assigned are given back if
      // the file cannot be placed.
      assigned = rc == 0;
      if (rc == 0) {
        dprintfx(D_CKPT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", daemonName, id.c_str(),
                 static_cast<int>(layout.machines.size()) + 1, layout.physnet.c_str());
        dprintfx(D_CKPT, "CKPT: Creating ckpt_subdir %s.\n", directory.c_str());
        // This file is what a later restart from the checkpoint reads its addresses from.
        rc = vipfile::placeInUserDirectory(vipfile::format(layout), directory, who, why);
      }
    }
    Step::writeLock(s, fn, __LINE__);
    // Meanwhile the step may have gone (removed, or no longer Idle): it starts no more.
    if (rc == 0 && (s->state != Step::IDLE && s->state != Step::IDLE2)) {
      why = "the step changed while its addresses were obtained";
      rc = -1;
    }
  }
  if (rc == 0) {
    // Needs the lock taken again above, since it walks the step and writes the addresses into it.
    applyTo(*s, layout);
    return 0;
  }
  dprintfx(D_ALWAYS, "%s: %s: %s\n", daemonName, id.c_str(), why.c_str());
  if (assigned || restart) {
    // What this start obtained or reserved goes back (a restart's file names them).
    dprintfx(D_ALWAYS, "%s: %s: releasing virtual addresses and returning %d.\n", daemonName, id.c_str(), -1);
    if (!layout.master.empty()) releaseNow(ReleaseJob{layout, id, find});
  }
  char text[512];
  snprintf(text, sizeof text,
           restart ? "%s: %s: Errors encountered while adding Drovane virtual IP addresses to job step on restart "
                     "from a checkpoint.\n"
                   : "%s: %s: Errors encountered while adding Drovane virtual IP addresses to job step.\n",
           daemonName, id.c_str());
  // The step gets this general text; the detailed reason in why goes to the log only.
  s->addMessage(text);
  return -1;
}

// Copies the layout while the caller still keeps the step steady, then leaves the slow part to a
// worker. If the walk fails, the reason is logged and no release is started.
void giveBack(ScheddStep* r, const vipfile::FindServer& find) {
  Step* s = r->step();
  if (!needed(*s)) return;
  auto j = std::make_unique<ReleaseJob>(ReleaseJob{{}, r->id().data(), find});
  Places places;
  std::string why;
  if (walk(*s, j->layout, places, why) != 0) {
    dprintfx(D_ALWAYS, "CKPT: %s: %s: %s\n", "releaseVirtualAddresses", j->stepId.c_str(), why.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> g(pending_m);
    // Counted before the worker is started; otherwise a start coming right after could find no
    // entry and not wait for this release.
    ++pending[j->stepId];
  }
  const std::string id = j->stepId;
  if (ZmDaemon::startWorker(&releaseThread, j.get(), nullptr, "stepvip::releaseThread") >= 0) {
    // Ownership is let go only once the worker has started. This merely forgets the pointer, so it
    // does no harm if the worker has already deleted the job.
    j.release();
    return;
  }
  // No thread (the daemon ends): given back here, as the step must not keep them.
  releaseNow(*j);
  done(id);
}

void stepLeaves(ScheddStep* r, int oldState, int newState, const vipfile::FindServer& find) {
  // Acts only on the change that leaves the running group. RUNNING to COMPLETE_PENDING keeps the
  // addresses; COMPLETE_PENDING to COMPLETED gives them back.
  if (runningLike(oldState) && !runningLike(newState)) giveBack(r, find);
}

}  // namespace stepvip
