// The machine status records: every text a heap copy owned by its record, filled again for
// each machine.
#include "commands/zqstatus/MachStatus.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/model/CpuManager.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/ZqResource.h"
#include "lib/model/ZqRunpolicy.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/util/VectorText.h"

// Turns one ZqMachine at a time into flat records of numbers and heap texts: a short one, a long
// one and an adapter listing. The Create functions read the machine, its run policy, resources and
// adapters, and store each text through put or take, which free the previous value, so the same
// record can be refilled for the next machine. A record's text pointers must therefore be null or
// malloc'ed before its first fill. The Free functions release the texts and leave null behind. The
// globals steer the result: W_option changes the limit on the short record's resource text, and
// schedule_by_resources_list decides which resources get a star.
int W_option = 0;
int Cmd_Debug = 0;
string CentralManager;
char* activeCM = nullptr;
int negotiatorIntervalDisabled = 0;
int cluster_is_remote = 0;
// Null counts as an empty list in resourceText, so every resource it formats then gets the star.
Vector<string>* schedule_by_resources_list = nullptr;
int schedule_by_resources_flag1 = 0, resources_from_startd = 0, resource_generated = 0,
    some_startd_is_down = 0;
int ShortFormat_wide = 0, F_FORMAT_load_avg_large = 0, F_FORMAT_virt_mem_64 = 0,
    F_FORMAT_real_mem_64 = 0, F_FORMAT_exe_disk_64 = 0, F_resource_larger = 0;

// The name is copied, so the caller keeps its own. The old copy is freed first, so name must not
// point into activeCM. Null clears the setting.
void setActiveCM(const char* name) {
  free(activeCM);
  activeCM = name ? strdup(name) : nullptr;
}

namespace {

// Stores a copy of text (null stays null) in *field, freeing what was there.
void put(char*& field, const char* text) {
  // The old value goes before the new one is copied, so text must not point into the field being
  // replaced.
  free(field);
  field = text ? strdup(text) : nullptr;
  // A null field after a non-null text can only be a failed strdup; a null text is a valid value
  // and passes.
  if (text && field == nullptr) OutOfMemory();
}
void put(char*& field, const string& text) { put(field, text.data()); }
// The same with an already malloc'ed text, taken over.
void take(char*& field, char* text) {
  free(field);
  field = text;
}

// An adapter's one-line status: device, network type, host name on the adapter, address and
// whether it is ready.
string adapterStatus(const ZqAdapter& a) {
  // The name stands in when adapter_name is empty. The finished text also serves as the key for
  // dropping duplicates in the long record, so two adapters that agree in every part shown appear
  // there once.
  string text(a.adapter_name.length() ? a.adapter_name : a.name);
  text += "(";
  text += a.network_type;
  text += ",";
  text += a.interface_name;
  text += ",";
  text += a.interface_address;
  text += ",";
  text += a.netmask;
  text += ") ";
  text += a.ready ? "READY" : "NOT READY";
  return text;
}

// Keeps a negative count from lowering a sum: counts of -1, 0, 3 and 1 add up to 4, not 3.
int nonneg(int v) { return v < 0 ? 0 : v; }

// Codes without a case, 5 and 6 among them, read "Unknown". The returned literals are static, and
// put copies them into the record.
const char* scheddStateText(int code) {
  switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
  }
}

// The execute daemon's state, "Drain" told apart by whether tasks still run.
string startdStateText(const ZqMachine& m) {
  // Only "Drain", in any letter case, is split in two; every other state passes through as the
  // machine holds it, including an empty one.
  if (stricmp(m.startd_state.data(), "Drain") == 0)
    return m.startd_running != 0 ? string("Draining") : string("Drained");
  return m.startd_state;
}

