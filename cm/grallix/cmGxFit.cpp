// Fitting a shape of whole BPs: whether the BPs, wires and switches that three wirings use
// together can take the step, the record of an accepted proposal (its BPs, wires and switch
// settings), and the step's gx_requirements on one BP.
#include "cm/grallix/cmGxReasons.h"
#include "cm/grallix/cmGxPartition.h"
#include "cm/grallix/cmGxSchedule.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/SchedulingReasons.h"
#include "lib/model/StepVars.h"
#include "zqapi/expr/Expr.h"
#include "zqapi/log/Debug.h"

namespace {

// Goes through gxAddReason, so a GxReasonScope open on this thread collects these reasons as well.
void addReason(const string& text) { gxAddReason(text); }

// A count's use over the scheduling window, and whether a use there counts as "set aside for
// top-dog" (free at the start of the window, taken later) rather than "busy".
bool topDogOfBP(GxAmount& a) { return a.getVirtual(virtual_spaces()->current) == 0; }
// Stricter than the BP form above, which looks only at the current space: the window must also
// start at space 0 and reach beyond it. With current 0, last 0 and nothing used in space 0, a BP
// would be called top-dog and a wire busy.
bool topDogOfWindow(GxAmount& a) {
  const VirtualSpaceTable* vs = virtual_spaces();
  return vs->current == 0 && vs->last > 0 && a.getVirtual(0) == 0;
}
bool setAside(GxAmount& a) { return a.testVirtual(1, 1) == 0; }

// What a BP gives the step's gx_requirements: its c-node memory (MB) and its name.
class GxBPExprContext : public ExprContext {
 public:
  explicit GxBPExprContext(const cmGxBP* bp) : bp_(bp) {}
  // Names are matched without regard to case, and "Name" and "BP" mean the same. For an unknown
  // name the answer is false and out is left untouched.
  bool exprLookup(const char* name, ExprValue& out) const override {
    if (expr_strcasecmp(name, "Memory") == 0) {
      out = ExprValue::Int(bp_->cnodeMemory);
      return true;
    }
    if (expr_strcasecmp(name, "Name") == 0 || expr_strcasecmp(name, "BP") == 0) {
      out = ExprValue::String(bp_->name.data());
      return true;
    }
    return false;
  }

 private:
  // Borrowed, not owned: the BP must outlive the context, which here lives for one evaluation.
  const cmGxBP* bp_;
};

}  // namespace

// ---- the requirement test ----

bool cmStep::gxRequirementsSatisfied(cmGxBP* bp) {
  const StepVarsGrallix* g = stepVars().grallix.find();
  // A step without Grallix variables, or with an empty expression, accepts any BP.
  if (g == nullptr || g->gxRequirements.length() == 0) return true;
  string why;
  const EXPR* e = gx_requirements_expr(stepVars(), &why);
  dprintfx(D_NEGOTIATE, "gx_requirements = %s \n", g->gxRequirements.data());
  dprintfx(D_NEGOTIATE, "%s C-node memory = %lld mb\n", bp->name.data(), static_cast<long long>(bp->cnodeMemory));
  int result = 0;
  const GxBPExprContext context(bp);
  // An expression that cannot be built or evaluated refuses the BP: what is not known to fit is
  // treated as not fitting.
  if (e == nullptr || evaluate_bool(e, &result, &context) < 0) {
    dprintfx(D_NEGOTIATE, "\tgx_requirements cannot yet be determined for step %s\n", id().data());
    return false;
  }
  // Only a result of exactly 1 passes.
  return result == 1;
}

// ---- the check of a proposal ----

std::vector<int> cmGxMachine::usedPositions(const cmGxWiring& w) {
  // Positions come out in ascending order: a mask of 1, 0, 1, 1 gives 0, 2, 3. An empty mask gives
  // no positions, and the loops built on it then do nothing.
  std::vector<int> out;
  for (size_t i = 0; i < w.bp_mask.size(); ++i)
    if (w.bp_mask[i]) out.push_back(static_cast<int>(i));
  return out;
}

