#pragma once
// One step of the job being built: the fields the job builder keeps for it, and the defaults
// of a fresh step. Texts are held as typed; an empty text is an absent one.
#include <string>
#include <vector>

struct ProcOwner {
  std::string account_no;  // the owner sub-record's first text
  std::string second;
};

struct Proc {
  int version = 10;
  long long q_date = 0;
  int completion_date = 0;
  int status = 0;
  int notification = 0;     // 0 always, 1 complete, 2 error, 3 never, 4 start
  int user_priority = -1;   // 0 to 100; -1 not given
  std::string executable, arguments, environment, input, output, error, initialdir;
  std::string requirements, preferences;  // rebuilt from the items when the job is written
  std::string submit_host;
  std::string notify_user, job_name, step_name, dependency, shell, group, class_, comment;
  int number = 0;
  ProcOwner owner;
  std::string parallel_path;
  std::vector<int> task_id_flags;
  std::string ckpt_dir, ckpt_file;
  std::string restart_from_ckpt, restart_on_same_nodes;  // "yes", "no" or absent
  int large_page = 0;  // 0 not given, 1 Y, 2 M, 3 N
  std::string rset;
  int mcm_distribution = -1;  // 6 distribute, 7 accumulate
  int mcm_mem = -1;           // 0 req, 1 pref, 2 none
  int mcm_sni = -1;           // 3 req, 4 pref, 5 none
  std::string ckpt_execute_dir;
  int gx_size = 0;
  int gx_shape[3] = {0, 0, 0};
  int gx_connection = 0;  // 1 torus, 2 mesh, 3 prefer_torus
  int gx_node_mode = 0;   // 1 CO, 2 VN
  int gx_rotate = 0;      // 1 true, 2 false
  std::string gx_partition;
  std::string gx_requirements;
  int coschedule = 0;
  // Requirement items, in the order the expression takes them, then the free-form part.
  std::string ReqArchitecture, ReqOpSys, ReqDisk, ReqMemory, ReqLargeMemory, ReqTotalMemory,
      ReqMachine, ReqFeature, ReqPool, ReqZQ_Version, ReqConnectivity, ReqAdapter;
  std::string Requirement;
  std::string PrfArchitecture, PrfOpSys, PrfDisk, PrfMemory, PrfLargeMemory, PrfTotalMemory,
      PrfMachine, PrfFeature, PrfPool, PrfZQ_Version, PrfConnectivity, PrfAdapter;
  std::string Preference;
  std::string start_date, start_time;
  std::string hold;     // "user", "system", "usersys"
  std::string restart;  // "yes", "no"
  std::string machine_order;
  int checkpoint = 0;  // 0 no, 1 yes, 2 interval
  std::string cpu_limit, file_limit, stack_limit, rss_limit, data_limit, as_limit, nproc_limit,
      memlock_limit, locks_limit, nofile_limit, core_limit, job_cpu_limit, wall_clock_limit;
  std::string job_type;
  int job_type_code = 0;  // 0 serial, 1 parallel, 2 Grallix, 3 MPICH
  std::string node_usage;
  int node_min = -1, node_max = -1;
  std::string tasks_per_node, total_tasks, task_geometry;
  int blocking_kind = 0;  // 0 none, 2 an integer, 3 unlimited
  std::string blocking;
  int node_model = 0;  // 1 range and tasks per node, 2 count and total, 3 blocking, 4 geometry
  int gx_request = 0;  // 1 size, 2 shape, 3 partition name
  std::string mpi_protocol, mpi_network, mpi_usage, mpi_mode, mpi_comm_level, mpi_instances,
      mpi_rcxtblocks;
  std::string trux_protocol, trux_network, trux_usage, trux_mode, trux_comm_level,
      trux_instances, trux_rcxtblocks;
  int mpi_trux = 0;
  std::string resources, ckpt_time_limit, image_size, bulkxfer, env_copy;
  std::string cluster_list;
  int cluster_output_count = 0;
  std::vector<std::string> cluster_output_file;
  int cluster_input_count = 0;
  std::vector<std::string> cluster_input_file;
  std::vector<std::string> script;  // first step only; each line ends in a newline
  std::string GXReqMemory, GXRequirement;
  std::string smt;  // "yes", "no", "as_is"
  Proc* next = nullptr;
  Proc* prev = nullptr;
};

// The settings a step added after another takes from it.
void inheritProc(Proc& step, const Proc& before);
