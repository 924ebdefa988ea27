// zqstatus's listings: the column table, the standard, long, resource, module and adapter
// listings, the summary and the user-chosen columns.
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/zqstatus/MachStatus.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Format.h"

// Formats the machine records of zqstatus into tables, labelled long listings, a summary and lines
// of chosen fields. The tables share this array: entries 0 to 9 serve the standard table, 10 to 14
// the Grallix row, 15 to 19 the resource columns and 20 to 38 the chosen columns. A table is made
// in a fixed order: set the width flags from the data, initialise the records, widen them to the
// names if W_option is set, then print heading and rows. The summary instead works on two
// null-terminated arrays that callers build, fill and free through the functions here.
DISPLAY_RECORD dispRecs[DISP_RECS];

namespace {

void line(const string& text) { dprintfx(0x83, 15, 6, "%1$s\n", text.data()); }
const char* orEmpty(const char* t) { return t ? t : ""; }

// Cells of one line joined with one blank, the first one included.
struct Line {
  string text;
  bool first = true;
  // The flag, not the length of the text, tells the first cell, so a first cell that is empty is
  // still followed by its blank.
  void add(const string& cell) {
    if (!first) text += " ";
    text += cell;
    first = false;
  }
  // Resizes the shared record to its heading before printing, so the heading has to come before
  // the rows that use the same record.
  void head(DISPLAY_RECORD* r) {
    resize_disp_rec(r, r->heading);
    string cell;
    print_with_width(cell, r, r->heading, 0);
    add(cell);
  }
  // A null value is printed as an empty cell, which keeps the later columns in place.
  void value(DISPLAY_RECORD* r, const char* v, int right = 0) {
    string cell;
    print_with_width(cell, r, orEmpty(v), right);
    add(cell);
  }
};

string num(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output beyond 127 characters is cut off by vsnprintf, so this suits numbers and short formats
// only. The attribute on the declaration lets the compiler check the arguments against the format.
string num(const char* format, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return string(buf);
}

// The machine cell of the resource and module tables: a running daemon's name cut to 30
// characters, a down one's marked "#" (cut to 29); the limit caps how much of the name is
// taken (0: none).
string machineCell(const MACH_STATUS_SHORT* r, int limit) {
  string name(orEmpty(r->name));
  // The limit is applied first and holds even with W_option; a limit of 0 skips it.
  if (limit > 0 && name.length() > limit) name = name.substr(0, limit);
  if (r->startd_avail) {
    if (W_option || name.length() <= 30) return name;
    // A name of 35 characters becomes its first 29 and "-", which is 30 in all. The "-" shows that
    // something was cut.
    return name.substr(0, 29) + "-";
  }
  // Leaves room for the "#", so that with a limit of 128 a down machine's cell has at most 127
  // characters of the name and the mark.
  if (limit > 0 && name.length() > limit - 1) name = name.substr(0, limit - 1);
  if (W_option || name.length() <= 29) return name + "#";
  // 28 characters and "-#" make 30, the same width as for a running daemon; a name of 29 still
  // fits whole with its "#".
  return name.substr(0, 28) + "-#";
}

}  // namespace

// Fills the column table with headings, message numbers and starting widths. Several widths depend
// on the flags ShortFormat_wide, F_resource_larger and F_FORMAT_*, so those must be set before the
// call. A later call puts back the starting widths and undoes any resizing.
void init_default_disp_recs() {
  struct Row {
    const char* heading;
    int number;
    int width;
  };
  // The position of a row is its index in dispRecs. The display functions and the column numbers
  // in kCategories use these indexes directly, so a row inserted in the middle shifts every use
  // after it.
  const Row rows[DISP_RECS] = {
      {"Name", 213, 25},
      {"Schedd", 214, 6},
      {"InQ", 215, ShortFormat_wide ? 6 : 4},
      {"Act", 216, ShortFormat_wide ? 6 : 3},
      {"Startd", 217, 6},
      {"Run", 218, ShortFormat_wide ? 6 : 3},
      {"LdAvg", 219, 5},
      {"Idle", 220, 4},
      {"Arch", 221, 9},
      {"OpSys", 222, 9},
      {"Name", 213, 12},
      {"Base Partitions", 223, 13},
      {"c-nodes", 224, 10},
      {"InQ", 215, 3},
      {"Run", 218, 3},
      {"Machine", 225, 30},
      {"Consumable Resource(Available, Total)", 226, -49},
      {"Floating Resource", 227, 30},
      {"Available", 228, F_resource_larger ? 20 : 13},
      {"Total", 229, F_resource_larger ? 20 : 13},
      {"Name", 56, 25},
      {"ScA", 57, 4},
      {"StA", 58, 4},
      {"Schedd", 59, 8},
      {"Startd", 60, 8},
      {"InQ", 61, 7},
      {"Act", 62, 7},
      {"Run", 63, 7},
      {"LdAvg", 64, F_FORMAT_load_avg_large ? 11 : 7},
      {"Idle", 65, 5},
      {"OpSys", 66, 8},
      {"Arch", 67, 8},
      {"FreeVMemory", 68, F_FORMAT_virt_mem_64 ? 20 : 12},
      {"Memory", 69, F_FORMAT_real_mem_64 ? 20 : 12},
      {"FreeDisk", 70, F_FORMAT_exe_disk_64 ? 20 : 12},
      {"MaxT", 71, 5},
      {"Cpus", 72, 5},
      {"CustMetric", 73, 12},
      {"ClusterName", 149, 12},
  };
  for (int i = 0; i < DISP_RECS; ++i)
    set_disp_rec(&dispRecs[i], rows[i].heading, 15, rows[i].number, rows[i].width);
}

// ---- standard table ----

void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count) {
  // One large record is enough to widen the InQ, Act and Run columns: 10000 queued jobs no longer
  // fit 4 places, and 1000 active or running ones no longer fit 3. The scan ends at the first null
  // record, and the flag is only ever set here, not cleared.
  for (int i = 0; i < count && records[i]; ++i)
    if (records[i]->jobs_in_queue > 9999 || records[i]->jobs_active > 999 ||
        records[i]->running_tasks > 999) {
      ShortFormat_wide = 1;
      return;
    }
}

