/*
 * Keeps a machine record: moves it over a stream, fills it from its configuration stanza and
 * answers lookups on its adapters and names. The fields table drives the plain fields in
 * encodeFields, fetch and do_insert, while adapters, resources, run policy and processor managers
 * have branches of their own. Encoding a record and storing what was decoded for it share a
 * striped lock chosen by the record's address. init stamps the record with the global
 * configuration count, which isCurrent compares later. register_model_kinds installs the functions
 * that create these kinds, so it has to run before the factory is asked for them.
 */
#include "lib/model/ZqMachine.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "lib/model/CpuManager.h"
#include "lib/trans/MachineQueue.h"
#include "lib/model/MachineUsage.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqClass.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqResource.h"
#include "lib/model/ZqSwitchTable.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextFactory.h"

// The name (25001) is the registry's and comes first; the other plain fields follow in this
// order.
const RecordField<ZqMachine> ZqMachine::fields[] = {
    {SPEC_MachineArch, "Arch", &ZqMachine::architecture},
    {SPEC_MachineOpSys, "OpSys", &ZqMachine::opsys},
    {SPEC_MachineSubnet, "Subnet", &ZqMachine::subnet},
    {SPEC_MachineCpus, "Cpus", &ZqMachine::cpus},
    {SPEC_MachineCustomMetric, "CustomMetric", &ZqMachine::custom_metric},
    {SPEC_MachineMasterNodeExclusive, "MasterNodeExclusive", &ZqMachine::master_node_exclusive},
    {SPEC_MachineOperatingSystem, "MachOperatingSystem", &ZqMachine::mach_operating_system},
    {SPEC_MachineDisk, "Disk", &ZqMachine::disk},
    {SPEC_MachineFreeRealMemory, "FreeRealMemory", &ZqMachine::free_real_memory},
    {SPEC_MachineTotalMemory, "TotalMemory", &ZqMachine::total_real_memory},
    {SPEC_MachineMemory, "Memory", &ZqMachine::real_memory},
    {SPEC_MachineSwap, "Swap", &ZqMachine::swap_space},
    {SPEC_MachineTmp, "Tmp", &ZqMachine::tmp},
    {SPEC_MachineLargePageSize, "LargePageSize", &ZqMachine::large_page_size},
    {SPEC_MachineLargePageCount, "LargePageCount", &ZqMachine::large_page_count},
    {SPEC_MachineLargePageFree, "LargePageFree", &ZqMachine::large_page_free},
    {SPEC_MachineLargePageMemory, "LargePageMemory", &ZqMachine::large_page_real_memory},
    {SPEC_MachinePagesFreed, "PagesFreed", &ZqMachine::pages_freed},
    {SPEC_MachinePagesPagedIn, "PagesPagedIn", &ZqMachine::pages_paged_in},
    {SPEC_MachinePagesPagedOut, "PagesPagedOut", &ZqMachine::pages_paged_out},
    {SPEC_MachinePagesScanned, "PagesScanned", &ZqMachine::pages_scanned},
    {SPEC_MachineLoadAvg, "LoadAvg", &ZqMachine::load_average},
    {SPEC_MachineSpeed, "Speed", &ZqMachine::machine_speed},
    {SPEC_MachineHierarchicalLevelDelay, "HierarchicalLevelDelay", &ZqMachine::hierarchical_level_delay},
    {SPEC_MachineKeyboardIdle, "KeyboardIdle", &ZqMachine::keyboard_idle},
    {SPEC_MachineStartdConfigTime, "StartdConfigTime", &ZqMachine::startd_configtime},
    {SPEC_MachineStartdMicrosecTime, "StartdMicrosecTime", &ZqMachine::startd_microsec_time},
    {SPEC_MachineStartdEnteredState, "EnteredCurrentState", &ZqMachine::startd_enteredstate},
    {SPEC_MachineStartdRunning, "StartdRunning", &ZqMachine::startd_running},
    {SPEC_MachineStartdCkptVersion, "CkptVersion", &ZqMachine::startd_ckptversion},
    {SPEC_MachineStartdState, "State", &ZqMachine::startd_state},
    {SPEC_MachineZqVersion, "ZQ_Version", &ZqMachine::startd_zqversion},
    {SPEC_MachineMaxStarters, "MaxStarters", &ZqMachine::max_starters},
    {SPEC_MachineScheddState, "ScheddState", &ZqMachine::schedd_state},
    {SPEC_MachineStartExpr, "START", &ZqMachine::start_expr},
    {SPEC_MachineSuspendExpr, "SUSPEND", &ZqMachine::suspend_expr},
    {SPEC_MachineContinueExpr, "CONTINUE", &ZqMachine::continue_expr},
    {SPEC_MachineVacateExpr, "VACATE", &ZqMachine::vacate_expr},
    {SPEC_MachineKillExpr, "KILL", &ZqMachine::kill_expr},
    {SPEC_MachineFeatures, "Feature", &ZqMachine::feature_list},
    {SPEC_MachinePools, "Pool", &ZqMachine::pool_list},
    {SPEC_MachineSteps, "Steps", &ZqMachine::step_list},
    {SPEC_MachineReservationList, "Reservations", &ZqMachine::reservation_list},
    {SPEC_MachineSmtState, "SmtState", &ZqMachine::smt_state},
    {SPEC_MachineRSetSupport, "RSetSupport", &ZqMachine::rset_support},
    {SPEC_MachineLevel, "Level", &ZqMachine::machine_level},
    {SPEC_MachineScheddRunning, "ScheddRunning", &ZqMachine::schedd_running},
    {SPEC_MachineScheddPending, "ScheddPending", &ZqMachine::schedd_pending},
    {SPEC_MachineScheddStarting, "ScheddStarting", &ZqMachine::schedd_starting},
    {SPEC_MachineScheddIdle, "ScheddIdle", &ZqMachine::schedd_idle},
    {SPEC_MachineScheddUnexpanded, "ScheddUnexpanded", &ZqMachine::schedd_unexpanded},
    {SPEC_MachineScheddHeld, "ScheddHeld", &ZqMachine::schedd_held},
    {SPEC_MachineScheddRemoved, "ScheddRemoved", &ZqMachine::schedd_removed},
    {SPEC_MachineScheddRemovedPending, "ScheddRemovedPending", &ZqMachine::schedd_removed_pending},
    {SPEC_MachineScheddCompleted, "ScheddCompleted", &ZqMachine::schedd_completed},
    {SPEC_MachineScheddTotalJobs, "ScheddTotalJobs", &ZqMachine::schedd_total_jobs},
    {SPEC_MachineReservationPermitted, "ReservationPermitted", &ZqMachine::reservation_permitted},
    {SPEC_None, nullptr, &ZqMachine::cpus},
};

