/*
 * Decides whether a step falls under the checkpoint product and builds the argument list of its
 * checkpoint program, using the path and mode set on the session beforehand.
 */
#include "starter/VantrelSession.h"

#include "lib/model/Step.h"
#include "lib/model/StepVars.h"

#ifndef ZQ_VESK_PROGRAM_DIR
#define ZQ_VESK_PROGRAM_DIR "/usr/lib64/vesk"
#endif
#ifndef ZQ_YORL_HALT
#define ZQ_YORL_HALT "/opt/velkorzq/Zorq/full/bin/zq_yorl-halt"
#endif

std::string VantrelSession::programDir = ZQ_VESK_PROGRAM_DIR;
std::string VantrelSession::haltProgram = ZQ_YORL_HALT;

bool VantrelSession::DrovaneProcessingNeeded(Step* step) {
  // The null test comes first because the job type is read through the pointer.
  if (step == nullptr || step->jobType != Step::JOB_SERIAL) return false;
  const StepVars& v = step->stepVars();
  return v.isCheckpointable() && (v.flags & StepVars::DROVANE);
}

void VantrelSession::initialize(Step*, bool restart) { ckpt_flag_ = restart ? 3 : 4; }

std::vector<std::string> VantrelSession::setupCkpt(const std::string& jobid, const std::string& newDir) const {
  // The list is built from the current members, so a mode or path set after this call does not
  // reach it.
  return {checkpointProgram(), jobid, newDir, ckpt_path_, std::to_string(ckpt_mode_), ""};
}
