/*
 * Keeps one partition record in step with the control system: reads it from the bridge, defines it
 * there, boots or removes it, and manages its users, owner and boot mode. initResources turns a
 * bridge record into names, and into pointers to components of the machine model when there is a
 * machine. Those pointers hold only for one generation of the model, which componentsCurrent
 * checks. Calls that alter the stored partition address it by name, so the name must be the stored
 * one before they run. For an HTC boot, the type has to be set before the images are chosen from
 * it.
 */
#include "cm/grallix/cmGxPartition.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cm/grallix/cmGxBridgeData.h"
#include "zqapi/log/Debug.h"

using namespace gxbridge;

namespace {

constexpr uint64_t D_GX_PT = D_FULLDEBUG;

// Bridge field numbers of a partition record and its list elements.
enum : int {
  // These must agree with the numbers of the bridge library. Lists come as a count, a first and a
  // next field; next steps on from the element read before, so a list is read or written in order.
  PT_ID = 10000, PT_State = 10001, PT_Connection = 10003, PT_Description = 10004,
  PT_Small = 10005, PT_PsetsPerBP = 10006, PT_Owner = 10008, PT_Options = 10009,
  PT_MloaderImg = 10010, PT_CnloadImg = 10011, PT_IoloadImg = 10012,
  PT_BPNum = 10013, PT_FirstBP = 10014, PT_NextBP = 10015,
  PT_SwitchNum = 10016, PT_FirstSwitch = 10017, PT_NextSwitch = 10018,
  PT_NodeCardNum = 10019, PT_FirstNodeCard = 10020, PT_NextNodeCard = 10021,
  PT_UserNum = 10022, PT_FirstUser = 10023, PT_NextUser = 10024,
};
// rm_modify_partition codes.
enum : int { MOD_Owner = 0, MOD_Mloader = 2, MOD_Cnload = 3, MOD_Ioload = 4, MOD_Options = 5 };
// The one result of rm_add_partition that addPartition answers with a new ID instead of giving up.
constexpr int kDuplicateID = -6;

// Shared by all threads that make partition IDs, hence atomic. It holds the number given out last.
std::atomic<int> id_counter{0};

const char* yesNo(int v) { return v ? "T" : "F"; }

// The I/O node names of one whole BP for P I/O nodes per BP.
std::vector<string> wholeBPIONodes(int64_t psets) {
  std::vector<string> out;
  char name[16];
  auto add = [&](int card, int ion) {
    snprintf(name, sizeof name, "N%02d-J%02d", card, ion);
    out.push_back(name);
  };
  // With 4 the names are N00-J00, N04-J00, N08-J00 and N12-J00; with 8 every second card has one.
  // With 32 each of the 16 cards has both J00 and J01. Another number gives an empty list.
  switch (psets) {
    case 4: for (int c = 0; c < 16; c += 4) add(c, 0); break;
    case 8: for (int c = 0; c < 16; c += 2) add(c, 0); break;
    case 16: for (int c = 0; c < 16; ++c) add(c, 0); break;
    case 32: for (int c = 0; c < 16; ++c) add(c, 0), add(c, 1); break;
    default: break;
  }
  return out;
}

}  // namespace

// ---- identifiers, names ----

string generatePartitionID() {
  // "ZQ", twelve digits of local time, two of the counter, and the NUL: 17 bytes.
  char buffer[32];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The limit of 15 is exactly "ZQ", twelve digits and the NUL, so n is 14 and the counter is
  // written over that NUL.
  const size_t n = strftime(buffer, 15, "ZQ%y%m%d%H%M%S", &local);
  int next = 0;
  int was = id_counter.load();
  // The counter runs from 1 to 99 and then starts at 1 again, which keeps it at two digits. When
  // another thread was faster, the failed exchange reloads was and next is computed anew, so two
  // threads do not take the same step of the counter.
  do next = was >= 99 || was < 0 ? 1 : was + 1;
  while (!id_counter.compare_exchange_weak(was, next));
  snprintf(buffer + n, sizeof buffer - n, "%02d", next);
  return string(buffer);
}

// The next ID uses value + 1: after 5 comes 06. A negative value, or 99 and above, makes the next
// one 01.
void setPartitionIDCounter(int value) { id_counter.store(value); }

// Checks the form that generatePartitionID produces: "ZQ" and 14 digits, 16 characters in all. It
// does not check that the digits form a real time.
bool isZorqenPartitionID(const string& id) {
  if (id.length() != 16 || strncmp(id.data(), "ZQ", 2) != 0) return false;
  for (int i = 2; i < 16; ++i)
    if (!isdigit(static_cast<unsigned char>(id.data()[i]))) return false;
  return true;
}

