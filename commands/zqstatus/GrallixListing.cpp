// zqstatus -b, -B and -P: the Grallix machine as the central manager reports it (150): one
// row, or with -l its totals and a drawing of the BP grid; the named BPs; the named
// partitions.
#include <cinttypes>
#include <cstring>
#include <strings.h>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqstatus/MachStatus.h"
#include "lib/model/Grallix.h"
#include "lib/query/ZqQueryGrallix.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Format.h"

namespace {

// Queries the central manager for the Grallix machine and prints it in one of four forms.
// ProcessGrallixResourceInfo is the entry: it sets up the shared column table, sends the request,
// sorts out empty and failed answers, and passes the machine to one display function. The short
// form prints through columns 10 to 14 of dispRecs, so the table must be set up first; the others
// write labelled lines directly. The small helpers above the display functions give all forms the
// same words for a missing partition, an unknown port or an unknown dimension.
void printLine(const string& text) { dprintfx(0x83, 15, 6, "%1$s\n", text.data()); }

// Joins three sizes as "2x3x4". Three 64-bit numbers of at most 20 characters, two separators and
// the final null need 63 bytes, so the buffer always holds the text.
string dims(int64_t x, int64_t y, int64_t z) {
  char buf[96];
  snprintf(buf, sizeof buf, "%" PRId64 "x%" PRId64 "x%" PRId64, x, y, z);
  return string(buf);
}

// A partition counts as shown on a component when it has a name and is not FREE.
bool present(const GxPartitionUse& u) { return u.currentPartitionId.length() > 0 && u.currentPartitionState != 0; }

// Prints a heading and its words on one line, broken near column 4096, with further lines indented
// to the first word. For "  Users:" the indent is 9: eight characters and a blank. An empty list
// prints the heading alone.
void formatGxList(const Vector<string>& list, const char* heading) {
  string out(heading);
  out += " ";
  const int indent = out.length();
  int column = indent;
  bool holds = false;
  for (int i = 0; i < list.size(); ++i) {
    const string& t = list[i];
    // A word that would pass the limit starts a new line, but not when it is the first word:
    // breaking there would only leave an empty heading line, so an overlong first word is printed
    // as it is.
    if (column + t.length() > 4096 && holds) {
      out += "\n";
      out += string(std::string(indent, ' ').c_str());
      column = indent;
    }
    out += t;
    holds = true;
    column += t.length();
    // The blank after a word counts as a column too: from 9, a word of 10 characters leads to 19
    // and the blank to 20. No blank is added once the line is full.
    if (column < 4096) {
      out += " ";
      ++column;
    }
  }
  dprintfx(0x83, 15, 6, "%1$s\n", out.data());
}

// The switch and wire lists show only under this debug category.
constexpr uint64_t D_GX_COMPONENTS = 0x2000000000000000ULL;

// This and nameOf use the same test, so state and name turn to "NONE" together: a named partition
// in state 0 shows neither.
const char* stateOf(const GxPartitionUse& u) { return present(u) ? gx_partition_state_name(u.currentPartitionState) : "NONE"; }
const char* nameOf(const GxPartitionUse& u) { return present(u) ? u.currentPartitionId.data() : "NONE"; }

// An index outside 0 to 2 gives "Unknown" and is never used to read the table.
const char* dimensionName(int d) {
  static const char* const names[] = {"X", "Y", "Z"};
  return d >= 0 && d < 3 ? names[d] : "Unknown";
}

// Port 3 becomes "P3"; a negative port means that none is known.
string portName(int port) { return port >= 0 ? "P" + string(port) : string("Unknown"); }

// A switch's connections: the partition on each when it has one that is not FREE.
void printConnections(const GxSwitch& sw) {
  for (const GxSwitch::GxPortConnection& c : sw.portConnections) {
    // Copies the connection's two partition fields into a GxPartitionUse so that stateOf and
    // nameOf apply the same rule here as for BPs, cards and wires. nameOf returns a pointer into
    // this copy, which therefore has to live until the line is printed.
    GxPartitionUse use;
    use.currentPartitionId = c.partitionId;
    use.currentPartitionState = c.partitionState;
    dprintfx(0x83, 15, 174, "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n",
             portName(c.fromSwitchPort).data(), portName(c.toSwitchPort).data(), stateOf(use), nameOf(use));
  }
}

// A switch of the machine's list, or (ofPartition) one of a partition's settings, indented
// one step further.
void printSwitch(const GxSwitch& sw, bool ofPartition) {
  // The message number is the same for both layouts; only the default text differs, by two more
  // leading blanks for a partition's switch.
  dprintfx(0x83, 15, 169, ofPartition ? "  Switch ID: %1$s\n" : "Switch ID: %1$s\n", sw.name.data());
  dprintfx(0x83, 15, 170, ofPartition ? "    Switch State: %1$s\n" : "  Switch State: %1$s\n",
           gx_component_state_name(sw.state));
  dprintfx(0x83, 15, 171, ofPartition ? "    Base Partition: %1$s\n" : "  Base Partition: %1$s\n", sw.bpId.data());
  dprintfx(0x83, 15, 172, ofPartition ? "    Switch Dimension: %1$s\n" : "  Switch Dimension: %1$s\n",
           dimensionName(sw.dimension));
  if (ofPartition)
    dprintfx(0x83, 15, 173, "    Switch Connections:\n");
  else
    dprintfx(0x83, 15, 173, "  Switch Connections: %s\n", sw.portConnections.empty() ? "NONE" : "");
  printConnections(sw);
}

}  // namespace