namespace {

// The reference traces are written only with both the reference and the machine categories.
bool tracing_refs() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE); }

}  // namespace

// The count is taken at construction, so a new record reports itself current even if init never
// runs on it.
ZqMachine::ZqMachine()
    : feature_list(0, 5), pool_list(0, 5), step_list(0, 5),
      config_count_(ZqConfig::global_config_count.load()) {
  adapters.ownsElements = 1;
  resources.ownsElements = 1;
}

// A record stamped at count 3 answers 1 while the global count is 3 and 0 once it reaches 4.
// Running init again stamps it with the new count.
int ZqMachine::isCurrent() const { return config_count_ == ZqConfig::global_config_count.load(); }

// The queue is shut down before the record's reference is dropped. The queue is counted, so
// another holder may keep the object alive after this, but by then it has already been told to
// stop.
ZqMachine::~ZqMachine() {
  if (master_starter_queue_) {
    master_starter_queue_->shutdown();
    master_starter_queue_->rel_ref("ZqMachine::~ZqMachine()");
  }
}

// The first call decides the port. After a call with 9000, a call with 9001 returns at once and
// the queue for 9000 stays.
void ZqMachine::initMasterStarter(int port) {
  if (master_starter_queue_ != nullptr) return;
  // The queue's constructor takes its first reference (traced), the record's, and makes and
  // references its end-of-transmission command; its delivery thread starts with the first
  // transaction queued.
  master_starter_queue_ = new MachineStreamQueue(nullptr, port);
}

namespace {

// A child record under its field number; nothing when there is none.
int route_child(ZqStream& stream, ZQ_Specification spec, Context* child) {
  // A missing child counts as success and writes nothing, not even its number, so the reader sees
  // no trace of it and the chain of && in encodeFields goes on to the next child.
  if (child == nullptr) return 1;
  int number = spec;
  return stream.route(number) && child->route(stream) ? 1 : 0;
}

}  // namespace

