// Reading a job of STEPS steps (100 by default, the statements of save_bench's job) back into
// the builder, RUNS times (50), as the restore action does (a fresh job, then the file).
// Prints the median and the slowest read; exits 1 when the median is 200 ms or more. Run by
// hand from the release build: bench/builder/read_bench [STEPS [RUNS]].
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/builder/BenchJob.h"
#include "zorq_monitor/builder/JobReader.h"
#include "zorq_monitor/builder/JobWriter.h"

int main(int argc, char** argv) {
  const int steps = argc > 1 ? atoi(argv[1]) : 100;
  const int runs = argc > 2 ? atoi(argv[2]) : 50;
  if (steps < 1 || runs < 1) {
    fprintf(stderr, "usage: read_bench [STEPS [RUNS]]\n");
    return 2;
  }
  Builder src(nullptr, benchEnv());
  JobWriter w(src);
  benchJob(src, steps);
  const std::string path = w.privateDir() + "/bench.cmd";
  if (!w.cmdSaveJob(path.c_str(), 1)) {
    fprintf(stderr, "read_bench: the save failed\n");
    return 1;
  }
  Builder b(nullptr, benchEnv());
  JobReader r(b);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    b.fresh_procs();
    if (!r.build_restore(path.c_str(), 0) || b.Total_Num_Steps != steps) {
      fprintf(stderr, "read_bench: the read failed (%d steps)\n", b.Total_Num_Steps);
      unlink(path.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  unlink(path.c_str());
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  printf("read_bench: %d steps, %d reads: median %.3f ms, slowest %.3f ms (target < 200 ms)\n", steps,
         runs, median, ms.back());
  return median < 200.0 ? 0 : 1;
}
