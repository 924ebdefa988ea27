#include "lib/model/ZqMachine.h"

#include <cstdlib>
#include <vector>

#include "lib/model/CpuManager.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqResource.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextFactory.h"

namespace {

enum FieldKind { F_NAME, F_TEXT, F_INT, F_LONG, F_FLOAT, F_TEXTS, F_INTS };

// One wire field of the record: its number, the name expressions use, how it is held and
// where.
struct MachineField {
  ZQ_Specification spec;
  const char* name;
  FieldKind kind;
  void* (*member)(ZqMachine*);
};

const MachineField kFields[] = {
    {SPEC_MachineFieldName, "Machine", F_NAME, nullptr},
    {SPEC_MachineArch, "Arch", F_TEXT, [](ZqMachine* r) -> void* { return &r->architecture; }},
    {SPEC_MachineOpSys, "OpSys", F_TEXT, [](ZqMachine* r) -> void* { return &r->opsys; }},
    {SPEC_MachineSubnet, "Subnet", F_TEXT, [](ZqMachine* r) -> void* { return &r->subnet; }},
    {SPEC_MachineCpus, "Cpus", F_INT, [](ZqMachine* r) -> void* { return &r->cpus; }},
    {SPEC_MachineCustomMetric, "CustomMetric", F_INT, [](ZqMachine* r) -> void* { return &r->custom_metric; }},
    {SPEC_MachineMasterNodeExclusive, "MasterNodeExclusive", F_INT, [](ZqMachine* r) -> void* { return &r->master_node_exclusive; }},
    {SPEC_MachineOperatingSystem, "MachOperatingSystem", F_INT, [](ZqMachine* r) -> void* { return &r->mach_operating_system; }},
    {SPEC_MachineDisk, "Disk", F_LONG, [](ZqMachine* r) -> void* { return &r->disk; }},
    {SPEC_MachineFreeRealMemory, "FreeRealMemory", F_LONG, [](ZqMachine* r) -> void* { return &r->free_real_memory; }},
    {SPEC_MachineTotalMemory, "TotalMemory", F_LONG, [](ZqMachine* r) -> void* { return &r->total_real_memory; }},
    {SPEC_MachineMemory, "Memory", F_LONG, [](ZqMachine* r) -> void* { return &r->real_memory; }},
    {SPEC_MachineSwap, "Swap", F_LONG, [](ZqMachine* r) -> void* { return &r->swap_space; }},
    {SPEC_MachineTmp, "Tmp", F_LONG, [](ZqMachine* r) -> void* { return &r->tmp; }},
    {SPEC_MachineLargePageSize, "LargePageSize", F_LONG, [](ZqMachine* r) -> void* { return &r->large_page_size; }},
    {SPEC_MachineLargePageCount, "LargePageCount", F_LONG, [](ZqMachine* r) -> void* { return &r->large_page_count; }},
    {SPEC_MachineLargePageFree, "LargePageFree", F_LONG, [](ZqMachine* r) -> void* { return &r->large_page_free; }},
    {SPEC_MachineLargePageMemory, "LargePageMemory", F_LONG, [](ZqMachine* r) -> void* { return &r->large_page_real_memory; }},
    {SPEC_MachinePagesFreed, "PagesFreed", F_LONG, [](ZqMachine* r) -> void* { return &r->pages_freed; }},
    {SPEC_MachinePagesPagedIn, "PagesPagedIn", F_LONG, [](ZqMachine* r) -> void* { return &r->pages_paged_in; }},
    {SPEC_MachinePagesPagedOut, "PagesPagedOut", F_LONG, [](ZqMachine* r) -> void* { return &r->pages_paged_out; }},
    {SPEC_MachinePagesScanned, "PagesScanned", F_LONG, [](ZqMachine* r) -> void* { return &r->pages_scanned; }},
    {SPEC_MachineLoadAvg, "LoadAvg", F_FLOAT, [](ZqMachine* r) -> void* { return &r->load_average; }},
    {SPEC_MachineSpeed, "Speed", F_FLOAT, [](ZqMachine* r) -> void* { return &r->machine_speed; }},
    {SPEC_MachineHierarchicalLevelDelay, "HierarchicalLevelDelay", F_FLOAT, [](ZqMachine* r) -> void* { return &r->hierarchical_level_delay; }},
    {SPEC_MachineKeyboardIdle, "KeyboardIdle", F_INT, [](ZqMachine* r) -> void* { return &r->keyboard_idle; }},
    {SPEC_MachineStartdConfigTime, "StartdConfigTime", F_INT, [](ZqMachine* r) -> void* { return &r->startd_configtime; }},
    {SPEC_MachineStartdMicrosecTime, "StartdMicrosecTime", F_INT, [](ZqMachine* r) -> void* { return &r->startd_microsec_time; }},
    {SPEC_MachineStartdEnteredState, "EnteredCurrentState", F_INT, [](ZqMachine* r) -> void* { return &r->startd_enteredstate; }},
    {SPEC_MachineStartdRunning, "StartdRunning", F_INT, [](ZqMachine* r) -> void* { return &r->startd_running; }},
    {SPEC_MachineStartdCkptVersion, "CkptVersion", F_INT, [](ZqMachine* r) -> void* { return &r->startd_ckptversion; }},
    {SPEC_MachineStartdState, "State", F_TEXT, [](ZqMachine* r) -> void* { return &r->startd_state; }},
    {SPEC_MachineZqVersion, "ZQ_Version", F_TEXT, [](ZqMachine* r) -> void* { return &r->startd_zqversion; }},
    {SPEC_MachineMaxStarters, "MaxStarters", F_INT, [](ZqMachine* r) -> void* { return &r->max_starters; }},
    {SPEC_MachineScheddState, "ScheddState", F_INT, [](ZqMachine* r) -> void* { return &r->schedd_state; }},
    {SPEC_MachineStartExpr, "START", F_TEXT, [](ZqMachine* r) -> void* { return &r->start_expr; }},
    {SPEC_MachineSuspendExpr, "SUSPEND", F_TEXT, [](ZqMachine* r) -> void* { return &r->suspend_expr; }},
    {SPEC_MachineContinueExpr, "CONTINUE", F_TEXT, [](ZqMachine* r) -> void* { return &r->continue_expr; }},
    {SPEC_MachineVacateExpr, "VACATE", F_TEXT, [](ZqMachine* r) -> void* { return &r->vacate_expr; }},
    {SPEC_MachineKillExpr, "KILL", F_TEXT, [](ZqMachine* r) -> void* { return &r->kill_expr; }},
    {SPEC_MachineFeatures, "Feature", F_TEXTS, [](ZqMachine* r) -> void* { return &r->feature_list; }},
    {SPEC_MachinePools, "Pool", F_INTS, [](ZqMachine* r) -> void* { return &r->pool_list; }},
    {SPEC_MachineSteps, "Steps", F_TEXTS, [](ZqMachine* r) -> void* { return &r->step_list; }},
    {SPEC_MachineReservationList, "Reservations", F_TEXTS, [](ZqMachine* r) -> void* { return &r->reservation_list; }},
};

const MachineField* field_of(ZQ_Specification spec) {
  for (const MachineField& f : kFields)
    if (f.spec == spec) return &f;
  return nullptr;
}

// The reference traces are written only with both the reference and the machine categories.
bool tracing_refs() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE); }

}  // namespace

