// The accounting summary over a large job history: writes N history records (default
// 1,000,000; steps of 1,000 users, 50 groups, 20 classes and accounts, each job one record)
// into a file in the temporary directory, then reads and summarises it as zqsummary does (the
// default sections and every report) and prints the time. Exit 1 when it took 10 s or more.
// Run by hand from the release build: bench/accounting/summary_bench [N].
// With --decode it times decoding one record alone, on one thread (the best of five rounds of
// 5,000 distinct records), which is what the reading spends most of its time on.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/accounting/Summary.h"
#include "lib/model/Job.h"
#include "lib/model/JobStep.h"
#include "lib/model/MachineUsage.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "zqapi/store/History.h"
#include "zqapi/store/RecordBytes.h"

namespace {

// The record of job k, as the job queue daemon writes it.
std::string record(int k) {
  Job* job = new Job;
  job->get_ref("bench");
  job->name = ("bench." + std::to_string(k)).c_str();
  job->submitHost = "bench";
  job->queueDate = 1700000000 + k;
  job->credential().userName = ("user" + std::to_string(k % 1000)).c_str();
  job->credential().groupName = ("unix" + std::to_string(k % 7)).c_str();
  Step* step = new JobStep;
  step->stepId = string(job->name) + ".0";
  step->owner = job->credential().userName;
  step->state = Step::COMPLETED;
  step->queueDate = job->queueDate;
  step->dispatchTime = job->queueDate + 30;
  step->completionDate = job->queueDate + 600;
  step->stepVars().group = ("group" + std::to_string(k % 50)).c_str();
  step->stepVars().className = ("class" + std::to_string(k % 20)).c_str();
  step->stepVars().account = ("acct" + std::to_string(k % 20)).c_str();
  MachineUsage* m = step->machineUsage(("node" + std::to_string(k % 100)).c_str());
  auto* d = new DispatchUsage;
  d->stepUserTime = 1000000LL * (k % 600);
  d->starterUserTime = 10000;
  m->addDispatchUsage(d);
  step->recalcUsageTotal();
  job->addStep(step);
  std::string bytes = record_bytes::encode(*job, Step::HISTORY_ROUTE);
  job->rel_ref("bench");
  return bytes;
}

}  // namespace

int decodeOnly() {
  std::vector<std::string> records;
  for (int k = 0; k < 5000; ++k) records.push_back(record(k));
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& r : records) {
      std::string error;
      Context* job = record_bytes::decode(r, Step::HISTORY_ROUTE, KIND_Job, error);
      if (job == nullptr) return 2;
      job->rel_ref("spool");
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  printf("one %zu-byte record decoded and freed in %.2f us (best of 5 rounds, one thread)\n", records[0].size(),
         best * 1e6 / double(records.size()));
  return 0;
}

int main(int argc, char** argv) {
  register_shared_records();
  if (argc > 1 && std::string(argv[1]) == "--decode") return decodeOnly();
  const long n = argc > 1 ? atol(argv[1]) : 1000000;
  char path[] = "/tmp/zq_summary_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 2;
  // Distinct records for the first jobs; the rest repeat them, so that writing stays quick.
  std::vector<std::string> records;
  for (int k = 0; k < 5000 && k < n; ++k) records.push_back(record(k));
  std::string chunk;
  size_t bytes = 0;
  for (long k = 0; k < n; ++k) {
    chunk += records[size_t(k) % records.size()];
    if (chunk.size() > (8u << 20) || k + 1 == n) {
      if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) return 2;
      bytes += chunk.size();
      chunk.clear();
    }
  }
  close(fd);

  const auto start = std::chrono::steady_clock::now();
  accounting::Summary summary(31, accounting::USER | accounting::GROUP | accounting::CLASS | accounting::ACCOUNT,
                              accounting::Filter{});
  std::string report;
  const int read = history::scan_file(path, [&](Job* job) {
    summary.add(*job);
    job->rel_ref("spool");
    return 0;
  }, &report);
  const std::string tables = summary.print();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unlink(path);
  printf("%d records (%zu bytes) summarised in %.2f s (%.2f us each); %zu bytes of tables%s\n", read, bytes,
         seconds, seconds * 1e6 / (read > 0 ? read : 1), tables.size(), report.empty() ? "" : "; DAMAGE REPORTED");
  return read == n && report.empty() && seconds < 10.0 ? 0 : 1;
}
