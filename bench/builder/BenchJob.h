/*
 * Fills a Builder with a chain of steps through its cmdSet calls, so that saving and reading are
 * timed on the same statements. The Builder is constructed with benchEnv() and then passed to
 * benchJob once.
 */
#pragma once
// The job the builder benches use: STEPS steps, each with the statements of a full parallel
// step (files, limits, expressions, nodes, network, checkpointing).
#include <string>

#include "zorq_monitor/builder/Builder.h"

inline BuilderEnv benchEnv() {
  BuilderEnv env;
  env.scheduler_type = "BACKFILL";
  // Returns 0 without changing directory, so the process stays where it was started.
  env.change_directory = [](const char*) { return 0; };
  return env;
}

inline void benchJob(Builder& b, int steps) {
  b.cmdSetJobName("bench");
  for (int i = 0; i < steps; ++i) {
    // The first pass fills the step the Builder already has, so 3 steps take two calls, before i =
    // 1 and i = 2.
    if (i) b.create_next_proc();
    const std::string n = std::to_string(i);
    b.cmdSetJobType(1);
    b.cmdSetExecutable(("/home/user/bin/step" + n).c_str());
    b.cmdSetParameters("-i input.dat -o output.dat --verbose");
    b.cmdSetStdout(("step" + n + ".out").c_str());
    b.cmdSetStderr(("step" + n + ".err").c_str());
    b.cmdSetStepName(("s" + n).c_str());
    // Refers to the step name set one pass earlier: step 2 gets "(s1 == 0)". Step 0 has no
    // predecessor, so it gets no dependency.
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
}