void DisplayShortFormat(int kind, MACH_STATUS_SHORT* r) {
  // kind chooses the pass: 8 only fits the name column to a record and prints nothing, 1 prints
  // the heading, 4 prints one row. Other kinds, and a row without a record, print nothing.
  if (kind == 8) {
    resize_disp_rec(&dispRecs[0], orEmpty(r ? r->name : nullptr));
    return;
  }
  Line l;
  if (kind == 1) {
    for (int i = 0; i <= 9; ++i) l.head(&dispRecs[i]);
  } else if (kind == 4 && r) {
    l.value(&dispRecs[0], r->name);
    l.value(&dispRecs[1], ShortenState(r->schedd_state));
    // The bound of 999999 has six digits, the width these columns get when ShortFormat_wide is
    // set.
    l.value(&dispRecs[2], num("%d", p_imax(r->jobs_in_queue, 999999)).data(), 1);
    l.value(&dispRecs[3], num("%d", p_imax(r->jobs_active, 999999)).data(), 1);
    l.value(&dispRecs[4], ShortenState(r->startd_state));
    l.value(&dispRecs[5], num("%d", p_imax(r->running_tasks, 999999)).data(), 1);
    char load[64];
    // The format itself is what p_ndec returns for this load, so the way the number is written
    // depends on its value.
    snprintf(load, sizeof load, p_ndec(r->load_avg), p_dmax(r->load_avg, 99999));
    l.value(&dispRecs[6], load);
    l.value(&dispRecs[7], num("%d", p_imax(r->idle_time, 9999)).data(), 1);
    l.value(&dispRecs[8], r->arch);
    l.value(&dispRecs[9], r->opsys);
  } else {
    return;
  }
  line(l.text);
}

// Compares two elements of an array of record pointers by architecture, then operating system,
// then name. A key is used only when both records have it; otherwise the next key decides, and 0
// is returned when none does.
int Name_Comp(const void* a, const void* b) {
  const MACH_STATUS_SHORT* x = *static_cast<MACH_STATUS_SHORT* const*>(a);
  const MACH_STATUS_SHORT* y = *static_cast<MACH_STATUS_SHORT* const*>(b);
  if (x->arch && y->arch) {
    const int c = strcmp(x->arch, y->arch);
    if (c) return c;
  }
  if (x->opsys && y->opsys) {
    const int c = strcmp(x->opsys, y->opsys);
    if (c) return c;
  }
  if (x->name && y->name) return strcmp(x->name, y->name);
  return 0;
}

// The four steps depend on each other: the flags determine the starting widths, initialising would
// undo a resize made earlier, and all names have to be measured before the heading is printed.
// Without W_option the name column is not fitted to the names.
void ListStandard(MACH_STATUS_SHORT** records, int count) {
  Set_ShortFormat_Flags(records, count);
  init_default_disp_recs();
  if (W_option)
    for (int i = 0; i < count; ++i) DisplayShortFormat(8, records[i]);
  DisplayShortFormat(1, nullptr);
  for (int i = 0; i < count; ++i) DisplayShortFormat(4, records[i]);
}

// ---- long listing ----

