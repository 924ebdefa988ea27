#include "lib/model/StepVars.h"

namespace {
const char* const kLabel = "StepVars::StepVars()";
const int kProcessKinds[StepVars::PROCESS_LIMITS] = {4, 0, 2, 6, 10, 11, 12, 13, 1, 5, 3};
const int kStepKinds[StepVars::STEP_LIMITS] = {19, 17, 18, 18};
}  // namespace

const RecordField<StepVars> StepVars::fields[] = {
    {SPEC_StepVarsClass, "Class", &StepVars::className},
    {SPEC_StepVarsNotification, "Notification", &StepVars::notification},
    {SPEC_StepVarsGroup, "Group", &StepVars::group},
    {SPEC_StepVarsAccount, "Account", &StepVars::account},
    {SPEC_StepVarsFlags, "StepVarsFlags", &StepVars::flags},
    {SPEC_StepVarsNotifyUser, "NotifyUser", &StepVars::notifyUser},
    {SPEC_StepVarsShell, "Shell", &StepVars::shell},
    {SPEC_StepVarsEnvironment, "Environment", &StepVars::environment},
    {SPEC_StepVarsExecutable, "Executable", &StepVars::executable},
    {SPEC_StepVarsStartDate, "StartDate", &StepVars::startDate, true},
    {SPEC_StepVarsRestartFlags, "RestartFlags", &StepVars::restartFlags},
    {SPEC_StepVarsArguments, "Arguments", &StepVars::arguments},
    {SPEC_StepVarsInput, "Input", &StepVars::input},
    {SPEC_StepVarsOutput, "Output", &StepVars::output},
    {SPEC_StepVarsError, "Error", &StepVars::error},
    {SPEC_StepVarsInitialDir, "InitialDir", &StepVars::initialDir},
    {SPEC_StepVarsCheckpoint, "Checkpoint", &StepVars::checkpoint},
    {SPEC_StepVarsCkptDir, "CkptDir", &StepVars::ckptDir},
    {SPEC_StepVarsBlocking, "Blocking", &StepVars::blocking},
    {SPEC_StepVarsComment, "Comment", &StepVars::comment},
    {SPEC_StepVarsJobName, "JobName", &StepVars::jobName},
    {SPEC_StepVarsImageSize, "ImageSize", &StepVars::imageSize},
    {SPEC_StepVarsUserPriority, "UserPriority", &StepVars::userPriority},
    {SPEC_StepVarsHoldUntil, "HoldUntil", &StepVars::holdUntil, true},
    {SPEC_StepVarsLargePage, "LargePage", &StepVars::largePage},
    {SPEC_StepVarsSmt, "Smt", &StepVars::smt},
    {SPEC_StepVarsBulkxfer, "Bulkxfer", &StepVars::bulkxfer},
    {SPEC_StepVarsEnvCopy, "EnvCopy", &StepVars::envCopy},
    {SPEC_StepVarsRset, "Rset", &StepVars::rset},
    {SPEC_StepVarsNodeUsage, "NodeUsage", &StepVars::nodeUsage},
    {SPEC_None, nullptr, &StepVars::flags},
};
ZQ_RECORD_FIELDS_BODY(StepVars)

StepVars::StepVars() {
  for (int i = 0; i < PROCESS_LIMITS; ++i) {
    processLimits[i] = new ProcessLimit(kProcessKinds[i]);
    processLimits[i]->get_ref(kLabel);
  }
  for (int i = 0; i < STEP_LIMITS; ++i) {
    stepLimits[i] = new ZqLimit(kStepKinds[i]);
    stepLimits[i]->get_ref(kLabel);
  }
}

StepVars::~StepVars() {
  for (ProcessLimit* limit : processLimits) limit->rel_ref("StepVars::~StepVars()");
  for (ZqLimit* limit : stepLimits) limit->rel_ref("StepVars::~StepVars()");
}

ProcessLimit* StepVars::limit(int kind) {
  for (ProcessLimit* limit : processLimits)
    if (limit->kind == kind) return limit;
  return nullptr;
}

int StepVars::encode(ZqStream& stream) {
  if (!record_fields::encode(*this, fields, stream)) return 0;
  for (int i = 0; i < PROCESS_LIMITS; ++i)
    if (!routeChild(stream, static_cast<ZQ_Specification>(SPEC_StepVarsProcessLimit0 + i),
                    processLimits[i]))
      return 0;
  for (int i = 0; i < STEP_LIMITS; ++i)
    if (!routeChild(stream, static_cast<ZQ_Specification>(SPEC_StepVarsStepLimit0 + i),
                    stepLimits[i]))
      return 0;
  return 1;
}

// The limits exist from construction; each is read in place, so a peer cannot swap in a
// record of another class.
int StepVars::decode(ZQ_Specification spec, ZqStream& stream) {
  Context* slot = nullptr;
  if (spec >= SPEC_StepVarsProcessLimit0 && spec < SPEC_StepVarsProcessLimit0 + PROCESS_LIMITS)
    slot = processLimits[spec - SPEC_StepVarsProcessLimit0];
  else if (spec >= SPEC_StepVarsStepLimit0 && spec < SPEC_StepVarsStepLimit0 + STEP_LIMITS)
    slot = stepLimits[spec - SPEC_StepVarsStepLimit0];
  if (slot == nullptr) return Context::decode(spec, stream);
  return decodeInPlace(stream, *slot);
}

int StepVars::routeFastPath(ZqStream& stream) {
  if (!record_fields::fastPath(*this, fields, stream)) return 0;
  for (ProcessLimit* limit : processLimits)
    if (!limit->routeFastPath(stream)) return 0;
  for (ZqLimit* limit : stepLimits)
    if (!limit->routeFastPath(stream)) return 0;
  return 1;
}

std::vector<std::string> StepVars::environmentEntries() const {
  std::vector<std::string> entries;
  const std::string env = environment.data() ? environment.data() : "";
  size_t start = 0;
  while (start < env.size()) {
    size_t end = env.find(';', start);
    if (end == std::string::npos) end = env.size();
    const std::string piece = env.substr(start, end - start);
    const size_t b = piece.find_first_not_of(" \t\n"), e = piece.find_last_not_of(" \t\n");
    if (b != std::string::npos) {
      std::string entry = piece.substr(b, e - b + 1);
      if (entry.find('=') != std::string::npos && entry[0] != '=') entries.push_back(entry);
    }
    start = end + 1;
  }
  return entries;
}
