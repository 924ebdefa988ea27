#pragma once
// The data model's machine: a configuration record (its machine stanza of the administration
// file) that is also a registered Machine, carrying what the execute-node and job queue
// daemons report about it. Its fields travel by number (lib/object/Registry.def, 25000
// range) and answer expressions by name (Arch, OpSys, Memory, Disk, Machine, Feature, Pool,
// LoadAvg ...).
//
// Reference counting is the Context count with the "+REF(MACHINE)" traces; the registry keeps
// the records it made until Machine::clear_registry().
#include <atomic>
#include <memory>

#include "lib/model/RecordFields.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqResource.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/object/ConfigContext.h"
#include "lib/trans/Machine.h"

class MachineQueue;
#include "lib/util/SimpleVector.h"

class CpuManager;
class McmManager;
class PCoreManager;
class ZqMcm;
class ZqPCore;
class ZqSettings;

class ZqMachine : public ConfigContext, public Machine {
 public:
  // Makers of the processor-model records a decode brings (a null entry: the library's own
  // class), so that a program gets its subclasses. A program installs one table for the
  // process, before its records are decoded.
  struct ProcessorAllocators {
    CpuManager* (*cpuMgr)() = nullptr;
    McmManager* (*mcmMgr)() = nullptr;
    PCoreManager* (*pcoreMgr)() = nullptr;
    ZqMcm* (*mcm)() = nullptr;
    ZqPCore* (*pcore)() = nullptr;
  };
  static inline std::atomic<const ProcessorAllocators*> processor_allocators{nullptr};

  // Job queue daemon states.
  enum ScheddState {
    SCHEDD_AVAIL = 0,
    SCHEDD_DRAINED = 1,
    SCHEDD_DRAINING = 2,
    SCHEDD_FLUSHED = 3,
    SCHEDD_FLUSHING = 4,
    SCHEDD_DOWN = 7,
  };

  ZqMachine();
  ~ZqMachine() override;

  ZQ_Type sub_type() const override { return KIND_ZqMachine; }
  const char* type_name() const override { return "ZqMachine"; }
  using Element::type_name;

  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int insert(ZQ_Specification spec, Element* value) override { return Context::insert(spec, value); }
  int do_insert(ZQ_Specification spec, Element* value) override;
  const ContextFieldName* fieldNames() const override;
  // The plain fields after the name, in wire order.
  static const RecordField<ZqMachine> fields[];

  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  // The record's name is the machine's.
  void init(const string& name) override;
  // Loads the stanza's values (the caller's stanza stays the caller's).
  void initFromStanza(const ZqSettings& stanza);
  // Re-reads the record's own stanza; 0 when the installed configuration has no default
  // machine stanza. A record of a hybrid kind is not configured by a stanza: it answers 1
  // and keeps what it holds.
  virtual int reInit();
  // Machine record kinds that no machine stanza configures (a daemon marks its own).
  static void markHybridKind(ZQ_Type kind);
  static int isHybrid(ZQ_Type kind);
  // 1 while no configuration was installed since the record was built or last initialised.
  int isCurrent() const;
  int inUse() { return display_ref() > 1; }
  // 1 when the installed configuration has a default machine stanza.
  int default_is_initialized() override;
  string getMyName() override { return name(); }
  Element* key() override { return Element::allocate_string(name()); }
  int matches(Element* key) override;

  // List decoding: the registered machine named by key, with a reference for the caller;
  // locate answers null when there is none, allocate registers one.
  static ZqMachine* locate(Element& key);
  static ZqMachine* allocate(Element& key);
  // Makes the registry and the decoders create ZqMachine records.
  static void register_kind();
  // Registers the machine and every record kind of its model (adapters, resources,
  // clusters, the processor model, node machine usages) with the context factory.
  static void register_model_kinds();

  void set_architecture(const string& v) { architecture = v; }
  void set_cpus(int v) { cpus = v; }
  void set_custom_metric(int v) { custom_metric = v; }
  void set_disk(long v) { disk = v; }
  void set_free_real_memory(long v) { free_real_memory = v; }
  void set_large_page_size(long v) { large_page_size = v; }
  void set_large_page_count(long v) { large_page_count = v; }
  void set_large_page_free(long v) { large_page_free = v; }
  void set_large_page_real_memory(long v) { large_page_real_memory = v; }
  void set_total_real_memory(long v) { total_real_memory = v; }
  void set_load_average(double v) { load_average = v; }
  void set_machine_speed(double v) { machine_speed = v; }
  void set_master_node_exclusive(int v) { master_node_exclusive = v; }
  void set_opsys(const string& v) { opsys = v; }
  void set_mach_operating_system(int v) { mach_operating_system = v; }
  void set_pages_freed(long v) { pages_freed = v; }
  void set_pages_paged_in(long v) { pages_paged_in = v; }
  void set_pages_paged_out(long v) { pages_paged_out = v; }
  void set_pages_scanned(long v) { pages_scanned = v; }
  void set_real_memory(long v) { real_memory = v; }
  void set_subnet(const string& v) { subnet = v; }
  void set_swap_space(long v) { swap_space = v; }
  Vector<string>& get_reservation_list() { return reservation_list; }
  void set_startd_configtime(int v) { startd_configtime = v; }
  void set_startd_microsec_time(int v) { startd_microsec_time = v; }
  void set_startd_enteredstate(int v) { startd_enteredstate = v; }
  void set_startd_running(int v) { startd_running = v; }
  void set_startd_state(const string& v) { startd_state = v; }
  void set_startd_zqversion(const string& v) { startd_zqversion = v; }
  void set_startd_ckptversion(int v) { startd_ckptversion = v; }
  void set_keyboard_idle(int v) { keyboard_idle = v; }
  void set_tmp(long v) { tmp = v; }
  void set_hierarchical_level_delay(double v) { hierarchical_level_delay = v < 0 ? 0 : v; }
  void set_level(const string& v) { machine_level = v; }
  const string& level() const { return machine_level; }