void DisplayLongFormat(MACH_STATUS_LONG* r) {
  // A null record asks for the separator line between two machines.
  if (r == nullptr) {
    dprintfx(0x83, 15, 74,
             "===============================================================================\n");
    return;
  }
  // The format is made in two steps. num pads or cuts the label to 20 characters and turns "%%1$s"
  // into "%1$s", so "Name" gives "Name", 16 blanks and "= %1$s"; dprintfx then fills in the value.
  // The lambdas below work the same way or go through this one.
  auto text = [](int number, const char* label, const char* value) {
    string format = num("%-20.20s= %%1$s\n", label);
    dprintfx(0x83, 15, number, format.data(), orEmpty(value));
  };
  auto integer = [](int number, const char* label, int value) {
    string format = num("%-20.20s= %%1$d\n", label);
    dprintfx(0x83, 15, number, format.data(), value);
  };
  auto real = [](int number, const char* label, double value) {
    string format = num("%-20.20s= %%1$f\n", label);
    dprintfx(0x83, 15, number, format.data(), value);
  };
  auto wide = [](int number, const char* label, int64_t value) {
    string format = num("%-20.20s= %%1$lld\n", label);
    dprintfx(0x83, 15, number, format.data(), static_cast<long long>(value));
  };
  auto amount = [&](int number, const char* label, int64_t value, const char* unit) {
    text(number, label, num("%lld %s", static_cast<long long>(value), unit).data());
  };
  // buf provides the storage for the formatted time, so the text is printed before the lambda
  // returns.
  auto date = [&](int number, const char* label, int64_t t) {
    char buf[NLS_TIME_BUF];
    text(number, label, NLS_Time_r(buf, t));
  };
  auto bytes = [&](int number, const char* label, int64_t b) {
    string out;
    text(number, label, AbbreviatedByteFormat2(out, b).data());
  };
  text(8, "Name", r->name);
  text(9, "Machine", r->machine);
  text(10, "Arch", r->arch);
  text(11, "OpSys", r->opsys);
  text(12, "SYSPRIO", r->sysprio);
  text(13, "MACHPRIO", r->machprio);
  // A negative amount is shown as 0 here, as for the memory sizes below.
  amount(116, "VirtualMemory", r->virtual_memory < 0 ? 0 : r->virtual_memory, "kb");
  amount(117, "Disk", r->disk, "kb");
  integer(16, "KeyboardIdle", r->keyboard_idle);
  amount(118, "Tmp", r->tmp, "kb");
  real(18, "LoadAvg", r->load_avg);
  text(19, "ConfiguredClasses", r->configured_classes);
  text(20, "AvailableClasses", r->available_classes);
  text(21, "DrainingClasses", r->draining_classes);
  text(22, "DrainedClasses", r->drained_classes);
  text(23, "Pool", r->pool);
  text(92, "FabricConnectivity", r->fabric_connectivity);
  text(24, "Adapter", r->adapter);
  text(25, "Feature", r->feature);
  integer(26, "Max_Starters", r->max_starters);
  integer(244, "Max_Dstg_Starters", r->max_dstg_starters);
  integer(131, "Prestarted_Starters", r->prestarted_starters);
  amount(130, "Total Memory", r->total_memory < 0 ? 0 : r->total_memory, "mb");
  amount(119, "Memory", r->memory < 0 ? 0 : r->memory, "mb");
  amount(120, "FreeRealMemory", r->free_real_memory, "mb");
  // The page size is clamped to 0 before it is used as a factor, so an undefined size makes both
  // large page amounts 0 and not negative. With a size of 4096 and 10 pages the amount is 40960.
  const int64_t size = r->large_page_size < 0 ? 0 : r->large_page_size;
  if (r->large_page_size <= 0)
    text(127, "LargePageSize", "undefined");
  else
    bytes(127, "LargePageSize", size);
  bytes(128, "LargePageMemory", size * (r->large_page_memory < 0 ? 0 : r->large_page_memory));
  bytes(129, "FreeLargePageMemory",
        size * (r->free_large_page_memory < 0 ? 0 : r->free_large_page_memory));
  wide(121, "PagesFreed", r->pages_freed);
  wide(122, "PagesScanned", r->pages_scanned);
  wide(123, "PagesPagedIn", r->pages_paged_in);
  wide(124, "PagesPagedOut", r->pages_paged_out);
  text(98, "ConsumableResources", r->consumable_resources);
  date(28, "ConfigTimeStamp", r->config_time_stamp);
  integer(29, "Cpus", r->cpus);
  dprintfx(3, "RSetSupportType     = %s\n", orEmpty(r->rset_support_type));
  // The MCM line appears only for this one support type. Label and value are two calls, and the
  // first has no newline, so nothing may be printed between them.
  if (r->rset_support_type && strcmp(r->rset_support_type, "RSET_MCM_AFFINITY") == 0) {
    dprintfx(3, "Mcms                = ");
    dprintfx(3, "%s\n", orEmpty(r->mcms));
  }
  real(30, "Speed", r->speed);
  text(31, "Subnet", r->subnet);
  real(32, "MasterMachPriority", r->master_mach_priority);
  integer(33, "CustomMetric", r->custom_metric);
  integer(34, "StartdAvail", r->startd_avail);
  text(35, "State", r->state);
  date(36, "EnteredCurrentState", r->entered_state_time);
  text(37, "START", r->start_expr);
  text(38, "SUSPEND", r->suspend_expr);
  text(39, "CONTINUE", r->continue_expr);
  text(40, "VACATE", r->vacate_expr);
  text(41, "KILL", r->kill_expr);
  text(82, "Machine Mode", r->machine_mode);
  integer(230, "Running Tasks", r->running_tasks);
  integer(43, "ScheddAvail", r->schedd_avail);
  text(44, "ScheddState", r->schedd_state);
  integer(45, "ScheddRunning", r->schedd_running);
  integer(46, "Pending", r->pending);
  integer(47, "Starting", r->starting);
  integer(48, "Idle", r->idle);
  integer(49, "Unexpanded", r->unexpanded);
  integer(50, "Held", r->held);
  integer(51, "Removed", r->removed);
  integer(52, "RemovedPending", r->removed_pending);
  integer(53, "Completed", r->completed);
  integer(54, "TotalJobs", r->total_jobs);
  text(132, "Running Steps", r->running_steps);
  text(133, "ReservationPermitted", r->reservation_permitted ? "T" : "F");
  text(134, "Reservations", r->reservations);
  text(211, "SMT", r->smt);
  date(55, "TimeStamp", r->time_stamp);
}

// ---- resource, module and adapter listings ----

void DisplayMachineResourceFormat(int kind, MACH_STATUS_SHORT* r) {
  // Works in passes like the standard table: 8 fits the machine column, 1 prints the heading, 2
  // the rule below it, 4 a row. The same machineCell call serves for fitting and printing, so the
  // measured text, mark included, is the printed one.
  DISPLAY_RECORD* machine = &dispRecs[15];
  DISPLAY_RECORD* res = &dispRecs[16];
  Line l;
  switch (kind) {
    case 8:
      if (r) resize_disp_rec(machine, machineCell(r, 128).data());
      return;
    case 1:
      l.head(machine);
      l.head(res);
      break;
    case 2: {
      string a, b;
      print_separator(a, machine, "-");
      print_separator(b, res, "-");
      l.add(a);
      l.add(b);
      break;
    }
    case 4:
      if (r == nullptr) return;
      l.value(machine, machineCell(r, 128).data());
      l.value(res, r->resources);
      // Records that a "#" was printed; ListResources reads the flag for its last note, so the
      // rows must come before the notes.
      if (!r->startd_avail) some_startd_is_down = 1;
      break;
    default: return;
  }
  line(l.text);
}

