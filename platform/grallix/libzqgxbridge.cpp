// Our stand-in for the Grallix control system's bridge library: the 29 operations of
// lib/model/GxBridge.h over a machine, its partitions and jobs read from a text file (the
// state file, named by ZQ_GXSIM_STATE, read again at every snapshot so that a test can
// change the machine between loads). The file format, the fault rules and the check
// counters are described in docs/grallix.md.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/GxBridge.h"
#include "platform/grallix/GxSim.h"

struct rm_element {
  enum Kind { Machine, BP, Switch, Wire, Port, NodeCardList, NodeCard, IONode, Conn,
              Partition, PartitionList, Job, JobList, Text };
  struct Value {
    enum Form { Int, Int3, Byte, Text, Sub } form = Int;
    int v[3] = {0, 0, 0};
    std::string text;
    rm_element* sub = nullptr;
  };
  struct List {
    int countSpec, firstSpec, nextSpec;
    std::vector<rm_element*> items;
    size_t cursor = 0;
    int countOverride = -1;
  };

  explicit rm_element(Kind k) : kind(k) {}
  rm_element* child(Kind k) {
    owned.push_back(std::make_unique<rm_element>(k));
    owned.back()->parent = this;
    return owned.back().get();
  }
  List& list(int countSpec, int firstSpec, int nextSpec) {
    for (auto& l : lists)
      if (l->firstSpec == firstSpec) return *l;
    // Each list on its own: references to a list stay valid as more are made.
    lists.push_back(std::make_unique<List>(List{countSpec, firstSpec, nextSpec, {}, 0, -1}));
    return *lists.back();
  }
  // The field of that number, made (an Int of 0) when there is none. Few per element: kept
  // in a vector, in the order they were first set.
  Value& field(int spec) {
    for (auto& [n, v] : fields)
      if (n == spec) return v;
    fields.emplace_back(spec, Value{});
    return fields.back().second;
  }
  const Value* find(int spec) const {
    for (const auto& [n, v] : fields)
      if (n == spec) return &v;
    return nullptr;
  }
  void setInt(int spec, int a) {
    Value& f = field(spec);
    f.form = Value::Int, f.v[0] = a;
  }
  void setByte(int spec, int a) {
    Value& f = field(spec);
    f.form = Value::Byte, f.v[0] = a;
  }
  void set3(int spec, int a, int b, int c) {
    Value& f = field(spec);
    f.form = Value::Int3, f.v[0] = a, f.v[1] = b, f.v[2] = c;
  }
  void setText(int spec, const std::string& t) {
    Value& f = field(spec);
    f.form = Value::Text, f.text = t;
  }
  void setSub(int spec, rm_element* e) {
    Value& f = field(spec);
    f.form = Value::Sub, f.sub = e;
  }
  std::string text(int spec) const {
    const Value* v = find(spec);
    return v ? v->text : std::string();
  }
  int number(int spec) const {
    const Value* v = find(spec);
    return v ? v->v[0] : 0;
  }

  Kind kind;
  rm_element* parent = nullptr;
  std::vector<std::pair<int, Value>> fields;
  std::vector<std::unique_ptr<List>> lists;
  std::vector<std::unique_ptr<rm_element>> owned;
};

