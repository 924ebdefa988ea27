#pragma once
// Accounting reports over job history files (docs/accounting.md): each step record that
// passes the filter adds its figures to one row per chosen section (its user, group, class,
// account, Unix group, day, week, month, job id, job name and each machine it ran on), and the
// chosen reports print one table per section: resource use, and the average, largest and
// smallest throughput figures per step.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class Job;
class Step;

namespace accounting {

enum Report { NUMERIC = 1, RESOURCE = 2, AVG_THROUGHPUT = 4, MAX_THROUGHPUT = 8, MIN_THROUGHPUT = 16 };
enum Section {
  USER = 1, GROUP = 2, CLASS = 4, ACCOUNT = 8, UNIXGROUP = 16, DAY = 32, WEEK = 64, MONTH = 128,
  JOBID = 256, JOBNAME = 512, ALLOCATED = 1024
};
constexpr int kSections = 11;

// Which step records count. An empty text selects everything; a time of 0 is no bound.
struct Filter {
  std::string group, unixGroup, user, klass, allocated, allocatedDomain, job;
  int64_t startFrom = 0, startTo = 0;  // the queue date
  int64_t endFrom = 0, endTo = 0;      // the completion date
};

// The figures of one step record (times in seconds, processor times in microseconds).
struct StepFigures {
  int64_t queued = 0;      // from the queue date to the dispatch (or the end, never dispatched)
  int64_t run = 0;         // from the dispatch to the completion
  int64_t jobCpu = 0;      // the step's processes, user and system
  int64_t starterCpu = 0;  // the starters', user and system
};
StepFigures figures_of(const Job& job, Step& step);

class Summary {
 public:
  Summary(int reports, int sections, Filter filter);
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;

  // Whether step (one of job's) passes the filter.
  bool selects(Job& job, Step& step) const;
  // Adds each step of job that passes the filter; the number added.
  int add(Job& job);
  // The tables, as docs/accounting.md shows them.
  std::string print() const;
  uint64_t steps() const { return steps_; }

 private:
  struct Row {
    std::string label;
    uint64_t steps = 0, jobs = 0;
    uint64_t lastJob = 0;
    std::unique_ptr<std::unordered_set<uint64_t>> seen;  // made at a second distinct job
    StepFigures sum, least, most;
    void add(uint64_t jobHash, const StepFigures& f);
  };
  using Table = std::map<std::string, Row>;  // sort key -> row
  void addTo(Table& table, const std::string& key, const std::string& label, uint64_t jobHash,
             const StepFigures& f);
  void printSection(std::string& out, int bit, const Table& table) const;

  int reports_, sections_;
  Filter filter_;
  Table tables_[kSections];
  Row total_;
  uint64_t steps_ = 0;
};

// "HH:MM:SS" (hours as many as it takes) or, numeric, the whole seconds.
std::string duration_text(int64_t seconds, bool numeric);

}  // namespace accounting

// The library's summary calls as the summary tool makes them: one call of zqsummary per
// history file (an empty name: the HISTORY file of the configuration), adding to one summary
// that display_lists prints at the end. format prints one job's long listing (extended 3: the
// usage in detail). zqsummary answers 0, or -1 when the file cannot be read (reported).
// version is the caller's interface level (210).
using SummaryJobPrinter = void (*)(Job* job, int extended);
int zqsummary(const char* file, SummaryJobPrinter printer, int extended, const char* group,
              const char* unixGroup, const char* user, const char* klass, const char* allocated,
              const char* allocatedDomain, const char* job, int reports, int sections,
              int64_t startFrom, int64_t startTo, int64_t endFrom, int64_t endTo, int version,
              int longForm);
void format(Job* job, int extended);
void display_lists();
// The long listing of one job's steps.
std::string format_text(Job& job, int extended);
