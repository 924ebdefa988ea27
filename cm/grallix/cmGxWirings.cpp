// The box shapes of every partition size and, for every set of positions along a line, the
// switches and cables that make those BPs a mesh or a torus: built once per initialisation.
#include <algorithm>
#include <deque>

#include "cm/grallix/cmGxMachine.h"
#include "zqapi/log/Debug.h"

namespace {

// Indexed by MESH and TORUS below, so the order of the names must follow those values; kDimNames
// is indexed the same way by the dimension number d, 0 to 2.
const char* const kConnNames[] = {"MESH", "TORUS"};
const char* const kDimNames[] = {"X", "Y", "Z"};
constexpr int MESH = 0, TORUS = 1;
// Masks tried per dimension: subsets of the first 11 positions at most.
constexpr uint64_t kMaxCandidates = 2047;

string bitsText(const GxMask& m) {
  string out;
  for (bool b : m) out += b ? "1" : "0";
  return out;
}

bool contains(const std::vector<cmGxWire*>& path, const cmGxWire* w) {
  return std::find(path.begin(), path.end(), w) != path.end();
}

}  // namespace

// Bit p of value becomes position p: value 5 with length 4 sets positions 0 and 2, which bitsText
// prints as 1010. A length of zero or less gives an empty mask, and positions from 64 up stay
// clear because a 64-bit value cannot be shifted that far.
GxMask int_to_bit_vector(uint64_t value, int length) {
  GxMask m(length > 0 ? length : 0, false);
  for (int p = 0; p < length && p < 64; ++p) m[p] = (value >> p) & 1u;
  return m;
}

int bitsSet(const GxMask& mask) { return static_cast<int>(std::count(mask.begin(), mask.end(), true)); }

// Empty and full masks both count as contiguous. Otherwise the scan skips the leading clear bits
// and the first run, and a set bit after that fails the mask: 0110 passes, 0101 does not. The
// early return also keeps the first loop, which has no bound of its own, away from an all-clear
// mask.
bool is_contiguous(const GxMask& mask) {
  const int n = static_cast<int>(mask.size()), m = bitsSet(mask);
  if (m == 0 || m == n) return true;
  int p = 0;
  while (!mask[p]) ++p;
  while (p < n && mask[p]) ++p;
  for (; p < n; ++p)
    if (mask[p]) return false;
  return true;
}

// Accepts a run that goes over the end of the line and on from position 0, such as 1001 or 1011.
// Both end positions must be set, so 0110 fails here although it is contiguous. A full mask is
// refused, which makes getFirstBPinMask treat it as a plain run from position 0.
bool is_contiguous_wrap(const GxMask& mask) {
  const int n = static_cast<int>(mask.size()), m = bitsSet(mask);
  if (m == 0) return true;
  if (m == n) return false;
  if (!mask[0] || !mask[n - 1]) return false;
  // The clear bits must form one run.
  GxMask inverse(n);
  for (int p = 0; p < n; ++p) inverse[p] = !mask[p];
  return is_contiguous(inverse);
}

int getFirstBPinMask(int connection, const GxMask& mask) {
  const int n = static_cast<int>(mask.size());
  if (connection != TORUS && is_contiguous_wrap(mask)) {
    // A mesh mask that wraps starts just behind its gap, so the path can follow the run: for 11011
    // the last clear position is 2, the start is 3 and the run is 3, 4, 0, 1. The modulo matters
    // for an empty mask, whose last clear position is n - 1.
    int lastClear = -1;
    for (int p = 0; p < n; ++p)
      if (!mask[p]) lastClear = p;
    return lastClear < 0 ? 0 : (lastClear + 1) % n;
  }
  for (int p = 0; p < n; ++p)
    if (mask[p]) return p;
  return 0;
}

// wire_mask must already have the length of the line, because bits are switched on here but not
// cleared, and an index outside it sets no bit. The names and wireIndices are rebuilt from nothing
// and keep the order of the vectors passed in.
void cmGxWiring::setWires(const std::vector<cmGxWire*>& wires, const std::vector<cmGxBP*>& bps) {
  bpNames = "";
  wireNames = "";
  wireIndices.clear();
  for (cmGxBP* bp : bps) bpNames += bp->id() + " ";
  for (cmGxWire* w : wires) {
    if (w->lineIndex >= 0 && static_cast<size_t>(w->lineIndex) < wire_mask.size())
      wire_mask[w->lineIndex] = true;
    wireIndices.push_back(w->lineIndex);
    wireNames += w->id() + " ";
  }
}

