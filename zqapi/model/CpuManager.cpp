#include "lib/model/CpuManager.h"

#include <climits>

#include "lib/model/CpuUsage.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/stream/ZqStream.h"

namespace {

// Sets travel as the array of their CPU numbers.
Element* set_element(const BitVector& set) {
  SimpleVector<int> ids;
  for (int i = set.firstOne(); i >= 0; i = set.firstOne(i + 1)) ids.insert(i);
  return Element::allocate_array(KIND_Integer, ids);
}

// A received set: numbers below 0 or at or above the bound refuse the whole set.
constexpr int kMaxCpu = 1 << 16;

int read_set(Element* value, BitArray& into) {
  SimpleVector<int> ids;
  if (value == nullptr || !value->to_vector(ids)) return 0;
  int top = -1;
  for (int i = 0; i < ids.size(); ++i) {
    if (ids[i] < 0 || ids[i] >= kMaxCpu) return 0;
    top = std::max(top, ids[i]);
  }
  BitArray set(top + 1);
  for (int i = 0; i < ids.size(); ++i) set.set(ids[i]);
  into = set;
  return 1;
}

int read_int(Element* value, int& into) { return value != nullptr && value->to_int(into); }

int int_key_matches(Element* key, int id) {
  int v = 0;
  return key != nullptr && key->type() == KIND_Integer && key->to_int(v) && v == id;
}

template <class L>
int route_list(ZqStream& stream, ZQ_Specification spec, L& list) {
  int number = spec;
  return stream.route(number) && list.route(stream);
}

}  // namespace

string cpu_list_text(const BitVector& cpus) {
  string out;
  for (int i = cpus.firstOne(); i >= 0;) {
    int j = i;
    while (j + 1 < cpus.size() && cpus.test(j + 1)) ++j;
    if (out.length() > 0) out += ",";
    out += string(i);
    if (j > i) {
      out += "-";
      out += string(j);
    }
    i = cpus.firstOne(j + 1);
  }
  return out;
}

int CpuManager::encode(ZqStream& stream) {
  return route_variable(stream, SPEC_CpuManagerCpus) && route_variable(stream, SPEC_CpuManagerUsed);
}

Element* CpuManager::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_CpuManagerCpus: return set_element(cpus);
    case SPEC_CpuManagerUsed: return set_element(used);
    default: return Context::fetch(spec);
  }
}

int CpuManager::do_insert(ZQ_Specification spec, Element* value) {
  switch (spec) {
    case SPEC_CpuManagerCpus: return read_set(value, cpus);
    case SPEC_CpuManagerUsed: return read_set(value, used);
    default: return Context::do_insert(spec, value);
  }
}

CpuManager::operator string() const {
  string out("CPUs: ");
  out += cpu_list_text(cpus);
  out += " Used: ";
  out += cpu_list_text(used);
  return out;
}

void CpuManager::setCpus(int n) {
  cpus = BitArray(n, 1);
  used = BitArray(n, 0);
}

int CpuManager::take(int n, BitArray& got) {
  BitArray free = cpus - used;
  if (n < 0 || free.ones() < n) return 0;
  got = BitArray(cpus.size());
  for (int i = free.firstOne(); i >= 0 && n > 0; i = free.firstOne(i + 1), --n) got.set(i);
  if (used.size() < cpus.size()) used.resize(cpus.size());
  used |= got;
  return 1;
}

int McmManager::encode(ZqStream& stream) {
  return CpuManager::encode(stream) && route_list(stream, SPEC_McmManagerMcms, mcms);
}

int McmManager::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_McmManagerMcms) return CpuManager::decode(spec, stream);
  Element* list = &mcms;
  return Element::route_decode(stream, list);
}

int ZqMcm::encode(ZqStream& stream) {
  return route_variable(stream, SPEC_McmId) && route_variable(stream, SPEC_McmCpus) &&
         route_variable(stream, SPEC_McmTasksRunning);
}

Element* ZqMcm::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_McmId: return Element::allocate_int(id);
    case SPEC_McmCpus: return set_element(cpus);
    case SPEC_McmTasksRunning: return Element::allocate_int(tasks_running);
    default: return Context::fetch(spec);
  }
}

int ZqMcm::do_insert(ZQ_Specification spec, Element* value) {
  switch (spec) {
    case SPEC_McmId: return read_int(value, id);
    case SPEC_McmCpus: return read_set(value, cpus);
    case SPEC_McmTasksRunning: return read_int(value, tasks_running);
    default: return Context::do_insert(spec, value);
  }
}

int ZqMcm::matches(Element* key) { return int_key_matches(key, id); }

