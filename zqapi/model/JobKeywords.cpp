/*
 * Maps a job file's keyword or NQS option to the id that readers act on, from one constant table.
 * zq_keyword_id folds case and searches the keyword column; zq_nqs_keyword_id searches the option
 * column as written. Each builds its own sorted index on its first call and keeps it, so later
 * calls just search. Both names of a statement lead to one id: "Class" and "-q" both give
 * KW_CLASS, 16.
 */
#include "zqapi/model/JobKeywords.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace {

// A null first column means the statement has no NQS option. Keywords must stand here in lower
// case, since zq_keyword_id lowers its argument before comparing and would not find a row with a
// capital.
const ZqKeyword kKeywords[] = {
    {nullptr, "executable", KW_EXECUTABLE}, {nullptr, "arguments", KW_ARGUMENTS}, {nullptr, "input", KW_INPUT},
    {"-o", "output", KW_OUTPUT}, {"-e", "error", KW_ERROR}, {nullptr, "initialdir", KW_INITIALDIR},
    {"-mu", "notify_user", KW_NOTIFY_USER}, {"-me", "notification", KW_NOTIFICATION},
    {nullptr, "checkpoint", KW_CHECKPOINT}, {"-x", "environment", KW_ENVIRONMENT}, {"-r", "job_name", KW_JOB_NAME},
    {"-s", "shell", KW_SHELL}, {"-a", "startdate", KW_STARTDATE}, {"-p", "user_priority", KW_USER_PRIORITY},
    {"-q", "class", KW_CLASS}, {nullptr, "requirements", KW_REQUIREMENTS}, {nullptr, "preferences", KW_PREFERENCES},
    {nullptr, "queue", KW_QUEUE}, {nullptr, "arch", KW_ARCH}, {nullptr, "opsys", KW_OPSYS}, {nullptr, "memory", KW_MEMORY},
    {nullptr, "machine", KW_MACHINE}, {nullptr, "disk", KW_DISK}, {nullptr, "feature", KW_FEATURE},
    {"-nr", "restart", KW_RESTART}, {nullptr, "image_size", KW_IMAGE_SIZE}, {"-lt", "cpu_limit", KW_CPU_LIMIT},
    {"-ld", "data_limit", KW_DATA_LIMIT}, {"-lc", "core_limit", KW_CORE_LIMIT},
    {"-lf", "file_limit", KW_FILE_LIMIT}, {"-ls", "stack_limit", KW_STACK_LIMIT},
    {"-lw", "rss_limit", KW_RSS_LIMIT}, {nullptr, "hold", KW_HOLD}, {nullptr, "account_no", KW_ACCOUNT_NO},
    {nullptr, "comment", KW_COMMENT}, {nullptr, "min_processors", KW_MIN_PROCESSORS},
    {nullptr, "max_processors", KW_MAX_PROCESSORS}, {nullptr, "job_type", KW_JOB_TYPE},
    {nullptr, "step_name", KW_STEP_NAME}, {nullptr, "dependency", KW_DEPENDENCY},
    {nullptr, "parallel_path", KW_PARALLEL_PATH}, {nullptr, "pool", KW_POOL}, {nullptr, "adapter", KW_ADAPTER},
    {"-lT", "job_cpu_limit", KW_JOB_CPU_LIMIT}, {nullptr, "group", KW_GROUP}, {nullptr, "number", KW_NUMBER},
    {nullptr, "wall_clock_limit", KW_WALL_CLOCK_LIMIT}, {nullptr, "network.trux", KW_NETWORK_TRUX},
    {nullptr, "network.mpi", KW_NETWORK_MPI}, {nullptr, "node", KW_NODE}, {nullptr, "node_usage", KW_NODE_USAGE},
    {nullptr, "tasks_per_node", KW_TASKS_PER_NODE}, {nullptr, "total_tasks", KW_TOTAL_TASKS},
    {nullptr, "parallel_pvm", KW_PVM}, {nullptr, "zq_version", KW_ZQ_VERSION}, {nullptr, "blocking", KW_BLOCKING},
    {nullptr, "task_geometry", KW_TASK_GEOMETRY}, {nullptr, "resources", KW_RESOURCES},
    {nullptr, "restart_from_ckpt", KW_RESTART_FROM_CKPT}, {nullptr, "ckpt_dir", KW_CKPT_DIR},
    {nullptr, "ckpt_file", KW_CKPT_FILE}, {nullptr, "restart_on_same_nodes", KW_RESTART_ON_SAME_NODES},
    {nullptr, "ckpt_time_limit", KW_CKPT_TIME_LIMIT}, {nullptr, "network.mpi_trux", KW_NETWORK_MPI_TRUX},
    {nullptr, "large_page", KW_LARGE_PAGE}, {nullptr, "largepagememory", KW_LARGEPAGEMEMORY},
    {nullptr, "totalmemory", KW_TOTALMEMORY}, {nullptr, "connectivity", KW_CONNECTIVITY},
    {nullptr, "bulkxfer", KW_BULKXFER}, {nullptr, "env_copy", KW_ENV_COPY}, {nullptr, "cluster_list", KW_CLUSTER_LIST},
    {nullptr, "cluster_input_file", KW_CLUSTER_INPUT_FILE},
    {nullptr, "cluster_output_file", KW_CLUSTER_OUTPUT_FILE}, {nullptr, "rset", KW_RSET},
    {nullptr, "mcm_affinity_options", KW_MCM_AFFINITY_OPTIONS},
    {nullptr, "ckpt_execute_dir", KW_CKPT_EXECUTE_DIR}, {nullptr, "gx_size", KW_GX_SIZE},
    {nullptr, "gx_shape", KW_GX_SHAPE}, {nullptr, "gx_connection", KW_GX_CONNECTION},
    {nullptr, "gx_rotate", KW_GX_ROTATE}, {nullptr, "gx_partition", KW_GX_PARTITION},
    {nullptr, "coschedule", KW_COSCHEDULE}, {nullptr, "gx_requirements", KW_GX_REQUIREMENTS}, {nullptr, "smt", KW_SMT},
    {nullptr, "as_limit", KW_AS_LIMIT}, {nullptr, "nproc_limit", KW_NPROC_LIMIT},
    {nullptr, "memlock_limit", KW_MEMLOCK_LIMIT}, {nullptr, "locks_limit", KW_LOCKS_LIMIT},
    {nullptr, "nofile_limit", KW_NOFILE_LIMIT}, {nullptr, "gx_node_mode", KW_GX_NODE_MODE},
};