namespace {

using Elem = rm_element;

struct Fault {
  std::string op;
  int spec = -1;  // get_data / set_data only; -1 every field
  int rc = 1;
  int after = 0;  // calls that succeed first
  int seen = 0;
};

// The control system's lasting records: partitions and their users (jobs come from the file).
// A partition's switch settings: per switch its (from port, to port) pairs; its node cards:
// per card the I/O nodes of the partition on it.
struct PartitionRec {
  std::string id, owner, description, options, images[3];
  int state = 0, connection = 0, small = 0, psets = -1;
  std::vector<std::string> bps, users;
  std::vector<std::pair<std::string, std::vector<std::pair<int, int>>>> switches;
  std::vector<std::pair<std::string, std::vector<std::string>>> nodeCards;
};

// What a partition element tells of a switch or node card that the machine knows.
struct SwitchInfo {
  std::string bp;
  int dim = 0;
};

// One reading of the state file: the machine (BPs, switches, wires), the node cards of each
// BP apart (fetched per BP), the jobs, the file's partitions and fault rules. Kept while the
// file's text stays the same: every snapshot hands out a copy, so a caller's cursors and
// frees never touch it.
struct Snapshot {
  std::string content;  // the file's text this was read from
  std::unique_ptr<Elem> machine;
  std::map<std::string, Elem*> bps;
  std::map<std::string, std::unique_ptr<Elem>> cards;  // node card list per BP id
  std::map<std::string, std::vector<std::string>> jobs;
  std::vector<PartitionRec> partitions;  // the file's partition lines
  std::map<std::string, SwitchInfo> switches;
  std::vector<Fault> faults;
  int psets = 32;
};

struct Sim {
  std::mutex mu;
  std::map<std::string, PartitionRec> partitions;  // made through the bridge or the file
  std::set<std::string> seeded;  // ids of the file's partitions taken in (a removal lasts)
  std::map<std::string, SwitchInfo> switchInfo;  // of the last state file read
  std::map<std::string, int> cardIONodes;        // "bp/card" -> I/O nodes, of the same
  int psets = 32;                                // I/O nodes per BP, "machine psets N"
  std::vector<Fault> faults;
  std::shared_ptr<Snapshot> state;  // the last state file read, while its text is unchanged
  bool takenIn = false;             // its partitions and tables are the simulator's
  // The reading of the last machine snapshot: rm_get_nodecards hands out its BPs' node cards.
  std::shared_ptr<const Snapshot> lastMachine;
  std::set<Elem*> handles;  // top-level handles given out and not freed
  std::set<void*> texts;    // texts given out and not yet seen freed (when the allocator can tell)
  int badFrees = 0;
  int handlesGiven = 0, textsGiven = 0;
  std::string lastError;
  FILE* sayStream = nullptr;
  int sayVerbosity = 0;
};

Sim& sim() {
  static Sim* s = new Sim;  // outlives every handle a caller may still free at exit
  return *s;
}

void say(int level, const char* fmt, ...) {
  Sim& s = sim();
  if (!s.sayStream || level > s.sayVerbosity) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(s.sayStream, fmt, ap);
  va_end(ap);
  fflush(s.sayStream);
}

// The allocator's own answer whether a block is live, where the process has one (ASan).
using OwnershipFn = int (*)(const volatile void*);
// Only the address sanitizer's answer tells a freed block from a live one at once (the
// thread sanitizer's allocator answers for blocks it has not reused yet).
OwnershipFn ownership() {
  static OwnershipFn f = dlsym(RTLD_DEFAULT, "__asan_init")
                             ? reinterpret_cast<OwnershipFn>(dlsym(RTLD_DEFAULT, "__sanitizer_get_ownership"))
                             : nullptr;
  return f;
}

// A fault rule for this call, or 0.
int faultFor(const char* op, int spec = -1) {
  for (Fault& f : sim().faults) {
    if (f.op != op) continue;
    if (f.spec != -1 && f.spec != spec) continue;
    if (f.seen++ < f.after) continue;
    return f.rc;
  }
  return 0;
}

// Drops the texts the caller has freed since. The check asks the allocator whether a block is
// live, so a freed text must leave the set before its address is handed out again (as any
// allocation of the caller's): a long-running process would otherwise count the block that
// reused the address as a text left unfreed. Called at every field read and every handle
// freed, so the set holds only the few texts a caller still has.
void forgetFreedTexts() {
  OwnershipFn own = ownership();
  std::set<void*>& texts = sim().texts;
  for (auto it = texts.begin(); it != texts.end();) it = own && own(*it) ? std::next(it) : texts.erase(it);
}

Elem* giveHandle(Elem* e) {
  sim().handles.insert(e);
  ++sim().handlesGiven;
  return e;
}

int takeHandle(Elem* e, Elem::Kind kind) {
  Sim& s = sim();
  forgetFreedTexts();
  auto it = s.handles.find(e);
  if (it == s.handles.end() || e->kind != kind) {
    ++s.badFrees;  // never ours, a sub-handle, or freed before: leave the memory alone
    return 2;
  }
  s.handles.erase(it);
  delete e;
  return 0;
}

char* giveText(const std::string& t) {
  char* p = static_cast<char*>(malloc(t.size() + 1));
  memcpy(p, t.c_str(), t.size() + 1);
  if (ownership()) sim().texts.insert(p);
  ++sim().textsGiven;
  return p;
}

// ---- the state file ----

std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    if (isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    if (line[i] == '"') {
      size_t j = line.find('"', i + 1);
      if (j == std::string::npos) j = line.size();
      out.push_back(line.substr(i + 1, j - i - 1));
      i = j + 1;
      continue;
    }
    size_t j = i;
    while (j < line.size() && !isspace(static_cast<unsigned char>(line[j]))) ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

int toInt(const std::string& t) { return static_cast<int>(strtol(t.c_str(), nullptr, 0)); }

// Key-value options after the fixed words of a line: "state 1 sdb 1 part P 3 ...".
struct Opts {
  std::map<std::string, std::vector<std::string>> kv;
  Opts(const std::vector<std::string>& w, size_t from) {
    for (size_t i = from; i < w.size();) {
      const std::string& k = w[i++];
      size_t n = (k == "part") ? 2 : 1;
      std::vector<std::string> vals;
      for (size_t j = 0; j < n && i < w.size(); ++j) vals.push_back(w[i++]);
      kv[k] = vals;
    }
  }
  int num(const char* k, int dflt, size_t i = 0) const {
    auto it = kv.find(k);
    return it == kv.end() || it->second.size() <= i ? dflt : toInt(it->second[i]);
  }
  std::string text(const char* k, const char* dflt = "", size_t i = 0) const {
    auto it = kv.find(k);
    return it == kv.end() || it->second.size() <= i ? dflt : it->second[i];
  }
  bool has(const char* k) const { return kv.count(k) != 0; }
};

std::vector<std::string> splitOn(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size() && !text.empty()) {
    size_t j = text.find(sep, i);
    if (j == std::string::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// partition ID [state S] [owner O] [desc TEXT] [conn C] [small 0|1] [psets P] [boot X]
//   [bps A,B] [cards NC:ION/ION,NC] [users U,V] [switches SW:FROM-TO/FROM-TO,SW:...]
PartitionRec partitionLine(const std::vector<std::string>& w, const Opts& o) {
  PartitionRec p;
  p.id = w[1];
  p.state = o.num("state", 0);
  p.owner = o.text("owner");
  p.description = o.text("desc");
  p.connection = o.num("conn", 0);
  p.small = o.num("small", 0);
  p.psets = o.num("psets", -1);
  p.options = o.text("boot");
  p.bps = splitOn(o.text("bps"), ',');
  p.users = splitOn(o.text("users"), ',');
  for (const std::string& c : splitOn(o.text("cards"), ',')) {
    std::vector<std::string> parts = splitOn(c, ':');
    if (parts.empty()) continue;
    p.nodeCards.push_back({parts[0], parts.size() > 1 ? splitOn(parts[1], '/') : std::vector<std::string>{}});
  }
  for (const std::string& sw : splitOn(o.text("switches"), ',')) {
    std::vector<std::string> parts = splitOn(sw, ':');
    if (parts.empty()) continue;
    std::vector<std::pair<int, int>> conns;
    if (parts.size() > 1)
      for (const std::string& pc : splitOn(parts[1], '/')) {
        std::vector<std::string> ft = splitOn(pc, '-');
        if (ft.size() == 2) conns.push_back({toInt(ft[0]), toInt(ft[1])});
      }
    p.switches.push_back({parts[0], conns});
  }
  return p;
}

void setPart(Elem* e, int idSpec, int stateSpec, const Opts& o) {
  e->setText(idSpec, o.text("part", "", 0));
  e->setInt(stateSpec, o.num("part", 0, 1));
}

// Parses the state file's text into snap. A bad line is an error (with its text kept for
// the caller's log).
bool parseState(const std::string& path, const std::string& content, Snapshot& snap, std::string& error) {
  snap.machine = std::make_unique<Elem>(Elem::Machine);
  Elem* m = snap.machine.get();
  Elem::List& bpl = m->list(RM_BPNum, RM_FirstBP, RM_NextBP);
  Elem::List& swl = m->list(RM_SwitchNum, RM_FirstSwitch, RM_NextSwitch);
  Elem::List& wl = m->list(RM_WireNum, RM_FirstWire, RM_NextWire);
  m->set3(RM_Msize, 0, 0, 0);
  m->set3(RM_BPSize, 8, 8, 8);
  std::map<std::string, Elem*> switches, cards;  // cards by "bp/card"
  std::map<std::string, std::pair<int, int>> cardDefaults;  // per BP: cards, I/O nodes each
  auto cardList = [&](const std::string& bp) -> Elem::List& {
    std::unique_ptr<Elem>& holder = snap.cards[bp];
    if (!holder) holder = std::make_unique<Elem>(Elem::NodeCardList);
    return holder->list(RM_NodeCardListSize, RM_NodeCardListFirst, RM_NodeCardListNext);
  };
  std::istringstream in(content);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.find('#') == 0) continue;
    std::vector<std::string> w = tokens(line);
    if (w.empty()) continue;
    const std::string& k = w[0];
    auto bad = [&](const char* why) {
      error = path + ":" + std::to_string(lineNo) + ": " + why;
      return false;
    };
    if (k == "machine" && w.size() >= 3) {
      if (w[1] == "size" && w.size() == 5) m->set3(RM_Msize, toInt(w[2]), toInt(w[3]), toInt(w[4]));
      else if (w[1] == "bpsize" && w.size() == 5)
        m->set3(RM_BPSize, toInt(w[2]), toInt(w[3]), toInt(w[4]));
      else if (w[1] == "bpcount") bpl.countOverride = toInt(w[2]);
      else if (w[1] == "switchcount") swl.countOverride = toInt(w[2]);
      else if (w[1] == "wirecount") wl.countOverride = toInt(w[2]);
      else if (w[1] == "psets") snap.psets = toInt(w[2]);
      else return bad("unknown machine line");
    } else if (k == "bp" && w.size() >= 5) {
      Opts o(w, 5);
      Elem* bp = m->child(Elem::BP);
      bp->setText(RM_BPID, w[1]);
      bp->set3(RM_BPLoc, toInt(w[2]), toInt(w[3]), toInt(w[4]));
      bp->setInt(RM_BPState, o.num("state", 0));
      bp->setInt(RM_BPComputeNodeCount, o.num("count", 16));
      bp->setByte(RM_BPSDB, o.num("sdb", 0));
      bp->setByte(RM_BPSD, 0);
      bp->setInt(RM_BPCnodeMemory, o.num("memory", 512));
      setPart(bp, RM_BPPartID, RM_BPPartState, o);
      cardDefaults[w[1]] = {o.num("cards", 16), o.num("ions", 2)};  // when no node card lines follow
      bpl.items.push_back(bp);
      snap.bps[w[1]] = bp;
    } else if (k == "nodecard" && w.size() >= 3) {
      Opts o(w, 3);
      if (snap.bps.find(w[1]) == snap.bps.end()) return bad("node card of an unknown BP");
      Elem::List& l = cardList(w[1]);
      Elem* nc = snap.cards[w[1]]->child(Elem::NodeCard);
      nc->setText(RM_NodeCardID, w[2]);
      nc->setInt(RM_NodeCardQuarter, o.num("quarter", 0));
      nc->setInt(RM_NodeCardState, o.num("state", 0));
      nc->setInt(RM_NodeCardIONodes, o.num("ionodes", 2));
      nc->setByte(RM_NodeCardSDB, o.num("sdb", 0));
      setPart(nc, RM_NodeCardPartID, RM_NodeCardPartState, o);
      nc->list(RM_NodeCardIONodeNum, RM_NodeCardFirstIONode, RM_NodeCardNextIONode);
      l.items.push_back(nc);
      cards[w[1] + "/" + w[2]] = nc;
    } else if (k == "ionode" && w.size() >= 4) {
      Opts o(w, 4);
      auto it = cards.find(w[1] + "/" + w[2]);
      if (it == cards.end()) return bad("I/O node of an unknown node card");
      Elem* io = it->second->child(Elem::IONode);
      io->setText(RM_IONodeID, w[3]);
      io->setText(RM_IONodeIP, o.text("ip", "10.0.0.1"));
      setPart(io, RM_IONodePartID, RM_IONodePartState, o);
      it->second->list(RM_NodeCardIONodeNum, RM_NodeCardFirstIONode, RM_NodeCardNextIONode)
          .items.push_back(io);
    } else if (k == "switch" && w.size() >= 2) {
      Opts o(w, 2);
      Elem* sw = m->child(Elem::Switch);
      sw->setText(RM_SwitchID, w[1]);
      sw->setText(RM_SwitchBPID, o.text("bp"));
      sw->setInt(RM_SwitchDim, o.num("dim", 0));
      sw->setInt(RM_SwitchState, o.num("state", 0));
      sw->list(RM_SwitchConnNum, RM_SwitchFirstConnection, RM_SwitchNextConnection);
      swl.items.push_back(sw);
      snap.switches[w[1]] = SwitchInfo{o.text("bp"), o.num("dim", 0)};
      switches[w[1]] = sw;
    } else if (k == "conn" && w.size() >= 2) {
      Opts o(w, 2);
      auto it = switches.find(w[1]);
      if (it == switches.end()) return bad("connection of an unknown switch");
      Elem* c = it->second->child(Elem::Conn);
      c->setInt(0, o.num("to", 0));
      c->setInt(1, o.num("from", 0));
      c->setText(2, o.text("part", "", 0));
      c->setInt(3, o.num("part", 0, 1));
      it->second->list(RM_SwitchConnNum, RM_SwitchFirstConnection, RM_SwitchNextConnection)
          .items.push_back(c);
    } else if (k == "wire" && w.size() >= 8 && w[2] == "from" && w[5] == "to") {
      Opts o(w, 8);
      Elem* wire = m->child(Elem::Wire);
      wire->setText(RM_WireID, w[1]);
      wire->setInt(RM_WireState, o.num("state", 0));
      setPart(wire, RM_WirePartID, RM_WirePartState, o);
      Elem* from = wire->child(Elem::Port);
      from->setText(RM_PortComponentID, w[3]);
      from->setInt(RM_PortID, toInt(w[4]));
      Elem* to = wire->child(Elem::Port);
      to->setText(RM_PortComponentID, w[6]);
      to->setInt(RM_PortID, toInt(w[7]));
      wire->setSub(RM_WireFromPort, from);
      wire->setSub(RM_WireToPort, to);
      wl.items.push_back(wire);
    } else if (k == "job" && w.size() >= 2) {
      snap.jobs[w[1]] = w;
    } else if (k == "partition" && w.size() >= 2) {
      snap.partitions.push_back(partitionLine(w, Opts(w, 2)));
    } else if (k == "fail" && w.size() >= 3) {
      Fault f;
      f.op = w[1];
      size_t i = 2;
      if (i < w.size() && w[i] != "rc" && w[i] != "after") f.spec = toInt(w[i++]);
      for (; i + 1 < w.size(); i += 2) {
        if (w[i] == "rc") f.rc = toInt(w[i + 1]);
        else if (w[i] == "after") f.after = toInt(w[i + 1]);
      }
      snap.faults.push_back(f);
    } else {
      return bad("unknown line");
    }
  }
  // BPs without node card lines get their defaults; node cards without I/O node lines get
  // as many I/O nodes as they count.
  for (const auto& [id, bp] : snap.bps) {
    Elem::List& l = cardList(id);
    Elem* holder = snap.cards[id].get();
    if (l.items.empty()) {
      const int n = cardDefaults[id].first, ions = cardDefaults[id].second;
      for (int c = 0; c < n; ++c) {
        Elem* nc = holder->child(Elem::NodeCard);
        char name[16];
        snprintf(name, sizeof name, "N%02d", c);
        nc->setText(RM_NodeCardID, name);
        nc->setInt(RM_NodeCardQuarter, n >= 4 ? c / (n / 4) : c);
        nc->setInt(RM_NodeCardState, 0);
        nc->setInt(RM_NodeCardIONodes, ions);
        nc->setByte(RM_NodeCardSDB, 0);
        nc->setText(RM_NodeCardPartID, "");
        nc->setInt(RM_NodeCardPartState, 0);
        nc->list(RM_NodeCardIONodeNum, RM_NodeCardFirstIONode, RM_NodeCardNextIONode);
        l.items.push_back(nc);
      }
    }
    for (Elem* nc : l.items) {
      Elem::List& il = nc->list(RM_NodeCardIONodeNum, RM_NodeCardFirstIONode, RM_NodeCardNextIONode);
      for (int j = static_cast<int>(il.items.size()); j < nc->number(RM_NodeCardIONodes); ++j) {
        Elem* io = nc->child(Elem::IONode);
        char name[16];
        snprintf(name, sizeof name, "J%02d", j);
        io->setText(RM_IONodeID, name);
        io->setText(RM_IONodeIP, "10.0.0." + std::to_string(j + 1));
        io->setText(RM_IONodePartID, "");
        io->setInt(RM_IONodePartState, 0);
        il.items.push_back(io);
      }
    }
  }
  return true;
}

// The state file as it reads now: the kept reading while the file's text is the same, else
// a new one (then its partitions and tables are taken in afresh). Null when the file can not
// be read or parsed (error says why); the kept reading is dropped then.
const Snapshot* currentState(std::string& error) {
  Sim& s = sim();
  const char* path = getenv("ZQ_GXSIM_STATE");
  if (!path || !*path) {
    error = "ZQ_GXSIM_STATE is not set";
    s.state.reset();
    return nullptr;
  }
  std::string content;
  FILE* f = fopen(path, "rb");
  bool read = f != nullptr;
  if (f) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    read = !ferror(f);
    fclose(f);
  }
  if (!read) {
    error = std::string("can not read ") + path;
    s.state.reset();
    return nullptr;
  }
  if (s.state && s.state->content == content) return s.state.get();
  auto snap = std::make_shared<Snapshot>();
  s.state.reset();
  if (!parseState(path, content, *snap, error)) return nullptr;
  snap->content = std::move(content);
  s.state = std::move(snap);
  s.takenIn = false;
  return s.state.get();
}

// A copy of an element with everything a caller can reach from it: its fields, the items of
// its lists and the elements its fields name, each made a child of the copy.
void copyInto(Elem* to, const Elem* from) {
  to->fields = from->fields;
  for (auto& [spec, v] : to->fields)
    if (v.form == Elem::Value::Sub && v.sub) {
      Elem* c = to->child(v.sub->kind);
      copyInto(c, v.sub);
      v.sub = c;
    }
  for (const auto& l : from->lists) {
    Elem::List& nl = to->list(l->countSpec, l->firstSpec, l->nextSpec);
    nl.countOverride = l->countOverride;
    nl.items.reserve(l->items.size());
    for (Elem* item : l->items) {
      Elem* c = to->child(item->kind);
      copyInto(c, item);
      nl.items.push_back(c);
    }
  }
}

// What the partitions need of a reading: the switches' BPs and dimensions, the node cards'
// I/O node counts, and the file's partitions not taken in before. Once per reading, and
// again after a reset.
void takeIn(const Snapshot& snap) {
  Sim& s = sim();
  if (s.takenIn) return;
  s.switchInfo = snap.switches;
  s.psets = snap.psets;
  s.cardIONodes.clear();
  for (const auto& [bp, holder] : snap.cards)
    for (const auto& l : holder->lists)
      for (const Elem* nc : l->items) s.cardIONodes[bp + "/" + nc->text(RM_NodeCardID)] = nc->number(RM_NodeCardIONodes);
  for (const PartitionRec& p : snap.partitions)
    if (s.seeded.insert(p.id).second) s.partitions[p.id] = p;
  s.takenIn = true;
}

// Reads the state file again for the partitions' sake; a file that can not be read changes
// nothing.
void refreshFromFile() {
  std::string error;
  if (const Snapshot* snap = currentState(error)) takeIn(*snap);
}

}  // namespace