ZqMachine::ZqMachine()
    : feature_list(0, 5), pool_list(0, 5), step_list(0, 5),
      config_count_(ZqConfig::global_config_count.load()) {}

int ZqMachine::isCurrent() const { return config_count_ == ZqConfig::global_config_count.load(); }

ZqMachine::~ZqMachine() {}

int ZqMachine::encode(ZqStream& stream) {
  for (const MachineField& f : kFields)
    if (!route_variable(stream, f.spec)) return 0;
  return 1;
}

Element* ZqMachine::fetch(ZQ_Specification spec) {
  // The query listings ask for the name under their own number.
  if (spec == SPEC_MachineName) return Element::allocate_string(name());
  const MachineField* f = field_of(spec);
  if (f == nullptr) {
    report_fetch_unknown(spec);
    return nullptr;
  }
  if (f->kind == F_NAME) return Element::allocate_string(name());
  void* at = f->member(this);
  switch (f->kind) {
    case F_TEXT: return Element::allocate_string(*static_cast<string*>(at));
    case F_INT: return Element::allocate_int(*static_cast<int*>(at));
    case F_LONG: return Element::allocate_int64(*static_cast<long*>(at));
    case F_FLOAT: return Element::allocate_float(*static_cast<double*>(at));
    case F_TEXTS: return Element::allocate_array(KIND_String, *static_cast<Vector<string>*>(at));
    case F_INTS: return Element::allocate_array(KIND_Integer, *static_cast<Vector<int>*>(at));
    case F_NAME: break;
  }
  return nullptr;
}

