// Partitions that exist already: the one a step names (with its checks, and the boot in a
// high-throughput mode when the step asks for one), and the booted partitions of ours that
// a later step of the same size or shape may take over.
#include "cm/grallix/cmGxReasons.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/SchedulingReasons.h"
#include "lib/model/StepVars.h"
#include "zqapi/log/Debug.h"

// Decides whether the partition a step names can take it. The checks run from the partition's own
// record to the machine test; the first that fails records its reason and answers -1. On success
// the partition is handed to the accumulator. An HTC step that is dispatched now also gets the
// partition booted here.
int Hard::schedule_grallix_by_partition(cmStep* step, Accumulator* acc, cmGxPartition* p, int forReservation) {
  static const char* const name = "schedule_grallix_by_partition";
  dprintfx(D_SCHED_CALLS, "schedule_grallix_by_partition: Entered\n");
  auto exiting = [](int line, int rc) {
    dprintfx(D_SCHED_CALLS, "schedule_grallix_by_partition: Exiting(%d)\n", line);
    return rc;
  };
  const GxStepRequest req = gxRequestOf(step);
  const char* pid = p->name.data();
  string reason;
  // The lambda sees reason by reference, so the text has to be written before the call. The same
  // text goes to the log and to the step's reasons.
  auto refuse = [&](int line) {
    dprintfx(D_NEGOTIATE, "GX: %s: %s", name, reason.data());
    gxAddReason(reason);
    return exiting(line, -1);
  };
  // Partitions that carry the createdByZorqen mark are not open to requests by name; they are
  // handed out by schedule_grallix_by_reusable_partition.
  if (p->createdByZorqen) {
    dprintfx(D_NEGOTIATE, "GX: %s: step %s explicitly requests reusable partition \"%s\". Not allowed.\n", name,
             step->id().data(), pid);
    dprintfToBuf(reason, 3, "Explicitly requested reusable partition %s. Not allowed.\n", pid);
    return refuse(__LINE__);
  }
  // Also for a reservation's request: its owner (the owner of the step that stands for it)
  // must be allowed on the partition, or a reservation would hold anybody's partition.
  if (!p->checkUser(req.owner)) {
    dprintfToBuf(reason, 3, "User \"%s\" is not allowed to use requested partition \"%s\".\n", req.owner.data(), pid);
    return refuse(__LINE__);
  }
  // A job name without a step of ours on the partition means that the job was started outside this
  // scheduler.
  if (p->jobName.length() && p->step == nullptr) {
    dprintfToBuf(reason, 3, "Requested partition %s is busy running an external job %s.\n", pid, p->jobName.data());
    return refuse(__LINE__);
  }
  if (p->small && p->nodeCardNames.size() == 0) {
    dprintfToBuf(reason, 3, "Requested small partition \"%s\" has no nodecards assigned.\n", pid);
    return refuse(__LINE__);
  }
  if (p->small && p->bpNames.size() != 1) {
    dprintfToBuf(reason, 3, "Requested small partition \"%s\" has %d BPs assigned (must have 1).\n", pid,
                 p->bpNames.size());
    return refuse(__LINE__);
  }
  cmGxMachine* m = gx_scope.machine;
  // Must come before the test in the next statement, which works on the requirements prepared here
  // for this partition.
  m->initializeRequirementsOnResources(p);
  if (m->test_schedule_with_requirements(step, p, false, forReservation, forReservation == 1) != 0) {
    dprintfToBuf(reason, 3, "Partition \"%s\" needs component that is not usable at the moment.\n", pid);
    return refuse(__LINE__);
  }
  if (req.partitionType != 0) {
    // The boot changes the control system: only for a step dispatched now, never while a
    // later space or a reservation is planned (the plan may never be used).
    const bool dispatchingNow = forReservation != 1 && virtual_spaces()->current == 0;
    // Only a partition in state 0 is booted. setPartitionTypeForHTC looks at the control system's
    // state once more, because the state held here may be behind it.
    if (dispatchingNow && p->state == 0) {
      if (p->setPartitionTypeForHTC(req.partitionType) != 0) {
        dprintfToBuf(reason, 3, "Failed to set specified boot type to partition \"%s\".\n", pid);
        return refuse(__LINE__);
      }
      // The steps run in this order and stop at the first nonzero code. The old users go first so
      // that they do not carry over to this job, and the boot comes last, when users, owner and
      // images are in place. SetImageForHTC reads back the boot option that setPartitionTypeForHTC
      // stored above.
      int rc = p->ClearUsers();
      for (size_t i = 0; rc == 0 && i < req.userList.size(); ++i)
        if (req.userList[i] != "ALL") rc = p->addUser(req.userList[i]);
      // The owner is added as a user only when the step gave no user list at all.
      if (rc == 0 && req.userList.empty()) rc = p->addUser(req.owner);
      if (rc == 0) rc = p->setOwner(req.owner);
      if (rc == 0) rc = p->SetImageForHTC();
      if (rc == 0) rc = p->createPartition();
      if (rc != 0) {
        dprintfToBuf(reason, 3, "Failed to boot partition \"%s\" in the specified mode.\n", pid);
        return refuse(__LINE__);
      }
      step->gx_booted_partition_type = p->partitionType;
    }
  } else if (gx_scope.reuse() || !gx_scope.partitions->terminatingAndAvailablePartitions.empty()) {
    p->compute_reuse_weight_vector();
  }
  acc->setGxPartition(p);
  dprintfx(D_NEGOTIATE, "GX: %s: partition \"%s\" is available for step \"%s\".\n", name, pid, step->id().data());
  return exiting(__LINE__, 0);
}

