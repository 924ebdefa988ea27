// The search for a Grallix step's partition: the order of decisions (a reusable partition,
// then the named partition, the size or the shape the step asks for), the search by size
// and the searches over shapes and wirings.
#include "cm/grallix/cmGxReasons.h"
#include "cm/grallix/cmGxSchedule.h"

#include <algorithm>
#include <cstdio>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Accumulator.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/SchedulingReasons.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"

namespace {

const char* const kMachineLock = "gx_machine.lock";
const char* const kManagerLock = "gx_part_manager.lock";

// Borrows the pointer without adding a reference; the accumulator still holds the partition.
cmGxPartition* accPartition(Accumulator* acc) { return static_cast<cmGxPartition*>(acc->gx_partition); }

// Takes the accumulator's partition out: the caller keeps the reference it held.
cmGxPartition* takeFromAccumulator(Accumulator* acc) {
  // The caller's reference is taken before the accumulator is cleared, so the partition outlives
  // the hand-over. Returns null when the accumulator has none.
  cmGxPartition* p = accPartition(acc);
  if (p) {
    p->get_ref(nullptr);
    acc->setGxPartition(nullptr);
  }
  return p;
}

// Hands the caller's partition (and its reference) to the accumulator.
void giveToAccumulator(Accumulator* acc, cmGxPartition*& p) {
  // The accumulator is set first and the caller's reference released after it. The caller's
  // pointer is nulled so that it cannot be released twice.
  acc->setGxPartition(p);
  if (p) p->rel_ref(nullptr);
  p = nullptr;
}

void addReason(const string& text) { gxAddReason(text); }

// Passes rc through so that it can wrap a return value; the line number in the trace tells which
// exit was taken.
int exiting(const char* name, int line, int rc) {
  dprintfx(D_SCHED_CALLS, "%s: Exiting(%d)\n", name, line);
  return rc;
}

}  // namespace

// ---- the scope and the request ----

GxSearchScope GxSearchScope::daemon() {
  // Without a daemon object the members stay null, which schedule_grallix reports as not
  // configured.
  GxSearchScope s;
  if (cm* d = cm::thecm) {
    s.machine = d->gxMachine();
    s.partitions = d->gxPartitionManager();
    s.cluster = &d->cluster();
  }
  return s;
}

bool GxSearchScope::reuse() const { return cluster && cluster->grallix_partition_reuse; }

int GxSearchScope::minimumPartitionSize() const { return cluster ? cluster->grallix_min_partition_size : 0; }

// With no minimums, 100 c-nodes become 128. With 512 c-nodes to a BP, 600 first give 512, which is
// too few, so one more BP makes 1024; 300 give 0 and then 512.
GxAllowedSize gxAllowedSize(int64_t gxSize, int64_t machineMinimum, int64_t clusterMinimum, int64_t cpb) {
  GxAllowedSize a;
  a.needed = std::max({machineMinimum, clusterMinimum, gxSize});
  for (int s : kGxSmallSizes)
    if (s >= a.needed) {
      a.allowed = s;
      return a;
    }
  // Guards the division below against a BP size of zero.
  if (cpb <= 0) cpb = 1;
  a.allowed = cpb * (gxSize / cpb);
  if (a.allowed < gxSize) a.allowed += cpb;
  return a;
}

GxSizeFit gxSizeFit(cmGxMachine& m, const GxSearchScope& scope, int64_t gxSize) {
  GxSizeFit f;
  const Size3D& bs = m.bpSize();
  // Widened before multiplying, so the product is formed in 64 bits.
  f.cpb = int64_t(bs.x) * bs.y * bs.z;
  f.size = gxAllowedSize(gxSize, m.min_gx_partition, scope.minimumPartitionSize(), f.cpb);
  // The division yields 0 for a small size: 128 / 512 is 0, while 1024 / 512 is 2.
  f.n = f.cpb > 0 ? f.size.allowed / f.cpb : 0;
  // Without a shape table the machine counts as having no BPs. Requests for whole BPs then fail
  // fits(), and so never index the missing table, while small ones (n = 0) still pass.
  f.bps = m.sizeToShapes ? int64_t(m.size().x) * m.size().y * m.size().z : 0;
  return f;
}

