// zq_vesk-restart: has the checkpoint product prepare the restart of the step named by
// ZORQ_JOBINFO_FILE from "ckpt_current" of its checkpoint directory; the product's init
// callback writes the launcher line to standard output. Exit status 0, or 1 after any failure.
#include <string>

#include "helpers/vesk/VeskCommon.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

namespace {

constexpr const char* kRef = "vesk_restart.main";

int restart(Job* job, Step*& step, int count, char** nodes) {
  UiLink<Step>* link = nullptr;
  step = job->getFirstJobStep(link);
  if (step == nullptr) {
    vesk::errorMessage("Unable to get the Step object.\n");
    return 1;
  }
  step->get_ref(kRef);
  if (step->drovaneJobId.length() == 0) {
    vesk::errorMessage("Unable to get jobid.\n");
    return 1;
  }
  if (step->network.view().physnet.length() == 0) {
    vesk::errorMessage("Unable to get physnet.\n");
    return 1;
  }
  dprintfx(1, "jobid is %s\n", step->drovaneJobId.data());
  dprintfx(1, "physnet is %s\n", step->network.view().physnet.data());
  const StepVars& vars = step->stepVars();
  const std::string dir = vars.productCkptDir() + "/ckpt_current";
  dprintfx(1, "ckpt_dir is %s\n", dir.c_str());
  _vesk_cfg_t cfg;
  try {
    vesk::loadVeskLibrary();
    vesk::setupVeskConfig(&cfg);
  } catch (ZqError* e) {
    vesk::printError(e);
    return 1;
  }
  _vesk_failure_t* f = vesk::vesk_func.restart(
      step->drovaneJobId.data(), step->network.view().physnet.data(), count, const_cast<const char**>(nodes),
      dir.c_str(), &cfg, vesk_init_callback, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr);
  if (f) {
    vesk::errorMessage("vesk_restart returns %s: %s\n", f->result ? f->result : "",
             f->explanation ? f->explanation : "");
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  vesk::cmdName = "zq_vesk-restart";
  vesk::refuseRoot(1);
  vesk::setupPrinters();
  Job* job = nullptr;
  int count = 0;
  char** nodes = nullptr;
  char** vnodes = nullptr;
  int status = 1;
  Step* step = nullptr;
  try {
    job = vesk::getJobInfo();
    vesk::buildNodeList(job, &count, &nodes, &vnodes);
    status = restart(job, step, count, nodes);
  } catch (ZqError* e) {
    vesk::printError(e);
    status = 1;
  }
  vesk::freeNodeList(count, nodes, vnodes);
  if (step) step->rel_ref(kRef);
  if (job) job->rel_ref("spool");
  vesk::closeVeskLibrary();
  return status;
}