string cmGxWiring::toString(bool verbose) const {
  string out = "bp_mask: " + bitsText(bp_mask) + " wire_mask: " + bitsText(wire_mask);
  for (int32_t i : wireIndices) out += " " + string(i);
  if (verbose)
    out += " : " + string(bitsSet(bp_mask)) + " BPs " + bpNames + ": " + string(bitsSet(wire_mask)) +
           " wires " + wireNames;
  return out;
}

void cmGxMachine::computeSizeToShapes() {
  int s[3] = {ax_, ay_, az_};
  std::sort(s, s + 3);
  const int n = ax_ * ay_ * az_;
  // With a <= b <= c the rotations of one box are listed once, and comparing against the sorted
  // extents is enough to know that some rotation fits the machine.
  for (int a = 1; a <= s[0]; ++a)
    for (int b = a; b <= s[1]; ++b)
      for (int c = b; c <= s[2]; ++c) sizeToShapes[a * b * c].push_back(Size3D(a, b, c));
  // A size with no exact box borrows the shapes of the next larger size that has one. Going
  // downwards lets a borrowed list be passed on; in a 4x4x4 machine size 5 takes the 1x2x3 box of
  // size 6. Size n has at least the whole machine, so the chain has a start.
  for (int v = n - 1; v >= 0; --v)
    if (sizeToShapes[v].empty()) sizeToShapes[v] = sizeToShapes[v + 1];
}

// Accepts a path that leaves the first BP's switch, touches the switch of every BP in the mask
// and, for a torus, ends at the switch it began from. It does not check that consecutive cables
// join; findWiring builds paths that do. bps is filled even when the answer is false.
bool cmGxMachine::findWiring_CheckSolution(const std::vector<cmGxWire*>& path, const GxMask& mask,
                                           cmGxBP* first, int d, int conn, std::vector<cmGxBP*>& bps) {
  bps.clear();
  if (path.empty()) return false;
  cmGxSwitch* home = first->getSwitch(d);
  if (path.front()->fromSwitch() != home) return false;
  if (conn == TORUS && path.back()->toSwitch() != home) return false;
  const int n = static_cast<int>(mask.size());
  GxMask marked(n, false);
  auto mark = [&](cmGxSwitch* s) {
    if (!s || !s->bp) return;
    const int p = coordinate(s->bp, d);
    // The path may pass through the switch of a BP outside the mask, which is then left out, and a
    // BP met twice is listed once. So bps holds the mask's BPs in the order of first visit.
    if (p < 0 || p >= n || !mask[p] || marked[p]) return;
    marked[p] = true;
    bps.push_back(s->bp);
  };
  mark(path.front()->fromSwitch());
  for (cmGxWire* w : path) mark(w->toSwitch());
  return marked == mask;
}

// Adds the wires between BPs and switches to a path of cables: the one into the switch before the
// first cable leaving a BP of the mask, the one out of it after the first cable arriving. A ring
// of n BPs thus gives 3n wires, where W[3j] leaves bps[j], W[3j+1] is the cable to the next BP and
// W[3j+2] enters that BP. The ring bypass code depends on this layout.
void cmGxMachine::findWiring_PostProcess(const std::vector<cmGxWire*>& path, std::vector<cmGxWire*>& wires,
                                         int d, int conn, const GxMask& mask, cmGxBP* first) {
  wires.clear();
  if (path.empty()) {
    // A torus of one BP loops through its own switch without a cable; a mesh of one BP needs no
    // wires at all.
    if (conn == TORUS) {
      if (cmGxWire* w = first->toSwitchWire(d)) wires.push_back(w);
      if (cmGxWire* w = first->fromSwitchWire(d)) wires.push_back(w);
    }
    return;
  }
  const int n = static_cast<int>(mask.size());
  std::vector<bool> sent(n, false), received(n, false);
  auto inMask = [&](cmGxBP* bp, int& p) {
    p = bp ? coordinate(bp, d) : -1;
    return p >= 0 && p < n && mask[p];
  };
  for (cmGxWire* cable : path) {
    int p;
    cmGxBP* from = cable->fromSwitch() ? cable->fromSwitch()->bp : nullptr;
    if (inMask(from, p) && !sent[p]) {
      if (cmGxWire* w = from->toSwitchWire(d)) wires.push_back(w);
      sent[p] = true;
    }
    wires.push_back(cable);
    cmGxBP* to = cable->toSwitch() ? cable->toSwitch()->bp : nullptr;
    if (inMask(to, p) && !received[p]) {
      if (cmGxWire* w = to->fromSwitchWire(d)) wires.push_back(w);
      received[p] = true;
    }
  }
}