bool isGxUserName(const string& name) {
  const int n = name.length();
  if (n < 1 || n > kGxMaxUserName) return false;
  for (int i = 0; i < n; ++i) {
    // Taken as unsigned so that bytes above 0x7f are let through; as a negative char they would
    // fall under the test for blanks and control characters.
    const unsigned char c = static_cast<unsigned char>(name.data()[i]);
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// Looked up once, on the first call, and kept for the life of the process, so a later change of
// the user id does not show. C++ makes this first initialisation safe between threads.
const string& gxOwnName() {
  static const string name = [] {
    struct passwd pw, *found = nullptr;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system states no limit, and 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
      return string("root");
    return string(found->pw_name);
  }();
  return name;
}

// Null tells the caller that the type has no boot option; both addPartition and
// setPartitionTypeForHTC test for it before using the text.
const char* gxBootOption(int type) {
  switch (type) {
    case 1: return "s";
    case 2: return "d";
    case 3: return "v";
    case 4: return "l";
    default: return nullptr;
  }
}

// The reverse of gxBootOption. An option that is not one of the four, the empty one included,
// gives type 0.
int gxTypeOfBootOption(const string& option) {
  if (option == "s") return 1;
  if (option == "d") return 2;
  if (option == "v") return 3;
  if (option == "l") return 4;
  return 0;
}

// ---- the record ----

cmGxPartition::cmGxPartition(cmGxMachine* m) : machine(m), resources(1) {
  // Remembers which build of the model this record belongs to, so that componentsCurrent can
  // notice a later wipe.
  if (machine) generation_ = machine->generation();
}

cmGxPartition::~cmGxPartition() = default;

// Tells whether the component pointers may still be followed. On a new generation it drops them
// and adopts that generation, so it answers false once and true on the next call, with the lists
// empty. A caller that gets false has to act on it right then. The name lists are not touched.
bool cmGxPartition::componentsCurrent() {
  if (machine == nullptr) return false;
  if (machine->generation() != generation_) {
    // The model was wiped: the pointers point at freed components.
    bps.clear();
    wires.clear();
    nodeCards.clear();
    ioNodes.clear();
    generation_ = machine->generation();
    return false;
  }
  return true;
}

// Prepares a partition that Zorqen itself will define. The description and the flag are set
// together because initResources later derives the flag from the description. Without a machine
// the images keep their values.
void cmGxPartition::setDefaultParameters() {
  owner = "root";
  state = 0;
  if (machine) {
    string* t = machine->texts;
    mloaderImage = t[0], tovixImage = t[1], linuxImage = t[2], ramDiskImage = t[3];
    cnLoadImage = t[4], ioLoadImage = t[5];
    linuxMloaderImage = t[6], linuxCnLoadImage = t[7], linuxIoLoadImage = t[8];
  }
  description = kZorqenPartition;
  partitionType = 0;
  createdByZorqen = true;
}

// Empties the component names and the pointers, while the partition's own name, owner and images
// stay. It runs before initResources, which appends to these lists and would otherwise double
// their entries.
int cmGxPartition::wipeResources() {
  dprintfx(D_GX_PT, "GX: PT: cmGxPartition::wipeResources() of partition %s\n", name.data());
  wireIds.clear();
  bpNames.clear();
  nodeCardNames.clear();
  ioNodeNames.clear();
  bps.clear();
  wires.clear();
  nodeCards.clear();
  ioNodes.clear();
  switches.clearList();
  resourcesLoaded = false;
  return 0;
}

// Fills this object from the bridge record h, which stays with the caller. It expects the
// component lists to be empty. It answers 1 when a read fails or the record does not hold
// together; the lists may then be partly filled, and resourcesLoaded is not set here.
int cmGxPartition::initResources(rm_element_t* h) {
  static const char* const fn = "int cmGxPartition::initResources(rm_partition_t*)";
  string ident, own, mloader, options, cnload, ioload, desc;
  int st = 0, conn = 0, smallFlag = 0, psets = -2, bpNum = 0, swNum = 0, ncNum = 0, userNum = 0;
  const int sum = getText(h, PT_ID, ident) + getInt(h, PT_State, st) + getInt(h, PT_Connection, conn) +
                  getText(h, PT_Owner, own) + getByte(h, PT_Small, smallFlag) +
                  getText(h, PT_MloaderImg, mloader) + getText(h, PT_Options, options) +
                  getText(h, PT_CnloadImg, cnload) + getText(h, PT_IoloadImg, ioload) +
                  getInt(h, PT_PsetsPerBP, psets) + getText(h, PT_Description, desc) +
                  getInt(h, PT_BPNum, bpNum) + getInt(h, PT_SwitchNum, swNum) +
                  getInt(h, PT_NodeCardNum, ncNum) + getInt(h, PT_UserNum, userNum);
  // The single fields were read into locals, so a failure up to this point leaves the members as
  // they were.
  if (sum != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: failure reading partition data\n", fn);
    return 1;
  }
  name = ident;
  state = GxIONode::rm_to_GxPartitionState_t(st);
  connection = conn;
  owner = own;
  small = smallFlag;
  mloaderImage = mloader;
  partitionType = gxTypeOfBootOption(options);
  cnLoadImage = cnload;
  ioLoadImage = ioload;
  description = desc;
  tovixImage = linuxImage = ramDiskImage = "";
  // Ownership is recognised by the description text, the same one addPartition writes, so it
  // survives a reload from the control system.
  createdByZorqen = description == kZorqenPartition;
  componentsCurrent();  // pointers of an older model are gone
  const bool withMachine = machine != nullptr;

  bool failed = false;
  int64_t ionCount = 0;
  cmGxBP* lastBP = nullptr;
  for (int i = 0; i < bpNum && !failed; ++i) {
    rm_element_t* e = nullptr;
    string bpId;
    int bpState = 0;
    // An element not handed out is never read.
    if (getHandle(h, i == 0 ? PT_FirstBP : PT_NextBP, e) != 0 || getText(e, RM_BPID, bpId) != 0 ||
        getInt(e, RM_BPState, bpState) != 0) {
      failed = true;
      break;
    }
    if (withMachine) {
      auto found = machine->bpTable.find(bpId);
      // A BP that the model does not know is logged and kept by name only. If no BP of the
      // partition is known, the check after the loops fails the load.
      if (found == machine->bpTable.end()) {
        dprintfx(D_ALWAYS, "GX: ERROR in %s: bp \"%s\" not found in internal structs\n", fn, bpId.data());
      } else {
        bps.push_back(found->value);
        lastBP = found->value;
      }
    }
    bpNames.insert(bpId);
  }
  for (int j = 0; j < swNum && !failed; ++j) {
    rm_element_t* e = nullptr;
    if (getHandle(h, j == 0 ? PT_FirstSwitch : PT_NextSwitch, e) != 0) {
      failed = true;
      break;
    }
    // The switch belongs to this function until insert_last puts it in the list, so a failed read
    // deletes it here.
    cmGxSwitch* sw = new cmGxSwitch;
    if (sw->initResources(e) != 0 || sw->updateResources(e) != 0) {
      delete sw;
      failed = true;
      break;
    }
    UiList<GxSwitch>::cursor_t cur = nullptr;
    switches.insert_last(sw, cur);
  }
  if (withMachine && !failed) {
    UiList<GxSwitch>::cursor_t sc = nullptr;
    // The record names switches and port connections but no wires. These are found through the
    // machine's switch of the same name: a wire belongs to the partition when one of the listed
    // connections uses its port on that switch.
    for (GxSwitch* ps = switches.list.next(sc); ps; ps = switches.list.next(sc)) {
      auto found = machine->switchTable.find(ps->name);
      if (found == machine->switchTable.end()) {
        dprintfx(D_ALWAYS, "GX: ERROR in %s: switch \"%s\" of partition \"%s\" not found in internal structures!\n",
                 fn, ps->name.data(), name.data());
        continue;
      }
      // A wire between two switches of the partition is met twice, as an out wire of one and an in
      // wire of the other, and is taken once.
      auto take = [&](cmGxWire* w) {
        for (cmGxWire* have : wires)
          if (have == w) return;
        wires.push_back(w);
        wireIds.push_back(w->id());
        dprintfx(D_GX_PT, "GX: PT: wire_id=%s\n", w->id().data());
      };
      for (cmGxWire* w : found->value->outWires)
        for (const GxSwitch::GxPortConnection& pc : ps->portConnections)
          if (w->fromPort == pc.fromSwitchPort) take(w);
      for (cmGxWire* w : found->value->inWires)
        for (const GxSwitch::GxPortConnection& pc : ps->portConnections)
          if (w->toPort == pc.toSwitchPort) take(w);
    }
  }
  for (int m = 0; m < ncNum && !failed; ++m) {
    rm_element_t* e = nullptr;
    string ncId;
    if (getHandle(h, m == 0 ? PT_FirstNodeCard : PT_NextNodeCard, e) != 0 || getText(e, RM_NodeCardID, ncId) != 0) {
      failed = true;
      break;
    }
    nodeCardNames.insert(ncId);
    cmGxNodeCard* nc = nullptr;
    // Node cards are looked up in the last BP found above. That is enough because a partition with
    // node cards must have exactly one BP, which is checked after the loops.
    if (withMachine && lastBP) {
      auto found = lastBP->nodeCardTable.find(ncId);
      if (found == lastBP->nodeCardTable.end()) {
        dprintfx(D_ALWAYS, "GX: ERROR in %s: nodecard %s not found in BP %s\n", fn, ncId.data(), lastBP->id().data());
        failed = true;
        break;
      }
      nc = found->value;
      nodeCards.push_back(nc);
    }
    int total = 0, inPartition = 0;
    if (getInt(e, RM_NodeCardIONodes, total) + getInt(e, RM_NodeCardIONodeNum, inPartition) != 0) {
      failed = true;
      break;
    }
    // Counts the I/O nodes that belong to the partition, not all those on the card; total is only
    // traced.
    ionCount += inPartition;
    for (int k = 0; k < inPartition && !failed; ++k) {
      rm_element_t* io = nullptr;
      string ioId;
      if (getHandle(e, k == 0 ? RM_NodeCardFirstIONode : RM_NodeCardNextIONode, io) != 0 ||
          getText(io, RM_IONodeID, ioId) != 0) {
        failed = true;
        break;
      }
      dprintfx(D_GX_PT, "GX: PT: ionode_count=%lld IONodes=%d IONodeNum=%d NC=%s ION=%s\n",
               static_cast<long long>(ionCount), total, inPartition, ncId.data(), ioId.data());
      // Stored as card, dash, I/O node, for example N04-J00. addPartitionBPs relies on this form
      // when it cuts the card's part off again.
      ioNodeNames.insert(ncId + "-" + ioId);
      if (nc) {
        cmGxIONode* hit = nullptr;
        for (cmGxIONode* candidate : nc->ioNodes)
          if (candidate->id == ioId) hit = candidate;
        if (hit == nullptr) {
          dprintfx(D_ALWAYS, "GX: ERROR in %s: ION %s not found in NC %s\n", fn, ioId.data(), ncId.data());
          failed = true;
          break;
        }
        ioNodes.push_back(hit);
        dprintfx(D_GX_PT, "GX: PT: ION: %s added to partition %s\n", ioId.data(), name.data());
      }
    }
  }
  for (int i = 0; i < userNum && !failed; ++i) {
    string user;
    if (getText(h, i == 0 ? PT_FirstUser : PT_NextUser, user) != 0) {
      failed = true;
      break;
    }
    userNames.insert(user);
  }

  // The summary line, also after a failure.
  string use;
  const string first = bpNames.size() > 0 ? bpNames[0] : string("");
  for (int i = 0; i < bpNames.size(); ++i) use += bpNames[i] + " ";
  for (int i = 0; i < nodeCardNames.size(); ++i) use += first + "-" + nodeCardNames[i] + " ";
  for (int i = 0; i < ioNodeNames.size(); ++i) use += first + "-" + ioNodeNames[i] + " ";
  dprintfx(D_ALWAYS,
           "ZQ: GX: PT=%s small=%s ZQ's=%s ST=%s conn=%s mode=%d owner=%s psets/bp=%d BPNum=%d SwitchNum=%d "
           "NcNum=%d Use: %s\n",
           name.data(), yesNo(small), yesNo(createdByZorqen), gx_partition_state_name(state),
           connection == 1 ? "TORUS" : connection == 3 ? "PREFER_TORUS" : "MESH", nodeMode, owner.data(), psets,
           bpNum, swNum, ncNum, use.data());
  // Besides the rule of one BP for node cards, this makes sure that bps is not empty before bps[0]
  // is read below.
  if (!failed && ((ncNum > 0 && bpNum != 1) || (withMachine && bps.empty()))) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: Partition %s has BPNum=%d and NodeCardNum=%d\n", fn, name.data(), bpNum,
             ncNum);
    failed = true;
  }
  // I/O nodes per BP of 0 or less can not size a small partition.
  if (!failed && withMachine && small && psets <= 0) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: Partition %s has psets/bp=%d\n", fn, name.data(), psets);
    failed = true;
  }
  if (failed) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: failure reading partition data\n", fn);
    return 1;
  }
  resourcesLoaded = true;
  loadedFromControlSystem = true;
  if (withMachine) {
    const int64_t C = static_cast<int64_t>(machine->bpSize().x) * machine->bpSize().y * machine->bpSize().z;
    if (small) {
      // Each I/O node stands for C / psets c-nodes. With C = 512, psets = 32 and one I/O node this
      // is 512 * 1 / 32 = 16. Multiplying first keeps the integer division from losing a remainder
      // early.
      cnodes = C * ionCount / psets;
    } else {
      cnodes = C * static_cast<int64_t>(bps.size());
      // The extent on an axis is the number of BPs on the line through the first BP along that
      // axis, the first BP included. For BPs at (0,0,0), (1,0,0), (0,0,1) and (1,0,1) this gives
      // 2x1x2. It works wherever the block starts, and the order of the BPs does not matter.
      const Size3D& b0 = bps[0]->topologyLocation;
      int x = 0, y = 0, z = 0;
      for (cmGxBP* b : bps) {
        const Size3D& l = b->topologyLocation;
        x += l.y == b0.y && l.z == b0.z;
        y += l.x == b0.x && l.z == b0.z;
        z += l.x == b0.x && l.y == b0.y;
      }
      shape = Size3D(x, y, z);
    }
    // When the record listed no I/O nodes, their number follows from the size: 8 per BP and two
    // BPs of 512 c-nodes give 8 * 1024 / 512 = 16. The names added are those of one BP, 8 in this
    // case, since they carry no BP name.
    if (ionCount == 0 && C > 0) {
      ionCount = psets > 0 ? psets * cnodes / C : 0;
      for (const string& n : wholeBPIONodes(psets)) ioNodeNames.insert(n);
    }
    ionodeCount = ionCount;
  }
  return 0;
}