extern "C" {

int rm_get_GX(rm_GX_t** out) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!out) return 1;
  std::string error;
  const Snapshot* snap = currentState(error);
  if (!snap) {
    s.lastError = error;
    say(1, "gxsim: %s\n", error.c_str());
    return 1;
  }
  s.faults = snap->faults;
  takeIn(*snap);
  if (int rc = faultFor("get_GX")) return rc;
  s.lastMachine = s.state;
  Elem* m = new Elem(Elem::Machine);
  copyInto(m, snap->machine.get());
  say(3, "gxsim: machine snapshot with %zu BPs\n", snap->bps.size());
  *out = giveHandle(m);
  return 0;
}

int rm_free_GX(rm_GX_t* m) {
  std::lock_guard<std::mutex> lk(sim().mu);
  if (int rc = faultFor("free_GX")) {
    takeHandle(m, Elem::Machine);  // a failed release still lets go of the memory
    return rc;
  }
  return takeHandle(m, Elem::Machine);
}

int rm_get_data(rm_element_t* h, int spec, void* out) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lk(s.mu);
  forgetFreedTexts();
  if (!h || !out) return 1;
  if (int rc = faultFor("get_data", spec)) return rc;
  for (auto& lp : h->lists) {
    Elem::List& l = *lp;
    if (spec == l.countSpec) {
      *static_cast<int*>(out) =
          l.countOverride >= 0 ? l.countOverride : static_cast<int>(l.items.size());
      return 0;
    }
    if (spec == l.firstSpec || spec == l.nextSpec) {
      if (spec == l.firstSpec) l.cursor = 0;
      if (l.cursor >= l.items.size()) return 3;  // past the end
      Elem* item = l.items[l.cursor++];
      if (item->kind == Elem::Text) {
        *static_cast<char**>(out) = giveText(item->text(0));
      } else if (item->kind == Elem::Conn) {
        rm_connection_t* c = static_cast<rm_connection_t*>(out);
        c->toPort = item->number(0);
        c->fromPort = item->number(1);
        c->partitionId = giveText(item->text(2));
        c->partitionState = item->number(3);
      } else {
        *static_cast<rm_element_t**>(out) = item;
      }
      return 0;
    }
  }
  const Elem::Value* found = spec < 0 ? nullptr : h->find(spec);
  if (!found) return 2;
  const Elem::Value& v = *found;
  switch (v.form) {
    case Elem::Value::Int: *static_cast<int*>(out) = v.v[0]; break;
    case Elem::Value::Byte: *static_cast<unsigned char*>(out) = static_cast<unsigned char>(v.v[0]); break;
    case Elem::Value::Int3: memcpy(out, v.v, sizeof v.v); break;
    case Elem::Value::Text: *static_cast<char**>(out) = giveText(v.text); break;
    case Elem::Value::Sub: *static_cast<rm_element_t**>(out) = v.sub; break;
  }
  return 0;
}