// "name(available,total)" of a consumable resource, with "*" after the name when the
// scheduler does not count it.
string resourceText(const ZqResource& r) {
  string text(r.name);
  int listed = 0;
  // The comparison ignores case, and the whole list is scanned.
  if (schedule_by_resources_list)
    for (int i = 0; i < schedule_by_resources_list->size(); ++i)
      if (CmpNoCase((*schedule_by_resources_list)[i], r.name) == 0) listed = 1;
  if (!listed) {
    text += "*";
    // The flag is only raised here, never lowered, so one unlisted resource on one machine leaves
    // it set while later machines are formatted.
    schedule_by_resources_flag1 = 1;
  }
  // Two 64-bit numbers of up to 20 digits with brackets, comma and terminator need 44 bytes, so
  // the text always fits.
  char amounts[64];
  snprintf(amounts, sizeof amounts, "(%llu,%llu)", static_cast<unsigned long long>(r.available()),
           static_cast<unsigned long long>(r.initial));
  text += amounts;
  return text;
}

// The consumable-resource text of both records; limit as VectorStringToChar4's.
char* resourcesText(ZqMachine* m, int limit) {
  Vector<string> list(0, 5);
  // Looked up once before the loop, as the answer is the same for every resource of the machine.
  const int ib = isMachineHasIBswitchAdapters(m);
  ContextList<ZqResource>::cursor_t cursor = nullptr;
  for (ZqResource* r = m->resources.list.next(cursor); r; r = m->resources.list.next(cursor)) {
    string text;
    // Values 0 and 1 are RSET_MCM_AFFINITY and RSET_CONSUMABLE_CPUS in the long record's table.
    // For these the CPU resource shows the CpuManager's own text instead of the amounts, or the
    // bare name without a manager. It bypasses resourceText, so it never gets a star or raises the
    // flag.
    if ((m->rset_support == 0 || m->rset_support == 1) &&
        stricmp(r->name.data(), "ConsumableCpus") == 0) {
      text = r->name;
      if (const CpuManager* cpu = m->cpuManager()) text += static_cast<string>(*cpu);
    } else {
      // On a machine with an InfiniBand switch adapter the RDMA resource is left out of the list
      // altogether.
      if (stricmp(r->name.data(), "RDMA") == 0 && ib) continue;
      text = resourceText(*r);
    }
    if (!list.find(text)) list.insert(text);
  }
  char* joined = VectorStringToChar4(&list, " ", limit);
  // The joined text is released with delete[], while record fields are released with free, so it
  // has to be copied into malloc'ed memory before take may own it. A null result becomes an empty
  // text, so this function never returns null.
  char* copy = joined ? strdup(joined) : strdup("");
  delete[] joined;
  if (copy == nullptr) OutOfMemory();
  return copy;
}

// Every module's description appended to one text, or null without module affinity.
bool mcmText(ZqMachine* m, string& out) {
  out = "";
  // The return value tells two empty cases apart: false means the machine has no module affinity
  // and the record field becomes null; true with an empty text means affinity is on but there is
  // no manager or no module to describe.
  if (m->rset_support != 0) return false;
  McmManager* mm = m->mcmManager();
  if (mm == nullptr) return true;
  // The modules' descriptions print nothing of their own meanwhile.
  Printer* before = Printer::getDefPrinter();
  // The extra reference keeps the old default printer alive while it is not installed, so that it
  // can be put back after the loop. It is given up only once the printer is the default again.
  if (before) before->get_ref();
  Printer::setDefPrinter(nullptr);
  ContextList<ZqMcm>::cursor_t cursor = nullptr;
  for (ZqMcm* z = mm->mcms.list.next(cursor); z; z = mm->mcms.list.next(cursor)) {
    // One module a line.
    if (out.length()) out += "\n";
    const ZqMcm* cz = z;
    cz->to_string(out);
  }
  Printer::setDefPrinter(before);
  if (before) before->rel_ref();
  return true;
}

// Each entry is followed by a space, the last one too; an empty list gives an empty text.
string joined(const Vector<string>& list) {
  string out;
  for (int i = 0; i < list.size(); ++i) {
    out += list[i];
    out += " ";
  }
  return out;
}

}  // namespace