// Reads the record by name and replaces the component data. The old data is wiped only after the
// read succeeded, so a failed rm_get_partition leaves it usable. The record is freed whether or
// not it could be taken over.
int cmGxPartition::loadResources() {
  static const char* const fn = "int cmGxPartition::loadResources()";
  rm_element_t* h = nullptr;
  const int rc = rm_get_partition_p(name.data(), &h);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n",
             fn, name.data(), rc);
    return 1;
  }
  wipeResources();
  const int result = initResources(h);
  rm_free_partition_p(h);
  return result;
}

// ---- defining a partition ----

int cmGxPartition::addPartition(const char* stepId, int stepType) {
  static const char* const fn = "GxManager::return_codes cmGxPartition::addPartition(cmStep*)";
  rm_element_t* h = nullptr;
  // Collects the definition in a new bridge record and stores it with rm_add_partition further
  // down. From here on the record must be freed on each way out.
  int rc = rm_new_partition_p(&h);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to allocate new rm_partition, rc=%d\n", rc);
    return 1;
  }
  const string& me = gxOwnName();
  int sum = rm_set_data_p(h, PT_Owner, me.data()) + rm_set_data_p(h, PT_Connection, &connection);
  // Type 4 is the one whose boot option is "l"; it takes the Linux set of images, all three of
  // which must be configured. The other types take the standard set.
  const bool linuxSmp = stepType == 4;
  const string& m = linuxSmp ? linuxMloaderImage : mloaderImage;
  const string& c = linuxSmp ? linuxCnLoadImage : cnLoadImage;
  const string& i = linuxSmp ? linuxIoLoadImage : ioLoadImage;
  if (linuxSmp && (m.empty() || c.empty() || i.empty())) {
    dprintfx(D_ALWAYS, "GX: %s: The bridge configuration file does not contain all required parameter.\n", fn);
    rm_free_partition_p(h);
    return 1;
  }
  sum += rm_set_data_p(h, PT_MloaderImg, m.data()) + rm_set_data_p(h, PT_CnloadImg, c.data()) +
         rm_set_data_p(h, PT_IoloadImg, i.data()) + rm_set_data_p(h, PT_Description, kZorqenPartition);
  if (sum != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: failure setting partition data\n", fn);
    rm_free_partition_p(h);
    return 1;
  }
  // A small partition is described by its node cards, so switches are written only for one made of
  // whole BPs.
  if (addPartitionBPs(h) != 0 || (!small && addPartitionSwitches(h) != 0)) {
    rm_free_partition_p(h);
    return 1;
  }
  string tryId = name;
  // The first attempt uses the name already chosen, the later ones a fresh ID each. Only a
  // duplicate is tried again, and the tenth duplicate is given up like any other error.
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) tryId = generatePartitionID();
    rc = rm_set_data_p(h, PT_ID, tryId.data());
    if (rc != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to set partition ID to %s, rc=%d\n", tryId.data(), rc);
      rm_free_partition_p(h);
      return 1;
    }
    rc = rm_add_partition_p(h);
    if (rc == 0) break;
    if (rc == kDuplicateID && attempt < 10) {
      dprintfx(0x10000000000ULL, "GX: PT: partition ID %s is a duplicate, num_retries=%d\n", tryId.data(),
               10 - attempt);
      continue;
    }
    if (rc == kDuplicateID)
      dprintfx(0x10000000000ULL, "GX: PT: partition ID %s is a duplicate, num_retries=%d\n", tryId.data(), 0);
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
    rm_free_partition_p(h);
    return 1;
  }
  string newId, newOwner;
  getText(h, PT_ID, newId);
  getText(h, PT_Owner, newOwner);
  // A retry may have stored the partition under another ID. The name is taken over before the boot
  // option is set and the partition is loaded, as both address it by name.
  if (newId.length() > 0 && newId != name) {
    dprintfx(D_ALWAYS, "ZQ: GX: Step %s: partition ID: new=%s old=%s\n", stepId ? stepId : "",
             newId.data(), name.data());
    name = newId;
  }
  dprintfx(D_FULLDEBUG, "GX: PT: Partition %s owned by %s added to the database\n", name.data(), newOwner.data());
  if (stepType != 0 && stepType != 5) {
    const char* option = gxBootOption(stepType);
    if (option == nullptr) {
      dprintfx(D_ALWAYS, "GX: ERROR - The partition type %s is invalid.\n", gx_partition_type_name(stepType));
    } else {
      // This changes the stored partition, not the record h, so it can only come after
      // rm_add_partition has succeeded.
      rc = rm_modify_partition_p(name.data(), MOD_Options, option);
      if (rc != 0) {
        dprintfx(D_ALWAYS, "GX: ERROR - Failed to set HTC boot mode to partition %s, rc=%d\n", name.data(), rc);
        rm_free_partition_p(h);
        return 1;
      }
      partitionType = stepType;
    }
  }
  rm_free_partition_p(h);
  // Reads the new partition back so that the component pointers, c-node count and shape are those
  // of the stored definition.
  if (loadResources() != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to load resources for new partition\n");
    return 1;
  }
  return 0;
}