GxStepRequest gxRequestOf(cmStep* step) {
  GxStepRequest r;
  StepVars& v = step->stepVars();
  r.rotate = (v.flags & StepVars::GX_ROTATE) != 0;
  r.boundToReservation = step->reservationId.length() > 0;
  // Set before the early return below, so the owner is known even for a step without a Grallix
  // record.
  r.owner = step->job ? step->job->credential().userName : step->owner;
  const StepVarsGrallix* g = v.grallix.find();
  if (g == nullptr) return r;
  r.partition = g->gxPartition;
  r.size = g->gxSize;
  int x = 0, y = 0, z = 0;
  char tail = 0;
  // The trailing %c catches leftovers: "2x3x4" converts 3 items and is taken, "2x3x4x5" converts 4
  // and "2x3" only 2. In those cases x stays 0, which reads as no shape requested.
  if (g->gxShape.length() && sscanf(g->gxShape.data(), "%dx%dx%d%c", &x, &y, &z, &tail) == 3) r.x = x, r.y = y, r.z = z;
  r.connection = g->gxConnection;
  r.requirements = g->gxRequirements;
  r.partitionType = g->gxPartitionType;
  for (int i = 0; i < g->gxUserList.size(); ++i) r.userList.push_back(g->gxUserList[i]);
  return r;
}

// ---- the order of decisions ----