// The three lists of positions span a box: 2 x 1 x 2 positions mean 4 BPs. All its BPs are checked
// first, then the wires along Z, Y and X, and the first refusal returns 1. The step must not be
// null. Unlike the test of an existing partition, there is no allowance for components the step
// already holds and none for ignoring a state.
int cmGxMachine::check_solution(const cmGxWiring& wx, const cmGxWiring& wy, const cmGxWiring& wz, cmStep* step,
                                int forReservation, bool extraSplitWires) {
  const std::vector<int> xs = usedPositions(wx), ys = usedPositions(wy), zs = usedPositions(wz);
  dprintfx(D_FULLDEBUG, "GX: check_solution wiringX = %s\n", wx.toString(false).data());
  dprintfx(D_FULLDEBUG, "GX: check_solution wiringY = %s\n", wy.toString(false).data());
  dprintfx(D_FULLDEBUG, "GX: check_solution wiringZ = %s\n", wz.toString(false).data());
  const bool bound = step->reservationId.length() > 0 && forReservation != 1;
  string reason;
  // The caller fills reason before calling, since the lambda only adds what it finds there. When
  // extra is given, detail needs a further %s for it. Always returns 1, so that it can end the
  // check in one statement.
  auto refuse = [&](const char* detail, int x, int y, int z, cmGxBP* bp, const char* extra) {
    if (extra)
      dprintfx(D_FULLDEBUG, detail, x, y, z, bp->name.data(), extra);
    else
      dprintfx(D_FULLDEBUG, detail, x, y, z, bp->name.data());
    addReason(reason);
    return 1;
  };
  for (int x : xs)
    for (int y : ys)
      for (int z : zs) {
        cmGxBP* bp = bpAt(x, y, z);
        // A position without a BP refuses the shape without a reason for the user.
        if (bp == nullptr) return 1;
        const char* bpId = bp->name.data();
        if (bp->drained) {
          dprintfToBuf(reason, 3, "BP \"%s\" is on drain list.\n", bpId);
          return refuse("GX: check_solution BP(%d, %d, %d)=\"%s\" is drained so can not use it.\n", x, y, z, bp,
                        nullptr);
        }
        if (step->class_rec == nullptr || !step->class_rec->canUseGxClass(bp->name)) {
          dprintfToBuf(reason, 3, "BP \"%s\" cannot be used by job class.\n", bpId);
          dprintfx(D_FULLDEBUG, "GX: test_schedule_with_requirements() - %s", reason.data());
          addReason(reason);
          return 1;
        }
        if (bp->state != 0) {
          dprintfToBuf(reason, 3, "BP \"%s\" is not UP (state=\"%s\").\n", bpId, gx_component_state_name(bp->state));
          return refuse("GX: check_solution BP(%d, %d, %d)=\"%s\" is not UP (state=\"%s\")\n", x, y, z, bp,
                        gx_component_state_name(bp->state));
        }
        // Whole BPs are wanted here, so a reservation of even a small part of one is enough to
        // refuse it.
        if (setAside(bp->reserved) || setAside(bp->reservedSmall)) {
          dprintfToBuf(reason, 3, "BP \"%s\" is set aside for advance reservation.\n", bpId);
          return refuse("GX: check_solution BP(%d, %d, %d)=\"%s\" is set aside for advance reservation\n", x, y, z,
                        bp, nullptr);
        }
        if (bound && !bp->reservationInclude) {
          dprintfToBuf(reason, 3, "BP \"%s\" is not included in advance reservation.\n", bpId);
          return refuse("GX: check_solution BP(%d, %d, %d)=\"%s\" is not included in advance reservation\n", x, y, z,
                        bp, nullptr);
        }
        if (!step->gxRequirementsSatisfied(bp)) {
          dprintfToBuf(reason, 3, "BP \"%s\" fails gx_requirements check.\n", bpId);
          return refuse("GX: check_solution BP(%d, %d, %d)=\"%s\" fails gx_requirements check.\n", x, y, z, bp,
                        nullptr);
        }
        // Any use over the window refuses, whether by a partition on the whole BP or by steps
        // running on part of it. The first count above 0 supplies the reason, and whether it reads
        // top-dog or busy depends on that count alone.
        for (GxAmount* count : {&bp->exclusive, &bp->steps_running}) {
          const int used = count->getVirtual();
          if (used <= 0) continue;
          dprintfToBuf(reason, 3, topDogOfBP(*count) ? "BP \"%s\" is set aside for top-dog.\n" : "BP \"%s\" is busy.\n",
                       bpId);
          dprintfx(D_FULLDEBUG,
                   count == &bp->exclusive ? "GX: check_solution BP(%d, %d, %d)=\"%s\" has exclusiveVirt=%d so can not use it\n"
                                           : "GX: check_solution BP(%d, %d, %d)=\"%s\" has stepsRunningVirt=%d so can not use it\n",
                   x, y, z, bpId, used);
          addReason(reason);
          return 1;
        }
        dprintfx(D_FULLDEBUG, "GX: check_solution BP(%d, %d, %d)=\"%s\" can be used\n", x, y, z, bpId);
      }
  // Only the X dimension can get extra split wires; Y and Z use the order of their wiring as it
  // stands.
  std::vector<int32_t> xOrder;
  if (extraSplitWires)
    wireOrderWithExtraSplitWires(wx, xs, xOrder);
  else
    xOrder = wx.wireIndices;
  // The order holds positions on a line, and the same order is applied to every line of that
  // dimension. A missing line or a position outside it refuses the shape, without a reason; a
  // refused wire has already added its own.
  auto lineOk = [&](std::vector<cmGxWire*>* line, const std::vector<int32_t>& order) {
    for (int32_t i : order) {
      if (line == nullptr || i < 0 || static_cast<size_t>(i) >= line->size()) return false;
      if ((*line)[static_cast<size_t>(i)]->check_solution(step, forReservation) != 0) return false;
    }
    return true;
  };
  // One Z line runs through each used pair of x and y: 2 positions in X and 3 in Y mean 6 lines,
  // each checked for all wires of the Z wiring. The Y and X loops below work the same way.
  for (int x : xs)
    for (int y : ys)
      if (!lineOk(lineWires(2, x, y, 0), wz.wireIndices)) return 1;
  for (int x : xs)
    for (int z : zs)
      if (!lineOk(lineWires(1, x, 0, z), wy.wireIndices)) return 1;
  for (int y : ys)
    for (int z : zs)
      if (!lineOk(lineWires(0, 0, y, z), xOrder)) return 1;
  return 0;
}