// Writes the BPs into h and, for a small partition, also its node cards. The caller frees h on
// failure, while the elements made here are freed here.
int cmGxPartition::addPartitionBPs(rm_element_t* h) {
  static const char* const fn = "GxManager::return_codes cmGxPartition::addPartitionBPs(rm_partition_t*)";
  int count = bpNames.size();
  if (rm_set_data_p(h, PT_BPNum, &count) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: failure setting BP data\n", fn);
    return 1;
  }
  for (int k = 0; k < count; ++k) {
    rm_element_t* bp = nullptr;
    int rc = rm_new_BP_p(&bp);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to allocate new rm_bp, rc=%d\n", rc);
      return 1;
    }
    int sum = rm_set_data_p(bp, RM_BPID, bpNames[k].data());
    dprintfx(D_FULLDEBUG, "GX: PT: BP: Adding BP=%s to partition\n", bpNames[k].data());
    // The BP gets its ID before it is attached. The first element goes in with the first field and
    // the others with the next field, as in reading.
    sum += rm_set_data_p(h, k == 0 ? PT_FirstBP : PT_NextBP, bp);
    // The result of the free is added too, so a failed free also fails the definition.
    sum += rm_free_BP_p(bp);
    if (sum != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR in %s: failure setting BP data\n", fn);
      return 1;
    }
  }
  if (!small) return 0;
  // The flag is a single byte for the bridge, which is why it is not an int like the counts;
  // initResources reads it with getByte.
  unsigned char one = 1;
  int cards = nodeCardNames.size();
  if (rm_set_data_p(h, PT_Small, &one) + rm_set_data_p(h, PT_NodeCardNum, &cards) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: failure setting nodecard data\n", fn);
    return 1;
  }
  for (int j = 0; j < cards; ++j) {
    rm_element_t* nc = nullptr;
    int rc = rm_new_nodecard_p(&nc);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to allocate new rm_nodecard, rc=%d\n", rc);
      return 1;
    }
    int sum = 0;
    // Half a node card: one I/O node of it.
    if (cnodes == 16 && cards == 1 && j < ioNodeNames.size()) {
      rm_element_t* io = nullptr;
      rc = rm_new_ionode_p(&io);
      if (rc != 0) {
        dprintfx(D_ALWAYS, "GX: ERROR - Failed to allocate new rm_ionode, rc=%d\n", rc);
        rm_free_nodecard_p(nc);
        return 1;
      }
      // The I/O node's own name: after the node card's and the dash.
      const string& full = ioNodeNames[j];
      // Cuts the card's part off: N04-J00 becomes J00. A name without a dash is used whole.
      const char* dash = strchr(full.data(), '-');
      sum += rm_set_data_p(io, RM_IONodeID, dash ? dash + 1 : full.data());
      dprintfx(D_FULLDEBUG, "GX: PT: ION: Adding ION=%s to partition\n", full.data());
      int oneIon = 1;
      sum += rm_set_data_p(nc, RM_NodeCardIONodeNum, &oneIon) + rm_set_data_p(nc, RM_NodeCardFirstIONode, io) +
             rm_free_ionode_p(io);
      // Checked before the node card is attached to h, so an incomplete card is freed and does not
      // get into the partition.
      if (sum != 0) {
        dprintfx(D_ALWAYS, "GX: ERROR in %s: failure setting I/O node data for 16way partition\n", fn);
        rm_free_nodecard_p(nc);
        return 1;
      }
    }
    sum += rm_set_data_p(nc, RM_NodeCardID, nodeCardNames[j].data());
    sum += rm_set_data_p(h, j == 0 ? PT_FirstNodeCard : PT_NextNodeCard, nc);
    sum += rm_free_nodecard_p(nc);
    if (sum != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR in %s: failure setting nodecard data\n", fn);
      return 1;
    }
  }
  return 0;
}

