// zq_vesk-execute: has the checkpoint product prepare the first start of the step named by
// ZORQ_JOBINFO_FILE; the product's init callback writes the launcher line to standard output,
// where the starter reads it. Exit status 0, or 1 after any failure.
#include <cstdlib>
#include <cstring>

#include "helpers/vesk/VeskCommon.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

int main() {
  vesk::cmdName = "zq_vesk-execute";
  vesk::refuseRoot(1);
  vesk::setupPrinters();
  dprintfx(1, "\n");
  dprintfx(1, "\t%s\n", vesk::cmdName);
  dprintfx(1, "\n");
  Job* job = nullptr;
  int count = 0;
  char** nodes = nullptr;
  char** vnodes = nullptr;
  try {
    job = vesk::getJobInfo();
    vesk::buildNodeList(job, &count, &nodes, &vnodes);
  } catch (ZqError* e) {
    vesk::printError(e);
    return 1;
  }
  auto failWith = [&](const char* message) {
    vesk::errorMessage("%s", message);
    return 1;
  };
  UiLink<Step>* link = nullptr;
  Step* step = job->getFirstJobStep(link);
  if (step == nullptr) return failWith("Unable to get Step object.\n");
  if (step->drovaneJobId.length() == 0) return failWith("Unable to get the jobid.\n");
  if (step->network.view().physnet.length() == 0) return failWith("Unable to get the physnet.\n");
  if (step->network.view().virtualNetmask.length() == 0) return failWith("Unable to get the vipserver netmask.\n");
  // Only a number that is 0 makes the step not cooperative.
  bool cooperative = true;
  if (const char* c = getenv("COOPERATE")) {
    char* end = nullptr;
    long v = strtol(c, &end, 10);
    if (end != c && *end == '\0' && v == 0) cooperative = false;
  }
  dprintfx(1, "Done processing Job object:\n");
  dprintfx(1, "   jobid: %s\n", step->drovaneJobId.data());
  dprintfx(1, "   physnet: %s\n", step->network.view().physnet.data());
  dprintfx(1, "   cooperate: %s\n", cooperative ? "true" : "false");
  dprintfx(1, "   vmask: %s\n", step->network.view().virtualNetmask.data());
  dprintfx(1, "   node count is %d.\n", count);
  for (int i = 0; i < count; ++i) dprintfx(1, "      nodes[%d] = %s\n", i, nodes[i]);
  for (int i = 0; i < count; ++i) dprintfx(1, "      vnodes[%d] = %s\n", i, vnodes[i]);
  _vesk_cfg_t cfg;
  try {
    vesk::setupVeskConfig(&cfg);
    vesk::loadVeskLibrary();
  } catch (ZqError* e) {
    vesk::printError(e);
    return 1;
  }
  _vesk_failure_t* f = vesk::vesk_func.execute(
      step->drovaneJobId.data(), step->network.view().physnet.data(), cooperative ? 0 : 1, 0, count,
      const_cast<const char**>(nodes), step->network.view().virtualNetmask.data(),
      const_cast<const char**>(vnodes), &cfg, vesk_init_callback, nullptr, nullptr, nullptr,
      nullptr, nullptr);
  if (f) {
    vesk::errorMessage("vesk_execute returns %s: %s\n", f->result ? f->result : "",
             f->explanation ? f->explanation : "");
    return 1;
  }
  vesk::closeVeskLibrary();
  vesk::freeNodeList(count, nodes, vnodes);
  job->rel_ref("spool");
  return 0;
}