string& ZqMcm::to_string(string& out) const {
  out += "MCM";
  out += string(id);
  out += ": CPUs(";
  out += cpu_list_text(cpus);
  out += ") Tasks(";
  out += string(tasks_running);
  out += ")";
  return out;
}

int ZqPCore::encode(ZqStream& stream) {
  return route_variable(stream, SPEC_PCoreId) && route_variable(stream, SPEC_PCoreThreads) &&
         route_variable(stream, SPEC_PCoreTasksRunningAcc);
}

Element* ZqPCore::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_PCoreId: return Element::allocate_int(id);
    case SPEC_PCoreThreads: return set_element(threads);
    case SPEC_PCoreTasksRunningAcc: return Element::allocate_int(tasks_running_acc);
    default: return Context::fetch(spec);
  }
}

int ZqPCore::do_insert(ZQ_Specification spec, Element* value) {
  switch (spec) {
    case SPEC_PCoreId: return read_int(value, id);
    case SPEC_PCoreThreads: return read_set(value, threads);
    case SPEC_PCoreTasksRunningAcc: return read_int(value, tasks_running_acc);
    default: return Context::do_insert(spec, value);
  }
}

int ZqPCore::matches(Element* key) { return int_key_matches(key, id); }

int PCoreManager::encode(ZqStream& stream) {
  return route_list(stream, SPEC_PCoreManagerCores, cores);
}

int PCoreManager::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_PCoreManagerCores) return Context::decode(spec, stream);
  Element* list = &cores;
  return Element::route_decode(stream, list);
}

string CpuUsage::text() const {
  string out("CPUs(");
  out += cpu_list_text(cpus);
  out += ") MCMs(";
  for (int i = 0; i < mcms.size(); ++i) {
    if (i > 0) out += ",";
    out += string(mcms[i]);
  }
  out += ")";
  return out;
}

int CpuUsage::route(ZqStream& stream) { return cpus.route(stream) && mcms.route(stream); }

NodeMachineUsage::~NodeMachineUsage() {
  if (cpu_usage) cpu_usage->rel_ref("virtual NodeMachineUsage::~NodeMachineUsage()");
}

CpuUsage& NodeMachineUsage::usage() {
  if (cpu_usage == nullptr) {
    cpu_usage = new CpuUsage;
    cpu_usage->get_ref("CpuUsage& NodeMachineUsage::usage()");
  }
  return *cpu_usage;
}

int NodeMachineUsage::encode(ZqStream& stream) {
  return route_variable(stream, SPEC_MachineUsageTaskCount) &&
         route_variable(stream, SPEC_MachineUsageCpus) &&
         route_variable(stream, SPEC_MachineUsageMcms) &&
         route_variable(stream, SPEC_MachineUsageAdapters) &&
         route_variable(stream, SPEC_MachineUsageAddress) &&
         route_variable(stream, SPEC_MachineUsageNetmask) &&
         route_variable(stream, SPEC_MachineUsageVirtualAddress) && routeList(stream);
}

int NodeMachineUsage::routeList(ZqStream& stream) {
  int number = SPEC_MachineUsageAdapterUsages;
  return stream.route(number) && adapterUsages.route(stream);
}

int NodeMachineUsage::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_MachineUsageAdapterUsages) return Context::decode(spec, stream);
  Element* list = &adapterUsages;
  return Element::route_decode(stream, list) && list == &adapterUsages ? 1 : 0;
}

int NodeMachineUsage::routeFastPath(ZqStream& stream) {
  if (!stream.route(task_count)) return 0;
  // A usage without processors travels as an empty one and is made only when decoding.
  if (cpu_usage == nullptr && !stream.isDecoding()) {
    BitArray none;
    Vector<int> no_mcms;
    if (!none.route(stream) || !no_mcms.route(stream)) return 0;
  } else if (!usage().route(stream)) {
    return 0;
  }
  return stream.route(adapters) && stream.route(address) && stream.route(netmask) &&
         adapterUsages.routeFastPath(stream) && stream.route(virtualAddress);
}

Element* NodeMachineUsage::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_MachineUsageTaskCount: return Element::allocate_int(task_count);
    case SPEC_MachineUsageCpus: return set_element(cpu_usage ? cpu_usage->cpus : BitArray());
    case SPEC_MachineUsageMcms:
      return Element::allocate_array(KIND_Integer, cpu_usage ? cpu_usage->mcms : Vector<int>());
    case SPEC_MachineUsageAdapters: return Element::allocate_array(KIND_String, adapters);
    case SPEC_MachineUsageAddress: return Element::allocate_string(address);
    case SPEC_MachineUsageNetmask: return Element::allocate_string(netmask);
    case SPEC_MachineUsageVirtualAddress: return Element::allocate_string(virtualAddress);
    default: return Context::fetch(spec);
  }
}