// Checks use, state, reservation and include mark in that order, then the switches at both ends. A
// use over the window refuses outright, as a new shape owns none of its wires yet.
int cmGxWire::check_solution(cmStep* step, int forReservation) {
  string reason;
  const char* wid = name.data();
  const int used = exclusive.getVirtual();
  if (used > 0) {
    dprintfx(D_FULLDEBUG, "GX: check_solution Wire \"%s\" has exclusiveVirt=%d\n", wid, used);
    dprintfToBuf(reason, 3, topDogOfWindow(exclusive) ? "Wire \"%s\" is set aside for top-dog.\n" : "Wire \"%s\" is busy.\n",
                 wid);
    addReason(reason);
    return 1;
  }
  if (state != 0) {
    dprintfx(D_FULLDEBUG, "GX: check_solution Wire \"%s\" is not UP (state=\"%s\")\n", wid, gx_component_state_name(state));
    dprintfToBuf(reason, 3, "Wire \"%s\" is not UP (state=\"%s\").\n", wid, gx_component_state_name(state));
    addReason(reason);
    return 1;
  }
  if (setAside(reserved)) {
    dprintfx(D_FULLDEBUG, "GX: check_solution Wire \"%s\" is set aside for advance reservation\n", wid);
    dprintfToBuf(reason, 3, "Wire \"%s\" is set aside for advance reservation.\n", wid);
    addReason(reason);
    return 1;
  }
  if (step->reservationId.length() > 0 && !reservationInclude && forReservation != 1) {
    dprintfx(D_FULLDEBUG, "GX: check_solution Wire \"%s\" is not included in advance reservation\n", wid);
    dprintfToBuf(reason, 3, "Wire \"%s\" is not included in advance reservation.\n", wid);
    addReason(reason);
    return 1;
  }
  // An end without a switch is passed over. One switch in a state other than 0 is enough to refuse
  // the wire.
  for (cmGxSwitch* sw : {fromSwitch(), toSwitch()}) {
    if (sw == nullptr || sw->state == 0) continue;
    dprintfx(D_FULLDEBUG, "GX: check_solution Switch \"%s\" is not UP (state=\"%s\")\n", sw->name.data(),
             gx_component_state_name(sw->state));
    dprintfToBuf(reason, 3, "Switch \"%s\" is not UP (state=\"%s\").\n", sw->name.data(),
                 gx_component_state_name(sw->state));
    addReason(reason);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GX: check_solution Wire \"%s\" can be used\n", wid);
  return 0;
}