// Sorted once by the column a reader looks up, searched by halves.
struct Index {
  // Points into kKeywords, which lives as long as the program, so the pointers stay valid.
  std::vector<const ZqKeyword*> v;
  // The column that both the sort and the search read; with different ones the search by halves
  // would miss rows.
  const char* ZqKeyword::*column;
  Index(const char* ZqKeyword::*col) : column(col) {
    // Rows with no name in this column are left out, because strcmp must not be given a null
    // pointer.
    for (const ZqKeyword& k : kKeywords)
      if (k.*column) v.push_back(&k);
    std::sort(v.begin(), v.end(), [&](const ZqKeyword* a, const ZqKeyword* b) { return strcmp(a->*column, b->*column) < 0; });
  }
  int find(const std::string& name) const {
    auto it = std::lower_bound(v.begin(), v.end(), name, [&](const ZqKeyword* k, const std::string& n) {
      return strcmp(k->*column, n.c_str()) < 0;
    });
    // lower_bound gives the first row not less than the name, which may be another row or the end.
    // "clasp" lands on "class", fails the comparison and gives KW_UNKNOWN.
    return it != v.end() && name == (*it)->*column ? (*it)->id : KW_UNKNOWN;
  }
};

}  // namespace

// Hands out the table itself, not a copy, so the caller must not free it. count is written without
// a test and must not be null.
const ZqKeyword* zq_keytab(size_t* count) {
  *count = std::size(kKeywords);
  return kKeywords;
}

int zq_keyword_id(const std::string& keyword) {
  static const Index index(&ZqKeyword::keyword);
  std::string low = keyword;
  // The cast is needed because tolower is undefined for a negative char other than EOF, which a
  // byte above 127 can be.
  for (char& c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return index.find(low);
}

int zq_nqs_keyword_id(const std::string& name) {
  // Case is kept here because it carries meaning in options: "-lt" is cpu_limit but "-lT" is
  // job_cpu_limit.
  static const Index index(&ZqKeyword::nqs);
  return index.find(name);
}