  // Features and pools each get their configuration stanza (kinds 4 and 8).
  void set_feature_list(Element* list);
  void append_feature_list(Element* list);
  void append_feature(const string& name);
  void set_pool_list(Element* list);
  void append_pool_list(Element* list);
  void append_pool(int pool);
  void set_step_list(Element* list);
  void append_step_list(Element* list);
  void append_step(const string& name) { step_list.insert(name); }
  virtual void initAdapters() {}
  // The machine's adapters: by stanza or device name, by interface (host) name; null when
  // none. getSwitchAdapters fills out with the switch adapters in list order.
  ZqAdapter* get_adapter(const char* name);
  ZqAdapter* get_adapter_by_ifname(const char* ifname);
  void getSwitchAdapters(Vector<ZqSwitchAdapter*>& out);
  // Takes the adapter over.
  void addAdapter(ZqAdapter* adapter);

  // The run policy its execute-node daemon reported (null until one came); taken over.
  const ZqRunpolicy* runpolicy() const { return runpolicy_.get(); }
  virtual void setRunpolicy(std::unique_ptr<ZqRunpolicy> policy) { runpolicy_ = std::move(policy); }
  // A processor manager that a decode made (spec: MachineCpuManager, MachineMcmManager or
  // MachinePCoreManager), taken over. This record keeps it and sends it again.
  virtual void takeProcessorManager(ZQ_Specification spec, Context* manager);
  // The processor manager of that kind the record sends (null: none); a subclass that keeps
  // its managers elsewhere answers with those.
  virtual Context* sentProcessorManager(ZQ_Specification spec) const;
  CpuManager* cpuManager() const { return cpu_manager_.get(); }
  McmManager* mcmManager() const { return mcm_manager_.get(); }
  PCoreManager* pcoreManager() const { return pcore_manager_.get(); }

  // Reported state.
  string architecture, opsys, subnet;
  int cpus = 0, custom_metric = 0, master_node_exclusive = 0, mach_operating_system = 0;
  long disk = 0, free_real_memory = 0, total_real_memory = 0, real_memory = 0, swap_space = 0,
       tmp = 0;
  long large_page_size = 0, large_page_count = 0, large_page_free = 0, large_page_real_memory = 0;
  long pages_freed = 0, pages_paged_in = 0, pages_paged_out = 0, pages_scanned = 0;
  double load_average = 0, machine_speed = 1.0, hierarchical_level_delay = 0;
  int keyboard_idle = 0;
  int startd_configtime = 0, startd_microsec_time = 0, startd_enteredstate = 0,
      startd_running = 0, startd_ckptversion = 0;
  string startd_state, startd_zqversion;
  int max_starters = 0;
  int schedd_state = SCHEDD_DOWN;
  // SMT: 0 disabled, 1 enabled, 2 not supported. Resource sets: 0 module affinity, 1
  // consumable CPUs, 2 user defined, 3 none.
  int smt_state = 2;
  int rset_support = 3;
  // The job queue daemon's jobs by state and in all, as it reports them, and whether
  // reservations may use the machine.
  int schedd_running = 0, schedd_pending = 0, schedd_starting = 0, schedd_idle = 0,
      schedd_unexpanded = 0, schedd_held = 0, schedd_removed = 0, schedd_removed_pending = 0,
      schedd_completed = 0, schedd_total_jobs = 0;
  int reservation_permitted = 1;
  // The level of its operating system (the kernel release) as its execute-node daemon reports
  // it: machines of different levels are not interchangeable for the scheduler.
  string machine_level;
  // Run policy expressions, as texts.
  string start_expr, suspend_expr, continue_expr, vacate_expr, kill_expr;
  Vector<string> feature_list;
  Vector<int> pool_list;
  Vector<string> step_list;
  Vector<string> reservation_list;
  ContextList<ZqAdapter> adapters;
  ContextList<ZqResource> resources;  // the machine's consumable resources

  // The queue on which an MPICH step's starter sends to the master task's starter (label
  // "Master_Starter", stream connections to port of this machine). Made by the first call,
  // owned by the record; later calls keep it and its port.
  static constexpr const char* MASTER_STARTER_LABEL = "Master_Starter";
  void initMasterStarter(int port);
  MachineQueue* masterStarterQueue() const { return master_starter_queue_; }

 private:
  // A new processor manager of the kind spec names, made by the installed allocators.
  static Context* makeProcessorManager(ZQ_Specification spec);
  // The record's fields as encode sends them.
  int encodeFields(ZqStream& stream);

  int config_count_;
  MachineQueue* master_starter_queue_ = nullptr;
  std::unique_ptr<ZqRunpolicy> runpolicy_;
  std::unique_ptr<CpuManager> cpu_manager_;
  std::unique_ptr<McmManager> mcm_manager_;
  std::unique_ptr<PCoreManager> pcore_manager_;
  void add_strings(Element* list, int kind, Vector<string>& into);
  void add_pools(Element* list);
};