// Prints the table only if at least one record has a resource text that is not empty; then every
// machine gets a row, those without resources too. If none has one, a single message is printed.
void ListResources(MACH_STATUS_SHORT** records, int count) {
  init_default_disp_recs();
  bool any = false;
  for (int i = 0; i < count; ++i)
    if (records[i]->resources && records[i]->resources[0]) any = true;
  if (!any) {
    dprintfx(0x83, 15, 207,
             "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
             MyName, "consumable resources");
    return;
  }
  if (W_option)
    for (int i = 0; i < count; ++i) DisplayMachineResourceFormat(8, records[i]);
  DisplayMachineResourceFormat(1, nullptr);
  DisplayMachineResourceFormat(2, nullptr);
  for (int i = 0; i < count; ++i) DisplayMachineResourceFormat(4, records[i]);
  bool spaced = false;
  // Prints an explanation only if its flag is set, with one blank line before the first: if only
  // the second and fourth flags are set, the output is a blank line and two notes. The text is
  // passed on as the format, so it must not contain a percent sign of its own.
  auto note = [&](int flag, int number, const char* text) {
    if (!flag) return;
    if (!spaced) NewLine();
    spaced = true;
    dprintfx(0x83, 15, number, text);
  };
  note(schedule_by_resources_flag1, 110,
       "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES "
       "list.\n");
  note(resources_from_startd, 113,
       "Resources with \"+\" appended to their names have the Total value reported from "
       "Startd.\n");
  note(resource_generated, 153,
       "Resources with \"<\" appended to their names were created automatically.\n");
  note(some_startd_is_down, 111,
       "Zorq_startd daemons of machines with \"#\" appended to their names are down.\n");
}

// A null record prints the heading. A machine takes two lines or more: its name, then its MCM text
// as received.
void DisplayMCMFormat(MACH_STATUS_SHORT* r) {
  if (r == nullptr) {
    dprintfx(3, "Machine               MCM details \n");
    dprintfx(3, "--------------------- -------------------------------------------------\n");
    return;
  }
  // A limit of 0 drops the cap on the name, but without W_option the cell is still cut to 30
  // characters.
  dprintfx(3, "%s\n", machineCell(r, 0).data());
  dprintfx(3, "%s\n", orEmpty(r->mcm_info));
}

// Like ListResources, gives up with one message if no record has any MCM text; otherwise all
// records are printed, even those without it.
void ListMCMs(MACH_STATUS_SHORT** records, int count) {
  bool any = false;
  for (int i = 0; i < count; ++i)
    if (records[i]->mcm_info && records[i]->mcm_info[0]) any = true;
  if (!any) {
    dprintfx(0x83, 15, 207,
             "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
             MyName, "MCMs");
    return;
  }
  DisplayMCMFormat(nullptr);
  for (int i = 0; i < count; ++i) DisplayMCMFormat(records[i]);
}

void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* r) {
  // A null record gives the same separator as the long listing.
  if (r == nullptr) {
    DisplayLongFormat(nullptr);
    return;
  }
  dprintfx(3, "%s\n", orEmpty(r->machine_name));
  dprintfx(3, "%s\n", orEmpty(r->adapter_text));
}

// ---- summary ----

namespace {

// Length, capacity and first-use flag of the architecture summary. They are kept here and not with
// the array, so only one such summary can be in use at a time, and it has to be ended with
// ResetArchOpsysSummary before another is begun.
int arch_cur_len = 0;
int arch_max_len = 128;
int arch_first_trip = 1;

// Makes an entry that owns its copy of the key; ResetArchOpsysSummary frees both. The pointers are
// used right after the checks, so the code depends on OutOfMemory not returning.
ARCH_OPSYS_SUMMARY* newArchEntry(const char* key, int machines, int jobs, int running) {
  auto* e = static_cast<ARCH_OPSYS_SUMMARY*>(calloc(1, sizeof(ARCH_OPSYS_SUMMARY)));
  if (e == nullptr) OutOfMemory();
  e->key = strdup(key);
  if (e->key == nullptr) OutOfMemory();
  e->machines = machines;
  e->jobs = jobs;
  e->running = running;
  return e;
}

}  // namespace