namespace {
// A registered machine is decoded in place by every record that names it, and records are
// read on many threads at once, while other threads send it: a replaced run policy or
// processor manager is freed once, and a send never reads one being freed or a list being
// merged into. Striped by the machine's address, recursive for a record that names the
// machine again inside it. Values are read from the peer before the lock is taken and a send
// encodes into memory under it, so the lock never waits on the network.
std::recursive_mutex& decodeLock(const void* machine) {
  // Being local to the function, the array is built on the first call, and the language makes that
  // construction happen once even when several threads arrive together.
  static std::recursive_mutex locks[64];
  // The shift drops the low four address bits, which vary little between heap objects and would
  // crowd the stripes. Address 0x1040 becomes 0x104, or 260, and 260 % 64 picks lock 4. Machines
  // 1024 bytes apart share a stripe, so one may wait for the other although their data is
  // separate.
  return locks[(reinterpret_cast<uintptr_t>(machine) >> 4) % 64];
}
}  // namespace

// Works in two steps: encodeFields fills a private buffer under the lock, then putApart sends that
// buffer. The inner braces end the guard's life before the send; without them a slow peer would
// hold up the other threads using this stripe.
int ZqMachine::encode(ZqStream& stream) {
  std::vector<char> body;
  {
    std::lock_guard<std::recursive_mutex> guard(decodeLock(this));
    if (!stream.encodeApart([this](ZqStream& out) { return encodeFields(out); }, body)) return 0;
  }
  return stream.putApart(body);
}

// Writes the name, then the plain fields in table order, then the two lists, then the optional
// children. The first failure returns 0 and the rest is not attempted. It takes no lock itself and
// relies on encode holding it, because the run policy and managers are read through raw pointers
// here.
int ZqMachine::encodeFields(ZqStream& stream) {
  if (!route_variable(stream, SPEC_MachineFieldName) ||
      !record_fields::encode(*this, fields, stream))
    return 0;
  int number = SPEC_MachineAdapters;
  if (!stream.route(number) || !adapters.route(stream)) return 0;
  number = SPEC_MachineResources;
  if (!stream.route(number) || !resources.route(stream)) return 0;
  return route_child(stream, SPEC_MachineRunpolicy, runpolicy_.get()) &&
         route_child(stream, SPEC_MachineCpuManager, sentProcessorManager(SPEC_MachineCpuManager)) &&
         route_child(stream, SPEC_MachineMcmManager, sentProcessorManager(SPEC_MachineMcmManager)) &&
         route_child(stream, SPEC_MachinePCoreManager,
                     sentProcessorManager(SPEC_MachinePCoreManager));
}

// Hands out a borrowed pointer: the record keeps ownership, and the manager may be replaced by a
// decode as soon as the lock is released. Null means there is no such manager, which route_child
// skips.
Context* ZqMachine::sentProcessorManager(ZQ_Specification spec) const {
  switch (spec) {
    case SPEC_MachineCpuManager: return cpu_manager_.get();
    case SPEC_MachineMcmManager: return mcm_manager_.get();
    case SPEC_MachinePCoreManager: return pcore_manager_.get();
    default: return nullptr;
  }
}

// Builds an empty manager for decode to fill. An installed allocator wins over the built-in class,
// and each of the three is tested separately, so a table with only cpuMgr set still gets the plain
// McmManager and PCoreManager. The caller owns the result.
Context* ZqMachine::makeProcessorManager(ZQ_Specification spec) {
  // Loaded once into a local, so the null tests and the call below look at the same table even if
  // another thread installs a new one in between.
  const ProcessorAllocators* a = processor_allocators.load();
  switch (spec) {
    case SPEC_MachineCpuManager:
      return a && a->cpuMgr ? a->cpuMgr() : new CpuManager;
    case SPEC_MachineMcmManager:
      return a && a->mcmMgr ? a->mcmMgr() : new McmManager;
    default:
      return a && a->pcoreMgr ? a->pcoreMgr() : new PCoreManager;
  }
}

