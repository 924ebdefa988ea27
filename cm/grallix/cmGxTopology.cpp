// The order of the BPs along the cables of each dimension, and the sorted wires of every
// line of BPs with each wire's position in it.
#include <algorithm>

#include "cm/grallix/cmGxMachine.h"
#include "zqapi/log/Debug.h"

namespace {

// Steps of the cycle search on one line; a cabling that needs more is taken as no cycle.
constexpr long kCycleSearchCap = 1000000;
// Shared by all levels of one recursive search and reset when a search begins, so it counts total
// work, not depth. Being a file-wide variable, it allows one search at a time.
long cycle_steps = 0;

// Looks in one direction only: a cable from b to a does not count, which is why paired asks twice.
bool cabled(const cmGxSwitch* a, const cmGxSwitch* b) {
  for (cmGxWire* w : a->outWires)
    if (w->toSwitch() == b) return true;
  return false;
}

// Each of the two has a cable to the other.
bool paired(const cmGxSwitch* a, const cmGxSwitch* b) { return cabled(a, b) && cabled(b, a); }

const char kDimLetter[] = {'X', 'Y', 'Z'};

}  // namespace

// Reads the place in the current order, not the fixed location, so the answer changes once
// applyBPOrder has moved the BP.
int cmGxMachine::coordinate(cmGxBP* bp, int d) {
  const Size3D& t = bp->topologyLocation;
  return d == 0 ? t.x : d == 1 ? t.y : t.z;
}

bool cmGxMachine::SWinSWs(const cmGxSwitch* sw, cmGxSwitch* const* sws, int count) {
  for (int i = 0; i < count; ++i)
    if (sws[i] == sw) return true;
  return false;
}

// Depth-first search for a ring through n switches, with sws[0] to sws[depth] as the path so far.
// Call it with depth -1, which resets the counter and starts at the first BP's switch. Returns 0
// with the ring in sws, which must have room for n entries, or 1 if there is none.
int cmGxMachine::computeBPOrderCycle(int d, int n, cmGxSwitch** sws, int depth) {
  if (depth == -1) {
    cycle_steps = 0;
    sws[0] = BPs && BPs[0] ? BPs[0]->getSwitch(d) : nullptr;
    if (!sws[0]) return 1;
    return computeBPOrderCycle(d, n, sws, 0);
  }
  // Past the cap each open level fails at once, so the search unwinds; the equality test logs this
  // a single time.
  if (++cycle_steps > kCycleSearchCap) {
    if (cycle_steps == kCycleSearchCap + 1)
      dprintfx(D_ALWAYS, "GX: ERROR - computeBPOrderCycle() gave up after %ld steps at dim=%d\n",
               kCycleSearchCap, d);
    return 1;
  }
  // The path is complete, but it is a ring only if the last switch is cabled back to the first. A
  // single switch needs no cable.
  if (depth == n - 1) {
    if (n == 1) return 0;
    return cabled(sws[n - 1], sws[0]) ? 0 : 1;
  }
  for (cmGxWire* w : sws[depth]->outWires) {
    cmGxSwitch* next = w->toSwitch();
    if (!next || SWinSWs(next, sws, depth + 1)) continue;
    sws[depth + 1] = next;
    if (computeBPOrderCycle(d, n, sws, depth + 1) == 0) return 0;
  }
  sws[depth + 1] = nullptr;
  return 1;
}

// Turns the ring into an order in which switches cabled both ways stand side by side. The ring is
// rotated to begin with such a pair, then the rest must pair up from the outside in: for n = 8
// these are 2 with 7, 3 with 6 and 4 with 5. Returns nonzero when the cabling does not fit, and
// sws may then be rotated already.
int cmGxMachine::computeBPOrderXOrder(int d, int n, cmGxSwitch** sws) {
  int rc = computeBPOrderCycle(d, n, sws, -1);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - computeBPOrderXOrder() cycle not detected at dim=%d, err=%d\n", d, rc);
    return rc;
  }
  if (n >= 2) {
    int first = -1;
    for (int i = 0; i < n && first < 0; ++i)
      if (paired(sws[i], sws[(i + 1) % n])) first = i;
    if (first < 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - computeBPOrderXOrder() GX split wires incorrectly configured.\n");
      return 1;
    }
    std::rotate(sws, sws + first, sws + n);
    for (int i = 2; i <= n / 2; ++i) {
      if (!paired(sws[i], sws[n + 1 - i])) {
        dprintfx(D_ALWAYS, "GX: ERROR - computeBPOrderXOrder() GX split wires incorrectly configured.\n");
        return 1;
      }
    }
  }
  if (n <= 2) return 0;
  // A copy is needed because the loop overwrites entries it still has to read. For n = 8 the
  // result is old 0, 1, 7, 2, 6, 3, 5, 4; for n = 5 it is 0, 1, 4, 2 and then 3 from the odd case.
  std::vector<cmGxSwitch*> old(sws, sws + n);
  for (int j = 1; j <= n / 2; ++j) {
    sws[2 * j - 2] = old[(n + 1 - j) % n];
    sws[2 * j - 1] = old[j];
  }
  if (n % 2) sws[n - 1] = old[(n + 1) / 2];
  return 0;
}