// Builds one entry for each machine the cluster lists, with present still 0;
// UpdateMachStatusSummary sets it later. The array always has one more slot than cap, which keeps
// it null-terminated. Without a cluster the result is an empty list, not null, and
// FreeMachStatusSummary takes it like any other.
MACH_STATUS_SUMMARY** CreateMachStatusSummary(ZqCluster* cluster) {
  int cap = 128, n = 0;
  auto** list = static_cast<MACH_STATUS_SUMMARY**>(calloc(static_cast<size_t>(cap + 1), sizeof(void*)));
  if (list == nullptr) OutOfMemory();
  if (cluster == nullptr) return list;
  for (int i = 0; i < cluster->machine_list.size(); ++i) {
    const string& name = cluster->machine_list[i];
    string entryName;
    int submitOnly = 0;
    // The local configuration does not describe a remote cluster's machines, so there the
    // submit-only mark comes from the list the cluster sent.
    if (cluster_is_remote) {
      entryName = name;
      for (int j = 0; j < cluster->submit_only.size(); ++j)
        if (Machine::nameCompare(cluster->submit_only[j].data(), name.data()) == 0) submitOnly = 1;
    } else {
      // Known to the local configuration: its stanza says whether it only submits.
      ZqStanza* st = ZqConfig::find_stanza(name.data(), ZQ_STANZA_MACHINE);
      if (st == nullptr) {
        // A machine may have no stanza and still be in the configured list. It is then kept as an
        // ordinary machine; only one found in neither place is left out.
        SimpleVector<string> configured;
        const int count = ZqConfig::machine_list(configured);
        int found = 0;
        for (int j = 0; j < count; ++j)
          if (Machine::nameCompare(configured[j].data(), name.data()) == 0) found = 1;
        if (!found) {
          if (Cmd_Debug) dprintfx(3, "Cannot locate machine %s in configuration file.\n", name.data());
          continue;
        }
      } else {
        submitOnly = st->get_bool("submit_only", 0);
        // Gives back the stanza reference, after its last use.
        st->rel_ref("CreateMachStatusSummary");
      }
      entryName = name;
    }
    if (n == cap) {
      cap += 32;
      auto** grown = static_cast<MACH_STATUS_SUMMARY**>(
          realloc(list, static_cast<size_t>(cap + 1) * sizeof(void*)));
      if (grown == nullptr) OutOfMemory();
      list = grown;
      // realloc does not clear the added part. When 128 entries are full, cap becomes 160, and
      // slots 128 to 160 are set to null, so the list stays terminated after each insertion.
      for (int k = n; k <= cap; ++k) list[k] = nullptr;
    }
    auto* e = static_cast<MACH_STATUS_SUMMARY*>(calloc(1, sizeof(MACH_STATUS_SUMMARY)));
    if (e == nullptr) OutOfMemory();
    e->name = strdup(entryName.data());
    e->submit_only = submitOnly;
    list[n++] = e;
  }
  return list;
}

// Accepts null as well as an empty list. It stops at the first null entry, so the entries must
// have no gaps.
void FreeMachStatusSummary(MACH_STATUS_SUMMARY** summary) {
  for (MACH_STATUS_SUMMARY** p = summary; p && *p; ++p) {
    free((*p)->name);
    free(*p);
  }
  free(summary);
}

void UpdateMachStatusSummary(MACH_STATUS_SHORT* r, MACH_STATUS_SUMMARY** summary,
                             Vector<string>& unlisted) {
  // Marks the first entry with exactly this name. A record that matches none goes to unlisted,
  // which DisplaySummary prints as present but not on the machine_list; without a name it goes
  // there as an empty text.
  for (MACH_STATUS_SUMMARY** p = summary; p && *p; ++p)
    if (r->name && strcmp((*p)->name, r->name) == 0) {
      (*p)->present = 1;
      return;
    }
  unlisted.insert(string(orEmpty(r->name)));
}

int AppendToArchOpsysSummary(ZqMachine* m, ARCH_OPSYS_SUMMARY*** summary) {
  // The first call allocates the array and puts the "Unknown Arch" entry at index 0 with all
  // counts 0, so that it exists even if no machine needs it. DisplaySummary leaves it out in that
  // case.
  if (arch_first_trip) {
    *summary = static_cast<ARCH_OPSYS_SUMMARY**>(
        calloc(static_cast<size_t>(arch_max_len + 1), sizeof(void*)));
    if (*summary == nullptr) OutOfMemory();
    (*summary)[0] = newArchEntry("Unknown Arch", 0, 0, 0);
    arch_cur_len = 1;
    arch_first_trip = 0;
  }
  string key;
  // The unknown entry is used only if both texts are empty. With just one of them the key keeps
  // the slash, as in "x86_64/".
  if (m->architecture.length() == 0 && m->opsys.length() == 0) {
    key = "Unknown Arch";
  } else {
    key = m->architecture;
    key += "/";
    key += m->opsys;
  }
  // Adds the machine to the entry with the same key, if there is one. A second machine of a kind
  // raises machines from 1 to 2 and adds its jobs and running tasks.
  for (int i = 0; i < arch_cur_len; ++i) {
    ARCH_OPSYS_SUMMARY* e = (*summary)[i];
    if (strcmp(e->key, key.data()) == 0) {
      e->machines += 1;
      e->jobs += m->schedd_total_jobs;
      e->running += m->startd_running;
      return 0;
    }
  }
  if (arch_cur_len >= arch_max_len) {
    // Grows by 32 and keeps the extra slot for the final null: from 128 entries to 160, with 161
    // slots, of which 128 to 160 are cleared here.
    const int grown = arch_max_len + 32;
    auto** more = static_cast<ARCH_OPSYS_SUMMARY**>(
        realloc(*summary, static_cast<size_t>(grown + 1) * sizeof(void*)));
    if (more == nullptr) OutOfMemory();
    for (int k = arch_max_len; k <= grown; ++k) more[k] = nullptr;
    *summary = more;
    arch_max_len = grown;
  }
  (*summary)[arch_cur_len++] = newArchEntry(key.data(), 1, m->schedd_total_jobs, m->startd_running);
  return 0;
}

// Frees entries, keys and array, and sets the first-use flag again, without which the next
// AppendToArchOpsysSummary would write through the null pointer left here. The capacity keeps its
// grown value, and the next allocation uses it.
void ResetArchOpsysSummary(ARCH_OPSYS_SUMMARY*** summary) {
  for (ARCH_OPSYS_SUMMARY** p = *summary; p && *p; ++p) {
    free((*p)->key);
    free(*p);
  }
  free(*summary);
  *summary = nullptr;
  arch_cur_len = 0;
  arch_first_trip = 1;
}

