#pragma once
// zqq's plain record tree: every job of a query answer is copied into a ZQQ_JOB with one
// ZQQ_STEP per step (with its limits, usage, machines, adapter requirements and nodes, their
// tasks, task instances, machines, adapters and cpus) before any report reads it.
//
// Every record is a zero-filled heap block; its texts are heap copies it owns; a child
// collection is a pointer array of count + 1 zeroed slots with the count beside it (made only
// for a count above 0, except a task instance's adapters). A destructor (Free_*) releases what
// its record owns and clears the pointers; the owner frees the block itself. A job and a step
// record hold a reference on the library object they were copied from until they are freed.
#include <cstdint>

class AdapterReq;
class CpuUsage;
class Job;
class Node;
class Step;
class Task;
class TaskInstance;
class ZqAdapter;
class ZqAdapterUsage;
class ZqMachine;

struct ZQQ_JOB;

// The resource usage fields in getrusage's order, 64 bits wide.
struct rusage64 {
  int64_t ru_utime_sec, ru_utime_usec;
  int64_t ru_stime_sec, ru_stime_usec;
  int64_t ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap, ru_inblock,
      ru_oublock, ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};

struct ZQQ_TASK_CPU {
  char* text;
};

struct ZQQ_ADAPTER {
  ZqAdapter* adapter;
  ZqAdapterUsage* usage;
  int32_t window;  // -1 without a usage record; 0 or more is a user-space window
};

struct ZQQ_ADAPTER_REQ {
  AdapterReq* adapter_req;
};

struct ZQQ_MACH {
  char* name;
  char* vip_address;
  char* status;  // the machine's state in the step; null when built without a step
  int32_t adapter_count;
  int32_t cpu_count;
  ZQQ_ADAPTER** adapters;
  ZQQ_TASK_CPU** cpus;
};

struct ZQQ_TASK_INST {
  int32_t task_id;
  ZQQ_MACH* machine;
  int32_t adapter_count;
  int32_t cpu_count;
  ZQQ_ADAPTER** adapters;  // made even for a count of 0
  ZQQ_TASK_CPU** cpus;     // two slots
};

struct ZQQ_TASK {
  int32_t task_type;
  char* executable;
  char* exec_args;
  int32_t instance_count;
  ZQQ_TASK_INST** instances;
};

struct ZQQ_NODE {
  char* name;
  int32_t node_min;
  int32_t node_max;
  char* requirements;
  char* preferences;
  int32_t machine_count;
  ZQQ_MACH** machines;
  int32_t task_count;
  ZQQ_TASK** tasks;
};

struct ZQQ_LIMITS {
  int64_t cpu_hard, cpu_soft;
  int64_t data_hard, data_soft;
  int64_t core_hard, core_soft;
  int64_t file_hard, file_soft;
  int64_t rss_hard, rss_soft;
  int64_t stack_hard, stack_soft;
  int64_t step_cpu_hard, step_cpu_soft;
  int64_t wall_clock_hard, wall_clock_soft;
  int32_t ckpt_time_hard, ckpt_time_soft;
  int64_t as_hard, as_soft;
  int64_t nproc_hard, nproc_soft;
  int64_t memlock_hard, memlock_soft;
  int64_t locks_hard, locks_soft;
  int64_t nofile_hard, nofile_soft;
};

struct ZQQ_USAGE {
  char* running_host;
  double machine_speed;
  rusage64 starter_rusage;
  rusage64 step_rusage;
};

// Bits of a step record's flag word.
enum {
  ZQQ_USER_HOLD = 0x4,
  ZQQ_SYSTEM_HOLD = 0x8,
  ZQQ_INTERACTIVE = 0x10000,
  ZQQ_NOT_SHARED = 0x100000,
  ZQQ_CHECKPOINTING = 0x800000,
  ZQQ_SLICE_NOT_SHARED = 0x4000000,
  ZQQ_MOVE_HOLD = 0x8000000,
  ZQQ_FAVORED = 0x10000000,
  ZQQ_DSTG_IN = 0x20000000,
  ZQQ_DSTG_OUT = 0x40000000,
};