int rm_set_data(rm_element_t* h, int spec, const void* value) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!h || !value) return 1;
  if (int rc = faultFor("set_data", spec)) return rc;
  const int field = spec % 1000;
  auto element = [&](int first) {
    // An element of a list: copied whole into the record.
    Elem* src = const_cast<Elem*>(static_cast<const Elem*>(value));
    Elem* c = h->child(src->kind);
    copyInto(c, src);
    h->list(first - 1, first, first + 1).items.push_back(c);
  };
  if (h->kind == Elem::Partition) {
    switch (spec) {
      case 10000: case 10004: case 10008: case 10009: case 10010: case 10011: case 10012:
        h->setText(spec, static_cast<const char*>(value));
        return 0;
      case 10005: h->setByte(spec, *static_cast<const unsigned char*>(value)); return 0;
      case 10014: case 10015: element(10014); return 0;
      case 10017: case 10018: element(10017); return 0;
      case 10020: case 10021: element(10020); return 0;
      default: h->setInt(spec, *static_cast<const int*>(value)); return 0;
    }
  }
  if (h->kind == Elem::Switch && (spec == RM_SwitchFirstConnection || spec == RM_SwitchNextConnection)) {
    const rm_connection_t* c = static_cast<const rm_connection_t*>(value);
    Elem* e = h->child(Elem::Conn);
    e->setInt(0, c->toPort);
    e->setInt(1, c->fromPort);
    e->setText(2, c->partitionId ? c->partitionId : "");
    e->setInt(3, c->partitionState);
    h->list(RM_SwitchConnNum, RM_SwitchFirstConnection, RM_SwitchNextConnection).items.push_back(e);
  } else if (h->kind == Elem::NodeCard && (spec == RM_NodeCardFirstIONode || spec == RM_NodeCardNextIONode)) {
    element(RM_NodeCardFirstIONode);
  } else if (field == 0) {
    h->setText(spec, static_cast<const char*>(value));
  } else if (spec == RM_BPSDB || spec == RM_NodeCardSDB) {
    h->setByte(spec, *static_cast<const unsigned char*>(value));
  } else {
    h->setInt(spec, *static_cast<const int*>(value));
  }
  return 0;
}

