#pragma once
// Reading a job command file into a job: the parser that a user proxy runs as the job owner
// when a job is submitted again on another cluster, and its verification.
//
// A directive is a line "# @ keyword = value" (blanks around "#", "@" and "=" optional,
// keywords without regard to case); "# @ queue" ends a step, which takes the keywords given
// so far (a keyword keeps its value for later steps until it is given again). Other lines
// are the script. Keywords: job_name, step_name, executable, arguments, input, output,
// error, initialdir, class, group, account_no, comment, notify_user, shell, environment,
// notification (always, error, start, never, complete), job_type (serial, parallel, mpich,
// grallix), the gx_ keywords of a Grallix step (gx_partition, gx_size, gx_shape,
// gx_connection, gx_rotate, gx_requirements, gx_partition_type, gx_user_list),
// user_priority, dependency, requirements and preferences (expressions, checked here),
// node (min[,max]) and tasks_per_node (parallel steps), and the limits hard[,soft]: cpu_limit,
// job_cpu_limit, wall_clock_limit, ckpt_time_limit ([[hh:]mm:]ss), core_limit, data_limit,
// file_limit, rss_limit, stack_limit (sizes with b, kb, mb, gb ...), nproc_limit, locks_limit;
// and what the job builder writes: coschedule, restart_from_ckpt, startdate, image_size, hold,
// env_copy, bulkxfer, smt, large_page, node_usage, blocking, task_geometry, rset,
// mcm_affinity_options, network.MPI / TRUX / MPI_TRUX and resources (docs/job-command-file.md;
// total_tasks, cluster_list and gx_node_mode are refused by name).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Job;
class ZqConfig;
class ZqError;

// The file's limits: lines, a line's bytes, steps.
constexpr int ZQ_JCF_MAX_LINE = 8192;
constexpr int ZQ_JCF_MAX_STEPS = 4096;
// cluster_input_file and cluster_output_file statements of one job, each.
constexpr int ZQ_JCF_MAX_CLUSTER_FILES = 4096;
constexpr long ZQ_JCF_MAX_BYTES = 4L << 20;
// A Grallix step's request: c-nodes of gx_size (well above any machine whose sides are of at
// most 11 base partitions), each side of gx_shape, and the names of gx_user_list and their
// length.
constexpr int ZQ_GX_MAX_SIZE = 1 << 20;
constexpr int ZQ_GX_MAX_SIDE = 255;
constexpr int ZQ_GX_MAX_USERS = 1024;
constexpr int ZQ_GX_MAX_USER_NAME = 256;

// Parses the file at path into a new job (one reference for the caller, in *job) named
// schedd_host.job_number, with steps schedd_host.job_number.0, .1 ...; steps without an
// initialdir take submit_dir, steps without an executable take executable (the script).
// flags, monitor, remote: as the callers pass them (no meaning here beyond the remote
// submission they name). 0 on success; otherwise a positive count of the errors found, each
// described in the chain left in *error (the caller deletes it), and no job.
int zqparseM(const char* path, Job** job, int flags, int job_number, const char* schedd_host,
             ZqConfig* config, ZqError** error, int monitor, const char* submit_dir,
             const char* executable, int remote);

// The same on the file's text (path names it in messages).
int zq_parse_jcf_text(const char* text, size_t size, const char* path, Job** job,
                      int job_number, const char* schedd_host, ZqError** error,
                      const char* submit_dir, const char* executable);

// The line of the file's text that gave step (counted from 0) its executable: the last
// "executable" statement before that step's queue statement, else the queue statement itself
// (the script is the executable); 0 when the text has no such step. For messages about the
// executable that name the file and the line.
int zq_jcf_executable_line(const char* text, size_t size, int step);

// One directive of a job command file as this parser splits it: the keyword as written and
// the value without the blanks around it; "queue" has no value (queue true).
struct ZqJcfStatement {
  std::string keyword, value;
  bool queue = false;
  int line = 0;  // counted from 1
};
// The lines of a job command file's text that its readers act on, in order: its directives
// ("# @ keyword = value", "# @ queue", "# @" with some other text) and every line no reader
// may take (longer than ZQ_JCF_MAX_LINE, or holding a NUL byte). Script lines are passed
// over. The one splitter of the parser and the job builder.
struct ZqJcfDirective {
  enum Kind { STATEMENT, QUEUE, BARE, TOO_LONG, NUL_BYTE };
  Kind kind = STATEMENT;
  std::string body;            // the text after "@", without the blanks around it
  std::string keyword, value;  // STATEMENT: the keyword as written, the value trimmed; QUEUE: the word
  int line = 0;                // counted from 1
};
class ZqJcfDirectives {
 public:
  explicit ZqJcfDirectives(const std::string& text) : text_(text) {}
  bool next(ZqJcfDirective& d);
  // The lines read so far (all of them once next has said false).
  int linesRead() const { return line_; }

 private:
  const std::string& text_;
  size_t pos_ = 0;
  int line_ = 0;
};

// The kinds of job file that readers tell apart: a job command file of "# @" directives (or
// a plain script), and an NQS script, whose options stand on "#QSUB" lines and which has no
// directive.
enum ZqJobFileKind { ZQ_KEYWORD_FILE = 1, ZQ_NQS_FILE = 2 };
int zq_job_file_kind(const char* text, size_t size);

// The directives of a file's text in order, for readers that map them themselves (the job
// builder). A line longer than ZQ_JCF_MAX_LINE, a NUL byte, or a text longer than
// ZQ_JCF_MAX_BYTES gives false with why; a directive with no "=" other than queue is passed
// over.
bool zq_jcf_statements(const char* text, size_t size, std::vector<ZqJcfStatement>& out,
                       std::string& why);
// The options of an NQS script's "#QSUB" lines in order, each as its option ("-o") and its
// value; an option that takes none gets the value it stands for ("-me": "complete", "-x":
// "COPY_ALL", "-nr": "no"). Bounded as zq_jcf_statements; false with why.
bool zq_nqs_statements(const char* text, size_t size, std::vector<ZqJcfStatement>& out,
                       std::string& why);

// Checks a parsed job: at least one step, every step with an executable and an initial
// directory that are absolute paths and a class. 0 when it holds; otherwise nonzero with the
// reasons in *error.
int zqparseV(Job* job, ZqConfig* config, ZqError** error, int flags);

// How a limit's values read: times [[hh:]mm:]ss, sizes with an optional unit (b, kb, mb, gb,
// tb, pb, eb), plain counts.
enum class ZqLimitUnit { Seconds, Bytes, Count };
// One limit value ("unlimited" and "rlim_infinity" give -1); false for a value that is not of
// the unit's form or does not fit. Class stanzas' limits read the same way.
bool zq_limit_value(const char* text, ZqLimitUnit unit, int64_t& out);