// Takes the first reusable partition that passes, in the order getReusablePartitions gives them.
// It answers -1 when the list is empty or nothing passes; refusals are logged but not added to the
// step's reasons here.
int Hard::schedule_grallix_by_reusable_partition(cmStep* step, Accumulator* acc) {
  static const char* const name = "schedule_grallix_by_reusable_partition";
  dprintfx(D_SCHED_CALLS, "schedule_grallix_by_reusable_partition: Entered\n");
  std::vector<cmGxPartition*> reusable;
  gx_scope.partitions->getReusablePartitions(reusable);
  dprintfx(D_FULLDEBUG, "GX: %s: found %d total reusable partitions\n", name, static_cast<int>(reusable.size()));
  int rc = -1;
  if (!reusable.empty()) {
    cmGxMachine* m = gx_scope.machine;
    // Prepared once, without a partition, for all candidates of the loop.
    m->initializeRequirementsOnResources(nullptr);
    for (cmGxPartition* p : reusable) {
      const int used = p->resources.getVirtual();
      // A partition with virtual use is already taken in the plan being made, for example by a
      // step placed earlier, so it is passed over.
      if (used > 0) {
        dprintfx(D_FULLDEBUG, "GX: %s: step %s can not use reusable partition \"%s\" (exclusiveVirt=%d)\n", name,
                 step->id().data(), p->name.data(), used);
        continue;
      }
      // The comparison with the request comes first, so the machine test runs only for partitions
      // that match it.
      if (check_grallix_reusable_partition(step, p) == 0 &&
          m->test_schedule_with_requirements(step, p, true, 0, false) == 0) {
        acc->setGxPartition(p);
        dprintfx(D_NEGOTIATE, "GX: %s: step %s can use reusable partition \"%s\"\n", name, step->id().data(),
                 p->name.data());
        rc = 0;
        break;
      }
    }
  }
  dprintfx(D_SCHED_CALLS, "schedule_grallix_by_reusable_partition: Exiting(%d)\n", __LINE__);
  return rc;
}