int Hard::schedule_grallix(cmStep* step, Accumulator* acc, int forReservation, const GxSearchScope* scope) {
  // Returns 0 with the chosen partition in the accumulator, or -1. The early exits come before the
  // locks are taken; from there on everything runs to the single release at the end.
  static const char* const name = "schedule_grallix";
  static const char* const fn = "int Hard::schedule_grallix(cmStep*, Accumulator*, int)";
  dprintfx(D_SCHED_CALLS, "schedule_grallix: Entered\n");
  // A scope passed in wins over the fixed one, and the daemon's is the fallback. The helpers read
  // gx_scope, so it must be set before any of them is called.
  gx_scope = scope ? *scope : gx_fixed_scope ? *gx_fixed_scope : GxSearchScope::daemon();
  cmGxPartition* const own = gx_scope.own;
  gx_scope.own = nullptr;  // this search's only: the scope outlives it
  const char* id = step->id().data();
  const ZqCluster* cluster = gx_scope.cluster;
  if (cluster == nullptr || !cluster->grallix_enabled) {
    dprintfx(D_NEGOTIATE, "GX: schedule_grallix(%s) - No resource available. Grallix is not configured.\n", id);
    addReason("No resource available. Grallix is not configured.\n");
    return exiting(name, __LINE__, -1);
  }
  if (!cluster->grallix_active || gx_scope.machine == nullptr || gx_scope.partitions == nullptr) {
    dprintfx(D_NEGOTIATE, "GX: schedule_grallix(%s) - No resource available. Grallix is configured but not active.\n",
             id);
    addReason("No resource available. Grallix is configured but not active.\n");
    return exiting(name, __LINE__, -1);
  }
  const GxStepRequest req = gxRequestOf(step);
  dprintfx(D_FULLDEBUG, "GX: schedule_grallix(%s) step requests the following:\n", id);
  dprintfx(D_FULLDEBUG, "GX:    - Partition : \"%s\"\n", req.partition.data());
  dprintfx(D_FULLDEBUG, "GX:    - Size      : %d compute nodes\n", req.size);
  dprintfx(D_FULLDEBUG, "GX:    - Shape     : %dx%dx%d BPs\n", req.x, req.y, req.z);
  dprintfx(D_FULLDEBUG, "GX:    - Connection: %s\n", gx_connection_name(req.connection));
  dprintfx(D_FULLDEBUG, "GX:    - Rotate    : %s\n", req.rotate ? "TRUE" : "FALSE");
  dprintfx(D_FULLDEBUG, "GX:    - Req       : %s\n", req.requirements.data());

  cmGxMachine* machine = gx_scope.machine;
  cmGxPartitionManager* pm = gx_scope.partitions;
  // The machine's lock is taken before the manager's and released after it. Both are held for the
  // whole search, so weights, wirings and partition states do not shift under it; keep the order
  // wherever both are needed.
  lock_write(machine->machineLock(), fn, kMachineLock);
  lock_write(pm->lock, fn, kManagerLock);

  int rc = -1;
  bool decided = false;
  cmGxPartition* setAside = nullptr;  // a reusable MESH partition kept while a torus is sought
  // Reusable partitions are considered only for steps that are not searched for a reservation and
  // ask for no particular partition type. The interfering list of an earlier attempt is dropped
  // first, as get_interfering_partitions only adds to it.
  if (gx_scope.reuse() && forReservation != 1 && req.partitionType == 0) {
    step->gx_interfering.clear();
    if (virtual_spaces()->current == 0 && req.partition.length() == 0 &&
        schedule_grallix_by_reusable_partition(step, acc) == 0) {
      cmGxPartition* p = accPartition(acc);
      // A MESH partition of 512 c-nodes is set aside and the search goes on for a torus; one of
      // 128 is not above the limit and is used at once.
      if (req.connection == StepVarsGrallix::PREFER_TORUS && p->cnodes > kGxPreferTorusSetAside &&
          p->connection == StepVarsGrallix::MESH) {
        setAside = takeFromAccumulator(acc);
      } else {
        rc = 0;
        decided = true;
      }
    }
  }
  if (!decided) {
    if (req.partition.length()) {
      dprintfx(D_FULLDEBUG, "GX: Scheduling grallix step %s by Partition = \"%s\"\n", id, req.partition.data());
      // The caller's own record is used without asking the manager. It must come with its
      // resources loaded, for it is not read from the database here.
      const bool ours = own && own->name == req.partition;
      cmGxPartition* p = ours ? own : pm->getPartition(req.partition);
      bool loaded = p->resourcesLoaded;
      if (ours) {
        dprintfx(D_FULLDEBUG, "GX: Partition \"%s\" is the caller's own copy.\n", req.partition.data());
      } else if (loaded) {
        // A record whose resources are already loaded needs no database read; otherwise
        // loadResources must return 0 before the partition can be tried.
        dprintfx(D_FULLDEBUG, "GX: Partition \"%s\" is found in cmGxPartitionManager.\n", req.partition.data());
      } else if (p->loadResources() == 0) {
        loaded = true;
        dprintfx(D_FULLDEBUG, "GX: Partition \"%s\" successfully loaded from database.\n", req.partition.data());
      } else {
        dprintfx(D_ALWAYS, "GX: ERROR in %s: step %s requests partition %s but it is not found.\n", fn, id,
                 req.partition.data());
        string reason;
        dprintfToBuf(reason, 3, "Requested partition %s not in Velbase\n", req.partition.data());
        addReason(reason);
      }
      // When the partition could not be loaded, rc keeps its initial -1.
      if (loaded) rc = schedule_grallix_by_partition(step, acc, p, forReservation);
    } else if (req.size > 0) {
      dprintfx(D_FULLDEBUG, "GX: Scheduling grallix step %s by size = %d c-nodes\n", id, req.size);
      rc = schedule_grallix_by_size(step, acc, forReservation);
    } else if (req.x > 0) {
      dprintfx(D_FULLDEBUG, "GX: Scheduling grallix step %s by shape = %dx%dx%d BPs, rotate = %s\n", id, req.x, req.y,
               req.z, req.rotate ? "YES" : "NO");
      std::vector<Size3D> shapes;
      const Size3D shape(req.x, req.y, req.z);
      // With rotation the list may end up empty, if no ordering fits, and the search by shapes
      // then fails. Without it the shape goes in unchecked, and schedule_grallix_by_shape tests
      // its sides.
      if (req.rotate) {
        machine->addValidRotationsOf(shape, shapes);
        machine->sortShapesByRotationPreference(shapes);
      } else {
        shapes.push_back(shape);
      }
      rc = schedule_grallix_by_shapes(step, shapes, acc, forReservation);
    } else {
      dprintfx(D_ALWAYS, "GX: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n", fn, id);
      addReason("Job did not request partition/size/shape\n");
    }
  }
  // The partition set aside is a sure fallback, so rc becomes 0 even if the wider search failed.
  // It is also preferred to a newly found MESH, since only a torus justifies giving it up; in that
  // case its reference is released.
  if (setAside) {
    cmGxPartition* found = rc == 0 ? accPartition(acc) : nullptr;
    if (found == nullptr || found->connection == StepVarsGrallix::MESH) {
      dprintfx(D_FULLDEBUG, "GX: TORUS not found for PREFER_TORUS step %s. Reusable MESH partition %s can be used.\n",
               id, setAside->name.data());
      giveToAccumulator(acc, setAside);
    } else {
      setAside->rel_ref(nullptr);
    }
    rc = 0;
  }

  lock_release(pm->lock, fn, kManagerLock);
  lock_release(machine->machineLock(), fn, kMachineLock);
  return exiting(name, __LINE__, rc);
}

// ---- by size ----