namespace {

// A partition as the control system reports it (the field numbers of the partition
// management: 10000 id, 10001 state, 10003 connection, 10004 description, 10005 small,
// 10006 I/O nodes per BP, 10008 owner, 10009 boot option, 10010-10012 images, then the lists
// of BPs, switches, node cards and users).
Elem* partitionHandle(const PartitionRec& p) {
  const Sim& s = sim();
  Elem* e = new Elem(Elem::Partition);
  e->setText(10000, p.id);
  e->setInt(10001, p.state);
  e->setInt(10003, p.connection);
  e->setText(10004, p.description);
  e->setByte(10005, p.small);
  e->setInt(10006, p.psets >= 0 ? p.psets : s.psets);
  e->setText(10008, p.owner);
  e->setText(10009, p.options);
  for (int i = 0; i < 3; ++i) e->setText(10010 + i, p.images[i]);
  Elem::List& bl = e->list(10013, 10014, 10015);
  for (const std::string& b : p.bps) {
    Elem* c = e->child(Elem::BP);
    c->setText(RM_BPID, b);
    c->setInt(RM_BPState, 0);
    bl.items.push_back(c);
  }
  Elem::List& sl = e->list(10016, 10017, 10018);
  for (const auto& [id, conns] : p.switches) {
    Elem* sw = e->child(Elem::Switch);
    auto known = s.switchInfo.find(id);
    sw->setText(RM_SwitchID, id);
    sw->setText(RM_SwitchBPID, known == s.switchInfo.end() ? "" : known->second.bp);
    sw->setInt(RM_SwitchDim, known == s.switchInfo.end() ? 0 : known->second.dim);
    sw->setInt(RM_SwitchState, 0);
    Elem::List& cl = sw->list(RM_SwitchConnNum, RM_SwitchFirstConnection, RM_SwitchNextConnection);
    for (const auto& [from, to] : conns) {
      Elem* c = sw->child(Elem::Conn);
      c->setInt(0, to);
      c->setInt(1, from);
      c->setText(2, p.id);
      c->setInt(3, p.state);
      cl.items.push_back(c);
    }
    sl.items.push_back(sw);
  }
  Elem::List& nl = e->list(10019, 10020, 10021);
  for (const auto& [id, ions] : p.nodeCards) {
    Elem* nc = e->child(Elem::NodeCard);
    nc->setText(RM_NodeCardID, id);
    auto total = p.bps.empty() ? s.cardIONodes.end() : s.cardIONodes.find(p.bps[0] + "/" + id);
    nc->setInt(RM_NodeCardIONodes, total == s.cardIONodes.end() ? 2 : total->second);
    Elem::List& il = nc->list(RM_NodeCardIONodeNum, RM_NodeCardFirstIONode, RM_NodeCardNextIONode);
    for (const std::string& io : ions) {
      Elem* c = nc->child(Elem::IONode);
      c->setText(RM_IONodeID, io);
      il.items.push_back(c);
    }
    nl.items.push_back(nc);
  }
  Elem::List& ul = e->list(10022, 10023, 10024);
  for (const std::string& u : p.users) {
    Elem* c = e->child(Elem::Text);
    c->setText(0, u);
    ul.items.push_back(c);
  }
  return e;
}

PartitionRec* findPartition(const char* id) {
  if (!id) return nullptr;
  auto it = sim().partitions.find(id);
  return it == sim().partitions.end() ? nullptr : &it->second;
}

}  // namespace