int ZqMachine::do_insert(ZQ_Specification spec, Element* value) {
  const MachineField* f = field_of(spec);
  if (f == nullptr) return Context::do_insert(spec, value);
  if (value == nullptr) return 1;
  if (f->kind == F_NAME) {
    // The name is the registry's key: a record keeps the one it was registered under.
    string text;
    value->to_string(text);
    return text == name() || name().length() == 0 ? (setName(text.data()), 1) : 0;
  }
  void* at = f->member(this);
  switch (f->kind) {
    case F_TEXT: value->to_string(*static_cast<string*>(at)); return 1;
    case F_INT: return value->to_int(*static_cast<int*>(at));
    case F_LONG: return value->to_int64(*static_cast<long*>(at));
    case F_FLOAT: return value->to_float(*static_cast<double*>(at));
    case F_TEXTS:
    case F_INTS: return value->to_vector(*static_cast<GenericVector*>(
                     f->kind == F_TEXTS ? static_cast<GenericVector*>(static_cast<Vector<string>*>(at))
                                        : static_cast<GenericVector*>(static_cast<Vector<int>*>(at))));
    case F_NAME: break;
  }
  return 0;
}

const ContextFieldName* ZqMachine::fieldNames() const {
  static const std::vector<ContextFieldName> names = [] {
    std::vector<ContextFieldName> v;
    for (const MachineField& f : kFields) v.push_back({f.name, f.spec});
    v.push_back({"Name", SPEC_MachineFieldName});
    v.push_back({nullptr, SPEC_None});
    return v;
  }();
  return names.data();
}

int ZqMachine::get_ref(const char* label) {
  string copied = name();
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

void ZqMachine::init(const string& name) {
  myName = name;
  config_count_ = ZqConfig::global_config_count.load();
  if (this->name().length() == 0) setName(name.data());
  ZqStanza* stanza = ZqConfig::get_stanza(name.data(), ZQ_STANZA_MACHINE);
  if (stanza == nullptr) return;
  initFromStanza(*stanza);
  stanza->rel_ref();
}

void ZqMachine::initFromStanza(const ZqSettings& s) {
  SimpleVector<string> words;
  s.get_list("alias", words);
  for (int i = 0; i < words.size(); ++i) addAlias(words[i].data());
  max_starters = s.get_int("max_starters", max_starters, 0);
  string speed = s.get_text("speed");
  if (speed.length() > 0) {
    char* end = nullptr;
    double v = strtod(speed.data(), &end);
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

int ZqMachine::reInit() {
  if (!default_is_initialized()) return 0;
  init(name());
  return 1;
}

int ZqMachine::default_is_initialized() {
  ZqStanza* dflt = ZqConfig::find_stanza("default", ZQ_STANZA_MACHINE);
  if (dflt == nullptr) return 0;
  dflt->rel_ref();
  return 1;
}

int ZqMachine::matches(Element* key) {
  string text;
  return key != nullptr && key->type() == KIND_String && hasName(key->to_string(text).data());
}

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
  // CpuManager and McmManager share a kind: a decoder makes the richer record.
  f.add_context_allocator(KIND_CpuManager, []() -> Context* { return new McmManager; });
  f.add_context_allocator(KIND_ZqMcm, []() -> Context* { return new ZqMcm; });
  f.add_context_allocator(KIND_PCoreManager, []() -> Context* { return new PCoreManager; });
  f.add_context_allocator(KIND_ZqPCore, []() -> Context* { return new ZqPCore; });
  f.add_context_allocator(KIND_NodeMachineUsage,
                          []() -> Context* { return new NodeMachineUsage; });
}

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