// Writes the switches with their port connections into h. The list has no index, so k is kept only
// to tell the first switch from the later ones.
int cmGxPartition::addPartitionSwitches(rm_element_t* h) {
  static const char* const fn = "GxManager::return_codes cmGxPartition::addPartitionSwitches(rm_partition_t*)";
  int count = switches.list.count;
  int sum = rm_set_data_p(h, PT_SwitchNum, &count);
  UiList<GxSwitch>::cursor_t cur = nullptr;
  int k = 0;
  for (GxSwitch* sw = switches.list.next(cur); sw; sw = switches.list.next(cur), ++k) {
    rm_element_t* e = nullptr;
    const int rc = rm_new_switch_p(&e);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - Failed to allocate new rm_switch, rc=%d\n", rc);
      return 1;
    }
    sum += rm_set_data_p(e, RM_SwitchID, sw->name.data());
    int conns = static_cast<int>(sw->portConnections.size());
    sum += rm_set_data_p(e, RM_SwitchConnNum, &conns);
    for (size_t c = 0; c < sw->portConnections.size(); ++c) {
      rm_connection_t pc{sw->portConnections[c].toSwitchPort, sw->portConnections[c].fromSwitchPort, nullptr, 0};
      sum += rm_set_data_p(e, c == 0 ? RM_SwitchFirstConnection : RM_SwitchNextConnection, &pc);
    }
    sum += rm_set_data_p(h, k == 0 ? PT_FirstSwitch : PT_NextSwitch, e);
    sum += rm_free_switch_p(e);
    // The sum still holds the result of writing the switch count, so a failure there shows at the
    // first switch.
    if (sum != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR in %s: failure setting switch data\n", fn);
      return 1;
    }
  }
  return 0;
}