// Matches without regard to case and returns static text that the caller must not free. A null
// state and one not in the table, such as "Unknown", both give the question marks. Those are
// escaped because two of them before a closing bracket would form a trigraph.
const char* ShortenState(const char* state) {
  static const struct {
    const char* state;
    const char* shortName;
  } table[] = {{"Avail", "Avail"},   {"Running", "Run"},     {"Busy", "Busy"},
               {"Suspend", "Suspnd"}, {"Killed", "Kill"},     {"Checkpointing", "Ckpt"},
               {"Idle", "Idle"},     {"Down", "Down"},       {"None", "None"},
               {"Flush", "Flush"},   {"Drained", "Drned"},   {"Draining", "Drning"},
               {"Reserved", "Resrvd"}};
  if (state == nullptr) return "(\?\?\?)";
  for (const auto& row : table)
    if (stricmp(state, row.state) == 0) return row.shortName;
  return "(\?\?\?)";
}

// Picks a printf format that drops decimals as the value grows, which keeps the width near five
// characters: 12.345 is printed with two decimals, 123.45 as 123.5 or 123.4, and 1234.5 with none.
// The limits sit just below 100 and 1000 because rounding would otherwise add a digit: 99.996 with
// two decimals would become 100.00, but here gets one decimal and prints 100.0.
const char* p_ndec(double value) {
  if (value < 99.99) return "%.2f";
  if (value < 999.9) return "%.1f";
  return "%.0f";
}

// Any negative value collapses to -1 and others are held to cap: with a cap of 100, -7 gives -1,
// 40 stays 40 and 250 gives 100.
int64_t z_imax64(int64_t value, int64_t cap) { return value < 0 ? -1 : (value < cap ? value : cap); }

int CmpNoCase(const string& a, const string& b) { return stricmp(a.data(), b.data()); }

// Joins the entries into a malloc'ed text that the caller frees, with a space between them if
// separated is nonzero. A null list gives null, an empty one an empty text. At most 8190
// characters are kept.
char* VectorStringToChar3(Vector<string>* list, int separated) {
  if (list == nullptr) return nullptr;
  enum { SIZE = 8192, MAX = SIZE - 2 };
  string out;
  for (int i = 0; i < list->size(); ++i) {
    const string& text = (*list)[i];
    const int add = text.length() + (i > 0 && separated ? 1 : 0);
    // Entries are kept whole or not at all. The first that does not fit ends the loop, so shorter
    // ones after it are dropped as well, and an oversized first entry leaves the result empty. The
    // debug output shows the part that is kept.
    if (out.length() + add > MAX) {
      if (Cmd_Debug) {
        dprintfx(3, "Warning: buffer size of 8192 bytes exceeded. The following string will be "
                    "truncated.\n");
        dprintfx(3, "%s\n", out.data());
      }
      break;
    }
    if (i > 0 && separated) out += " ";
    out += text;
  }
  char* copy = strdup(out.data());
  if (copy == nullptr) OutOfMemory();
  return copy;
}

// Refills every field of the record, so nothing of the previous machine remains. All texts are
// copies, so the record does not depend on the machine's strings afterwards.
void CreateMachStatusShort(ZqMachine* m, MACH_STATUS_SHORT* r, string cluster_name) {
  put(r->name, m->name());
  r->schedd_avail = m->schedd_state != ZqMachine::SCHEDD_DOWN ? 1 : 0;
  r->startd_avail = stricmp(m->startd_state.data(), "Down") != 0 ? 1 : 0;
  put(r->schedd_state, scheddStateText(m->schedd_state));
  r->jobs_in_queue = m->schedd_total_jobs;
  r->jobs_active = nonneg(m->schedd_pending) + nonneg(m->schedd_removed_pending) +
                   nonneg(m->schedd_running) + nonneg(m->schedd_starting);
  r->running_tasks = m->startd_running;
  put(r->startd_state, startdStateText(*m));
  r->load_avg = m->load_average < 0 ? 0 : m->load_average;
  // Held to four digits: 9999 stays, and 10000 or more also shows as 9999.
  r->idle_time = m->keyboard_idle >= 10000 ? 9999 : m->keyboard_idle;
  put(r->arch, m->architecture);
  put(r->opsys, m->opsys);
  r->free_vmemory = m->swap_space;
  r->real_memory = m->real_memory;
  r->free_disk = m->disk;
  const ZqRunpolicy* policy = m->runpolicy();
  // Without a run policy the limit reads -1 here, whereas the long record's max_starters reads 0.
  r->max_tasks = policy ? policy->max_tasks_per_machine : -1;
  r->cpus = m->cpus;
  r->custom_metric = m->custom_metric;
  take(r->resources, resourcesText(m, W_option ? 0 : 2048));
  put(r->cluster_name, cluster_name);
  string mcm;
  if (mcmText(m, mcm)) {
    mcm.margin(13);
    put(r->mcm_info, mcm);
  } else {
    put(r->mcm_info, nullptr);
  }
}