// Takes ownership and frees the manager held before, so the caller must hold the decode lock. The
// casts are unchecked: the object must come from makeProcessorManager with the same spec,
// otherwise a record of one class would be stored as another.
void ZqMachine::takeProcessorManager(ZQ_Specification spec, Context* manager) {
  switch (spec) {
    case SPEC_MachineCpuManager: cpu_manager_.reset(static_cast<CpuManager*>(manager)); break;
    case SPEC_MachineMcmManager: mcm_manager_.reset(static_cast<McmManager*>(manager)); break;
    default: pcore_manager_.reset(static_cast<PCoreManager*>(manager)); break;
  }
}


// Reads one numbered part of the record and stores it. There are three ways: the lists are merged
// into the live objects, the run policy and managers are built aside and swapped in, and the other
// fields are read as a plain element and passed to insertDecoded. A return of 0 means the part was
// not accepted.
int ZqMachine::decode(ZQ_Specification spec, ZqStream& stream) {
  switch (spec) {
    case SPEC_MachineAdapters:
    case SPEC_MachineResources: {
      // Merged in place: the rest of the record is read before the lock is taken.
      if (!stream.readAhead(stream.decodeLimit())) return 0;
      // This branch holds the lock during the whole decode, because route_decode writes straight
      // into the live list. The other branches need it only for the final store.
      std::lock_guard<std::recursive_mutex> guard(decodeLock(this));
      Element* target = spec == SPEC_MachineAdapters ? static_cast<Element*>(&adapters)
                                                     : static_cast<Element*>(&resources);
      Element* list = target;
      // route_decode takes the pointer by reference and may leave it pointing elsewhere. The
      // comparison with target confirms that the data went into this record's own list and not
      // into some other element.
      return Element::route_decode(stream, list) && list == target ? 1 : 0;
    }
    case SPEC_MachineRunpolicy: {
      // Decoded whole before it replaces the policy in force.
      auto policy = std::make_unique<ZqRunpolicy>();
      Element* target = policy.get();
      // On failure the function leaves before the lock and before setRunpolicy, so the machine
      // keeps the policy it had and a half-read one is never installed.
      if (!Element::route_decode(stream, target) || target != policy.get()) return 0;
      std::lock_guard<std::recursive_mutex> guard(decodeLock(this));
      setRunpolicy(std::move(policy));
      return 1;
    }
    case SPEC_MachineCpuManager:
    case SPEC_MachineMcmManager:
    case SPEC_MachinePCoreManager: {
      // Held by a unique_ptr while it is being filled, so an early return frees the new manager
      // and leaves the old one in place.
      std::unique_ptr<Context> made(makeProcessorManager(spec));
      Element* target = made.get();
      if (!Element::route_decode(stream, target) || target != made.get()) return 0;
      std::lock_guard<std::recursive_mutex> guard(decodeLock(this));
      // release gives up ownership in the same statement that passes the pointer on, so exactly
      // one owner remains and the manager is not freed a second time when made goes out of scope.
      takeProcessorManager(spec, made.release());
      return 1;
    }
    default: {
      Element* value = nullptr;
      if (!Element::route_decode(stream, value)) return 0;
      std::lock_guard<std::recursive_mutex> guard(decodeLock(this));
      return insertDecoded(spec, value);
    }
  }
}

// Accepts either the record's name or its adapter_name, and the first adapter in list order that
// fits either one wins. The pointer is borrowed: no reference is taken for the caller.
ZqAdapter* ZqMachine::get_adapter(const char* n) {
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = adapters.list.next(cursor); a; a = adapters.list.next(cursor))
    if (strcmpx(a->name.data(), n) == 0 || strcmpx(a->adapter_name.data(), n) == 0) return a;
  return nullptr;
}

ZqAdapter* ZqMachine::get_adapter_by_ifname(const char* ifname) {
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = adapters.list.next(cursor); a; a = adapters.list.next(cursor))
    if (strcmpx(a->interface_name.data(), ifname) == 0) return a;
  return nullptr;
}

// The output is emptied first, so it holds only this machine's switch adapters and ends up empty
// when there are none. The isType test is what justifies the unchecked cast. The pointers are
// borrowed from the adapter list.
void ZqMachine::getSwitchAdapters(Vector<ZqSwitchAdapter*>& out) {
  out.clear();
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = adapters.list.next(cursor); a; a = adapters.list.next(cursor))
    if (a->isType(KIND_ZqSwitchAdapter)) out.insert(static_cast<ZqSwitchAdapter*>(a));
}

