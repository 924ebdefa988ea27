// Saving a job of STEPS steps (100 by default), each with the statements of a full parallel
// step (files, limits, expressions, nodes, network, checkpointing), RUNS times (50) to a file
// in a private directory. Prints the median and the slowest save; exits 1 when the median is
// 100 ms or more. Run by hand from the release build: bench/builder/save_bench [STEPS [RUNS]].
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/builder/BenchJob.h"
#include "zorq_monitor/builder/JobWriter.h"

int main(int argc, char** argv) {
  const int steps = argc > 1 ? atoi(argv[1]) : 100;
  const int runs = argc > 2 ? atoi(argv[2]) : 50;
  if (steps < 1 || runs < 1) {
    fprintf(stderr, "usage: save_bench [STEPS [RUNS]]\n");
    return 2;
  }
  Builder b(nullptr, benchEnv());
  JobWriter w(b);
  benchJob(b, steps);
  const std::string path = w.privateDir() + "/bench.cmd";
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!w.cmdSaveJob(path.c_str(), 1)) {
      fprintf(stderr, "save_bench: the save failed\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  struct stat st {};
  stat(path.c_str(), &st);
  unlink(path.c_str());
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  printf("save_bench: %d steps, %lld bytes, %d saves: median %.3f ms, slowest %.3f ms (target < 100 ms)\n",
         steps, static_cast<long long>(st.st_size), runs, median, ms.back());
  return median < 100.0 ? 0 : 1;
}