// Long counterpart of the short record. Both policy and cluster may be null: without a policy the
// expressions and machine mode become null and the class lists empty, and without a cluster the
// two priority expressions become null.
void CreateMachStatusLong(ZqMachine* m, MACH_STATUS_LONG* r, string cluster_name,
                          ZqCluster* cluster) {
  put(r->name, m->name());
  r->running_tasks = m->startd_running;
  r->schedd_avail = m->schedd_state != ZqMachine::SCHEDD_DOWN ? 1 : 0;
  r->startd_avail = stricmp(m->startd_state.data(), "Down") != 0 ? 1 : 0;
  put(r->state, startdStateText(*m));
  put(r->opsys, m->opsys);
  put(r->arch, m->architecture);
  put(r->machine, m->name());
  const ZqRunpolicy* policy = m->runpolicy();
  // Returns null for an empty text, and for any text when there is no policy, even if the machine
  // holds one. The pointer leads into the original string, so put has to copy it at once.
  auto expr = [policy](const string& text) -> const char* {
    return policy && text.length() ? text.data() : nullptr;
  };
  // The policy's start expression wins over the machine's own, which is used only when the
  // policy's is empty.
  put(r->start_expr, expr(policy && policy->start_expr.length() ? policy->start_expr : m->start_expr));
  put(r->suspend_expr, expr(m->suspend_expr));
  put(r->continue_expr, expr(m->continue_expr));
  put(r->vacate_expr, expr(m->vacate_expr));
  put(r->kill_expr, expr(m->kill_expr));
  put(r->machine_mode, policy ? policy->machine_mode.data() : nullptr);
  put(r->machprio, cluster && cluster->machprio.length() ? cluster->machprio.data() : nullptr);
  put(r->sysprio, cluster && cluster->sysprio.length() ? cluster->sysprio.data() : nullptr);
  r->virtual_memory = m->swap_space;
  r->entered_state_time = m->startd_enteredstate;
  r->disk = m->disk;
  r->keyboard_idle = m->keyboard_idle >= 10000 ? 9999 : m->keyboard_idle;
  r->tmp = m->tmp;
  r->load_avg = m->load_average < 0 ? 0 : m->load_average;
  r->free_real_memory = m->free_real_memory;
  r->pages_freed = m->pages_freed;
  r->pages_scanned = m->pages_scanned;
  r->pages_paged_in = m->pages_paged_in;
  r->pages_paged_out = m->pages_paged_out;
  r->large_page_size = m->large_page_size;
  r->large_page_memory = m->large_page_count;
  r->free_large_page_memory = m->large_page_free;
  r->total_memory = m->total_real_memory;

  // Class slots: a machine without a run policy shows none.
  string configured, available, draining, drained, steps;
  Vector<string> stepIds(0, 5);
  if (policy) {
    // A negative limit means no limit. INT_MAX stands for it, so the minimum and the subtraction
    // below need no special case.
    const int maxStarters =
        policy->max_tasks_per_machine < 0 ? INT_MAX : policy->max_tasks_per_machine;
    // The execute daemon runs there once it has reported a state.
    const int runsHere = m->startd_state.length() > 0;
    // The configured count of a class is held to maxStarters, or to 0 when no state has been
    // reported, which leaves the configured list empty.
    int limit = runsHere ? INT_MAX : 0;
    if (maxStarters < limit) limit = maxStarters;
    const string& state = m->startd_state;
    int inUse = 0;
    // The starters of all classes are summed first, because they share the machine-wide limit.
    for (const ZqRunclass& c : policy->runclasses) inUse += c.starters_inuse;
    int freeSlots = 0;
    // In these states nothing new is available, so freeSlots stays 0. The raw state is compared,
    // which is why "Drain" is tested and not the "Draining" or "Drained" shown in the record.
    if (runsHere && stricmp(state.data(), "Down") != 0 && stricmp(state.data(), "Suspend") != 0 &&
        stricmp(state.data(), "Drain") != 0 && stricmp(state.data(), "Flush") != 0) {
      freeSlots = maxStarters - inUse;
      if (freeSlots < 0) freeSlots = 0;
    }
    char buf[64];
    for (const ZqRunclass& c : policy->runclasses) {
      // Example with a machine limit of 4 and 3 starters in use: class A with max_count 10 and 2
      // in use is configured as A(4) and, with one slot free, available as A(1). Class B with
      // max_count 1 and 1 in use is configured as B(1) and missing from the available list.
      const int n = c.max_count < limit ? c.max_count : limit;
      if (n > 0) {
        snprintf(buf, sizeof buf, "(%d) ", n);
        configured += c.name;
        configured += buf;
      }
      if (!(c.flags & 0x2)) {
        int room = c.max_count - c.starters_inuse;
        if (room < 0) room = 0;
        // Each class is measured against all the free slots, which are not divided up, so the
        // available counts of several classes can add up to more than the machine has free.
        const int a = freeSlots < room ? freeSlots : room;
        if (a > 0) {
          snprintf(buf, sizeof buf, "(%d) ", a);
          available += c.name;
          available += buf;
        }
      }
      // A class with the 0x2 bit is never listed as available. It counts as draining while
      // starters are still in use and as drained after that, except on a machine that is down,
      // where it is in neither list.
      if (stricmp(state.data(), "Down") != 0 && (c.flags & 0x2)) {
        string& to = c.starters_inuse > 0 ? draining : drained;
        to += c.name;
        to += " ";
      }
    }
  }
  // A step listed more than once on the machine is shown once, at its first place.
  for (int i = 0; i < m->step_list.size(); ++i)
    if (!stepIds.find(m->step_list[i])) stepIds.insert(m->step_list[i]);
  for (int i = 0; i < stepIds.size(); ++i) {
    if (i) steps += " ";
    steps += stepIds[i];
  }
  put(r->configured_classes, configured);
  put(r->available_classes, available);
  put(r->draining_classes, draining);
  put(r->drained_classes, drained);
  string pools;
  char buf[32];
  for (int i = 0; i < m->pool_list.size(); ++i) {
    snprintf(buf, sizeof buf, "%d ", m->pool_list[i]);
    pools += buf;
  }
  put(r->pool, pools);
  string conn;
  MachineConnectivityInfo(m, conn);
  put(r->fabric_connectivity, conn);
  Vector<string> adapterTexts(0, 5);
  ContextList<ZqAdapter>::cursor_t ac = nullptr;
  for (ZqAdapter* a = m->adapters.list.next(ac); a; a = m->adapters.list.next(ac)) {
    string text = adapterStatus(*a);
    if (!adapterTexts.find(text)) adapterTexts.insert(text);
  }
  // VectorStringToChar3 returns malloc'ed memory, so take can own it without another copy.
  take(r->adapter, VectorStringToChar3(&adapterTexts, 1));
  put(r->feature, joined(m->feature_list));
  take(r->consumable_resources, resourcesText(m, 2048));
  string mcm;
  if (mcmText(m, mcm)) {
    // Puts the module lines on one line. Newlines and tabs turn into spaces first, so that runs of
    // four spaces they help to form are also shortened by the last replacement.
    mcm.replace("\n", " ");
    mcm.replace("\t", " ");
    mcm.replace("    ", " ");
    put(r->mcms, mcm);
  } else {
    put(r->mcms, nullptr);
  }
  static const char* const rsetNames[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS",
                                          "RSET_USER_DEFINED", "RSET_NONE"};
  // The range check guards the table index; a value outside 0 to 3 reads the same as 3.
  put(r->rset_support_type,
      m->rset_support >= 0 && m->rset_support <= 3 ? rsetNames[m->rset_support] : "RSET_NONE");
  r->memory = m->real_memory;
  r->max_starters = policy ? policy->max_tasks_per_machine : 0;
  r->max_dstg_starters =
      policy ? (policy->dstg_max_tasks_per_machine < 0 ? INT_MAX : policy->dstg_max_tasks_per_machine)
             : 0;
  r->prestarted_starters = 0;
  // Zero unless the execute daemon is available, so this depends on startd_avail set above;
  // time_stamp further down keeps the same time whatever the state.
  r->config_time_stamp = r->startd_avail == 1 ? m->startd_configtime : 0;
  r->cpus = m->cpus;
  r->speed = m->machine_speed;
  put(r->subnet, m->subnet);
  r->master_mach_priority = m->master_node_exclusive ? 1.0 : 0.0;
  r->custom_metric = m->custom_metric;
  r->schedd_running = m->schedd_running;
  r->pending = m->schedd_pending;
  r->starting = m->schedd_starting;
  r->idle = m->schedd_idle;
  r->unexpanded = m->schedd_unexpanded;
  r->held = m->schedd_held;
  r->removed = m->schedd_removed;
  r->removed_pending = m->schedd_removed_pending;
  r->completed = m->schedd_completed;
  r->total_jobs = m->schedd_total_jobs;
  put(r->schedd_state, scheddStateText(m->schedd_state));
  r->time_stamp = m->startd_configtime;
  put(r->running_steps, steps);
  string res;
  for (int i = 0; i < m->reservation_list.size(); ++i) {
    if (i) res += " ";
    res += m->reservation_list[i];
  }
  put(r->reservations, res);
  r->reservation_permitted = m->reservation_permitted;
  put(r->cluster_name, cluster_name);
  put(r->smt, m->smt_state == 0 ? "Disabled" : m->smt_state == 1 ? "Enabled" : "Not Supported");
}