// Every partition whatever the state mask: which states a mask selects is the control
// system's business, and the negotiator's masks ask for all that matter to it.
int rm_get_partitions(int, rm_element_t** list) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!list) return 1;
  if (int rc = faultFor("get_partitions")) return rc;
  refreshFromFile();
  Elem* l = new Elem(Elem::PartitionList);
  Elem::List& items = l->list(9000, 9001, 9002);
  for (auto& [id, p] : s.partitions) {
    Elem* e = partitionHandle(p);
    l->owned.emplace_back(e);
    e->parent = l;
    items.items.push_back(e);
  }
  *list = giveHandle(l);
  return 0;
}

int rm_free_partition_list(rm_element_t* l) {
  std::lock_guard<std::mutex> lk(sim().mu);
  return takeHandle(l, Elem::PartitionList);
}

int rm_get_partition(const char* id, rm_element_t** out) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!out) return 1;
  if (int rc = faultFor("get_partition")) return rc;
  refreshFromFile();
  PartitionRec* p = findPartition(id);
  if (!p) return 4;
  *out = giveHandle(partitionHandle(*p));
  return 0;
}

int rm_free_partition(rm_element_t* p) {
  std::lock_guard<std::mutex> lk(sim().mu);
  return takeHandle(p, Elem::Partition);
}

