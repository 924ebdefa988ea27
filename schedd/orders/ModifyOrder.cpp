/*
 * Changes steps as a ZqModifyParms record asks. do_command decodes the record and calls modifyStep
 * for each step id; that locks the step, takes a Saved copy, runs the kind and value pairs through
 * applyKind and stores the step once. If the store fails the copy is put back; if it succeeds, the
 * collected wall clock extensions are queued for the step's first machine. One Notes object serves
 * the whole order, so a mark seen with one step still holds for the next.
 */
#include "schedd/orders/ModifyOrder.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/GxUserList.h"
#include "lib/model/Job.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "schedd/orders/WallClockOrder.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/ConsumableResource.h"
#include "zqapi/util/TextUtil.h"

namespace {

const char* const kFind = "jobModifyCommand->findStep";

// These numbers arrive in the request's kind words, so they must stay as the sender uses them.
enum Kind {
  CONSUMABLE_CPUS = 1, CONSUMABLE_MEMORY = 2, WALL_CLOCK = 3, CLASS = 4, ACCOUNT = 5,
  PREEMPTABLE = 6, SYSTEM_PRIORITY = 7, GX_SIZE = 8, GX_SHAPE = 9, GX_CONNECTION = 10,
  GX_PARTITION = 11, GX_ROTATE = 12, GX_REQUIREMENTS = 13, TASK_RESOURCES = 14, NODE_RESOURCES = 15,
  CLUSTER_OPTION = 16, DSTG_RESOURCES = 17, GX_PARTITION_TYPE = 18, GX_USER_LIST = 19
};

// The three notes of the kind words: once made they hold for the rest of the order.
struct Notes {
  bool hard = false, soft = false, gangOrApi = false;
};

// Keeps a 64-bit sum within the range of an int: 2147483000 + 3600 becomes 2147483647.
int64_t clamp32(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v; }

bool dataStaging(Step* st) {
  return (st->stepVars().flags & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0;
}

// Visits nodes in list order. Saved depends on that order being the same when it copies and when
// it puts back.
template <class F>
void forEachNode(Step* st, F f) {
  UiLink<Node>* nl = nullptr;
  for (Node* n = st->getFirstNode(nl); n; n = st->getNextNode(nl)) f(n);
}

template <class F>
void forEachTask(Step* st, F f) {
  forEachNode(st, [&](Node* n) {
    ContextList<Task>::cursor_t tl = nullptr;
    while (Task* t = n->tasks.list.next(tl)) f(t);
  });
}

// A list of resource requirements by name and amount.
using Reqs = std::vector<std::pair<std::string, uint64_t>>;

// What the order may change of one step, to be put back when the store refuses it.
struct Saved {
  // Requirement lists are matched to tasks and nodes by position, not by name. The step must
  // therefore keep its nodes and tasks between copy and restore, and its write lock must be held
  // throughout.
  string className, account;
  int classPrio, preemptable, queueSysPrio, prevQueueSysPrio, flags, varFlags;
  int64_t wallHard = 0, wallSoft = 0;
  StepVarsGrallix grallix;
  std::vector<Reqs> taskReqs, nodeReqs;

  explicit Saved(Step* st) {
    StepVars& v = st->stepVars();
    className = v.className;
    account = v.account;
    classPrio = st->classPrio;
    preemptable = st->preemptable;
    queueSysPrio = st->queueSysPrio;
    prevQueueSysPrio = st->prevQueueSysPrio;
    flags = st->flags;
    varFlags = v.flags;
    // A step may have no wall clock limit object; the zeros then stay unused, because restore
    // makes the same test.
    if (ZqLimit* w = v.wallClock()) {
      wallHard = w->hard;
      wallSoft = w->soft;
    }
    grallix = v.grallix.view();
    forEachTask(st, [&](Task* t) { taskReqs.push_back(copyOf(t->resourceReqs)); });
    forEachNode(st, [&](Node* n) { nodeReqs.push_back(copyOf(n->resourceReqs)); });
  }
  // Changes memory only, and expects the step this copy was taken from.
  void restore(Step* st) const {
    StepVars& v = st->stepVars();
    v.className = className;
    v.account = account;
    st->classPrio = classPrio;
    st->preemptable = preemptable;
    st->queueSysPrio = queueSysPrio;
    st->prevQueueSysPrio = prevQueueSysPrio;
    st->flags = flags;
    v.flags = varFlags;
    if (ZqLimit* w = v.wallClock()) {
      w->hard = wallHard;
      w->soft = wallSoft;
    }
    // A request never made holds the defaults still: nothing to put back.
    if (StepVarsGrallix* now = v.grallix.find()) *now = grallix;
    size_t i = 0;
    forEachTask(st, [&](Task* t) {
      if (i < taskReqs.size()) putBack(t->resourceReqs, taskReqs[i]);
      ++i;
    });
    i = 0;
    forEachNode(st, [&](Node* n) {
      if (i < nodeReqs.size()) putBack(n->resourceReqs, nodeReqs[i]);
      ++i;
    });
  }

 private:
  static Reqs copyOf(ResourceReqList& list) {
    Reqs reqs;
    ContextList<ZqResourceReq>::cursor_t c = nullptr;
    while (ZqResourceReq* q = list.list.next(c)) reqs.emplace_back(q->name.data(), q->amount);
    return reqs;
  }
  static void putBack(ResourceReqList& list, const Reqs& reqs) {
    // Clearing first also removes requirements that the order added.
    list.clearList();
    for (auto& [name, amount] : reqs) list.add(name.c_str(), amount);
  }
};

// Sets the amount in each task that already names the resource, and adds the resource where it is
// missing, except in the master task of a parallel step. A master that already has the requirement
// is updated like the others.
void setConsumable(Step* st, const char* name, int64_t value) {
  const bool parallel = st->jobType == Step::JOB_PARALLEL;
  forEachTask(st, [&](Task* t) {
    if (ZqResourceReq* q = t->resourceReqs.getResourceReq(name)) {
      q->set_mpl_id(0);
      q->amount = static_cast<uint64_t>(value);
      dprintfx(D_FULLDEBUG, "MODIFY: Updated %s to %lld for step %s.\n", name,
               static_cast<long long>(value), st->id().data());
      return;
    }
    // The master task of a parallel step runs no share of the work.
    if (parallel && t->type == Task::MASTER) return;
    t->addResourceReq(name, static_cast<uint64_t>(value));
    dprintfx(D_FULLDEBUG, "MODIFY: Created %s with value %lld for step %s.\n", name,
             static_cast<long long>(value), st->id().data());
  });
}

// The order gives minutes while the limits are in seconds: 30 minutes on a limit of 3600 makes
// 5400. The amount is added to the old limit, so applying the same order twice extends twice.
void extendWallClock(ScheddStep* r, int64_t minutes, const Notes& notes) {
  ZqLimit* w = r->step()->stepVars().wallClock();
  if (w == nullptr) return;
  const int64_t seconds = minutes * 60;
  // A negative limit is no limit: an extension leaves it so.
  auto extend = [&](int64_t& limit, const char* text) {
    const int64_t old = limit;
    if (old >= 0) limit = clamp32(old + seconds);
    dprintfx(D_SCHEDD, text, static_cast<long long>(old), static_cast<long long>(limit));
  };
  // Both marks may be set, and then both limits grow by the same amount; with neither, nothing
  // changes.
  if (notes.hard) extend(w->hard, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n");
  if (notes.soft) extend(w->soft, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n");
}

// The class stanza's priority; false when neither the class nor "default" has a stanza.
bool classPriority(const char* cls, int& prio) {
  ZqStanza* s = ZqConfig::find_stanza(cls, ZQ_STANZA_CLASS);
  if (s == nullptr) s = ZqConfig::find_stanza("default", ZQ_STANZA_CLASS);
  if (s == nullptr) return false;
  // A stanza without a priority gives 0, which still counts as found.
  prio = s->get_int("priority", 0);
  // The stanza found comes with a reference, which is given back once the number is read.
  s->rel_ref("jobModifyCommand");
  return true;
}

// Changes the step in memory only; the caller holds the write lock and stores the result. A value
// that cannot be read as the number a kind needs leaves that kind undone, and the remaining pairs
// still apply. Extensions are collected here, not sent, because the store may yet refuse them.
void applyKind(ScheddStep* r, int kind, Element* value, const Notes& notes,
               std::vector<int64_t>& extensions) {
  Step* st = r->step();
  StepVars& v = st->stepVars();
  const char* id = r->id().data();
  long n64 = 0;
  int n = 0;
  string text;
  switch (kind) {
    case CONSUMABLE_CPUS:
    case CONSUMABLE_MEMORY:
      if (!value->to_int64(n64)) break;
      setConsumable(st, kind == CONSUMABLE_CPUS ? "ConsumableCpus" : "ConsumableMemory", n64);
      break;
    case WALL_CLOCK:
      if (!value->to_int64(n64)) break;
      extendWallClock(r, n64, notes);
      // The execute-node daemon enforces the limits under every scheduler: it hears of each
      // extension, not only when the central manager runs GANG or API.
      if (notes.hard || notes.soft) extensions.push_back(n64 * 60);
      break;
    case CLASS: {
      value->to_string(text);
      if (dataStaging(st)) {
        dprintfx(D_SCHEDD, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n",
                 v.className.data(), text.data(), id);
        break;
      }
      int prio = 0;
      // The priority is looked up before the class is touched, so that name and priority change
      // together or not at all.
      if (!classPriority(text.data(), prio)) {
        dprintfx(D_ALWAYS,
                 "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s: neither class %s "
                 "nor \"default\" has a class stanza.\n",
                 v.className.data(), text.data(), id, text.data());
        break;
      }
      v.className = text;
      st->classPrio = prio;
      dprintfx(D_SCHEDD, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", text.data(), id);
      break;
    }
    case ACCOUNT:
      value->to_string(text);
      v.account = text;
      dprintfx(D_SCHEDD, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", text.data(), id);
      break;
    case PREEMPTABLE:
      if (!value->to_int(n)) break;
      if (dataStaging(st)) {
        dprintfx(D_SCHEDD, "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n",
                 n, id);
      } else if (v.flags & StepVars::SCALE_ACROSS) {
        dprintfx(D_SCHEDD, "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n",
                 n, id);
      } else {
        st->preemptable = n != 0;
        dprintfx(D_SCHEDD, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", st->preemptable, id);
      }
      break;
    case SYSTEM_PRIORITY:
      if (!value->to_int(n)) break;
      // The previous priority is noted only on a real change. Going from 50 to 80 keeps 50 as
      // previous; a second order for 80 leaves that 50 in place instead of overwriting it with 80.
      if (n != st->queueSysPrio) {
        st->prevQueueSysPrio = st->queueSysPrio;
        st->queueSysPrio = n;
      }
      // Fixed: the central manager does not compute it again.
      st->flags |= Step::SYSPRIO_FIXED;
      break;
    // The Grallix kinds change the step's request, as the central manager keeps it; where
    // the control system placed a running step (Step::grallix) is not the order's to change.
    case GX_SIZE:
      if (!value->to_int(n)) break;
      // Size, shape and partition are alternatives: setting one clears the other two, so the
      // request never asks for two at once.
      v.grallix.make().gxSize = n;
      v.grallix.make().gxShape = "";
      v.grallix.make().gxPartition = "";
      dprintfx(D_SCHEDD, "MODIFY: Updated GRALLIX_SIZE to %d for step %s.\n", n, id);
      break;
    case GX_SHAPE: {
      value->to_string(text);
      int dims[3] = {0, 0, 0};
      // All three dimensions are needed; otherwise the old request stays untouched.
      if (parseDimension(text.data(), dims, 3) != 3) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot parse GRALLIX_SHAPE \"%s\" for step %s.\n",
                 text.data(), id);
        break;
      }
      // The shape is rebuilt from the parsed numbers, so the stored form is uniform: 4, 4 and 8
      // are kept as "4x4x8".
      v.grallix.make().gxShape = (std::to_string(dims[0]) + "x" + std::to_string(dims[1]) + "x" +
                   std::to_string(dims[2])).c_str();
      v.grallix.make().gxSize = 0;
      v.grallix.make().gxPartition = "";
      dprintfx(D_SCHEDD, "MODIFY: Updated GRALLIX_SHAPE to %s for step %s.\n", v.grallix.view().gxShape.data(), id);
      break;
    }
    case GX_CONNECTION:
      if (!value->to_int(n)) break;
      v.grallix.make().gxConnection = n;
      dprintfx(D_SCHEDD, "MODIFY: Updated GRALLIX_CONNECTION to %d for step %s.\n", n, id);
      break;
    case GX_PARTITION:
      value->to_string(text);
      // A partition by name replaces every other way of asking for one.
      v.grallix.make().gxPartition = text;
      v.grallix.make().gxSize = 0;
      v.grallix.make().gxShape = "";
      v.grallix.make().gxConnection = 0;
      v.flags |= StepVars::GX_ROTATE;
      v.grallix.make().gxRequirements = "";
      dprintfx(D_SCHEDD, "MODIFY: Updated GRALLIX_PARTITION to %s for step %s.\n", text.data(), id);
      break;
    case GX_ROTATE:
      if (!value->to_int(n)) break;
      if (n != 0)
        v.flags |= StepVars::GX_ROTATE;
      else
        v.flags &= ~StepVars::GX_ROTATE;
      dprintfx(D_SCHEDD, "MODIFY: Updated GRALLIX_ROTATE to %d for step %s.\n", n != 0, id);
      break;
    case GX_REQUIREMENTS:
      value->to_string(text);
      v.grallix.make().gxRequirements = text;
      dprintfx(D_SCHEDD, "MODIFY: Updated GRALLIX_REQUIREMENTS to %s for step %s.\n", text.data(), id);
      break;
    case GX_PARTITION_TYPE:
      if (!value->to_int(n)) break;
      v.grallix.make().gxPartitionType = n;
      dprintfx(D_SCHEDD, "MODIFY: Updated GRALLIX_PARTITION_TYPE to %d for step %s.\n", n, id);
      break;
    case GX_USER_LIST:
      value->to_string(text);
      set_gx_user_list(v, text);
      dprintfx(D_SCHEDD, "MODIFY: Updated GRALLIX_USER_LIST to %s for step %s.\n", text.data(), id);
      break;
    case TASK_RESOURCES:
    case DSTG_RESOURCES:
    case NODE_RESOURCES: {
      value->to_string(text);
      std::vector<ConsumableResourceEntry> parsed;
      // An empty text is accepted whatever the parser returns: it gives no entries and so empties
      // the lists.
      if (ParseConsumableResourceNameCount(text.data(), parsed) != CONS_PARSE_OK &&
          text.length() > 0) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot parse resources \"%s\" for step %s.\n", text.data(), id);
        break;
      }
      // The new list replaces the old one entirely; it is not merged. Parsing is finished by now,
      // so a text that cannot be parsed never reaches the clear. Entries whose name_marks or
      // value_marks is 1 are not added.
      auto replace = [&](ResourceReqList& list) {
        list.clearList();
        for (auto& e : parsed)
          if (e.name_marks != 1 && e.value_marks != 1)
            list.add(e.name.data(), static_cast<uint64_t>(e.amount));
      };
      // Only this kind works on nodes; the task and data staging kinds share the task path below.
      if (kind == NODE_RESOURCES) {
        forEachNode(st, [&](Node* nd) { replace(nd->resourceReqs); });
        break;
      }
      const bool parallel = st->jobType == Step::JOB_PARALLEL;
      forEachTask(st, [&](Task* t) {
        // The master task of a parallel step keeps the list it has.
        if (parallel && t->type == Task::MASTER) return;
        replace(t->resourceReqs);
      });
      break;
    }
    case CLUSTER_OPTION:
      // Any other text, an empty one included, turns scale-across off; case does not matter.
      value->to_string(text);
      if (strcasecmp(text.data(), "scale_across") == 0)
        v.flags |= StepVars::SCALE_ACROSS;
      else
        v.flags &= ~StepVars::SCALE_ACROSS;
      dprintfx(D_SCHEDD, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n", text.data(), id);
      break;
    default:
      // 0 and every kind above 19 change nothing.
      break;
  }
}

// A step made scale-across on the scale-across main cluster of a multicluster: its job gets
// the cluster record the multicluster code finds its clusters in, unless it has one. True
// when one was made.
bool makeScaleAcrossClusterInfo(ScheddStep* r) {
  Job* job = r->scheddJob() ? r->scheddJob()->job() : nullptr;
  // The record belongs to the job, so when one step has caused it to be made, further steps of the
  // same job find it and stop here.
  if (job == nullptr || job->clusterInfo() != nullptr ||
      !(r->step()->stepVars().flags & StepVars::SCALE_ACROSS))
    return false;
  ZqCluster cluster;
  ZqMCluster* mc = cluster.init() ? cluster.getMCluster() : nullptr;
  if (mc == nullptr) return false;
  // Read before the reference to the multicluster is given up below, as the result is still needed
  // afterwards.
  const bool main = (mc->flags & ZqMCluster::MAIN_CLUSTER) != 0;
  if (main) {
    dprintfx(D_SCHEDD,
             "MODIFY: Create a clusterInfo object for job %s since it is changed to be a "
             "scale_across job on the main cluster.\n",
             job->name.data());
    ClusterInfo& info = job->makeClusterInfo();
    info.submittingUser = job->credential().userName;
    info.submittingCluster = mc->name;
    info.schedulingCluster = mc->name;
    info.submittingScheddHost = job->scheddHost;
    info.scheddHistory.insert(job->scheddHost);
  }
  mc->rel_ref("void ZmDaemon::jobModifyCommand(ZqStream&)");
  return main;
}

// A step that is not found is logged and skipped; the other steps of the order go on.
void modifyStep(ZmDaemon& d, ZqModifyParms& p, const string& id, Notes& notes) {
  ScheddStep* r = d.findStep(id, kFind);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", id.data());
    return;
  }
  Step* st = r->step();
  Step::writeLock(st, kFind, __LINE__);
  // Copied under the lock and before the first change, so that restore returns the step to exactly
  // the state the store still has for these fields.
  const Saved saved(st);
  std::vector<int64_t> extensions;
  bool madeClusterInfo = false;
  // Kinds and values are parallel arrays; entries without a partner are ignored.
  for (int k = 0; k < p.kinds.size() && k < p.values.size(); ++k) {
    // A word holds a kind and mark bits together. EXTEND_HARD_WALL combined with 3 sets notes.hard
    // and leaves kind 3, so the extension in the same word already sees the mark.
    int word = p.kinds[k];
    if (word & ZqModifyParms::EXTEND_HARD_WALL) {
      notes.hard = true;
      dprintfx(D_SCHEDD, "MODIFY: extend hard wall clock limit.\n");
    }
    if (word & ZqModifyParms::EXTEND_SOFT_WALL) {
      notes.soft = true;
      dprintfx(D_SCHEDD, "MODIFY: extend soft wall clock limit.\n");
    }
    if (word & ZqModifyParms::GANG_OR_API) {
      notes.gangOrApi = true;
      dprintfx(D_SCHEDD, "MODIFY: CM is running GANG or API scheduler.\n");
    }
    // The marks must be removed before the word is compared with a kind.
    word &= ~(ZqModifyParms::EXTEND_HARD_WALL | ZqModifyParms::EXTEND_SOFT_WALL |
              ZqModifyParms::GANG_OR_API);
    // A pair without a value changes nothing in the step, but its marks have been noted above.
    if (p.values[k] != nullptr) applyKind(r, word, p.values[k], notes, extensions);
    // This has to follow applyKind, which sets the SCALE_ACROSS flag tested there.
    if (word == CLUSTER_OPTION && p.values[k] != nullptr && makeScaleAcrossClusterInfo(r))
      madeClusterInfo = true;
  }
  // One store covers all pairs, so they are kept together or undone together.
  if (d.storeStep(st, "jobModifyCommand") < 0) {
    // errno is taken at once, since the logging that follows could change it.
    const int err = errno;
    dprintfx(D_ALWAYS, "MODIFY: JobQueue update failed for Step %s. errno = %d (%s)\n", id.data(),
             err, strerror(err));
    // Memory keeps what the store keeps: the step stays as it was, and nothing goes out.
    saved.restore(st);
    if (madeClusterInfo) r->scheddJob()->job()->dropClusterInfo();
    // Emptied so that no machine is told of a limit that was not stored.
    extensions.clear();
  } else {
    dprintfx(D_SCHEDD, "MODIFY: JobQueue update was successful for Step %s.\n", id.data());
  }
  // The execute node that enforces the limits hears of each stored extension.
  Step::MachineList::cursor_t link = nullptr;
  // Looked up only when there is something to send.
  ZqMachine* primary = extensions.empty() ? nullptr : st->getFirstMachine(link);
  if (!extensions.empty() && primary == nullptr)
    dprintfx(D_SCHEDD, "No primary machine is found for step %s\n", id.data());
  for (int64_t seconds : extensions) {
    if (primary == nullptr) break;
    if (notes.gangOrApi)
      dprintfx(D_SCHEDD,
               "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd "
               "on %s.\n",
               primary->name().data());
    else
      dprintfx(D_SCHEDD, "MODIFY: send wall clock limit change request to Startd on %s.\n",
               primary->name().data());
    // Each extension is queued separately, with the marks as they stand after all pairs of this
    // step.
    queueWallClockExtension(r, seconds, notes.hard, notes.soft, primary);
  }
  // The lock is released before the reference that keeps the step reachable through r.
  Step::unlock(st, kFind, __LINE__);
  r->rel_stepRef(kFind);
}

}  // namespace

void JobModifyInboundTransaction::do_command() {
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  dprintfx(D_SCHEDD, "MODIFY: Received Modify request from CM.\n");
  dprintfx(D_ENTRY, "@@@ JobModify\n");
  s.decode();
  Element* e = nullptr;
  // A decoded element of another type ends up as null too and is refused like a failed read.
  auto* p = (Element::route_decode(s, e) && e) ? dynamic_cast<ZqModifyParms*>(e) : nullptr;
  if (p == nullptr) {
    dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
    // Freed through e, since p is null here even when an element was decoded.
    Element::free_elem(e);
    status = 0;
    return;
  }
  Notes notes;
  for (int i = 0; i < p->steps.size(); ++i) modifyStep(d, *p, p->steps[i], notes);
  // The kinds and values belong to this record, so it must outlive the loop over the steps.
  Element::free_elem(e);
  // Success here means that the request was read; steps that were not found or not stored show in
  // the log alone.
  status = 1;
}