// Appends at the end without looking for an adapter of the same name. With two alike, get_adapter
// keeps returning the earlier one.
void ZqMachine::addAdapter(ZqAdapter* adapter) {
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  adapters.insert_last(adapter, cursor);
}

Element* ZqMachine::fetch(ZQ_Specification spec) {
  // The query listings ask for the name under their own number.
  if (spec == SPEC_MachineName || spec == SPEC_MachineFieldName)
    return Element::allocate_string(name());
  // The other plain fields are found by number in the table, so a field added there can be
  // fetched, inserted and encoded without a new case here.
  if (auto f = record_fields::find(fields, spec)) return record_fields::fetch(*this, *f);
  report_fetch_unknown(spec);
  return nullptr;
}

// A null value is accepted and changes nothing, both for the name and for the fields in the table.
// Numbers not in the table go to Context.
int ZqMachine::do_insert(ZQ_Specification spec, Element* value) {
  if (spec == SPEC_MachineFieldName) {
    if (value == nullptr) return 1;
    // The name is the registry's key: a record keeps the one it was registered under. It is
    // written only while empty, since other threads read the name of a live record unlocked.
    string text;
    value->to_string(text);
    // A record named "n1" accepts "n1" again and refuses "n2" with 0. A record with an empty name
    // takes whatever name comes first.
    if (text == name()) return 1;
    return name().length() == 0 ? (setName(text.data()), 1) : 0;
  }
  auto f = record_fields::find(fields, spec);
  if (f == nullptr) return Context::do_insert(spec, value);
  return value == nullptr ? 1 : record_fields::insert(*this, *f, value);
}

const ContextFieldName* ZqMachine::fieldNames() const {
  // Built once, on the first call, and never changed afterwards, so the pointer returned stays
  // valid for later callers. "Machine" and "Name" both lead to the same number. The entry with a
  // null name ends the list, and the loop over the table's names stops at the same kind of mark.
  static const std::vector<ContextFieldName> names = [] {
    std::vector<ContextFieldName> v{{"Machine", SPEC_MachineFieldName}};
    for (const ContextFieldName* n = record_fields::names(fields); n->name; ++n) v.push_back(*n);
    v.push_back({"Name", SPEC_MachineFieldName});
    v.push_back({nullptr, SPEC_None});
    return v;
  }();
  return names.data();
}

int ZqMachine::get_ref(const char* label) {
  string copied = name();
  // The count is kept from the base call and not read again for the trace, since another thread
  // may change it in between.
  int count = Context::get_ref(label);
  if (tracing_refs())
    dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", copied.data(),
             count, label ? label : "NULL");
  return count;
}

int ZqMachine::rel_ref(const char* label) {
  // The name is copied first: the record may be gone when the trace is written.
  string copied = name();
  int count = Context::rel_ref(label);
  if (tracing_refs())
    dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", copied.data(),
             count, label ? label : "NULL");
  return count;
}

// Can be run again on the same record. The stamp is set before the stanza is looked up, so a
// machine without a stanza still counts as current and keeps the values it had. The registered
// name is filled only when empty, while myName follows the argument. The stanza comes with a
// reference, which is dropped after use.
void ZqMachine::init(const string& name) {
  myName = name;
  config_count_ = ZqConfig::global_config_count.load();
  if (this->name().length() == 0) setName(name.data());
  ZqStanza* stanza = ZqConfig::get_stanza(name.data(), ZQ_STANZA_MACHINE);
  if (stanza == nullptr) return;
  initFromStanza(*stanza);
  stanza->rel_ref();
}