// Applies the order found on one line to all lines of dimension d, leaving the other two
// coordinates alone. The new arrangement is built in placed and checked first, so a failure
// returns 1 with BPs and the locations unchanged.
int cmGxMachine::applyBPOrder(cmGxSwitch* const* sws, int d) {
  const int X = ax_, Y = ay_, Z = az_, n = X * Y * Z;
  std::vector<int> c[3];
  const int ext[3] = {X, Y, Z};
  for (int k = 0; k < 3; ++k) {
    c[k].resize(ext[k]);
    for (int i = 0; i < ext[k]; ++i) c[k][i] = k == d ? coordinate(sws[i]->bp, d) : i;
  }
  std::vector<cmGxBP*> placed(n, nullptr);
  for (int k = 0; k < Z; ++k)
    for (int j = 0; j < Y; ++j)
      for (int i = 0; i < X; ++i) {
        // With X = 4 and the order 0, 1, 3, 2 along X, the BP now at x = 3 moves to x = 2. A
        // coordinate out of range leaves a null entry, which the check below reports.
        const int cx = c[0][i], cy = c[1][j], cz = c[2][k];
        if (cx < 0 || cy < 0 || cz < 0 || cx >= X || cy >= Y || cz >= Z) continue;
        placed[i + X * (j + Y * k)] = BPs[cx + X * (cy + Y * cz)];
      }
  std::vector<bool> seen(n, false);
  for (int i = 0; i < n; ++i) {
    cmGxBP* bp = placed[i];
    // The same BP twice means another is missing: the order is not a permutation.
    const int home = bp ? bp->location.x + X * (bp->location.y + Y * bp->location.z) : -1;
    if (!bp || seen[home]) {
      dprintfx(D_ALWAYS, "GX: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n");
      return 1;
    }
    seen[home] = true;
  }
  for (int k = 0; k < Z; ++k)
    for (int j = 0; j < Y; ++j)
      for (int i = 0; i < X; ++i) {
        const int idx = i + X * (j + Y * k);
        cmGxBP* bp = placed[idx];
        BPs[idx] = bp;
        bp->topologyLocation = Size3D(i, j, k);
        // Keeps the map from a BP's fixed location to its index in BPs in step with the move;
        // topologyLocation is updated with it for the same reason.
        rmToZQloc[bp->location.x + X * (bp->location.y + Y * bp->location.z)] = idx;
      }
  return 0;
}

int cmGxMachine::orderBPsRelativeToTopology(int d) {
  const int n = extent(d);
  std::vector<cmGxSwitch*> sws(n, nullptr);
  int rc;
  if (d == 0) {
    rc = computeBPOrderXOrder(d, n, sws.data());
    // The X cabling is not a split one, so the plain ring order is used; the search starts afresh
    // because sws may hold leftovers.
    if (rc != 0) rc = computeBPOrderCycle(d, n, sws.data(), -1);
  } else {
    rc = computeBPOrderCycle(d, n, sws.data(), -1);
  }
  if (rc != 0) return rc;
  dprintfx(D_ALWAYS, "ZQ: GX: orderBPsRelativeToTopology dim=%d dim_size=%d\n", d, n);
  for (cmGxSwitch* s : sws)
    dprintfx(D_ALWAYS, "ZQ: GX: switch=%s bp=%s\n", s->id().data(), s->bp ? s->bp->id().data() : "");
  applyBPOrder(sws.data(), d);
  return 0;
}

int cmGxMachine::orderBPsRelativeToTopology() {
  // The dimensions go one after another, each search starting from the BP that the one before left
  // at index 0. A dimension without a ring keeps the order it has.
  for (int d = 0; d < 3; ++d) orderBPsRelativeToTopology(d);
  printBPOrders();
  return 0;
}