void ProcessClusterSchedulerTypeInfo(ZqCluster* cluster) {
  // Without a cluster object a fixed name is printed, and the Grallix wording is not used.
  const char* type = cluster ? cluster->schedulerTypeName() : "ZQ_DEFAULT";
  if (cluster && cluster->grallix_enabled == 1)
    dprintfx(0x83, 15, 182, "The %1$s scheduler with Grallix support is in use\n\n", type);
  else
    dprintfx(0x83, 15, 126, "The %1$s scheduler is in use\n\n", type);
}

// Prints the whole summary from what the other functions collected. The present marks and the
// unlisted names must be complete by now, as a machine not yet marked would be reported absent.
void DisplaySummary(MACH_STATUS_SUMMARY** summary, ARCH_OPSYS_SUMMARY** arch,
                    Vector<string>& unlisted, string& cluster_name, ZqCluster* cluster) {
  int machines = 0, jobs = 0, running = 0;
  for (ARCH_OPSYS_SUMMARY** p = arch; p && *p; ++p) {
    ARCH_OPSYS_SUMMARY* e = *p;
    machines += e->machines;
    jobs += e->jobs;
    running += e->running;
    // Hides the prepared unknown entry while it counts no machine; its zeros do not change the
    // totals.
    if (strcmp(e->key, "Unknown Arch") == 0 && e->machines == 0) continue;
    dprintfx(0x83, 15, 231, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n",
             e->key, e->machines, e->jobs, e->running);
  }
  dprintfx(0x83, 15, 232,
           "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", machines,
           jobs, running);
  NewLine();
  // If the serving manager is not the configured one, the alternate is named, and the line about
  // the scheduler type is left out.
  if (strcmp(orEmpty(activeCM), CentralManager.data()) != 0) {
    dprintfx(0x83, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n",
             CentralManager.data());
    dprintfx(0x83, 33, 105, "Alternate Central Manager is serving from %s\n", orEmpty(activeCM));
    NewLine();
  } else {
    dprintfx(0x83, 15, 77, "The Central Manager is defined on %1$s\n\n", orEmpty(activeCM));
    ProcessClusterSchedulerTypeInfo(cluster);
  }
  if (negotiatorIntervalDisabled) line("Negotiator interval has been disabled.");
  if (cluster_name.length()) {
    dprintfx(0x83, 15, 150, "Cluster name is %1$s\n", cluster_name.data());
    NewLine();
  }
  if (cluster && cluster->grallix_enabled == 1) {
    if (cluster->grallix_active == 1)
      dprintfx(0x83, 15, 180, "Grallix is present\n");
    else
      dprintfx(0x83, 15, 181, "Grallix is absent\n");
  }
  // Without any listed machine there is nothing that could be absent.
  if (summary == nullptr || summary[0] == nullptr) {
    dprintfx(0x83, 15, 2, "All machines on the machine_list are present.\n");
  } else {
    int submitOnly = 0, absent = 0;
    // Counts first, because the headings depend on the numbers. A submit-only machine is never
    // counted as absent, nor is the active central manager, even without a record. Of five
    // machines with one submit-only and three present, one is absent.
    for (MACH_STATUS_SUMMARY** p = summary; *p; ++p) {
      if ((*p)->submit_only)
        ++submitOnly;
      else if (!(*p)->present && strcmp((*p)->name, orEmpty(activeCM)) != 0)
        ++absent;
    }
    if (submitOnly) {
      if (submitOnly == 1)
        dprintfx(0x83, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
      else
        dprintfx(0x83, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
      for (MACH_STATUS_SUMMARY** p = summary; *p; ++p)
        if ((*p)->submit_only) line(string((*p)->name));
      NewLine();
    }
    if (absent) {
      if (absent == 1)
        dprintfx(0x83, 15, 80, "The following machine is absent\n");
      else
        dprintfx(0x83, 15, 81, "The following %1$d machines are marked absent\n", absent);
      // Repeats the test of the counting loop; the two have to stay alike, or the heading's number
      // will not match the names below it.
      for (MACH_STATUS_SUMMARY** p = summary; *p; ++p)
        if (!(*p)->submit_only && !(*p)->present && strcmp((*p)->name, orEmpty(activeCM)) != 0)
          line(string((*p)->name));
      NewLine();
    } else {
      dprintfx(0x83, 15, 2, "All machines on the machine_list are present.\n");
    }
  }
  if (unlisted.size() > 0) {
    NewLine();
    if (unlisted.size() == 1)
      dprintfx(0x83, 15, 83, "The following machine is present, but not on the machine_list.\n");
    else
      dprintfx(0x83, 15, 84,
               "The following %1$d machines are present, but not on the machine_list.\n",
               unlisted.size());
    for (int i = 0; i < unlisted.size(); ++i) line(unlisted[i]);
  }
}

// ---- user-chosen columns ----

namespace {

// One column the user can choose: the word after the percent sign, the code that stands for it in
// the code lists, and its place in dispRecs.
struct Category {
  const char* name;
  int code;
  int column;  // dispRecs index
};
// A new category also needs a case in both DisplayUser functions and a row in
// init_default_disp_recs. The codes are distinct powers of two but are compared as whole numbers,
// one per list slot. The columns do not follow the codes throughout: "m" has the smaller code, and
// column 33, but stands after "d".
const Category kCategories[] = {
    {"n", 1, 20},       {"sca", 2, 21},      {"sta", 4, 22},     {"scs", 8, 23},
    {"sts", 16, 24},    {"inq", 32, 25},     {"act", 64, 26},    {"r", 128, 27},
    {"l", 256, 28},     {"i", 512, 29},      {"o", 1024, 30},    {"a", 2048, 31},
    {"v", 8192, 32},    {"d", 32768, 34},    {"m", 16384, 33},   {"mt", 65536, 35},
    {"cpu", 131072, 36}, {"cm", 262144, 37}, {"X", 524288, 38},
};

// Returns null for a code not in the table, such as the -1 that stands for an invalid word.
const Category* categoryOf(int code) {
  for (const Category& c : kCategories)
    if (c.code == code) return &c;
  return nullptr;
}

string memoryCell(int64_t value, int wide) {
  // wide is the flag from Set_F_FORMAT_Flags for this column. If it is set, the full 64-bit value
  // is printed; otherwise the value is first brought into the range of int, with any negative one
  // becoming -1.
  if (wide) return num("%lld", static_cast<long long>(z_imax64(value, INT64_MAX)));
  const int narrow = value < 0 ? -1 : value > INT_MAX ? INT_MAX : static_cast<int>(value);
  return num("%d", z_imax(narrow, INT_MAX));
}

}  // namespace

// The percent signs are doubled as in a printf format, and a null ends the list. Some entries only
// continue the line before, so the positions do not correspond to those in kCategories.
const char* const kCategoryHelp[] = {
    "%%n     Machine Name",
    "%%sca   Schedd Availability",
    "%%sta   Startd Availability",
    "%%scs   State of the schedd daemon",
    "%%sts   State of the startd daemon",
    "%%inq   Number of jobs in the queue that are",
    "scheduled from this machine",
    "%%act   Number of jobs that the schedd has dispatched",
    "%%r     Number of jobs running on this machine",
    "%%l     Berkeley one-minute load average",
    "%%i     Number of seconds since keyboard or mouse",
    "activity was detected",
    "%%o     OpSys. Operating System",
    "%%a     Arch. Hardware Architecture",
    "%%v     Free virtual memory. Available swap space",
    "%%d     Available disk space in Zorqen execute directory",
    "%%m     Physical memory",
    "%%mt    Maximum number of Zorqen tasks allowed",
    "%%cpu   Number of CPUs on this machine",
    "%%cm    CustomMetric",
    "",
    "%%X     ClusterName",
    nullptr,
};

// Looks up a word without its percent sign; upper and lower case differ, so "X" is known and "x"
// is not. Returns 0 for a new category, -2 for one already among the codes, with the code set in
// both cases, and -1 with code -1 for an unknown word.
int CheckUserFormat(char* name, int* codes, int count, int* code) {
  for (const Category& c : kCategories) {
    if (strcmp(name, c.name) != 0) continue;
    *code = c.code;
    for (int i = 0; i < count; ++i)
      if (codes[i] == c.code) return -2;
    return 0;
  }
  *code = -1;
  return -1;
}

// Reads the leading words that begin with "%" and moves *values to the first one that does not.
// "%n %inq host1" gives the codes 1 and 32, count 2, and leaves *values at host1. codes must have
// room for 32 numbers. The result is -1 if there is no word at all or if one was bad.
int GetUserFormatList(char*** values, int* codes, int* count) {
  *count = 0;
  char** p = *values;
  if (p == nullptr || *p == nullptr) return -1;
  int failed = 0;
  for (; *p && (*p)[0] == '%'; ++p) {
    int code = 0;
    // Room for every category once; more words can only repeat one.
    if (*count >= 32) {
      dprintfx(0x83, 15, 85,
               "%1$s: 2512-293 A duplicate category associated with -f or -r option has been "
               "specified.\n",
               MyName);
      failed = 1;
      continue;
    }
    const int rc = CheckUserFormat(*p + 1, codes, *count, &code);
    // The code is stored before the result is looked at, so a bad word takes a slot too. The loop
    // goes on after an error, so one run reports each bad word.
    codes[(*count)++] = code;
    if (rc == -1) {
      dprintfx(0x83, 15, 88,
               "%1$s: 2512-296 An invalid category associated with -f or -r option has been "
               "specified.\n",
               MyName);
      failed = 1;
    } else if (rc == -2) {
      dprintfx(0x83, 15, 85,
               "%1$s: 2512-293 A duplicate category associated with -f or -r option has been "
               "specified.\n",
               MyName);
      failed = 1;
    }
  }
  *values = p;
  return failed ? -1 : 0;
}

// Looks for values that need the wider columns: memory or disk beyond the range of int, or a load
// beyond 999.99 either way. The flags are only set, never cleared, and init_default_disp_recs and
// the row output both read them, so this has to run first.
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count) {
  for (int i = 0; i < count; ++i) {
    const MACH_STATUS_SHORT* r = records[i];
    if (r->free_vmemory > INT_MAX) F_FORMAT_virt_mem_64 = 1;
    if (r->real_memory > INT_MAX) F_FORMAT_real_mem_64 = 1;
    if (r->free_disk > INT_MAX) F_FORMAT_exe_disk_64 = 1;
    if (r->load_avg > 999.99 || r->load_avg < -999.99) F_FORMAT_load_avg_large = 1;
  }
}

void DisplayUser_F_Format(int kind, int* codes, int count, MACH_STATUS_SHORT* r) {
  // The fitting pass widens only the machine and cluster name columns, and only if they were
  // chosen; the other columns keep their starting widths.
  if (kind == 8) {
    if (r == nullptr) return;
    for (int i = 0; i < count; ++i) {
      if (codes[i] == 1) resize_disp_rec(&dispRecs[20], orEmpty(r->name));
      if (codes[i] == 524288) resize_disp_rec(&dispRecs[38], orEmpty(r->cluster_name));
    }
    return;
  }
  Line l;
  for (int i = 0; i < count; ++i) {
    const Category* c = categoryOf(codes[i]);
    // Skips a code without a column in the heading and in the rows alike, so the two stay aligned.
    if (c == nullptr) continue;
    DISPLAY_RECORD* col = &dispRecs[c->column];
    if (kind == 1) {
      l.head(col);
      continue;
    }
    if (kind != 4 || r == nullptr) return;
    string v;
    switch (c->code) {
      case 1: v = orEmpty(r->name); break;
      case 2: v = num("%d", r->schedd_avail); break;
      case 4: v = num("%d", r->startd_avail); break;
      case 8: v = ShortenState(r->schedd_state); break;
      case 16: v = ShortenState(r->startd_state); break;
      case 32: v = num("%d", p_imax(r->jobs_in_queue, 999999)); break;
      case 64: v = num("%d", p_imax(r->jobs_active, 999999)); break;
      case 128: v = num("%d", p_imax(r->running_tasks, 999999)); break;
      case 256:
        // Only large positive loads change to the exponent form: 1234.5 becomes "1.23e+03", while
        // -1234.5 stays "-1234.50" in the column widened to 11.
        v = num(F_FORMAT_load_avg_large && r->load_avg > 999.99 ? "%.2e" : "%.2f", r->load_avg);
        break;
      case 512: v = num("%d", p_imax(r->idle_time, 9999)); break;
      case 1024: v = orEmpty(r->opsys); break;
      case 2048: v = orEmpty(r->arch); break;
      case 8192: v = memoryCell(r->free_vmemory, F_FORMAT_virt_mem_64); break;
      case 16384: v = memoryCell(r->real_memory, F_FORMAT_real_mem_64); break;
      case 32768: v = memoryCell(r->free_disk, F_FORMAT_exe_disk_64); break;
      case 65536: v = num("%d", z_imax(r->max_tasks, 9999)); break;
      case 131072: v = num("%d", z_imax(r->cpus, 9999)); break;
      case 262144: v = num("%d", r->custom_metric); break;
      case 524288: v = orEmpty(r->cluster_name); break;
    }
    l.value(col, v.data());
  }
  line(l.text);
}

// Writes the chosen fields of one record separated by "!", without widths, caps or shortened
// states, so the values appear as received.
void DisplayUser_R_Format(int* codes, int count, MACH_STATUS_SHORT* r) {
  if (r == nullptr || codes == nullptr) return;
  string out;
  for (int i = 0; i < count; ++i) {
    switch (codes[i]) {
      case 1: out += orEmpty(r->name); break;
      case 2: out += num("%d", r->schedd_avail); break;
      case 4: out += num("%d", r->startd_avail); break;
      case 8: out += orEmpty(r->schedd_state); break;
      case 16: out += orEmpty(r->startd_state); break;
      case 32: out += num("%d", r->jobs_in_queue); break;
      case 64: out += num("%d", r->jobs_active); break;
      case 128: out += num("%d", r->running_tasks); break;
      case 512: out += num("%d", r->idle_time); break;
      case 256: out += num(r->load_avg > 999.99 ? "%.2e" : "%.2f", r->load_avg); break;
      case 1024: out += orEmpty(r->opsys); break;
      case 2048: out += orEmpty(r->arch); break;
      case 8192: out += num("%lld", static_cast<long long>(r->free_vmemory)); break;
      case 16384: out += num("%lld", static_cast<long long>(r->real_memory)); break;
      case 32768: out += num("%lld", static_cast<long long>(r->free_disk)); break;
      case 65536: out += num("%d", r->max_tasks); break;
      case 131072: out += num("%d", r->cpus); break;
      case 262144: out += num("%d", r->custom_metric); break;
      case 524288: out += orEmpty(r->cluster_name); break;
      // Goes on with the next code and passes over the separator below, so an unknown code leaves
      // no empty field.
      default: continue;
    }
    out += "!";
  }
  // Each field adds a separator, and only the last one is removed: "node1!3!" becomes "node1!3".
  // If the last field is empty, "node1!!" becomes "node1!", so the empty field can still be seen.
  if (out.length() && out.data()[out.length() - 1] == '!') out = out.substr(0, out.length() - 1);
  line(out);
}

// Uses the same order as ListStandard, for the same reasons: flags, table, fitting, heading, rows.
void ListUserFormat(MACH_STATUS_SHORT** records, int count, int* codes, int ncodes) {
  Set_F_FORMAT_Flags(records, count);
  init_default_disp_recs();
  if (W_option)
    for (int i = 0; i < count; ++i) DisplayUser_F_Format(8, codes, ncodes, records[i]);
  DisplayUser_F_Format(1, codes, ncodes, nullptr);
  for (int i = 0; i < count; ++i) DisplayUser_F_Format(4, codes, ncodes, records[i]);
}

// Needs neither flags nor the column table, as the raw lines have no columns, and it prints no
// heading.
void ListRawFormat(MACH_STATUS_SHORT** records, int count, int* codes, int ncodes) {
  for (int i = 0; i < count; ++i) DisplayUser_R_Format(codes, ncodes, records[i]);
}