// Frees the texts but neither the record itself nor its numbers. Since put leaves null behind, a
// second call does no harm and the record can be filled again. A text field added to the record
// must be added to this list too, or its last value leaks.
void FreeMachStatusShort(MACH_STATUS_SHORT* r) {
  if (r == nullptr) return;
  for (char** f : {&r->name, &r->schedd_state, &r->startd_state, &r->arch, &r->opsys,
                   &r->resources, &r->cluster_name, &r->mcm_info})
    put(*f, nullptr);
}

// Works like the short version, and the same duty holds: each text that CreateMachStatusLong
// stores has to be listed here.
void FreeMachStatusLong(MACH_STATUS_LONG* r) {
  if (r == nullptr) return;
  for (char** f :
       {&r->name, &r->state, &r->opsys, &r->arch, &r->machine, &r->start_expr, &r->suspend_expr,
        &r->continue_expr, &r->vacate_expr, &r->kill_expr, &r->machine_mode, &r->machprio,
        &r->sysprio, &r->configured_classes, &r->available_classes, &r->draining_classes,
        &r->drained_classes, &r->pool, &r->fabric_connectivity, &r->adapter, &r->feature,
        &r->consumable_resources, &r->mcms, &r->rset_support_type, &r->subnet, &r->schedd_state,
        &r->running_steps, &r->reservations, &r->cluster_name, &r->smt})
    put(*f, nullptr);
}

