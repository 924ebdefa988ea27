#pragma once
// The keyword table of job files: each statement's job command file keyword, its name in an
// NQS script where it has one, and the id that readers act on (the job builder's reader),
// with the names of the requirement language's machine attributes, which share the table
// (the expression reader finds an attribute's item by its id).
#include <cstddef>
#include <string>

enum ZqKeywordId {
  KW_EXECUTABLE = 0, KW_ARGUMENTS = 1, KW_INPUT = 2, KW_OUTPUT = 3, KW_ERROR = 4,
  KW_INITIALDIR = 5, KW_NOTIFY_USER = 7, KW_NOTIFICATION = 8, KW_CHECKPOINT = 9,
  KW_ENVIRONMENT = 10, KW_JOB_NAME = 11, KW_SHELL = 12, KW_STARTDATE = 13,
  KW_USER_PRIORITY = 15, KW_CLASS = 16, KW_REQUIREMENTS = 17, KW_PREFERENCES = 18,
  KW_QUEUE = 19, KW_ARCH = 20, KW_OPSYS = 21, KW_MEMORY = 22, KW_MACHINE = 23, KW_DISK = 26,
  KW_FEATURE = 27, KW_RESTART = 29, KW_IMAGE_SIZE = 30, KW_CPU_LIMIT = 31, KW_DATA_LIMIT = 32,
  KW_CORE_LIMIT = 33, KW_FILE_LIMIT = 34, KW_STACK_LIMIT = 35, KW_RSS_LIMIT = 36,
  KW_HOLD = 37, KW_ACCOUNT_NO = 39, KW_COMMENT = 40, KW_MIN_PROCESSORS = 41,
  KW_MAX_PROCESSORS = 42, KW_JOB_TYPE = 43, KW_STEP_NAME = 44, KW_DEPENDENCY = 45,
  KW_PARALLEL_PATH = 46, KW_POOL = 47, KW_ADAPTER = 49, KW_JOB_CPU_LIMIT = 50, KW_GROUP = 51,
  KW_NUMBER = 52, KW_WALL_CLOCK_LIMIT = 53, KW_NETWORK_TRUX = 54, KW_NETWORK_MPI = 55,
  KW_NODE = 56, KW_NODE_USAGE = 57, KW_TASKS_PER_NODE = 58, KW_TOTAL_TASKS = 60,
  KW_PVM = 61, KW_ZQ_VERSION = 62, KW_BLOCKING = 63, KW_TASK_GEOMETRY = 64, KW_RESOURCES = 65,
  KW_RESTART_FROM_CKPT = 66, KW_CKPT_DIR = 67, KW_CKPT_FILE = 68,
  KW_RESTART_ON_SAME_NODES = 69, KW_CKPT_TIME_LIMIT = 70, KW_NETWORK_MPI_TRUX = 71,
  KW_LARGE_PAGE = 72, KW_LARGEPAGEMEMORY = 73, KW_TOTALMEMORY = 74, KW_CONNECTIVITY = 75,
  KW_BULKXFER = 76, KW_ENV_COPY = 78, KW_CLUSTER_LIST = 79, KW_CLUSTER_INPUT_FILE = 80,
  KW_CLUSTER_OUTPUT_FILE = 81, KW_RSET = 82, KW_MCM_AFFINITY_OPTIONS = 83,
  KW_CKPT_EXECUTE_DIR = 84, KW_GX_SIZE = 85, KW_GX_SHAPE = 86, KW_GX_CONNECTION = 87,
  KW_GX_ROTATE = 88, KW_GX_PARTITION = 90, KW_COSCHEDULE = 91, KW_GX_REQUIREMENTS = 92,
  KW_SMT = 93, KW_AS_LIMIT = 97, KW_NPROC_LIMIT = 98, KW_MEMLOCK_LIMIT = 99,
  KW_LOCKS_LIMIT = 100, KW_NOFILE_LIMIT = 101, KW_GX_NODE_MODE = 102,
  KW_TABLE_SIZE = 103,
  KW_UNKNOWN = KW_TABLE_SIZE + 100,  // a keyword outside the table
};

struct ZqKeyword {
  const char* nqs;      // the NQS option, or null
  const char* keyword;  // lower case
  int id;
};
// The whole table, in no particular order.
const ZqKeyword* zq_keytab(size_t* count);
// The id of a keyword (any case); KW_UNKNOWN when the table has none.
int zq_keyword_id(const std::string& keyword);
// The id of an NQS option, as written ("-o"); KW_UNKNOWN when the table has none.
int zq_nqs_keyword_id(const std::string& name);
