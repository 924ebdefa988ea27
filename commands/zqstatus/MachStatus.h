#pragma once
// zqstatus's flat machine status records, built from the machine records the central manager
// answers, the listings printed from them and the program-wide state they share.
#include <cstdint>

#include "commands/cmdutil/cmdutil.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class ZqCluster;
class ZqMachine;

// ---- program-wide state ----
extern int W_option;    // -W: widen columns to the widest entry instead of cutting
extern int Cmd_Debug;   // -D: the tool's own debug lines
extern string CentralManager;  // first of the cluster's central-manager list
extern char* activeCM;         // the central manager that serves (owned copy)
extern int negotiatorIntervalDisabled;
extern int cluster_is_remote;  // 1 during a -X pass
extern Vector<string>* schedule_by_resources_list;
// Footnote flags of the resource listing, never cleared during a run.
extern int schedule_by_resources_flag1, resources_from_startd, resource_generated,
    some_startd_is_down;
// Column-width switches.
extern int ShortFormat_wide, F_FORMAT_load_avg_large, F_FORMAT_virt_mem_64, F_FORMAT_real_mem_64,
    F_FORMAT_exe_disk_64, F_resource_larger;
enum { DISP_RECS = 39 };
extern DISPLAY_RECORD dispRecs[DISP_RECS];

// Sets activeCM to a copy of name (null: none).
void setActiveCM(const char* name);

// ---- records ----
struct MACH_STATUS_SHORT {
  char* name;
  int schedd_avail;
  int startd_avail;
  char* schedd_state;
  int jobs_in_queue;
  int jobs_active;
  char* startd_state;
  int running_tasks;
  double load_avg;
  int idle_time;
  char* arch;
  char* opsys;
  int64_t free_vmemory;
  int64_t real_memory;
  int64_t free_disk;
  int max_tasks;
  int cpus;
  int custom_metric;
  char* resources;
  char* cluster_name;
  char* mcm_info;
};

struct MACH_STATUS_LONG {
  char* name;
  int running_tasks;
  int schedd_avail;
  int startd_avail;
  char* state;
  char* opsys;
  char* arch;
  char* machine;
  char *start_expr, *suspend_expr, *continue_expr, *vacate_expr, *kill_expr;
  char* machine_mode;
  char* machprio;
  char* sysprio;
  int64_t virtual_memory;
  int entered_state_time;
  int64_t disk;
  int keyboard_idle;
  int64_t tmp;
  double load_avg;
  int64_t free_real_memory;
  int64_t pages_freed, pages_scanned, pages_paged_in, pages_paged_out;
  int64_t large_page_size;
  int64_t large_page_memory, free_large_page_memory;
  int64_t total_memory;
  char* configured_classes;
  char* available_classes;
  char* draining_classes;
  char* drained_classes;
  char* pool;
  char* fabric_connectivity;
  char* adapter;
  char* feature;
  char* consumable_resources;
  char* mcms;
  char* rset_support_type;
  int64_t memory;
  int max_starters;
  int max_dstg_starters;
  int prestarted_starters;
  int config_time_stamp;
  int cpus;
  double speed;
  char* subnet;
  double master_mach_priority;
  int custom_metric;
  int schedd_running, pending, starting, idle, unexpanded, held, removed, removed_pending,
      completed;
  int total_jobs;
  char* schedd_state;
  int time_stamp;
  char* running_steps;
  char* reservations;
  int reservation_permitted;
  char* cluster_name;
  char* smt;
};

struct ADAPTER_STATUS_LONG {
  char* machine_name;
  char* adapter_text;
};

struct ARCH_OPSYS_SUMMARY {
  char* key;
  int machines;
  int jobs;
  int running;
};

struct MACH_STATUS_SUMMARY {
  char* name;
  int submit_only;
  int present;
};

void CreateMachStatusShort(ZqMachine* machine, MACH_STATUS_SHORT* record, string cluster_name);
void CreateMachStatusLong(ZqMachine* machine, MACH_STATUS_LONG* record, string cluster_name,
                          ZqCluster* cluster);