// ---- adapters ----

namespace {

}  // namespace

// Builds one entry per top-level adapter, each line ended by a newline. An aggregate adapter's
// entry also carries a line for every adapter it manages, right below its own.
void CreateAdapterStatusLong(ZqMachine* m, ADAPTER_STATUS_LONG* status) {
  put(status->machine_name, nullptr);
  put(status->adapter_text, nullptr);
  put(status->machine_name, m->name());
  Vector<string> entries(0, 5);
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = m->adapters.list.next(cursor); a; a = m->adapters.list.next(cursor)) {
    // An adapter with neither name is skipped, and the adapters it manages with it.
    if (a->adapter_name.length() == 0 && a->name.length() == 0) continue;
    string entry = adapterStatus(*a);
    entry += "\n";
    if (a->isType(KIND_ZqAggregateAdapter)) {
      auto* mgr = static_cast<ZqAdapterManager*>(a);
      // The inner walk needs its own cursor, as sharing the outer one would lose the place in the
      // machine's list.
      ContextList<ZqAdapter>::cursor_t mc = nullptr;
      for (ZqAdapter* s = mgr->managed.list.next(mc); s; s = mgr->managed.list.next(mc)) {
        entry += adapterStatus(*s);
        entry += "\n";
      }
    }
    // Duplicates are judged on the whole entry, so two aggregates with the same first line but
    // different managed adapters both stay.
    if (!entries.find(entry)) entries.insert(entry);
  }
  // No separator is asked for, because the entries already end in newlines.
  take(status->adapter_text, VectorStringToChar3(&entries, 0));
}