int Hard::schedule_grallix_by_size(cmStep* step, Accumulator* acc, int forReservation) {
  static const char* const name = "schedule_grallix_by_size";
  dprintfx(D_SCHED_CALLS, "schedule_grallix_by_size: Entered\n");
  cmGxMachine* m = gx_scope.machine;
  const char* id = step->id().data();
  const GxStepRequest req = gxRequestOf(step);
  const GxSizeFit f = gxSizeFit(*m, gx_scope, req.size);
  const GxAllowedSize& a = f.size;
  const int64_t cpb = f.cpb, n = f.n;
  // With 512 c-nodes to a BP and 4 BPs, a request for 2049 is rounded up to 2560, which takes 5
  // BPs and is refused.
  if (!f.fits()) {
    string reason;
    dprintfToBuf(reason, 3, "request more c-nodes than this machine physically contains (step req %lld, gx has %lld).\n",
                 static_cast<long long>(a.needed), static_cast<long long>(cpb * f.bps));
    dprintfx(D_NEGOTIATE, "GX: schedule_grallix_by_size: step %s %s", id, reason.data());
    addReason(reason);
    return exiting(name, __LINE__, -1);
  }
  if (n == 0) {
    dprintfx(D_NEGOTIATE,
             "GX: schedule_grallix_by_size: step = %s, size req = %d, actual = %lld c-nodes (small partition)\n", id,
             req.size, static_cast<long long>(a.allowed));
    const int rc = schedule_grallix_by_small(step, static_cast<int>(a.allowed), acc, forReservation);
    return exiting(name, __LINE__, rc);
  }
  // The table is indexed by BP count. The test above keeps n within the machine, and n > 0 implies
  // that the table exists.
  const std::vector<Size3D>& entry = m->sizeToShapes[n];
  std::vector<Size3D> shapes;
  // All orderings are tried whatever the step's rotate flag says, because a request by size names
  // no shape. Orderings shared by several entries go in once.
  for (const Size3D& s : entry) m->addValidRotationsOf(s, shapes);
  m->sortShapesByRotationPreference(shapes);
  // Serves the log line only: the c-nodes of the first shape listed for this size.
  const int64_t rep = entry.empty() ? 0 : cpb * entry[0].x * entry[0].y * entry[0].z;
  dprintfx(D_NEGOTIATE, "GX: schedule_grallix_by_size: step %s, size req=%d, allowed=%lld, rep=%lld c-nodes\n", id,
           req.size, static_cast<long long>(a.allowed), static_cast<long long>(rep));
  const int rc = schedule_grallix_by_shapes(step, shapes, acc, forReservation);
  return exiting(name, __LINE__, rc);
}

// ---- by shapes and by one shape ----

int Hard::schedule_grallix_by_shapes(cmStep* step, const std::vector<Size3D>& shapes, Accumulator* acc,
                                     int forReservation) {
  static const char* const name = "schedule_grallix_by_shapes";
  dprintfx(D_SCHED_CALLS, "schedule_grallix_by_shapes: Entered\n");
  const int connection = gxRequestOf(step).connection;
  // Each pass tries one connection over all shapes. PREFER_TORUS gets two; any other value gets
  // one and is passed on as it is, so an unknown one is refused in schedule_grallix_by_shape.
  std::vector<int> passes;
  if (connection == StepVarsGrallix::PREFER_TORUS)
    passes = {StepVarsGrallix::TORUS, StepVarsGrallix::MESH};
  else
    passes = {connection};
  cmGxPartition* best = nullptr;
  for (int conn : passes) {
    if (best) break;  // the second pass only when the first found nothing
    for (const Size3D& shape : shapes) {
      // A shape that fails is skipped; its reasons have been recorded by then.
      if (schedule_grallix_by_shape(step, shape, conn, acc, forReservation) != 0) continue;
      cmGxPartition* candidate = takeFromAccumulator(acc);
      // The candidate is taken out of the accumulator first, so the next shape can put its own
      // there. True ends this pass: either reuse is off or the candidate disturbs no reusable
      // partition.
      if (evaluate_and_compare_grallix_solutions(candidate, best, name)) break;
    }
  }
  if (best == nullptr) {
    dprintfx(D_NEGOTIATE, "GX: schedule_grallix_by_shapes: no free resources available for step %s\n",
             step->id().data());
    return exiting(name, __LINE__, -1);
  }
  giveToAccumulator(acc, best);
  return exiting(name, __LINE__, 0);
}