// Settings that are absent leave the record's present values alone, which matters when init runs a
// second time. Aliases are added to those already there, while features and pools are replaced as
// whole lists, and only when the stanza names at least one.
void ZqMachine::initFromStanza(const ZqSettings& s) {
  SimpleVector<string> words;
  s.get_list("alias", words);
  for (int i = 0; i < words.size(); ++i) addAlias(words[i].data());
  max_starters = s.get_int("max_starters", max_starters, 0);
  string speed = s.get_text("speed");
  if (speed.length() > 0) {
    char* end = nullptr;
    double v = strtod(speed.data(), &end);
    // The whole text has to be a number that is not negative: "1.5" is taken, while "1.5x" stops
    // at the x and leaves machine_speed as it was.
    if (end != nullptr && *end == '\0' && v >= 0) machine_speed = v;
  }
  if (s.is_set("arch")) architecture = s.get_text("arch");
  if (s.is_set("opsys")) opsys = s.get_text("opsys");
  struct {
    const char* key;
    string* into;
  } policy[] = {{"start", &start_expr},       {"suspend", &suspend_expr},
                {"continue", &continue_expr}, {"vacate", &vacate_expr},
                {"kill", &kill_expr}};
  for (auto& p : policy)
    if (s.is_set(p.key)) *p.into = s.get_text(p.key);
  if (s.get_list("feature", words) > 0) {
    feature_list.clear();
    for (int i = 0; i < words.size(); ++i) append_feature(words[i]);
  }
  if (s.get_list("pool_list", words) > 0) {
    // Cleared only after the stanza is known to give a list. The words are then judged one by one:
    // "3 x 5" logs the x and leaves pools 3 and 5.
    pool_list.clear();
    for (int i = 0; i < words.size(); ++i) {
      char* end = nullptr;
      long v = strtol(words[i].data(), &end, 10);
      if (end != nullptr && *end == '\0' && v >= 0 && v <= INT32_MAX)
        append_pool(static_cast<int>(v));
      else
        dprintfx(D_ALWAYS, "Machine %s: pool \"%s\" is not a pool number; ignored.\n",
                 name().data(), words[i].data());
    }
  }
}

namespace {

std::mutex hybrid_lock;
std::vector<ZQ_Type> hybrid_kinds;

}  // namespace

// Adding a kind twice leaves one entry. The list is shared by the whole process, so both this and
// isHybrid go through hybrid_lock.
void ZqMachine::markHybridKind(ZQ_Type kind) {
  std::lock_guard<std::mutex> hold(hybrid_lock);
  for (ZQ_Type k : hybrid_kinds)
    if (k == kind) return;
  hybrid_kinds.push_back(kind);
}

int ZqMachine::isHybrid(ZQ_Type kind) {
  std::lock_guard<std::mutex> hold(hybrid_lock);
  for (ZQ_Type k : hybrid_kinds)
    if (k == kind) return 1;
  return 0;
}

// Hybrid kinds report success without touching the record. For the others a default machine stanza
// must exist; without it 0 is returned and the record keeps its values and its old stamp.
int ZqMachine::reInit() {
  if (isHybrid(sub_type())) return 1;
  if (!default_is_initialized()) return 0;
  init(name());
  return 1;
}

int ZqMachine::default_is_initialized() {
  // Only the existence of the stanza matters here, so the reference that came with it is given
  // back at once.
  ZqStanza* dflt = ZqConfig::find_stanza("default", ZQ_STANZA_MACHINE);
  if (dflt == nullptr) return 0;
  dflt->rel_ref();
  return 1;
}

int ZqMachine::matches(Element* key) {
  string text;
  return key != nullptr && key->type() == KIND_String && hasName(key->to_string(text).data());
}

// A registered record that is not a ZqMachine gives null through the dynamic_cast. When a record
// is returned it carries a new reference, which the caller has to release with rel_ref, unlike the
// result of allocate.
ZqMachine* ZqMachine::locate(Element& key) {
  string text;
  auto* m = dynamic_cast<ZqMachine*>(Machine::find_machine(key.to_string(text).data()));
  if (m != nullptr) m->get_ref("static ZqMachine* ZqMachine::locate(Element&)");
  return m;
}

ZqMachine* ZqMachine::allocate(Element& key) {
  string text;
  // No reference for the caller: the registry keeps the record, and the lists that call this
  // take their own when they append it.
  return dynamic_cast<ZqMachine*>(Machine::get_machine(key.to_string(text).data()));
}

void ZqMachine::register_kind() {
  Machine::_allocFcn = []() -> Machine* {
    auto* m = new ZqMachine;
    // The registry's own reference: registered records live until clear_registry.
    m->Context::get_ref("registry");
    return m;
  };
  context_factory().add_context_allocator(KIND_ZqMachine,
                                          []() -> Context* { return new ZqMachine; });
}