int NodeMachineUsage::do_insert(ZQ_Specification spec, Element* value) {
  switch (spec) {
    case SPEC_MachineUsageTaskCount: return read_int(value, task_count);
    case SPEC_MachineUsageCpus: return read_set(value, usage().cpus);
    case SPEC_MachineUsageMcms: return value && value->to_vector(usage().mcms);
    case SPEC_MachineUsageAdapters: return value && value->to_vector(adapters);
    case SPEC_MachineUsageAddress: return value && value->type() == KIND_String && (value->to_string(address), 1);
    case SPEC_MachineUsageNetmask: return value && value->type() == KIND_String && (value->to_string(netmask), 1);
    case SPEC_MachineUsageVirtualAddress:
      return value && value->type() == KIND_String && (value->to_string(virtualAddress), 1);
    default: return Context::do_insert(spec, value);
  }
}

string& NodeMachineUsage::format(string& out) const {
  out += " tasks(";
  out += string(task_count);
  out += ") ";
  out += cpu_usage ? cpu_usage->text() : string("CPUs() MCMs()");
  out += " adapters(";
  for (int i = 0; i < adapters.size(); ++i) {
    if (i > 0) out += ",";
    out += adapters[i];
  }
  out += ")";
  return out;
}

void NodeMachineUsage::assignAffinityUsages(const CpuUsage& u) {
  CpuUsage& mine = usage();
  if (mine.cpus.size() < u.cpus.size()) mine.cpus.resize(u.cpus.size());
  mine.cpus |= u.cpus;
  for (int i = 0; i < u.mcms.size(); ++i)
    if (!mine.mcms.find(u.mcms[i])) mine.mcms.insert(u.mcms[i]);
}

void NodeMachineUsage::unassignAffinityUsages(const CpuUsage& u) {
  if (cpu_usage == nullptr) return;
  cpu_usage->cpus -= u.cpus;
  for (int i = 0; i < u.mcms.size(); ++i) {
    const int at = cpu_usage->mcms.locate(u.mcms[i], 0);
    if (at >= 0) cpu_usage->mcms.remove(at);
  }
}

void NodeMachineUsage::assignAffinityUsages(const std::vector<CpuUsage*>& cpus,
                                            const std::vector<ZqAdapterUsage*>& usages,
                                            int count, int first) {
  if (first < 0 || count <= 0) return;
  for (int t = first; t < first + count && t >= first; ++t) {
    if (size_t(t) < cpus.size() && cpus[t]) assignAffinityUsages(*cpus[t]);
    if (size_t(t) >= usages.size() || usages[t] == nullptr) continue;
    auto* copy = new ZqAdapterUsage;
    for (const RecordField<ZqAdapterUsage>* f = ZqAdapterUsage::fields; f->spec != SPEC_None; ++f)
      record_fields::copy(*copy, *usages[t], *f);
    addAdapterUsage(copy);
  }
}

void NodeMachineUsage::unassignAffinityUsages() {
  if (cpu_usage) {
    cpu_usage->rel_ref("void NodeMachineUsage::unassignAffinityUsages()");
    cpu_usage = nullptr;
  }
  adapterUsages.clearList();
  adapters.clear();
}

void NodeMachineUsage::addAdapter(const char* name) {
  if (!adapters.find(string(name))) adapters.insert(string(name));
}

int NodeMachineUsage::removeAdapter(const char* name) {
  const int at = adapters.locate(string(name), 0);
  if (at < 0) return 0;
  adapters.remove(at);
  // The usages go after the walk: unlinking moves the cursor.
  Vector<ZqAdapterUsage*> gone(0, 5);
  ContextList<ZqAdapterUsage>::cursor_t cursor = nullptr;
  for (ZqAdapterUsage* u = adapterUsages.list.next(cursor); u; u = adapterUsages.list.next(cursor))
    if (strcmpx(u->adapterName.data(), name) == 0) gone.insert(u);
  for (int i = 0; i < gone.size(); ++i) adapterUsages.delete_elem(gone[i], cursor);
  return 1;
}

void NodeMachineUsage::addAdapterUsage(ZqAdapterUsage* u) {
  if (u == nullptr) return;
  addAdapter(u->adapterName.data());
  ContextList<ZqAdapterUsage>::cursor_t cursor = nullptr;
  adapterUsages.insert_last(u, cursor);
}