int cmGxMachine::findWiring(int d, int conn, const GxMask& mask, std::vector<cmGxWire*>& wires,
                            std::vector<cmGxBP*>& bps) {
  bps.clear();
  wires.clear();
  const int f = getFirstBPinMask(conn, mask);
  // The search runs on the line where the other two coordinates are 0, and BPs is laid out with X
  // varying fastest, then Y, then Z.
  const int index = d == 0 ? f : d == 1 ? f * ax_ : f * ax_ * ay_;
  cmGxBP* first = BPs[index];
  const int m = bitsSet(mask);
  const string text = bitsText(mask);
  dprintfx(0x10000000000ULL, "GX: findWiring(dim=%s, conn=%s, bp_mask=\"%s\", first_bp=%s index=%d)\n",
           kDimNames[d], kConnNames[conn], text.data(), first->id().data(), index);
  std::vector<cmGxWire*> path;
  if (m < 2) {
    bps.push_back(first);
  } else {
    // Breadth first, so the first solution uses the fewest cables. A path never needs more
    // cables than its line has wires; the queue is capped as well.
    const size_t maxLen = lineWires(d, 0, 0, 0)->size();
    std::deque<std::vector<cmGxWire*>> queue;
    cmGxSwitch* current = first->getSwitch(d);
    size_t pushed = 0;
    bool found = false, capped = false;
    // Each round tests the path in hand, queues a copy of it for every usable cable out of its
    // last switch, and takes the oldest queued path next. A cable may not occur twice in a path,
    // but a switch may be passed again.
    while (current) {
      if (findWiring_CheckSolution(path, mask, first, d, conn, bps)) {
        found = true;
        break;
      }
      if (path.size() < maxLen) {
        for (cmGxWire* w : current->outWires) {
          if (!w->toSwitch() || contains(path, w)) continue;
          // The cap counts paths queued over the whole search, not the queue's present length.
          // Reaching it ends the search without testing the paths still waiting.
          if (++pushed > kWiringSearchCap) {
            capped = true;
            break;
          }
          queue.push_back(path);
          queue.back().push_back(w);
        }
      }
      if (capped || queue.empty()) break;
      path = std::move(queue.front());
      queue.pop_front();
      current = path.back()->toSwitch();
    }
    if (!found) {
      if (capped)
        dprintfx(D_ALWAYS, "GX: findWiring() - search for \"%s\" stopped after %zu paths\n", text.data(),
                 kWiringSearchCap);
      dprintfx(D_ALWAYS, "GX: findWiring() - no solution for \"%s\"\n", text.data());
      bps.clear();
      return 1;
    }
  }
  findWiring_PostProcess(path, wires, d, conn, mask, first);
  for (size_t i = 0; i < wires.size(); ++i) {
    cmGxWire* w = wires[i];
    dprintfx(D_GX_SWITCH, "GX:     wire[%d]: %s from=%s:P%d to=%s:P%d\n", static_cast<int>(i), w->id().data(),
             w->fromComponentId.data(), w->fromPort, w->toComponentId.data(), w->toPort);
  }
  return 0;
}

void cmGxMachine::addNewWiring(int d, int conn, const cmGxWiring& wiring) {
  const int m = bitsSet(wiring.bp_mask);
  if (m < 1 || m > extent(d)) return;
  std::vector<cmGxWiring>& list = sizeToWirings[conn][d][m - 1];
  for (cmGxWiring& w : list) {
    // A list holds one wiring per BP mask offered here: the one with fewer wires wins, and on a
    // tie the existing entry stays.
    if (w.bp_mask != wiring.bp_mask) continue;
    if (bitsSet(wiring.wire_mask) < bitsSet(w.wire_mask)) w = wiring;
    return;
  }
  list.push_back(wiring);
}

