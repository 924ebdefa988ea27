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

#include "zorq_monitor/builder/JobWriter.h"

int main(int argc, char** argv) {
  const int steps = argc > 1 ? atoi(argv[1]) : 100;
  const int runs = argc > 2 ? atoi(argv[2]) : 50;
  if (steps < 1 || runs < 1) {
    fprintf(stderr, "usage: save_bench [STEPS [RUNS]]\n");
    return 2;
  }
  BuilderEnv env;
  env.scheduler_type = "BACKFILL";
  env.change_directory = [](const char*) { return 0; };
  Builder b(nullptr, env);
  JobWriter w(b);
  b.cmdSetJobName("bench");
  for (int i = 0; i < steps; ++i) {
    if (i) b.create_next_proc();
    const std::string n = std::to_string(i);
    b.cmdSetJobType(1);
    b.cmdSetExecutable(("/home/user/bin/step" + n).c_str());
    b.cmdSetParameters("-i input.dat -o output.dat --verbose");
    b.cmdSetStdout(("step" + n + ".out").c_str());
    b.cmdSetStderr(("step" + n + ".err").c_str());
    b.cmdSetStepName(("s" + n).c_str());
    if (i) b.cmdSetDependency(("(s" + std::to_string(i - 1) + " == 0)").c_str());
    b.cmdSetClass("long");
    b.cmdSetPriority("60");
    b.cmdSetNotification(1);
    b.cmdSetCheckpoint(1);
    b.cmdSetCkptDir("/ckpt");
    b.cmdSetCkptFile(("step" + n + ".ckpt").c_str());
    b.cmdSetReqArchitecture("x86_64");
    b.cmdSetReqMemory("4096");
    b.cmdSetReqMachine("node1 node2 node3 node4");
    b.cmdSetPrfMemory("8192");
    b.cmdSetCpuLimit("12:00:00");
    b.cmdSetWallClockLimit("24:00:00");
    b.cmdSetNodeModel(1);
    b.cmdSetMinNode("2");
    b.cmdSetMaxNode("4");
    b.cmdSetTasksPerNode("8");
    b.cmdSetNet("MPI");
    b.cmdSetMPINetType("sn_all");
    b.cmdSetNetUsage1(1);
    b.cmdSetNetMode1(1);
    b.cmdSetNetSClass1(2);
  }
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