int cmGxPartition::createPartition() {
  dprintfx(D_FULLDEBUG, "GX: PT: Creating partition %s.\n", name.data());
  const int rc = pm_create_partition_p(name.data());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - pm_create_partition failed for partition %s, rc=%d\n", name.data(), rc);
    // After a failed boot the definition is also removed from the control system. The caller gets
    // 1 whether or not that removal works.
    rm_remove_partition_p(name.data());
    return 1;
  }
  return 0;
}

int cmGxPartition::removePartition() {
  const int rc = rm_remove_partition_p(name.data());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - rm_remove_partition failed for partition %s, rc=%d\n", name.data(), rc);
    return 1;
  }
  existsInControlSystem = false;
  dprintfx(D_FULLDEBUG, "GX: PT: Partition %s has been removed.\n", name.data());
  return 0;
}

// Fetches the state afresh from the control system and gives its own code, not translated as the
// state member is. raw is to be used only when the answer is true.
bool cmGxPartition::readControlState(int& raw) {
  rm_element_t* h = nullptr;
  if (rm_get_partition_p(name.data(), &h) != 0) return false;
  const int rc = getInt(h, PT_State, raw);
  rm_free_partition_p(h);
  return rc == 0;
}

int cmGxPartition::destroyPartition() {
  int raw = 0;
  if (!readControlState(raw)) {
    dprintfx(D_ALWAYS, "GX: ERROR - can not read the state of partition %s\n", name.data());
    return 1;
  }
  // The member may lag behind the control system, so the destroy call is left out only when both
  // say 0.
  if (state != 0 || raw != 0) {
    const int rc = pm_destroy_partition_p(name.data());
    if (rc != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - pm_destroy_partition failed for partition %s, rc=%d\n", name.data(), rc);
      return 1;
    }
    existsInControlSystem = false;
    dprintfx(D_FULLDEBUG, "GX: PT: Partition %s has been destroyed.\n", name.data());
    destroyRequested = true;
    return 0;
  }
  existsInControlSystem = false;
  // An already free partition counts as destroyed, so callers need not treat it apart. On failure
  // the flag is left alone.
  destroyRequested = true;
  dprintfx(D_FULLDEBUG, "GX: PT: Partition %s is already free, no need to be destroyed.\n", name.data());
  return 0;
}