namespace {

// W[a] … W[b] inclusive, taken cyclically over the list (indices reduced non-negatively).
std::vector<cmGxWire*> cyclic(const std::vector<cmGxWire*>& W, int a, int b) {
  const int n = static_cast<int>(W.size());
  std::vector<cmGxWire*> out;
  if (n == 0) return out;
  // Callers pass indices such as -1 or 3n, and % keeps the sign of a negative left operand, hence
  // the second reduction. Equal ends give one wire; a start one past the end gives the whole ring.
  a = ((a % n) + n) % n;
  b = ((b % n) + n) % n;
  for (int i = a;; i = (i + 1) % n) {
    out.push_back(W[i]);
    if (i == b) break;
  }
  return out;
}

// W[a] … W[b] inclusive, empty when a > b.
void append(std::vector<cmGxWire*>& out, const std::vector<cmGxWire*>& W, int a, int b) {
  for (int i = a; i <= b; ++i) out.push_back(W[i]);
}

}  // namespace

// Records one set of BPs twice for X: as a mesh with the given wires, and as a torus with the
// closing wires added, which lead from the last BP back to the first.
void cmGxMachine::offerRingBypass(const std::vector<cmGxBP*>& bps, std::vector<cmGxWire*> wires,
                                  std::initializer_list<cmGxWire*> closing) {
  cmGxWiring mesh;
  mesh.bp_mask.assign(ax_, false);
  for (cmGxBP* bp : bps) mesh.bp_mask[coordinate(bp, 0)] = true;
  mesh.wire_mask.assign(lineWires(0, 0, 0, 0)->size(), false);
  cmGxWiring torus = mesh;
  mesh.setWires(wires, bps);
  dprintfx(D_GX_SWITCH, "GX: sizeToWirings MESH X bps=%d %s\n", static_cast<int>(bps.size()),
           mesh.toString(true).data());
  addNewWiring(0, MESH, mesh);
  wires.insert(wires.end(), closing);
  torus.setWires(wires, bps);
  dprintfx(D_GX_SWITCH, "GX: sizeToWirings TORUS X bps=%d %s\n", static_cast<int>(bps.size()),
           torus.toString(true).data());
  addNewWiring(0, TORUS, torus);
}

void cmGxMachine::computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmGxWire*> W,
                                                                  std::vector<cmGxBP*> a) {
  const int n = static_cast<int>(a.size());
  // Drops BP k from the ring and runs from its successor o round to its predecessor p. With n = 4
  // and k = 2 the BPs are 3, 0, 1 and the mesh takes W[9..11] and W[0..2]. The torus closes with
  // W[3], W[4], W[7] and W[8], going through the switch of BP 2 while its own wires W[5] and W[6]
  // stay unused.
  for (int k = 1; k < n; ++k) {
    const int o = (k + 1) % n, p = ((k - 1) % n + n) % n;
    std::vector<cmGxBP*> bps;
    for (int j = o;; j = (j + 1) % n) {
      bps.push_back(a[j]);
      if (j == p) break;
    }
    const int w = static_cast<int>(W.size());
    offerRingBypass(bps, cyclic(W, 3 * o, 3 * p - 1),
                    {W[3 * p % w], W[(3 * p + 1) % w], W[(3 * k + 1) % w], W[(3 * k + 2) % w]});
  }
}

void cmGxMachine::computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmGxWire*> W,
                                                                   std::vector<cmGxBP*> a) {
  const int n = static_cast<int>(a.size());
  if (n < 5) return;
  // Drops two BPs, c and its mirror i = n + 1 - c, with at least one BP left between them. c
  // starts at 2 because 1 would put i at n, past the last BP. For n = 5 the one pass has c = 2 and
  // i = 4 and keeps BPs 3, 0, 1.
  for (int c = 2;; ++c) {
    const int i = n + 1 - c;
    if (i - c < 2) break;
    std::vector<cmGxBP*> bps;
    for (int j = c + 1; j <= i - 1; ++j) bps.push_back(a[j]);
    for (int j = i + 1; j <= n - 1; ++j) bps.push_back(a[j]);
    for (int j = 0; j <= c - 1; ++j) bps.push_back(a[j]);
    std::vector<cmGxWire*> wires;
    // The mesh itself crosses the switch of BP i, so W[3i-1] and W[3i] are left out; the closing
    // wires cross the switch of BP c and leave out W[3c-1] and W[3c]. For n = 5 the mesh is W[9],
    // W[10], W[13], W[14], W[0..2], closed by W[3], W[4], W[7], W[8].
    append(wires, W, 3 * c + 3, 3 * i - 2);
    append(wires, W, 3 * i + 1, 3 * n - 1);
    append(wires, W, 0, 3 * c - 4);
    offerRingBypass(bps, wires, {W[3 * c - 3], W[3 * c - 2], W[3 * c + 1], W[3 * c + 2]});
  }
}