struct ZQQ_STEP {
  int32_t job_number;
  int32_t step_number;
  char* id_host;
  char* step_name;
  int32_t job_type;
  int32_t mpich;
  int64_t dispatch_time;
  int64_t completion_date;
  int32_t completion_code;
  uint32_t flags;
  int32_t state;
  int32_t user_priority;
  int32_t system_priority;
  int64_t user_hold_time;
  int32_t class_sysprio;
  int32_t group_sysprio;
  int32_t user_sysprio;
  int32_t q_sysprio;
  int32_t previous_q_sysprio;
  int32_t machine_count;
  ZQQ_MACH** machines;
  char* dependency;
  char* data_stage_dependency;
  char* task_geometry;
  ZQQ_USAGE* usage;
  int32_t bulk_transfer;
  int32_t adapter_req_count;
  ZQQ_ADAPTER_REQ** adapter_reqs;
  char* account;
  char* blocking;
  ZQQ_LIMITS* limits;
  int32_t checkpoint;
  char* class_name;
  char* comment;
  char* environment;
  char* err_file;
  int64_t image_size;
  char* iwd;
  char* shell;
  char* group_name;
  char* in_file;
  char* out_file;
  int32_t notification;
  char* notify_user;
  int32_t restart;
  int64_t hold_until;
  int32_t user_space_windows;
  int32_t node_count;
  ZQQ_NODE** nodes;
  ZQQ_JOB* job_record;
  Step* step;
  int64_t ckpt_start_time;
  int64_t good_ckpt_time;
  int32_t ckpt_elapse_time;
  int64_t fail_ckpt_time;
  int32_t ckpt_accum_time;
  int32_t restart_same_nodes;
  int32_t restart_from_ckpt;
  char* ckpt_dir;
  char* ckpt_file;
  char* ckpt_execute_dir;
  char* reservation_id;
  char* requested_reservation_id;
  int32_t large_page;
  int32_t preemptable;
  int32_t preempt_wait_count;
  char* rset;
  char* mcm_affinity;
  char* task_affinity;
  int32_t cpus_per_core;
  int32_t parallel_threads;
  char* preempt_text;  // the system preemption text; null or empty for a user's preemption
  int32_t coschedule;
  int32_t smt_required;
  int32_t drovane_job;
  int32_t drovane_job_id;
  char* vip_address;
  int32_t hic_fanout;
  char* recurring;
  char* reservation_binding;
  char* cluster_option;
  char* pmpt_history;  // the preemption records, one a line, fields separated by "#"
};

struct ZQQ_JOB {
  int32_t version;
  int32_t job_number;
  char* job_name;
  char* schedd_host;
  char* submit_host;
  int64_t queue_date;
  char* owner;
  char* unix_group;
  char* dce_principal;
  int32_t step_count;
  ZQQ_STEP** steps;
  Job* job;
  char* scheduling_cluster;
  char* submitting_cluster;
  char* sending_cluster;
  char* requested_cluster;
  char* schedd_history;
  char* outbound_schedds;
  char* submitting_user;
  int32_t job_queue_key;
};

// Nonzero while DCE principals are copied; the tool only reads it.
extern int DCE_is_inuse;

ZQQ_JOB* Create_ZQQ_JOB(Job* job);
ZQQ_STEP* Create_ZQQ_STEP(Step* step, ZQQ_JOB* job_record);
void Update_ZQQ_STEP(ZQQ_STEP* step);
ZQQ_USAGE* Create_ZQQ_USAGE(Step* step);
void Free_ZQQ_JOB(ZQQ_JOB* job);
void Free_ZQQ_STEP(ZQQ_STEP* step);
void Free_ZQQ_USAGE(ZQQ_USAGE* usage);

ZQQ_NODE* Create_ZQQ_NODE(Node* node, Step* step);
ZQQ_TASK* Create_ZQQ_TASK(Task* task);
ZQQ_TASK_INST* Create_ZQQ_TASK_INST(TaskInstance* instance);
ZQQ_MACH* Create_ZQQ_MACH(ZqMachine* machine, Step* step, Node* node);
ZQQ_ADAPTER* Create_ZQQ_ADAPTER(ZqAdapter* adapter, ZqAdapterUsage* usage);
ZQQ_ADAPTER_REQ* Create_ZQQ_ADAPTER_REQ(AdapterReq* requirement);
ZQQ_TASK_CPU* Create_ZQQ_TASK_CPU(const char* cpu_text);
void Free_ZQQ_NODE(ZQQ_NODE* node);
void Free_ZQQ_TASK(ZQQ_TASK* task);
void Free_ZQQ_TASK_INST(ZQQ_TASK_INST* instance);
void Free_ZQQ_MACH(ZQQ_MACH* machine);
void Free_ZQQ_ADAPTER(ZQQ_ADAPTER* adapter);
void Free_ZQQ_ADAPTER_REQ(ZQQ_ADAPTER_REQ* requirement);
void Free_ZQQ_TASK_CPU(ZQQ_TASK_CPU* cpu);