void FreeMachStatusShort(MACH_STATUS_SHORT* record);
void FreeMachStatusLong(MACH_STATUS_LONG* record);
const char* ShortenState(const char* state);
const char* p_ndec(double value);
int64_t z_imax64(int64_t value, int64_t cap);
// The texts of list joined (with one blank between them when separated) into a malloc'ed
// copy of at most 8190 characters; null for a null list.
char* VectorStringToChar3(Vector<string>* list, int separated);
int CmpNoCase(const string& a, const string& b);

// ---- adapters ----
void CreateAdapterStatusLong(ZqMachine* machine, ADAPTER_STATUS_LONG* status);
void MachineConnectivityInfo(ZqMachine* machine, string& text);
int MachineHasAggregateAdapter(ZqMachine* machine);
int isMachineHasIBswitchAdapters(ZqMachine* machine);

// ---- listings ----
void init_default_disp_recs();
// The Grallix listings (GrallixListing.cpp): flags 1 the machine (-b; longListing -l), 0x4000
// the named BPs (-B), 0x8000 the named partitions (-P).
class GxMachine;
class GxWire;
void ProcessGrallixResourceInfo(char** names, int flags, int longListing);
void DisplayGrallixShortFormat(GxMachine* m);
int DisplayGrallixLongFormat(GxMachine* m);
void DisplayGrallixBasePartitions(GxMachine* m);
void DisplayGrallixPartitions(GxMachine* m);
// The long listing's order of wires: by partition name descending, a wire without one last,
// then by id.
int wireCompare(GxWire* const* a, GxWire* const* b);
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count);
void DisplayShortFormat(int kind, MACH_STATUS_SHORT* record);
void DisplayLongFormat(MACH_STATUS_LONG* record);
void DisplayMachineResourceFormat(int kind, MACH_STATUS_SHORT* record);
void DisplayMCMFormat(MACH_STATUS_SHORT* record);
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* record);
int Name_Comp(const void* a, const void* b);
// The standard, -R and -M tables of the sorted records (null-ended array of count).
void ListStandard(MACH_STATUS_SHORT** records, int count);
void ListResources(MACH_STATUS_SHORT** records, int count);
void ListMCMs(MACH_STATUS_SHORT** records, int count);

// ---- summary ----
MACH_STATUS_SUMMARY** CreateMachStatusSummary(ZqCluster* cluster);
void FreeMachStatusSummary(MACH_STATUS_SUMMARY** summary);
void UpdateMachStatusSummary(MACH_STATUS_SHORT* record, MACH_STATUS_SUMMARY** summary,
                             Vector<string>& unlisted);
int AppendToArchOpsysSummary(ZqMachine* machine, ARCH_OPSYS_SUMMARY*** summary);
// Frees the architecture summary and resets its builder for the next pass.
void ResetArchOpsysSummary(ARCH_OPSYS_SUMMARY*** summary);
void DisplaySummary(MACH_STATUS_SUMMARY** summary, ARCH_OPSYS_SUMMARY** arch_summary,
                    Vector<string>& unlisted, string& cluster_name, ZqCluster* cluster);
void ProcessClusterSchedulerTypeInfo(ZqCluster* cluster);

// ---- user-chosen columns ----
int CheckUserFormat(char* name, int* codes, int count, int* code);
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count);
void DisplayUser_F_Format(int kind, int* codes, int count, MACH_STATUS_SHORT* record);
void DisplayUser_R_Format(int* codes, int count, MACH_STATUS_SHORT* record);
// Values that begin with '%' checked as categories (see cmdutil); -1 when any failed or none.
int GetUserFormatList(char*** values, int* codes, int* count);
void ListUserFormat(MACH_STATUS_SHORT** records, int count, int* codes, int ncodes);
void ListRawFormat(MACH_STATUS_SHORT** records, int count, int* codes, int ncodes);
// The category lines of the extended help.
extern const char* const kCategoryHelp[];

// ---- usage ----
[[noreturn]] void usage(int status);
[[noreturn]] void extended_usage();
