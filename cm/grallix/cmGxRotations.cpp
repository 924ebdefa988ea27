// The orderings of a shape that fit the machine, and their order of preference, for the
// scheduling of Grallix steps.
#include <algorithm>

#include "cm/grallix/cmGxReasons.h"
#include "cm/grallix/cmGxMachine.h"
#include "cm/sched/SchedulingReasons.h"
#include "zqapi/log/Debug.h"

// Turns a requested shape into the orderings the machine can hold and ranks them for the search.
// addValidRotationsOf appends to the caller's list, skips orderings already there and records a
// reason for each that is too large, so several shapes can share one list;
// sortShapesByRotationPreference then orders it.
void cmGxMachine::addValidRotationsOf(const Size3D& s, std::vector<Size3D>& list) {
  const Size3D orders[6] = {Size3D(s.x, s.y, s.z), Size3D(s.x, s.z, s.y), Size3D(s.y, s.z, s.x),
                            Size3D(s.y, s.x, s.z), Size3D(s.z, s.x, s.y), Size3D(s.z, s.y, s.x)};
  for (const Size3D& o : orders) {
    const bool there = std::any_of(list.begin(), list.end(), [&](const Size3D& t) {
      return t.x == o.x && t.y == o.y && t.z == o.z;
    });
    if (there) continue;
    if (o.x > size().x || o.y > size().y || o.z > size().z) {
      string reason;
      dprintfToBuf(reason, 3, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", o.x, o.y, o.z, size().x,
                   size().y, size().z);
      dprintfx(D_FULLDEBUG, "GX: addValidRotationsOf: %s", reason.data());
      gxAddReason(reason);
      continue;
    }
    list.push_back(o);
  }
}

void cmGxMachine::sortShapesByRotationPreference(std::vector<Size3D>& list) {
  const int Y = size().y, Z = size().z;
  // Sides that span the machine in y or z weigh most, then sides of 1. With Y = Z = 4, 1x4x4
  // scores 20008983 and 4x4x1 scores 11005983, so 1x4x4 is tried first.
  auto preference = [Y, Z](const Size3D& s) {
    return 1000LL * (s.y + s.z) + 999 + 10000000LL * ((s.y == Y) + (s.z == Z)) +
           1000000LL * ((s.y == 1) + (s.z == 1)) - int64_t(s.x) * s.y * s.z;
  };
  std::stable_sort(list.begin(), list.end(),
                   [&](const Size3D& a, const Size3D& b) { return preference(a) > preference(b); });
}