void ZqMachine::register_model_kinds() {
  register_kind();
  ZqAdapter::register_kinds();
  ContextFactory& f = context_factory();
  f.add_context_allocator(KIND_ZqResource, []() -> Context* { return new ZqResource; });
  f.add_context_allocator(KIND_ZqResourceReq, []() -> Context* { return new ZqResourceReq; });
  f.add_context_allocator(KIND_ZqCluster, []() -> Context* { return new ZqCluster; });
  f.add_context_allocator(KIND_ZqMCluster, []() -> Context* { return new ZqMCluster; });
  f.add_context_allocator(KIND_ZqClass, []() -> Context* { return new ZqClass; });
  // CpuManager and McmManager share a kind: a decoder makes the richer record.
  f.add_context_allocator(KIND_CpuManager, []() -> Context* { return new McmManager; });
  // Modules and cores in a manager's list are the program's classes where it installed them.
  f.add_context_allocator(KIND_ZqMcm, []() -> Context* {
    // The table is read each time a record is made, not at registration, so allocators installed
    // later still take effect for records decoded after that.
    const ProcessorAllocators* a = processor_allocators.load();
    return a && a->mcm ? a->mcm() : new ZqMcm;
  });
  f.add_context_allocator(KIND_PCoreManager, []() -> Context* { return new PCoreManager; });
  f.add_context_allocator(KIND_ZqPCore, []() -> Context* {
    const ProcessorAllocators* a = processor_allocators.load();
    return a && a->pcore ? a->pcore() : new ZqPCore;
  });
  f.add_context_allocator(KIND_ZqRunpolicy, []() -> Context* { return new ZqRunpolicy; });
  f.add_context_allocator(KIND_NodeMachineUsage,
                          []() -> Context* { return new NodeMachineUsage; });
  f.add_context_allocator(KIND_ZqSwitchTable, []() -> Context* { return new ZqSwitchTable; });
  f.add_context_allocator(KIND_MachineUsage, []() -> Context* { return new MachineUsage; });
}

// A kind other than 0 gives a set whose names also get a configuration stanza. Kind 0, used for
// steps, copies the names as they come. The names "a", "a" therefore add one feature but two
// steps. A null list, or one that cannot be read as strings, adds nothing.
void ZqMachine::add_strings(Element* list, int kind, Vector<string>& into) {
  SimpleVector<string> names;
  if (list == nullptr || !list->to_vector(names)) return;
  for (int i = 0; i < names.size(); ++i) {
    if (kind != 0) {
      if (into.find(names[i])) continue;
      if (ZqStanza* s = ZqConfig::add_stanza(names[i].data(), kind)) s->rel_ref();
    }
    into.insert(names[i]);
  }
}

// Cleared before the new list is read, so a null or unreadable list leaves the machine with no
// features. append_feature_list keeps the present ones instead.
void ZqMachine::set_feature_list(Element* list) {
  feature_list.clear();
  add_strings(list, ZQ_STANZA_FEATURE, feature_list);
}

void ZqMachine::append_feature_list(Element* list) { add_strings(list, ZQ_STANZA_FEATURE, feature_list); }

void ZqMachine::append_feature(const string& name) {
  if (feature_list.find(name)) return;
  feature_list.insert(name);
  if (ZqStanza* s = ZqConfig::add_stanza(name.data(), ZQ_STANZA_FEATURE)) s->rel_ref();
}

void ZqMachine::add_pools(Element* list) {
  SimpleVector<int> pools;
  if (list == nullptr || !list->to_vector(pools)) return;
  for (int i = 0; i < pools.size(); ++i) append_pool(pools[i]);
}

void ZqMachine::set_pool_list(Element* list) {
  pool_list.clear();
  add_pools(list);
}

void ZqMachine::append_pool_list(Element* list) { add_pools(list); }

// A pool already in the list is left alone and its stanza is not requested again. A new pool 7 is
// stored as a number, and its stanza goes by the text "7".
void ZqMachine::append_pool(int pool) {
  if (pool_list.find(pool)) return;
  pool_list.insert(pool);
  if (ZqStanza* s = ZqConfig::add_stanza(string(pool).data(), ZQ_STANZA_POOL)) s->rel_ref();
}

void ZqMachine::set_step_list(Element* list) {
  step_list.clear();
  add_strings(list, 0, step_list);
}

void ZqMachine::append_step_list(Element* list) { add_strings(list, 0, step_list); }