// ---- users ----

int cmGxPartition::userExists(const string& user) const {
  // The owner counts as a user even when the list does not name him.
  if (owner == user) return 1;
  for (int i = 0; i < userNames.size(); ++i)
    if (userNames[i] == user) return 1;
  return 0;
}

int cmGxPartition::checkUser(const string& user) const {
  // A partition in state 0, or one with neither owner nor users, is open to everybody. Otherwise
  // the user must be the owner or on the list.
  if ((owner.length() == 0 && userNames.size() == 0) || state == 0) return 1;
  return userExists(user);
}

// Makes this the single listed user, unless checkUser already lets him in; then nothing is
// changed.
int cmGxPartition::setUser(const string& user) {
  if (!isGxUserName(user)) return 1;
  if (checkUser(user)) return 0;
  for (int i = 0; i < userNames.size(); ++i) {
    dprintfx(D_FULLDEBUG, "GX: PT: Removing user %s from partition %s.\n", userNames[i].data(), name.data());
    // A failed removal is logged and the loop goes on; only a failure to add the new user makes
    // the call fail.
    const int rc = rm_remove_part_user_p(name.data(), userNames[i].data());
    if (rc != 0)
      dprintfx(D_ALWAYS, "GX: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n",
               userNames[i].data(), name.data(), rc);
  }
  dprintfx(D_FULLDEBUG, "GX: PT: Adding user %s to partition %s.\n", user.data(), name.data());
  const int rc = rm_add_part_user_p(name.data(), user.data());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", user.data(),
             name.data(), rc);
    return 1;
  }
  // The local list is replaced only after the control system has accepted the new user.
  userNames.clear();
  userNames.insert(user);
  return 0;
}

int cmGxPartition::addUser(const string& user) {
  if (!isGxUserName(user)) return 1;
  // Asks userExists and not checkUser: a partition in state 0 admits everybody, and the user would
  // then not be added before the boot that needs him.
  if (userExists(user)) return 0;
  dprintfx(D_FULLDEBUG, "GX: PT: Adding user %s to partition %s.\n", user.data(), name.data());
  const int rc = rm_add_part_user_p(name.data(), user.data());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", user.data(),
             name.data(), rc);
    return 1;
  }
  userNames.insert(user);
  return 0;
}