int rm_new_partition(rm_element_t** out) {
  std::lock_guard<std::mutex> lk(sim().mu);
  if (!out) return 1;
  if (int rc = faultFor("new_partition")) return rc;
  *out = giveHandle(new Elem(Elem::Partition));
  return 0;
}

int rm_add_partition(rm_element_t* h) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!h || !s.handles.count(h) || h->kind != Elem::Partition) return 1;
  if (int rc = faultFor("add_partition")) return rc;
  PartitionRec p;
  p.id = h->text(10000);
  if (p.id.empty()) return 1;
  if (s.partitions.count(p.id)) return -6;  // the id is in use
  p.owner = h->text(10008);
  p.description = h->text(10004);
  p.options = h->text(10009);
  p.connection = h->number(10003);
  p.small = h->number(10005);
  for (int i = 0; i < 3; ++i) p.images[i] = h->text(10010 + i);
  for (const auto& lp : h->lists) {
    const Elem::List& l = *lp;
    for (Elem* item : l.items) {
      if (l.firstSpec == 10014) p.bps.push_back(item->text(RM_BPID));
      if (l.firstSpec == 10017) {
        std::vector<std::pair<int, int>> conns;
        for (const auto& cl : item->lists)
          for (Elem* c : cl->items) conns.push_back({c->number(1), c->number(0)});
        p.switches.push_back({item->text(RM_SwitchID), conns});
      }
      if (l.firstSpec == 10020) {
        std::vector<std::string> ions;
        for (const auto& il : item->lists)
          for (Elem* io : il->items) ions.push_back(io->text(RM_IONodeID));
        p.nodeCards.push_back({item->text(RM_NodeCardID), ions});
      }
    }
  }
  s.partitions[p.id] = p;
  s.seeded.insert(p.id);
  return 0;
}

int rm_modify_partition(const char* id, int field, const void* value) {
  std::lock_guard<std::mutex> lk(sim().mu);
  if (int rc = faultFor("modify_partition")) return rc;
  PartitionRec* p = findPartition(id);
  if (!p || !value) return 4;
  const char* text = static_cast<const char*>(value);
  if (field == 0) p->owner = text;
  else if (field >= 2 && field <= 4) p->images[field - 2] = text;
  else if (field == 5) p->options = text;
  else return 2;
  return 0;
}

int rm_remove_partition(const char* id) {
  std::lock_guard<std::mutex> lk(sim().mu);
  if (int rc = faultFor("remove_partition")) return rc;
  if (!findPartition(id)) return 4;
  sim().partitions.erase(id);
  return 0;
}