// Starts from the wiring's own order and appends the direct wires between pairs of used positions.
// The line at y = 0, z = 0 serves as the pattern: what is collected are line positions, which the
// callers then apply to each X line of the shape.
void cmGxMachine::wireOrderWithExtraSplitWires(const cmGxWiring& wx, const std::vector<int>& xs,
                                               std::vector<int32_t>& out) {
  out = wx.wireIndices;
  auto between = [](cmGxSwitch* from, cmGxSwitch* to) -> cmGxWire* {
    if (from == nullptr || to == nullptr) return nullptr;
    for (cmGxWire* w : from->outWires)
      if (w->toComponent == to) return w;
    return nullptr;
  };
  // Each pair is visited once, since both directions are handled together. Three positions give
  // three pairs and so at most six extra wires.
  for (size_t a = 0; a < xs.size(); ++a)
    for (size_t b = a + 1; b < xs.size(); ++b) {
      cmGxBP* p = bpAt(xs[a], 0, 0);
      cmGxBP* q = bpAt(xs[b], 0, 0);
      if (p == nullptr || q == nullptr) continue;
      cmGxWire* there = between(p->getSwitch(0), q->getSwitch(0));
      cmGxWire* back = between(q->getSwitch(0), p->getSwitch(0));
      // A pair counts only if it is wired directly in both directions; a single direction adds
      // nothing.
      if (there == nullptr || back == nullptr) continue;
      for (cmGxWire* w : {there, back}) {
        const int32_t i = w->lineIndex;
        // Wires that the wiring already uses are in its order; adding them again would list them
        // twice in the partition.
        if (i >= 0 && static_cast<size_t>(i) < wx.wire_mask.size() && wx.wire_mask[static_cast<size_t>(i)]) continue;
        dprintfx(D_RES_TRACE, "RES: Add extra split wires (lineIndex=%d).\n", i);
        out.push_back(i);
      }
    }
}

// ---- the record of an accepted proposal ----