void cmGxMachine::computeSizeToWirings() {
  for (int d = 0; d < 3; ++d) {
    const int N = extent(d);
    const size_t wireCount = lineWires(d, 0, 0, 0)->size();
    const uint64_t last = N >= 11 ? kMaxCandidates : (uint64_t(1) << N) - 1;
    for (uint64_t i = 1; i <= last; ++i) {
      cmGxWiring w;
      w.bp_mask = int_to_bit_vector(i, N);
      w.wire_mask.assign(wireCount, false);
      const int m = bitsSet(w.bp_mask);
      // X starts with contiguous masks alone; other X masks come from the ring bypasses. In Y and
      // Z every candidate is tried as a torus, and a mesh may also wrap: with N = 4, 1001 is
      // listed for both, 1010 for the torus alone.
      if (d == 0) {
        if (is_contiguous(w.bp_mask)) {
          sizeToWirings[MESH][d][m - 1].push_back(w);
          sizeToWirings[TORUS][d][m - 1].push_back(w);
        }
      } else {
        if (is_contiguous(w.bp_mask) || is_contiguous_wrap(w.bp_mask)) sizeToWirings[MESH][d][m - 1].push_back(w);
        sizeToWirings[TORUS][d][m - 1].push_back(w);
      }
    }
  }
  // Meshes go before tori and small sizes before large ones. A full ring offers wirings to shorter
  // lists, and addNewWiring compares wire counts there, so an entry not yet walked would show zero
  // wires and win.
  for (int conn = MESH; conn <= TORUS; ++conn)
    for (int d = 0; d < 3; ++d)
      for (int k = 0; k < extent(d); ++k)
        for (size_t pos = 0; pos < sizeToWirings[conn][d][k].size(); ++pos) {
          std::vector<cmGxWire*> wires;
          std::vector<cmGxBP*> bps;
          {
            cmGxWiring& w = sizeToWirings[conn][d][k][pos];
            findWiring(d, conn, w.bp_mask, wires, bps);
            w.setWires(wires, bps);
            if (d != 0)
              dprintfx(D_NEGOTIATE, "GX: sizeToWirings[%s][%s][%d][%d] = %s\n", kConnNames[conn], kDimNames[d], k,
                       static_cast<int>(pos), w.toString(true).data());
          }
          // A full ring in X: every cable joins two BPs of the mask (the derived wirings
          // land in lists of fewer BPs, never in the one being walked).
          if (conn == TORUS && d == 0 && !bps.empty() && wires.size() == 3 * bps.size()) {
            dprintfx(D_GX_SWITCH, "GX: Fully connected TORUS loop in X: %d BPs\n", static_cast<int>(bps.size()));
            // With two BPs, dropping one would make o and p the same BP and cyclic would return
            // the whole ring. The second form drops two BPs and needs five to begin with.
            if (bps.size() > 2) computeSizeToWiringsFromFullyConnectedTorusLoop(wires, bps);
            if (bps.size() > 4) computeSizeToWiringsFromFullyConnectedTorusLoop2(wires, bps);
          }
        }
  // The X lists are printed last because the ring bypasses can add or replace entries until the
  // walk is over.
  printWiring(0, MESH);
  printWiring(0, TORUS);
}

void cmGxMachine::printWiring(int d, int conn) {
  dprintfx(D_NEGOTIATE, "GX: printWiring: dim=%s conn=%s\n", kDimNames[d], kConnNames[conn]);
  for (int k = 0; k < extent(d); ++k) {
    const std::vector<cmGxWiring>& l = sizeToWirings[conn][d][k];
    for (size_t pos = 0; pos < l.size(); ++pos)
      dprintfx(D_NEGOTIATE, "GX: sizeToWirings[%s][%s][%d][%d] = %s\n", kConnNames[conn], kDimNames[d], k,
               static_cast<int>(pos), l[pos].toString(true).data());
  }
}