// Tries the combinations of x, y and z wirings for one ordering and one connection, and leaves the
// best partition in the accumulator. The checks come first because shape and connection index the
// wiring tables.
int Hard::schedule_grallix_by_shape(cmStep* step, const Size3D& shape, int connection, Accumulator* acc,
                                    int forReservation) {
  static const char* const name = "schedule_grallix_by_shape";
  dprintfx(D_SCHED_CALLS, "schedule_grallix_by_shape: Entered\n");
  cmGxMachine* m = gx_scope.machine;
  dprintfx(D_NEGOTIATE, "GX: schedule_grallix_by_shape(%s, shape=%dx%dx%d, conn=%s)\n", step->id().data(), shape.x,
           shape.y, shape.z, gx_connection_name(connection));
  string reason;
  if (shape.x > kGxMaxShapeSide || shape.y > kGxMaxShapeSide || shape.z > kGxMaxShapeSide) {
    dprintfx(D_NEGOTIATE,
             "GX: schedule_grallix_by_shape: shape %dx%dx%d does not fit maximal ZQ lookup table size %d\n", shape.x,
             shape.y, shape.z, kGxMaxShapeSide);
    dprintfToBuf(reason, 3, "Shape %dx%dx%d does not fit maximal supported configuration (side<=%d).\n", shape.x,
                 shape.y, shape.z, kGxMaxShapeSide);
    addReason(reason);
    return exiting(name, __LINE__, -1);
  }
  // PREFER_TORUS must have been split into passes by the caller; only the two plain connections
  // are handled here.
  if (connection != StepVarsGrallix::MESH && connection != StepVarsGrallix::TORUS) {
    dprintfx(D_NEGOTIATE, "GX: schedule_grallix_by_shape: don't know how to handle connection %s in this method\n",
             gx_connection_name(connection));
    dprintfToBuf(reason, 3, "Requested connection %s can not be handled (internal error).\n",
                 gx_connection_name(connection));
    addReason(reason);
    return exiting(name, __LINE__, -1);
  }
  const Size3D& ms = m->size();
  // A side below 1 would index the wirings before their start: it fits no machine.
  if (shape.x > ms.x || shape.y > ms.y || shape.z > ms.z || shape.x < 1 || shape.y < 1 || shape.z < 1 ||
      m->sizeToWirings[connection] == nullptr) {
    dprintfToBuf(reason, 3, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", shape.x, shape.y, shape.z, ms.x, ms.y,
                 ms.z);
    dprintfx(D_NEGOTIATE, "GX: schedule_grallix_by_shape: %s", reason.data());
    addReason(reason);
    return exiting(name, __LINE__, -1);
  }
  // The tables go by connection, axis and side, with side 1 at index 0, so a 2x1x4 shape reads
  // entries 1, 0 and 3.
  const std::vector<cmGxWiring>& solX = m->sizeToWirings[connection][0][shape.x - 1];
  const std::vector<cmGxWiring>& solY = m->sizeToWirings[connection][1][shape.y - 1];
  const std::vector<cmGxWiring>& solZ = m->sizeToWirings[connection][2][shape.z - 1];
  for (size_t i = 0; i < solX.size(); ++i)
    dprintfx(D_FULLDEBUG, "GX: solX[%d]=%s\n", static_cast<int>(i), solX[i].toString(false).data());
  for (size_t i = 0; i < solY.size(); ++i)
    dprintfx(D_FULLDEBUG, "GX: solY[%d]=%s\n", static_cast<int>(i), solY[i].toString(false).data());
  for (size_t i = 0; i < solZ.size(); ++i)
    dprintfx(D_FULLDEBUG, "GX: solZ[%d]=%s\n", static_cast<int>(i), solZ[i].toString(false).data());
  // Only a torus sought for a reservation asks for the extra split wires. The check and setWiring
  // get the same value, so what is tested is what is built.
  const bool extraSplitWires = connection == StepVarsGrallix::TORUS && forReservation == 1;
  // Weights are also gathered with reuse off while the manager lists terminating partitions. The
  // first solution still wins then, but virtual_assign_grallix needs the vector to record what the
  // step must wait for.
  const bool weigh = gx_scope.reuse() || !gx_scope.partitions->terminatingAndAvailablePartitions.empty();
  const GxStepRequest req = gxRequestOf(step);
  const Size3D& bs = m->bpSize();
  const int64_t cpb = int64_t(bs.x) * bs.y * bs.z;
  cmGxPartition* best = nullptr;
  bool stop = false;
  // The z wirings vary fastest. The stop flag leaves all three loops at once.
  for (size_t a = 0; a < solX.size() && !stop; ++a)
    for (size_t b = 0; b < solY.size() && !stop; ++b)
      for (size_t c = 0; c < solZ.size() && !stop; ++c) {
        // Nothing is allocated for a combination that fails; 0 means the wirings can be used
        // together.
        if (m->check_solution(solX[a], solY[b], solZ[c], step, forReservation, extraSplitWires) != 0) continue;
        auto* p = new cmGxPartition(m);
        // This reference belongs to p until evaluate_and_compare_grallix_solutions moves it to
        // best or releases it.
        p->get_ref(nullptr);
        p->setWiring(solX[a], solY[b], solZ[c], extraSplitWires);
        p->name = "";
        p->connection = connection;
        p->small = 0;
        p->setDefaultParameters();
        // After the defaults, which would reset it: the partition is booted the way the step asks.
        p->partitionType = req.partitionType;
        p->shape = shape;
        // A 2x2x1 shape with 512 c-nodes to a BP gives 2048.
        p->cnodes = int64_t(shape.x) * shape.y * shape.z * cpb;
        // Must follow setWiring, which gives the partition the components being weighed. Left out,
        // the vector counts as empty and the candidate as disturbing nothing.
        if (weigh) p->compute_reuse_weight_vector();
        stop = evaluate_and_compare_grallix_solutions(p, best, name);
      }
  if (best == nullptr) return exiting(name, __LINE__, -1);
  giveToAccumulator(acc, best);
  return exiting(name, __LINE__, 0);
}