// Stops at the first match. MachineConnectivityInfo uses the answer to decide which adapters to
// look at.
int MachineHasAggregateAdapter(ZqMachine* m) {
  if (m == nullptr) return 0;
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = m->adapters.list.next(cursor); a; a = m->adapters.list.next(cursor))
    if (a->isType(KIND_ZqAggregateAdapter)) return 1;
  return 0;
}

// Looks at the machine's top-level adapters only, not at those managed by an aggregate. A null
// machine counts as having none.
int isMachineHasIBswitchAdapters(ZqMachine* m) {
  if (m == nullptr) return 0;
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = m->adapters.list.next(cursor); a; a = m->adapters.list.next(cursor))
    if (a->isType(KIND_ZqIbSwitchAdapter) || a->isType(KIND_ZqIbUsageSwitchAdapter)) return 1;
  return 0;
}

// Writes "id:flag" pairs separated by commas, in the order the networks are first met. Ready
// adapters on networks 5 and 7 and an adapter on 5 that is not ready give "5:1,7:1". A null
// machine leaves text untouched, while one without matching adapters empties it.
void MachineConnectivityInfo(ZqMachine* m, string& text) {
  if (m == nullptr) return;
  std::vector<ZqAdapter*> selected;
  auto wanted = [](ZqAdapter* a) {
    return a->isType(KIND_ZqSwitchAdapter) && !a->isType(KIND_ZqUnlistedSwitchAdapter);
  };
  const int aggregate = MachineHasAggregateAdapter(m);
  ContextList<ZqAdapter>::cursor_t cursor = nullptr;
  for (ZqAdapter* a = m->adapters.list.next(cursor); a; a = m->adapters.list.next(cursor)) {
    // As soon as the machine has one aggregate adapter, only adapters managed by aggregates are
    // considered, and switch adapters at the top level are passed over.
    if (aggregate) {
      if (!a->isType(KIND_ZqAggregateAdapter)) continue;
      auto* mgr = static_cast<ZqAdapterManager*>(a);
      ContextList<ZqAdapter>::cursor_t mc = nullptr;
      for (ZqAdapter* s = mgr->managed.list.next(mc); s; s = mgr->managed.list.next(mc))
        if (wanted(s)) selected.push_back(s);
    } else if (wanted(a)) {
      selected.push_back(a);
    }
  }
  // One entry per network, connected when any of its adapters is; a switch adapter's
  // fabric counts as connected while the adapter is ready.
  std::vector<std::pair<uint64_t, int>> nets;
  for (ZqAdapter* a : selected) {
    const uint64_t id = static_cast<uint64_t>(a->network_id);
    const int connected = a->ready ? 1 : 0;
    bool merged = false;
    for (auto& n : nets)
      if (n.first == id) {
        // The flag is only ever raised, so the order of the adapters does not matter: one ready
        // adapter is enough for its network.
        if (connected) n.second = 1;
        merged = true;
      }
    if (!merged) nets.emplace_back(id, connected);
  }
  text = "";
  char buf[48];
  for (size_t i = 0; i < nets.size(); ++i) {
    snprintf(buf, sizeof buf, "%s%llu:%d", i ? "," : "",
             static_cast<unsigned long long>(nets[i].first), nets[i].second);
    text += buf;
  }
}