int pm_create_partition(const char* id) {
  std::lock_guard<std::mutex> lk(sim().mu);
  if (int rc = faultFor("create_partition")) return rc;
  PartitionRec* p = findPartition(id);
  if (!p) return 4;
  p->state = 2;  // READY: the simulator boots at once
  return 0;
}

int pm_destroy_partition(const char* id) {
  std::lock_guard<std::mutex> lk(sim().mu);
  if (int rc = faultFor("destroy_partition")) return rc;
  PartitionRec* p = findPartition(id);
  if (!p) return 4;
  p->state = 0;
  return 0;
}

int rm_add_part_user(const char* id, const char* user) {
  std::lock_guard<std::mutex> lk(sim().mu);
  if (int rc = faultFor("add_part_user")) return rc;
  PartitionRec* p = findPartition(id);
  if (!p || !user) return 4;
  p->users.push_back(user);
  return 0;
}

int rm_remove_part_user(const char* id, const char* user) {
  std::lock_guard<std::mutex> lk(sim().mu);
  if (int rc = faultFor("remove_part_user")) return rc;
  PartitionRec* p = findPartition(id);
  if (!p || !user) return 4;
  for (auto it = p->users.begin(); it != p->users.end(); ++it)
    if (*it == user) {
      p->users.erase(it);
      return 0;
    }
  return 4;
}

int rm_get_jobs(int, rm_element_t** list) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!list) return 1;
  if (int rc = faultFor("get_jobs")) return rc;
  std::string error;
  const Snapshot* snap = currentState(error);
  if (!snap) return 1;
  Elem* l = new Elem(Elem::JobList);
  Elem::List& items = l->list(11000, 11001, 11002);
  for (const auto& [id, words] : snap->jobs) {
    Opts o(words, 2);
    Elem* j = l->child(Elem::Job);
    j->setText(12000, id);
    j->setText(12001, o.text("partition"));
    j->setInt(12002, o.num("state", 2));
    j->setInt(12006, o.num("dbid", 0));
    items.items.push_back(j);
  }
  *list = giveHandle(l);
  return 0;
}

int rm_free_job_list(rm_element_t* l) {
  std::lock_guard<std::mutex> lk(sim().mu);
  return takeHandle(l, Elem::JobList);
}

// The node cards as the last machine snapshot read them: freeing the machine first leaves a
// node card list whole.
int rm_get_nodecards(const char* bpId, rm_element_t** list) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!list || !bpId) return 1;
  if (int rc = faultFor("get_nodecards")) return rc;
  if (!s.lastMachine) return 4;
  auto it = s.lastMachine->cards.find(bpId);
  if (it == s.lastMachine->cards.end()) return 4;
  Elem* l = new Elem(Elem::NodeCardList);
  copyInto(l, it->second.get());
  *list = giveHandle(l);
  return 0;
}

int rm_free_nodecard_list(rm_element_t* l) {
  std::lock_guard<std::mutex> lk(sim().mu);
  return takeHandle(l, Elem::NodeCardList);
}

#define ZQ_GXSIM_NEW_FREE(name, kind, opname)                \
  int rm_new_##name(rm_element_t** out) {                    \
    std::lock_guard<std::mutex> lk(sim().mu);                \
    if (!out) return 1;                                      \
    if (int rc = faultFor("new_" opname)) return rc;         \
    *out = giveHandle(new Elem(Elem::kind));                 \
    return 0;                                                \
  }                                                          \
  int rm_free_##name(rm_element_t* h) {                      \
    std::lock_guard<std::mutex> lk(sim().mu);                \
    return takeHandle(h, Elem::kind);                        \
  }
ZQ_GXSIM_NEW_FREE(BP, BP, "BP")
ZQ_GXSIM_NEW_FREE(switch, Switch, "switch")
ZQ_GXSIM_NEW_FREE(nodecard, NodeCard, "nodecard")
ZQ_GXSIM_NEW_FREE(ionode, IONode, "ionode")
#undef ZQ_GXSIM_NEW_FREE

int setSayMessageParams(FILE* stream, int verbosity) {
  std::lock_guard<std::mutex> lk(sim().mu);
  sim().sayStream = stream;
  sim().sayVerbosity = verbosity;
  return 0;
}

// ---- the check counters (tests) ----

void gxsim_check(gxsim_counts* out) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lk(s.mu);
  out->handles = static_cast<int>(s.handles.size());
  out->badFrees = s.badFrees;
  out->handlesGiven = s.handlesGiven;
  out->textsGiven = s.textsGiven;
  out->texts = -1;
  if (OwnershipFn own = ownership()) {
    int live = 0;
    for (void* p : s.texts) live += own(p) ? 1 : 0;
    out->texts = live;
  }
}

void gxsim_reset() {
  Sim& s = sim();
  std::lock_guard<std::mutex> lk(s.mu);
  s.partitions.clear();
  s.seeded.clear();
  s.takenIn = false;  // the file's partitions come in again at the next reading
  s.faults.clear();
  s.texts.clear();
  s.badFrees = s.handlesGiven = s.textsGiven = 0;
}

void gxsim_say(int level, const char* text) {
  std::lock_guard<std::mutex> lk(sim().mu);
  say(level, "%s", text);
}

}  // extern "C"