void cmGxPartition::setWiring(const cmGxWiring& wx, const cmGxWiring& wy, const cmGxWiring& wz, bool extraSplitWires) {
  dprintfx(D_FULLDEBUG, "GX: cmGxPartition::setWiring() wiringX = %s\n", wx.toString(false).data());
  dprintfx(D_FULLDEBUG, "GX: cmGxPartition::setWiring() wiringY = %s\n", wy.toString(false).data());
  dprintfx(D_FULLDEBUG, "GX: cmGxPartition::setWiring() wiringZ = %s\n", wz.toString(false).data());
  // Without a machine there is nothing to look positions up in, and the partition stays unchanged.
  // Otherwise BPs, wires and switch settings are appended to what the partition holds; nothing is
  // cleared, so a second call on the same partition would repeat its BPs and wires.
  if (machine == nullptr) return;
  const std::vector<int> xs = cmGxMachine::usedPositions(wx), ys = cmGxMachine::usedPositions(wy),
                         zs = cmGxMachine::usedPositions(wz);
  // Walks the same box as check_solution and fills the list of BPs and the set of their names
  // together, so both describe the same BPs.
  for (int x : xs)
    for (int y : ys)
      for (int z : zs)
        if (cmGxBP* bp = machine->bpAt(x, y, z)) {
          bps.push_back(bp);
          bpNames.insert(bp->name);
        }
  // Gathers the wires of one line in the order of the path, derives the switch settings from
  // neighbouring wires, then records the wires and their names side by side. A path of 4 wires
  // gives 3 neighbouring pairs; a path of one wire sets no switch.
  auto line = [&](std::vector<cmGxWire*>* l, const std::vector<int32_t>& order) {
    if (l == nullptr) return;
    std::vector<cmGxWire*> path;
    // Positions outside the line are skipped here, where check_solution refuses the shape for
    // them.
    for (int32_t i : order)
      if (i >= 0 && static_cast<size_t>(i) < l->size()) path.push_back((*l)[static_cast<size_t>(i)]);
    for (size_t k = 0; k + 1 < path.size(); ++k) updateSwitches(path[k], path[k + 1]);
    for (cmGxWire* w : path) {
      wires.push_back(w);
      wireIds.push_back(w->name);
    }
  };
  for (int x : xs)
    for (int y : ys) line(machine->lineWires(2, x, y, 0), wz.wireIndices);
  for (int x : xs)
    for (int z : zs) line(machine->lineWires(1, x, 0, z), wy.wireIndices);
  // extraSplitWires must be the value that check_solution was called with; otherwise the recorded
  // X wires are not the ones that were checked.
  std::vector<int32_t> xOrder;
  if (extraSplitWires)
    machine->wireOrderWithExtraSplitWires(wx, xs, xOrder);
  else
    xOrder = wx.wireIndices;
  for (int y : ys)
    for (int z : zs) line(machine->lineWires(0, 0, y, z), xOrder);
  static const char* const dims[] = {"X", "Y", "Z"};
  UiList<GxSwitch>::cursor_t cur = nullptr;
  // Runs after all lines are done, so the log shows each switch with its full set of connections.
  for (GxSwitch* sw = switches.list.next(cur); sw; sw = switches.list.next(cur)) {
    dprintfx(D_NEGOTIATE, "GX: cmGxPartition::setWiring() Switch id = %s bp_id = %s dim = %s\n", sw->name.data(),
             sw->bpId.data(), sw->dimension >= 0 && sw->dimension < 3 ? dims[sw->dimension] : "NAV");
    for (const GxSwitch::GxPortConnection& pc : sw->portConnections)
      dprintfx(D_FULLDEBUG, "GX: cmGxPartition::setWiring()   connection: from=P%d to=P%d\n", pc.fromSwitchPort,
               pc.toSwitchPort);
  }
}

// Records how the switch between two neighbouring wires joins them. A pair that meets at a BP,
// where the first wire ends or the next begins, needs no setting and is left out.
void cmGxPartition::updateSwitches(cmGxWire* first, cmGxWire* next) {
  if (first == nullptr || next == nullptr || first->isToBP() || next->isFromBP()) return;
  cmGxSwitch* at = first->toSwitch();
  if (at == nullptr) return;
  GxSwitch* sw = nullptr;
  UiList<GxSwitch>::cursor_t cur = nullptr;
  // A switch has one entry in the partition, found by name, and gathers all its connections there.
  // Without this search a switch crossed twice would appear as two switches with half the settings
  // each.
  for (GxSwitch* s = switches.list.next(cur); s; s = switches.list.next(cur))
    if (s->name == first->toComponentId) {
      sw = s;
      break;
    }
  if (sw == nullptr) {
    sw = new GxSwitch;
    sw->name = at->name;
    sw->bpId = at->bpId;
    sw->dimension = at->dimension;
    UiList<GxSwitch>::cursor_t end = nullptr;
    switches.insert_last(sw, end);
  }
  // Seen from the switch: traffic enters at the port where the first wire ends and leaves at the
  // port where the next one begins. A first wire with toPort 1 and a next one with fromPort 4 give
  // the connection from 1 to 4.
  GxSwitch::GxPortConnection pc;
  pc.fromSwitchPort = first->toPort;
  pc.toSwitchPort = next->fromPort;
  sw->portConnections.push_back(pc);
}