// ---- the scheduler's Grallix branches ----

namespace {

// What the partition takes: its BPs, and a small partition's node cards and I/O nodes.
string usesOf(const cmGxPartition& p) {
  // Two BPs B1 and B2 give "B1 B2"; a small partition on B1 with cards N1 and N2 and I/O node J1
  // gives "B1 (N1 N2 J1)".
  string out;
  for (int i = 0; i < p.bpNames.size(); ++i) out += (i ? " " : "") + p.bpNames[i];
  if (p.small) {
    out += " (";
    for (int i = 0; i < p.nodeCardNames.size(); ++i) out += (i ? " " : "") + p.nodeCardNames[i];
    for (int i = 0; i < p.ioNodeNames.size(); ++i) out += " " + p.ioNodeNames[i];
    out += ")";
  }
  return out;
}

}  // namespace

// A complete placement on machines gets its partition.
int Hard::schedule_by_nodes_grallix(cmStep* step, Accumulator* acc, int whatfor) {
  // The step's lock: every caller of the search holds it for writing already, so it is kept
  // as it is (a demotion here would let readers in while the caller still decides the step).
  const char* id = step->id().data();
  // Only a whatfor of 1 counts as a search for a reservation; other values are passed on as 0.
  if (schedule_grallix(step, acc, whatfor == 1 ? 1 : 0) != 0) {
    dprintfx(D_NEGOTIATE, "GX: not enough grallix resources for step %s\n", id);
    return -1;
  }
  cmGxPartition* p = accPartition(acc);
  // A partition without a name was newly built by the search and gets its id here. A named or
  // reused one keeps its name, which the manager's lookups go by.
  if (p->name.length() == 0) {
    p->name = generatePartitionID();
    p->usesText = usesOf(*p);
    dprintfx(D_ALWAYS, "ZQ: GX: Step %s: assign new partition %s which uses %s\n", id, p->name.data(),
             p->usesText.data());
  }
  return 0;
}

// Ties the partition found by the search to the step. It needs the accumulator filled by
// schedule_grallix and returns -1, leaving the step unchanged, when there is no partition in it.
int Hard::virtual_assign_grallix(cmStep* step, Accumulator* acc) {
  cmGxPartition* p = accPartition(acc);
  if (p == nullptr) {
    dprintfx(D_ALWAYS,
             "GX: ERROR in %s: Accumulator object for Grallix step %s does not contain a pointer to partition. Data "
             "integrity error.\n",
             "int Hard::virtual_assign_single_step(cmStep*, Accumulator*)", step->id().data());
    return -1;
  }
  step->gxPartition(p);
  step->gx_partition_assigned = 1;
  dprintfx(D_ALWAYS, "ZQ: GX: Step %s: assigned partition %s\n", step->id().data(), p->name.data());
  // An empty vector means no reusable partition is touched, so the walk is skipped. The ids
  // gathered here are the ones interferingPartitionsAreFree checks.
  if (!p->reuseWeightVector.empty()) p->get_interfering_partitions(step->gx_interfering);
  return 0;
}
