/*
 * Turns a job command file keyword, in whatever case it is written, into its KW_ number. A table
 * pairs lower-case names with numbers; the first lookup copies it into a sorted vector, which
 * later lookups share unchanged. zqb_keyword_id folds the word to lower case and finds it by
 * binary search, and a word outside the table gives KW_UNKNOWN.
 */
#include "zorq_monitor/builder/JobKeywords.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace {

struct Keyword {
  const char* name;  // lower case
  int id;
};

// The order of entries is free, since lookups go through the sorted copy. A name must be lower
// case, because the searched word is folded first and an entry with a capital would not be found.
const Keyword kKeywords[] = {
    {"executable", KW_EXECUTABLE}, {"arguments", KW_ARGUMENTS}, {"input", KW_INPUT},
    {"output", KW_OUTPUT}, {"error", KW_ERROR}, {"initialdir", KW_INITIALDIR},
    {"notify_user", KW_NOTIFY_USER}, {"notification", KW_NOTIFICATION},
    {"checkpoint", KW_CHECKPOINT}, {"environment", KW_ENVIRONMENT}, {"job_name", KW_JOB_NAME},
    {"shell", KW_SHELL}, {"startdate", KW_STARTDATE}, {"user_priority", KW_USER_PRIORITY},
    {"class", KW_CLASS}, {"requirements", KW_REQUIREMENTS}, {"preferences", KW_PREFERENCES},
    {"queue", KW_QUEUE}, {"arch", KW_ARCH}, {"opsys", KW_OPSYS}, {"memory", KW_MEMORY},
    {"machine", KW_MACHINE}, {"disk", KW_DISK}, {"feature", KW_FEATURE},
    {"restart", KW_RESTART}, {"image_size", KW_IMAGE_SIZE}, {"cpu_limit", KW_CPU_LIMIT},
    {"data_limit", KW_DATA_LIMIT}, {"core_limit", KW_CORE_LIMIT},
    {"file_limit", KW_FILE_LIMIT}, {"stack_limit", KW_STACK_LIMIT},
    {"rss_limit", KW_RSS_LIMIT}, {"hold", KW_HOLD}, {"account_no", KW_ACCOUNT_NO},
    {"comment", KW_COMMENT}, {"min_processors", KW_MIN_PROCESSORS},
    {"max_processors", KW_MAX_PROCESSORS}, {"job_type", KW_JOB_TYPE},
    {"step_name", KW_STEP_NAME}, {"dependency", KW_DEPENDENCY},
    {"parallel_path", KW_PARALLEL_PATH}, {"pool", KW_POOL}, {"adapter", KW_ADAPTER},
    {"job_cpu_limit", KW_JOB_CPU_LIMIT}, {"group", KW_GROUP}, {"number", KW_NUMBER},
    {"wall_clock_limit", KW_WALL_CLOCK_LIMIT}, {"network.trux", KW_NETWORK_TRUX},
    {"network.mpi", KW_NETWORK_MPI}, {"node", KW_NODE}, {"node_usage", KW_NODE_USAGE},
    {"tasks_per_node", KW_TASKS_PER_NODE}, {"total_tasks", KW_TOTAL_TASKS},
    {"parallel_pvm", KW_PVM}, {"zq_version", KW_ZQ_VERSION}, {"blocking", KW_BLOCKING},
    {"task_geometry", KW_TASK_GEOMETRY}, {"resources", KW_RESOURCES},
    {"restart_from_ckpt", KW_RESTART_FROM_CKPT}, {"ckpt_dir", KW_CKPT_DIR},
    {"ckpt_file", KW_CKPT_FILE}, {"restart_on_same_nodes", KW_RESTART_ON_SAME_NODES},
    {"ckpt_time_limit", KW_CKPT_TIME_LIMIT}, {"network.mpi_trux", KW_NETWORK_MPI_TRUX},
    {"large_page", KW_LARGE_PAGE}, {"largepagememory", KW_LARGEPAGEMEMORY},
    {"totalmemory", KW_TOTALMEMORY}, {"connectivity", KW_CONNECTIVITY},
    {"bulkxfer", KW_BULKXFER}, {"env_copy", KW_ENV_COPY}, {"cluster_list", KW_CLUSTER_LIST},
    {"cluster_input_file", KW_CLUSTER_INPUT_FILE},
    {"cluster_output_file", KW_CLUSTER_OUTPUT_FILE}, {"rset", KW_RSET},
    {"mcm_affinity_options", KW_MCM_AFFINITY_OPTIONS},
    {"ckpt_execute_dir", KW_CKPT_EXECUTE_DIR}, {"gx_size", KW_GX_SIZE},
    {"gx_shape", KW_GX_SHAPE}, {"gx_connection", KW_GX_CONNECTION},
    {"gx_rotate", KW_GX_ROTATE}, {"gx_partition", KW_GX_PARTITION},
    {"coschedule", KW_COSCHEDULE}, {"gx_requirements", KW_GX_REQUIREMENTS}, {"smt", KW_SMT},
    {"as_limit", KW_AS_LIMIT}, {"nproc_limit", KW_NPROC_LIMIT},
    {"memlock_limit", KW_MEMLOCK_LIMIT}, {"locks_limit", KW_LOCKS_LIMIT},
    {"nofile_limit", KW_NOFILE_LIMIT}, {"gx_node_mode", KW_GX_NODE_MODE},
};

// Sorted once, searched by halves.
const std::vector<Keyword>& index() {
  // A function-local static is built on the first call, and the language makes concurrent first
  // calls wait for it. The copied entries point to string literals, so the vector owns no text.
  static const std::vector<Keyword> sorted = [] {
    std::vector<Keyword> v(std::begin(kKeywords), std::end(kKeywords));
    // The search in zqb_keyword_id relies on this strcmp order; changing one comparison without
    // the other would make lookups miss.
    std::sort(v.begin(), v.end(),
              [](const Keyword& a, const Keyword& b) { return strcmp(a.name, b.name) < 0; });
    return v;
  }();
  return sorted;
}

}  // namespace

int zqb_keyword_id(const std::string& keyword) {
  std::string low = keyword;
  // The cast is needed because tolower is undefined for most negative values, which a byte above
  // 127 gives where char is signed.
  for (char& c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const auto& v = index();
  auto it = std::lower_bound(v.begin(), v.end(), low, [](const Keyword& k, const std::string& s) {
    return strcmp(k.name, s.c_str()) < 0;
  });
  // lower_bound gives the first name not less than the word, which need not be equal: "nodes"
  // lands on nofile_limit and is unknown, and "zzz" lands on the end, which must be tested before
  // it is read.
  return it != v.end() && low == it->name ? it->id : KW_UNKNOWN;
}