int cmGxMachine::printBPOrders() {
  const int X = ax_, Y = ay_, Z = az_, n = X * Y * Z;
  auto line = [&](int x, int y, int z) {
    const int i = x + X * (y + Y * z);
    dprintfx(D_ALWAYS, "ZQ: GX: BPs[%d]=%s\n", i, BPs[i] ? BPs[i]->id().data() : "");
  };
  dprintfx(D_ALWAYS, "ZQ: GX: %d BPs ordered along X-lines:\n", n);
  for (int z = 0; z < Z; ++z)
    for (int y = 0; y < Y; ++y)
      for (int x = 0; x < X; ++x) line(x, y, z);
  dprintfx(D_ALWAYS, "ZQ: GX: %d BPs ordered along Y-lines:\n", n);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) line(x, y, z);
  dprintfx(D_ALWAYS, "ZQ: GX: %d BPs ordered along Z-lines:\n", n);
  for (int y = 0; y < Y; ++y)
    for (int x = 0; x < X; ++x)
      for (int z = 0; z < Z; ++z) line(x, y, z);
  return 0;
}

void cmGxMachine::insertWireToWireIndex(cmGxWire* wire, std::vector<cmGxWire*>& line) {
  // Finds the place by binary search, which relies on the line being sorted already; inserting
  // wires through here alone keeps it so.
  auto at = std::lower_bound(line.begin(), line.end(), wire,
                             [](const cmGxWire* a, const cmGxWire* b) { return *a < *b; });
  line.insert(at, wire);
}

// Run it after the BPs are ordered, since lines are addressed by position in BPs, and with empty
// lines, since nothing is cleared here. A wire is filed under the line of the BP it leaves from.
void cmGxMachine::computeWireIndices() {
  const int X = ax_, Y = ay_, Z = az_;
  auto insert = [&](int d, cmGxWire* w, int x, int y, int z) {
    if (d < 0 || d > 2) return;  // no switch at either end: reported, left out of the lines
    insertWireToWireIndex(w, *lineWires(d, x, y, z));
  };
  for (int x = 0; x < X; ++x)
    for (int y = 0; y < Y; ++y)
      for (int z = 0; z < Z; ++z) {
        cmGxBP* bp = BPs[x + X * (y + Y * z)];
        for (cmGxSwitch* s : bp->switches)
          for (cmGxWire* w : s->outWires) insert(s->dimension, w, x, y, z);
        for (cmGxWire* w : bp->toSwitchWires) insert(w->gxDimension(), w, x, y, z);
      }
  for (int d = 0; d < 3; ++d) {
    // a and b are the two coordinates that stay fixed along a line: y and z for X, x and z for Y,
    // x and y for Z.
    const int na = d == 0 ? Y : X, nb = d == 2 ? Y : Z;
    std::vector<cmGxWire*>** table = d == 0 ? xLineWires : d == 1 ? yLineWires : zLineWires;
    for (int a = 0; a < na; ++a)
      for (int b = 0; b < nb; ++b) {
        std::vector<cmGxWire*>& l = table[a][b];
        // Indexes are given once the lines are complete, because a later insertion would shift the
        // wires behind it.
        for (size_t i = 0; i < l.size(); ++i) l[i]->lineIndex = static_cast<int32_t>(i);
        for (size_t i = 0; i < l.size(); ++i)
          dprintfx(0x10000000000ULL, "GX: wireIndexToWire_%c[%d][%d][%d]=%s\n", kDimLetter[d], a, b,
                   static_cast<int>(i), l[i]->id().data());
      }
  }
}

// Compares wire counts, not the cables themselves, and stops at the first line that differs,
// returning 4. It needs the lines filled by computeWireIndices; empty ones would count as alike.
int cmGxMachine::checkLinesCabledAlike() {
  const int X = ax_, Y = ay_, Z = az_;
  for (int d = 0; d < 3; ++d) {
    const int na = d == 0 ? Y : X, nb = d == 2 ? Y : Z;
    std::vector<cmGxWire*>** table = d == 0 ? xLineWires : d == 1 ? yLineWires : zLineWires;
    const size_t origin = table[0][0].size();
    for (int a = 0; a < na; ++a)
      for (int b = 0; b < nb; ++b)
        if (table[a][b].size() != origin) {
          dprintfx(D_ALWAYS,
                   "GX: ERROR - Inconsistent data. %c-line (%d,%d) has %d wires, the line through the origin %d.\n",
                   kDimLetter[d], a, b, static_cast<int>(table[a][b].size()), static_cast<int>(origin));
          return 4;
        }
  }
  return 0;
}
