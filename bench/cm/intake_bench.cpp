// The negotiator's intake of arriving steps: idle one-step jobs of one user and class with
// equal queue dates, added one by one to the step queues as announcements add them. Prints the
// CPU per arriving step over the first steps and once many are queued, and the memory each
// queued step costs the process.
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/Scheduler.h"
#include "lib/trans/Machine.h"
#include "bench/cm/BenchDaemon.h"
#include "tests/cm/TestSteps.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Printer.h"

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int window = total / 5;
  cm* daemon = bench::daemonObject("intake_bench",
                                   "default: type = class\ndefault: type = user\n"
                                   "default: type = group\ndefault: type = machine\n",
                                   "MACHINE_LIST = m0\n");
  if (daemon == nullptr) return 1;
  dynamic_cast<cmMachine*>(Machine::get_machine("m0"))->reInit();
  Machine::get_machine("localhost");

  const long rss0 = rssKb();
  double first = 0, last = 0;
  for (int i = 1; i <= total; ++i) {
    const double t0 = cpuSeconds();
    const std::string id = "localhost." + std::to_string(i);
    cmJob* j = new cmJob;
    j->get_ref("bench");
    j->name = id.c_str();
    j->scheddHost = "localhost";
    j->queueDate = 1700000000;
    j->credential().userName = "alice";
    cmModel::the().jobpath.enqueue(j, &j->name);
    cmStep* s = cmtest::oneNodeStep((id + ".0").c_str());
    s->get_ref("bench");
    bench::fileStep(daemon, j, s);
    const double spent = cpuSeconds() - t0;
    if (i <= window) first += spent;
    if (i > total - window) last += spent;
  }
  const long rss1 = rssKb();
  printf("negotiator intake, %d idle steps of equal queue date:\n", total);
  printf("  CPU per arriving step: %.3f ms over the first %d, %.3f ms over the last %d\n",
         first * 1e3 / window, window, last * 1e3 / window, window);
  printf("  memory per queued step: %.0f bytes (RSS %ld KB -> %ld KB)\n",
         double(rss1 - rss0) * 1024.0 / total, rss0, rss1);
  return 0;
}