// Compares a partition with what the step asked for: connection and drain state first, then the
// size, else the shape. A request by partition name, or one without any of these, is refused. It
// changes nothing, so it can be called for one candidate after another.
int Hard::check_grallix_reusable_partition(cmStep* step, cmGxPartition* p) {
  static const char* const name = "check_grallix_reusable_partition";
  static const char* const fn = "int Hard::check_grallix_reusable_partition(cmStep*, cmGxPartition*)";
  const GxStepRequest req = gxRequestOf(step);
  const char* pid = p->name.data();
  if (!cmGxPartitionManager::isReusable(p)) {
    dprintfx(D_NEGOTIATE, "GX: %s: partition \"%s\" is not reusable\n", name, pid);
    return -1;
  }
  // PREFER_TORUS accepts whatever connection the partition has; another request must meet its own
  // connection exactly.
  if (req.connection != StepVarsGrallix::PREFER_TORUS && p->connection != req.connection) {
    dprintfx(D_NEGOTIATE, "GX: %s: partition \"%s\" conn %s different from req conn %s\n", name, pid,
             gx_connection_name(p->connection), gx_connection_name(req.connection));
    return -1;
  }
  if (p->isOnDrain(step)) return -1;
  // Without a machine in the scheduling scope, the partition's own machine is used.
  cmGxMachine* m = gx_scope.machine ? gx_scope.machine : p->machine;
  if (m == nullptr) return -1;
  if (req.size > 0) {
    const GxSizeFit f = gxSizeFit(*m, gx_scope, req.size);
    const GxAllowedSize& a = f.size;
    const int64_t cpb = f.cpb, n = f.n;
    if (!f.fits()) {
      dprintfx(D_NEGOTIATE,
               "GX: %s: step %s requests more c-nodes than this machine physically contains (step req %lld, gx has "
               "%lld)\n",
               name, step->id().data(), static_cast<long long>(a.needed), static_cast<long long>(cpb * f.bps));
      return -1;
    }
    int64_t actual = a.allowed;
    // For a size in whole BPs, the c-nodes follow from the first shape listed for n BPs. With 512
    // c-nodes per BP and a first shape of 2x1x1, actual is 1024. An empty list gives 0, which a
    // partition with c-nodes does not equal.
    if (n > 0) {
      const std::vector<Size3D>& entry = m->sizeToShapes[n];
      actual = entry.empty() ? 0 : cpb * entry[0].x * entry[0].y * entry[0].z;
    }
    dprintfx(D_FULLDEBUG, "GX: %s: req_size=%d; actual_size=%lld c-nodes\n", name, req.size,
             static_cast<long long>(actual));
    // The size must be equal, not just sufficient: a step that needs 1024 c-nodes does not get a
    // partition of 2048.
    if (actual != p->cnodes) {
      dprintfx(D_FULLDEBUG, "GX: %s: need %lld; \"%s\" has %lld c-nodes; can't use it.\n", name,
               static_cast<long long>(actual), pid, static_cast<long long>(p->cnodes));
      return -1;
    }
  } else if (req.x > 0) {
    dprintfx(D_NEGOTIATE, "GX: %s: req_shape=%dx%dx%d BPs, rotate=%s; \"%s\" shape=%dx%dx%d\n", name, req.x, req.y,
             req.z, req.rotate ? "T" : "F", pid, p->shape.x, p->shape.y, p->shape.z);
    std::vector<Size3D> shapes;
    const Size3D shape(req.x, req.y, req.z);
    // With rotation allowed, the candidates are the rotations that the machine accepts; otherwise
    // just the shape as asked. A request for 1x2x4 then fits a 4x2x1 partition only if that
    // rotation is among them.
    if (req.rotate)
      m->addValidRotationsOf(shape, shapes);
    else
      shapes.push_back(shape);
    bool match = false;
    for (const Size3D& s : shapes) {
      if (s.x == p->shape.x && s.y == p->shape.y && s.z == p->shape.z) {
        match = true;
        break;
      }
      dprintfx(D_NEGOTIATE, "GX: %s: req_shape %dx%dx%d doesn't fit partition shape %dx%dx%d\n", name, req.x, req.y,
               req.z, p->shape.x, p->shape.y, p->shape.z);
    }
    if (!match) {
      dprintfx(D_NEGOTIATE, "GX: %s: no shape fits partition shape.\n", name);
      return -1;
    }
  } else if (req.partition.length()) {
    dprintfx(D_NEGOTIATE, "GX: %s: can't use reusable: step requests partition \"%s\" explicitly\n", name,
             req.partition.data());
    return -1;
  } else {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n", fn,
             step->id().data());
    return -1;
  }
  dprintfx(D_NEGOTIATE, "GX: %s: step %s can use partition %s.\n", name, step->id().data(), pid);
  return 0;
}