// Works from the control system's own user list, since userNames here may differ from it. It stops
// with 1 at the first user that can not be removed, and userNames is emptied only when all are
// gone.
int cmGxPartition::ClearUsers() {
  rm_element_t* h = nullptr;
  int rc = rm_get_partition_p(name.data(), &h);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - can not read the users of partition %s, rc=%d\n", name.data(), rc);
    return 1;
  }
  int count = 0;
  rc = getInt(h, PT_UserNum, count);
  for (int i = 0; rc == 0 && i < count; ++i) {
    string user;
    rc = getText(h, i == 0 ? PT_FirstUser : PT_NextUser, user);
    if (rc != 0) break;
    dprintfx(D_FULLDEBUG, "GX: PT: Removing user %s from partition %s.\n", user.data(), name.data());
    const int r = rm_remove_part_user_p(name.data(), user.data());
    if (r != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n", user.data(),
               name.data(), r);
      rm_free_partition_p(h);
      return 1;
    }
  }
  rm_free_partition_p(h);
  // A list not read whole would leave the last job's users on the next job's partition.
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - can not read the users of partition %s, rc=%d\n", name.data(), rc);
    return 1;
  }
  userNames.clear();
  return 0;
}

int cmGxPartition::setOwner(const string& user) {
  // The name is checked first, so an unfit one does not reach the control system; the owner member
  // changes only after the control system took the new one.
  if (!isGxUserName(user) || rm_modify_partition_p(name.data(), MOD_Owner, user.data()) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: failure setting partition owner\n",
             "GxManager::return_codes cmGxPartition::setOwner(const String&)");
    return 1;
  }
  owner = user;
  return 0;
}

// ---- high-throughput modes ----

int cmGxPartition::setPartitionTypeForHTC(int type) {
  int raw = 0;
  if (!readControlState(raw)) {
    dprintfx(D_ALWAYS, "GX: ERROR - can not read the state of partition %s\n", name.data());
    return 1;
  }
  // The boot mode is changed only while both the member and the control system's fresh state say
  // 0.
  if (state != 0 || raw != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Partition %s is not in FREE state\n", name.data());
    return 1;
  }
  const char* option = gxBootOption(type);
  if (option == nullptr) {
    dprintfx(D_ALWAYS, "GX: ERROR - The partition type value is invalid\n");
    return 1;
  }
  const int rc = rm_modify_partition_p(name.data(), MOD_Options, option);
  partitionType = type;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - Failed to set partition type for partition %s\n", name.data());
    return 1;
  }
  dprintfx(D_ALWAYS, "GX: Set partition type for partition %s successfully\n", name.data());
  return 0;
}

// Chooses the boot images by the option stored in the control system, not by partitionType, so
// setPartitionTypeForHTC has to run before it. Option "l" takes the Linux set, another option the
// standard set.
int cmGxPartition::SetImageForHTC() {
  static const char* const fn = "GxManager::return_codes cmGxPartition::SetImageForHTC()";
  rm_element_t* h = nullptr;
  string option;
  if (rm_get_partition_p(name.data(), &h) != 0) {
    dprintfx(D_ALWAYS, "GX: %s: The rm_get_data_p can not get the partition boot option.\n", fn);
    return 1;
  }
  const int rc = getText(h, PT_Options, option);
  rm_free_partition_p(h);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: %s: The rm_get_data_p can not get the partition boot option.\n", fn);
    return 1;
  }
  if (machine == nullptr) return 1;
  const string* t = machine->texts;
  const bool linuxSmp = option == "l" || option == "L";
  const string& m = linuxSmp ? t[6] : t[0];
  const string& c = linuxSmp ? t[7] : t[4];
  const string& i = linuxSmp ? t[8] : t[5];
  if (linuxSmp && (m.empty() || c.empty() || i.empty())) {
    dprintfx(D_ALWAYS, "GX: %s: The bridge configuration file does not contain all required parameter.\n", fn);
    return 1;
  }
  // All three changes are sent even if an early one fails, so a failure can leave some of the
  // images changed in the control system.
  const int sum = rm_modify_partition_p(name.data(), MOD_Mloader, m.data()) +
                  rm_modify_partition_p(name.data(), MOD_Cnload, c.data()) +
                  rm_modify_partition_p(name.data(), MOD_Ioload, i.data());
  if (sum != 0) {
    dprintfx(D_ALWAYS,
             linuxSmp ? "GX: ERROR in %s: failure setting partition boot images for LINUX_SMP mode.\n"
                   : "GX: ERROR in %s: failure setting partition boot images for HTC mode\n",
             fn);
    return 1;
  }
  // The members follow only when all three changes succeeded.
  mloaderImage = m, cnLoadImage = c, ioLoadImage = i;
  return 0;
}