// Wires by their partition's name, descending (a wire without one after every other), then
// by id.
int wireCompare(GxWire* const* a, GxWire* const* b) {
  // The sort runs over an array of wire pointers, hence the double indirection. Names "A", "B" and
  // none come out as B, A, none.
  const string& pa = (*a)->currentPartitionId;
  const string& pb = (*b)->currentPartitionId;
  const bool noneA = pa.length() == 0, noneB = pb.length() == 0;
  if (noneA != noneB) return noneA ? 1 : -1;
  // The signs are swapped to get descending names. Two wires without a partition compare equal
  // here and go on to the id, which is ascending.
  if (const int c = strcmp(pa.data(), pb.data()); c != 0) return c > 0 ? -1 : 1;
  const int c = strcmp((*a)->name.data(), (*b)->name.data());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Prints a heading line and one row through columns 10 to 14 of dispRecs. The heading loop also
// resizes the columns, so it has to run before the row is built.
void DisplayGrallixShortFormat(GxMachine* m) {
  DISPLAY_RECORD* recs = &dispRecs[10];
  // Must precede the heading, which is printed with the same record and would otherwise not line
  // up with a long machine name.
  if (W_option) resize_disp_rec(&recs[0], m->keyName().data());
  string head, row;
  for (int i = 0; i < 5; ++i) {
    resize_disp_rec(&recs[i], recs[i].heading);
    string cell;
    print_with_width(cell, &recs[i], recs[i].heading, 0);
    if (i) head += " ";
    head += cell;
  }
  printLine(head);
  const Size3D& s = m->size();
  const Size3D& c = m->bpSize();
  // The c-node size is the product per dimension: 2x2x1 BPs of 8x8x8 c-nodes give 16x16x8. The
  // factors are widened to 64 bits before they are multiplied.
  const string cells[5] = {m->keyName(), dims(s.x, s.y, s.z),
                           dims(int64_t(s.x) * c.x, int64_t(s.y) * c.y, int64_t(s.z) * c.z),
                           string(m->totalJobs), string(m->runningJobs)};
  for (int i = 0; i < 5; ++i) {
    string cell;
    print_with_width(cell, &recs[i], cells[i].data(), i >= 3 ? 1 : 0);
    if (i) row += " ";
    row += cell;
  }
  printLine(row);
}

// 0, or 1 when a BP's location lies outside the machine's grid (nothing drawn then).
int DisplayGrallixLongFormat(GxMachine* m) {
  const Size3D& s = m->size();
  const Size3D& c = m->bpSize();
  const int64_t X = s.x, Y = s.y, Z = s.z;
  const int64_t bps = X * Y * Z;
  dprintfx(0x83, 15, 162, "\tTotal Grallix Base Partitions  %1$d\n", static_cast<int>(bps));
  dprintfx(0x83, 15, 163, "\tTotal Grallix Compute Nodes    %1$lld\n",
           static_cast<long long>(bps * int64_t(c.x) * c.y * c.z));
  dprintfx(0x83, 15, 164, "\tMachine Size in Base Partitons   X=%1$d Y=%2$d Z=%3$d\n", s.x, s.y, s.z);
  dprintfx(0x83, 15, 165, "\tMachine Size in Compute Nodes    X=%1$lld Y=%2$lld Z=%3$lld\n",
           static_cast<long long>(X * c.x), static_cast<long long>(Y * c.y), static_cast<long long>(Z * c.z));
  dprintfx(0x83, 15, 6, "%1$s\n", "");
  dprintfx(0x83, 15, 166, "\t-- list of base partitions --\n");
  // A size that is not positive, or more BPs than the limit, stops here, before the grid is
  // allocated. The totals above have been printed by then; the caller adds the error message.
  if (X <= 0 || Y <= 0 || Z <= 0 || bps > GxMachine::kMaxRoutedBPs) return 1;
  std::vector<GxBP*> grid(static_cast<size_t>(bps), nullptr);
  // All cells share one width: at least 13, or the longest BP name or shown partition name plus 3.
  // A name of 12 characters gives 15.
  size_t width = 13;
  for (GxBP* bp : gx_items(m->bps)) {
    const Size3D& l = bp->location;
    // The location comes from the received data and is used as an index just below, so it is
    // checked first. One bad BP ends the listing before any layer is drawn.
    if (l.x < 0 || l.x >= X || l.y < 0 || l.y >= Y || l.z < 0 || l.z >= Z) return 1;
    // x runs fastest, then y, then z. With X=4 and Y=2, location (1,1,1) is 4 * (1 + 1 * 2) + 1 =
    // 13. The drawing loop uses the same formula; places without a BP stay null.
    grid[static_cast<size_t>(X * (l.y + l.z * Y) + l.x)] = bp;
    width = std::max(width, static_cast<size_t>(bp->name.length()) + 3);
    if (present(*bp)) width = std::max(width, static_cast<size_t>(bp->currentPartitionId.length()) + 3);
  }
  // W counts a cell's left bar but not its right one, which belongs to the next cell; the extra 1
  // is the last bar. Two cells of width 13 give a line of 27 with bars at 0, 13 and 26.
  const size_t W = width, L = W * static_cast<size_t>(X) + 1;
  auto border = [&](char end, char fill) {
    std::string b(L, fill);
    b[0] = b[L - 1] = end;
    return b;
  };
  // Layers and rows run from the highest index down, so y = 0 is the bottom row of each layer.
  for (int64_t z = Z - 1; z >= 0; --z) {
    const std::string title = "Z = " + std::to_string(z);
    dprintfx(3, "%s\n", title.c_str());
    dprintfx(3, "%s\n", std::string(title.size(), '=').c_str());
    dprintfx(3, "   %s\n", border('+', '-').c_str());
    for (int64_t y = Y - 1; y >= 0; --y) {
      std::string rows[3];
      for (std::string& r : rows) {
        r.assign(L, ' ');
        for (size_t k = 0; k < L; k += W) r[k] = '|';
      }
      for (int64_t x = 0; x < X; ++x) {
        GxBP* bp = grid[static_cast<size_t>(X * (y + z * Y) + x)];
        // The three lines of a cell are BP name, partition state and partition name. A BP without
        // a shown partition gets markers instead, which depend on whether it is subdivided; a null
        // place stays blank.
        const std::string texts[3] = {
            bp ? bp->name.data() : "",
            bp == nullptr ? "" : present(*bp) ? gx_partition_state_name(bp->currentPartitionState) : bp->sdb ? "<sdb>" : "<none>",
            bp == nullptr ? "" : present(*bp) ? bp->currentPartitionId.data() : bp->sdb ? " * " : "<none>"};
        const size_t right = static_cast<size_t>(x + 1) * W;  // the cell's right "|"
        for (int k = 0; k < 3; ++k) {
          // Texts are set flush against the right bar. In the first cell of width 13, a text of 3
          // characters fills positions 10 to 12. One longer than W - 1 loses its beginning, so the
          // bars are never overwritten.
          const std::string& t = texts[k];
          const size_t n = std::min(t.size(), W - 1);
          rows[k].replace(right - n, n, t.substr(t.size() - n));
        }
      }
      // The y index stands beside the middle line. "%2d " takes three columns up to 99, the same
      // as the three blanks before the other lines.
      dprintfx(3, "   %s\n", rows[0].c_str());
      dprintfx(3, "%2d %s\n", static_cast<int>(y), rows[1].c_str());
      dprintfx(3, "   %s\n", rows[2].c_str());
      dprintfx(3, "   %s\n", y == 0 ? border('+', '-').c_str() : border('|', '-').c_str());
    }
    dprintfx(3, "\n");
  }
  if (dprintf_flag_is_set(D_GX_COMPONENTS)) {
    dprintfx(0x83, 15, 167, "\t-- list of switches --\n");
    for (GxSwitch* sw : gx_items(m->switches)) printSwitch(*sw, false);
    dprintfx(0x83, 15, 6, "%1$s\n", "");
  }
  dprintfx(0x83, 15, 168, "\t-- list of wires --\n");
  // The wires are sorted in a list of pointers of their own, which leaves the order of the
  // machine's list alone.
  SimpleVector<GxWire*> wires(0, 5);
  for (GxWire* w : gx_items(m->wires)) wires.insert(w);
  wires.qsort(0, wireCompare);
  for (int i = 0; i < wires.size(); ++i) {
    GxWire* w = wires[i];
    dprintfx(0x83, 15, 175, "Wire Id: %1$s\n", w->name.data());
    dprintfx(0x83, 15, 176, "  Wire State: %1$s\n", gx_component_state_name(w->state));
    dprintfx(0x83, 15, 177, "  FromComponent=%1$s FromPort=%2$s\n", w->fromComponentId.data(), portName(w->fromPort).data());
    dprintfx(0x83, 15, 178, "  ToComponent=%1$s ToPort=%2$s\n", w->toComponentId.data(), portName(w->toPort).data());
    dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", stateOf(*w), nameOf(*w));
  }
  return 0;
}

void DisplayGrallixBasePartitions(GxMachine* m) {
  // No BPs is an ordinary answer: a message is printed and the return code is left as it is.
  const std::vector<GxBP*> bps = gx_items(m->bps);
  if (bps.empty()) {
    dprintfx(0x83, 15, 184, "%1$s: There is currently no base partition status to report.\n", MyName);
    return;
  }
  for (GxBP* bp : bps) {
    dprintfx(0x83, 15, 186, "Base Partition Id: %1$s\n", bp->name.data());
    string state(gx_component_state_name(bp->state));
    if (bp->drainedFlag) state += " (drained) ";
    dprintfx(0x83, 15, 187, "  Base Partition State: %1$s\n", state.data());
    dprintfx(0x83, 15, 188, "  Location: (%1$d,%2$d,%3$d)\n", bp->location.x, bp->location.y, bp->location.z);
    // A negative memory size is shown as 0 mb.
    const string memory = string(bp->cnodeMemory < 0 ? 0 : bp->cnodeMemory) + " mb";
    dprintfx(0x83, 15, 208, "  C-node Memory: %1$s\n", memory.data());
    dprintfx(0x83, 15, 235, "  Number of IONodes: %1$d\n", bp->ionodeCount);
    dprintfx(0x83, 15, 189, "  Sub Divided Busy: %1$s\n", bp->sdb ? "True" : "False");
    // A partition on the BP itself takes precedence: the node card list appears only when the BP
    // is subdivided and has no shown partition of its own.
    if (!present(*bp) && bp->sdb) {
      // Small partitions share the BP: its node cards and, on busy ones, their I/O nodes.
      dprintfx(0x83, 15, 190, "  Node Card List:\n");
      for (GxNodeCard* nc : gx_items(bp->nodeCardList)) {
        // A subdivided card has its partitions one level lower, so each of its I/O nodes gets a
        // line with state and name. For other cards the partition is on the card's own line.
        if (nc->sdb) {
          dprintfx(0x83, 15, 236, "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s SubDividedBusy=%4$s\n",
                   nc->id.data(), gx_component_state_name(nc->state), gx_quarter_name(nc->quarterIndex), "True");
          for (GxIONode* io : gx_items(nc->ioNodeList))
            dprintfx(0x83, 15, 237, "      IONodeId=%1$-8s IPAddress=%2$-15s PartitionState=%3$-5s Partition=%4$s\n",
                     io->id.data(), io->ipAddress.data(), stateOf(*io), nameOf(*io));
        } else {
          dprintfx(0x83, 15, 191,
                   "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s PartitionState=%4$-5s Partition=%5$s\n",
                   nc->id.data(), gx_component_state_name(nc->state), gx_quarter_name(nc->quarterIndex), stateOf(*nc),
                   nameOf(*nc));
        }
      }
    } else {
      dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", stateOf(*bp), nameOf(*bp));
    }
    dprintfx(0x83, 15, 6, "%1$s\n", "");
  }
}

void DisplayGrallixPartitions(GxMachine* m) {
  const std::vector<GxPartition*> parts = gx_items(m->partitions);
  if (parts.empty()) {
    dprintfx(0x83, 15, 185, "%1$s: There is currently no partition status to report.\n", MyName);
    return;
  }
  // Only the first three characters of the machine's key name count, in either case. The result
  // decides between I/O node list and node mode, and which image lines are printed.
  const bool gxl = strncasecmp(m->keyName().data(), "GXL", 3) == 0;
  const Size3D& c = m->bpSize();
  for (GxPartition* p : parts) {
    dprintfx(0x83, 15, 192, "Partition Id: %1$s\n", p->name.data());
    dprintfx(0x83, 15, 245, "  Partition Type: %s\n", gx_partition_type_name(p->partitionType));
    dprintfx(0x83, 15, 193, "  Partition State: %1$s\n", gx_partition_state_name(p->state));
    dprintfx(0x83, 15, 194, "  Description: %1$s\n", p->description.data());
    dprintfx(0x83, 15, 195, "  Owner: %1$s\n", p->owner.data());
    formatGxList(p->userNames, "  Users:");
    dprintfx(0x83, 15, 196, "  Connection: %1$s\n", gx_connection_name(p->connection));
    // An answer without the detail (an older negotiator's) has no size: the shape in BPs
    // times the c-nodes of a BP, in 64 bits.
    const int64_t size =
        p->cnodes > 0 ? p->cnodes : int64_t(p->shape.x) * p->shape.y * p->shape.z * c.x * c.y * c.z;
    // Without a c-node count, a shape of 1x2x1 with BPs of 8x8x8 gives 1 * 2 * 1 * 512 = 1024.
    dprintfx(0x83, 15, 209, "  Size: %1$lld\n", static_cast<long long>(size));
    dprintfx(0x83, 15, 210, "  Shape: %1$dx%2$dx%3$d\n", p->shape.x, p->shape.y, p->shape.z);
    dprintfx(0x83, 15, 235, "  Number of IONodes: %1$lld\n", static_cast<long long>(p->ionodeCount));
    if (!gxl)
      formatGxList(p->ioNodeNames, "  IONodes / Base Partition:");
    else
      dprintfx(0x83, 15, 197, "  Mode: %1$s\n", gx_node_mode_name(p->nodeMode));
    dprintfx(0x83, 15, 198, "  MloaderImage: %1$s\n", p->mloaderImage.data());
    if (!gxl) {
      dprintfx(0x83, 15, 239, "  CnLoadImage: %1$s\n", p->cnLoadImage.data());
      dprintfx(0x83, 15, 240, "  IoLoadImage: %1$s\n", p->ioLoadImage.data());
    } else {
      dprintfx(0x83, 15, 199, "  TovixImage: %1$s\n", p->tovixImage.data());
      dprintfx(0x83, 15, 200, "  LinuxImage: %1$s\n", p->linuxImage.data());
      dprintfx(0x83, 15, 201, "  RamDiskImage: %1$s\n", p->ramDiskImage.data());
    }
    // Either sign is enough: the partition's own flag or a node card list that is not empty.
    const bool small = p->small != 0 || p->nodeCardNames.size() > 0;
    dprintfx(0x83, 15, 202, "  Small Partitions: %1$s\n", small ? "True" : "False");
    formatGxList(p->bpNames, "  Base Partition List:");
    // Small partitions are described by node cards; switches and wires are listed only for the
    // others, and only under the debug category. The wire ids go out under a different debug mask
    // from the switches.
    if (small) {
      formatGxList(p->nodeCardNames, "  Node Card List:");
    } else if (dprintf_flag_is_set(D_GX_COMPONENTS)) {
      dprintfx(0x83, 15, 205, "  Switch List: \n");
      for (GxSwitch* sw : gx_items(p->switches)) printSwitch(*sw, true);
      dprintfx(0x10000000002ULL, "wireCount = %d\n", static_cast<int>(p->wireIds.size()));
      for (const string& w : p->wireIds) dprintfx(0x10000000002ULL, "%s\n", w.data());
    }
    dprintfx(0x83, 15, 6, "%1$s\n", "");
  }
}

void ProcessGrallixResourceInfo(char** names, int flags, int longListing) {
  // Has to run before the short form, which resizes and prints records of this table.
  init_default_disp_recs();
  ZqQueryGrallix query;
  const int set = query.setRequest(flags, names, 0, 0);
  if (set < 0) {
    if (Cmd_Debug) dprintfx(3, "ZqQueryGrallix::setRequest() failed. error code = %d\n", set);
    InternalErrors();
  }
  int count = 0, error = 0;
  GxMachine* m = query.machine(nullptr, &count, &error);
  // An empty answer is not an error: a machine with count 0, or no machine with a code that is not
  // negative or says nothing was found. The return code stays unchanged, unlike in the branch
  // below.
  if ((m && count == 0) || (m == nullptr && (error >= 0 || error == QUERY_NOTHING_FOUND))) {
    dprintfx(0x83, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
    return;
  }
  if (m == nullptr) {
    if (error == QUERY_NOT_AUTHORIZED)
      dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName, MyName);
    else
      dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
               MyName, "Zorq_negotiator", activeCM ? activeCM : "");
    set_rc(1);
    ZqError* none = nullptr;
    delete[] zq_error(&none, 1);
    return;
  }
  // The flags are compared as a whole, so a request for BPs or partitions must carry just that
  // value. These two forms take precedence over longListing, which only matters for the machine
  // itself.
  if (flags == QueryParms::QUERY_GX_BASE_PARTITION)
    DisplayGrallixBasePartitions(m);
  else if (flags == QueryParms::QUERY_GX_PARTITION)
    DisplayGrallixPartitions(m);
  else if (longListing) {
    // The totals may already be on the screen when this fails, so the message can follow part of a
    // listing.
    if (DisplayGrallixLongFormat(m) != 0) {
      dprintfx(0x83, 15, 109,
               "%1$s: 2512-300 Program encountered an error while processing data received from the central manager.\n",
               MyName);
      set_rc(1);
    }
  } else
    DisplayGrallixShortFormat(m);
}
