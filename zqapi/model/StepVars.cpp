#include "lib/model/StepVars.h"
#include "lib/model/GxUserList.h"

#include <string>

#include "zqapi/expr/Expr.h"
#include "zqapi/log/Debug.h"

namespace {
const char* const kLabel = "StepVars::StepVars()";
// The last three came later: they go after the others, so a record without them still reads.
const int kProcessKinds[StepVars::PROCESS_LIMITS] = {4, 0, 2, 6, 10, 11, 12, 13, 1, 5, 3, 9, 8, 7};
const int kStepKinds[StepVars::STEP_LIMITS] = {19, 17, 18, 18};
}  // namespace

const RecordField<StepVars> StepVars::fields[] = {
    {SPEC_StepVarsClass, "Class", &StepVars::className},
    {SPEC_StepVarsNotification, "Notification", &StepVars::notification},
    {SPEC_StepVarsGroup, "Group", &StepVars::group},
    {SPEC_StepVarsAccount, "Account", rare_field<&StepVars::account>()},
    {SPEC_StepVarsFlags, "StepVarsFlags", &StepVars::flags},
    {SPEC_StepVarsNotifyUser, "NotifyUser", rare_field<&StepVars::notifyUser>()},
    {SPEC_StepVarsShell, "Shell", rare_field<&StepVars::shell>()},
    {SPEC_StepVarsEnvironment, "Environment", rare_field<&StepVars::environment>()},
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
    {SPEC_StepVarsComment, "Comment", rare_field<&StepVars::comment>()},
    {SPEC_StepVarsJobName, "JobName", &StepVars::jobName},
    {SPEC_StepVarsImageSize, "ImageSize", &StepVars::imageSize},
    {SPEC_StepVarsUserPriority, "UserPriority", &StepVars::userPriority},
    {SPEC_StepVarsHoldUntil, "HoldUntil", &StepVars::holdUntil, true},
    {SPEC_StepVarsLargePage, "LargePage", &StepVars::largePage},
    {SPEC_StepVarsSmt, "Smt", &StepVars::smt},
    {SPEC_StepVarsBulkxfer, "Bulkxfer", &StepVars::bulkxfer},
    {SPEC_StepVarsEnvCopy, "EnvCopy", &StepVars::envCopy},
    {SPEC_StepVarsRset, "Rset", part_field<&StepVars::rare, &StepVarsRare::rset>()},
    {SPEC_StepVarsNodeUsage, "NodeUsage", &StepVars::nodeUsage},
    {SPEC_StepVarsStagingMode, "StagingMode", &StepVars::stagingMode},
    {SPEC_StepVarsStagingDir, "StagingDir", part_field<&StepVars::rare, &StepVarsRare::stagingDir>()},
    {SPEC_StepVarsCkptFile, "CkptFile", part_field<&StepVars::rare, &StepVarsRare::ckptFile>()},
    {SPEC_StepVarsDstgDependency, "DstgDependency", part_field<&StepVars::rare, &StepVarsRare::dstgDependency>()},
    {SPEC_StepVarsMcmAffinity, "McmAffinity", part_field<&StepVars::rare, &StepVarsRare::mcmAffinity>()},
    {SPEC_StepVarsGxSize, "GxSizeRequested", part_field<&StepVars::grallix, &StepVarsGrallix::gxSize>()},
    {SPEC_StepVarsGxShape, "GxShapeRequested", part_field<&StepVars::grallix, &StepVarsGrallix::gxShape>()},
    {SPEC_StepVarsGxConnection, "GxConnectionRequested", part_field<&StepVars::grallix, &StepVarsGrallix::gxConnection>()},
    {SPEC_StepVarsGxPartition, "GxPartitionRequested", part_field<&StepVars::grallix, &StepVarsGrallix::gxPartition>()},
    {SPEC_StepVarsGxPartitionType, "GxPartitionType", part_field<&StepVars::grallix, &StepVarsGrallix::gxPartitionType>()},
    {SPEC_StepVarsGxRequirements, "GxRequirements", part_field<&StepVars::grallix, &StepVarsGrallix::gxRequirements>()},
    {SPEC_StepVarsGxUserList, "GxUserList", part_field<&StepVars::grallix, &StepVarsGrallix::gxUserList>()},
    {SPEC_StepVarsClusterOption, "ClusterOption", part_field<&StepVars::rare, &StepVarsRare::clusterOption>()},
    {SPEC_None, nullptr, &StepVars::flags},
};
ZQ_RECORD_FIELDS_BODY(StepVars)

StepVars::StepVars() = default;

StepVars::~StepVars() = default;

StepVars::LimitSlots::~LimitSlots() {
  for (auto& slot : process)
    if (ProcessLimit* l = slot.load()) l->rel_ref("StepVars::~StepVars()");
  for (auto& slot : step)
    if (ZqLimit* l = slot.load()) l->rel_ref("StepVars::~StepVars()");
}

template <>
std::atomic<ProcessLimit*>& StepVars::slot<ProcessLimit>(int i) {
  return limits_.make().process[i];
}
template <>
std::atomic<ZqLimit*>& StepVars::slot<ZqLimit>(int i) {
  return limits_.make().step[i];
}
template <>
ProcessLimit* StepVars::current<ProcessLimit>(int i) const {
  const LimitSlots* slots = limits_.find();
  return slots ? slots->process[i].load(std::memory_order_acquire) : nullptr;
}
template <>
ZqLimit* StepVars::current<ZqLimit>(int i) const {
  const LimitSlots* slots = limits_.find();
  return slots ? slots->step[i].load(std::memory_order_acquire) : nullptr;
}

namespace {

// The limit a step that never set one has, for encoding in place of a limit not made; read
// only, shared by every step.
template <class L>
L& defaultLimit(int kind) {
  static L* const process[StepVars::PROCESS_LIMITS] = {
      new L(kProcessKinds[0]), new L(kProcessKinds[1]), new L(kProcessKinds[2]),
      new L(kProcessKinds[3]), new L(kProcessKinds[4]), new L(kProcessKinds[5]),
      new L(kProcessKinds[6]), new L(kProcessKinds[7]), new L(kProcessKinds[8]),
      new L(kProcessKinds[9]), new L(kProcessKinds[10]), new L(kProcessKinds[11]),
      new L(kProcessKinds[12]), new L(kProcessKinds[13])};
  static L* const step[3] = {new L(19), new L(17), new L(18)};
  for (L* l : process)
    if (l->kind == kind) return *l;
  for (L* l : step)
    if (l->kind == kind) return *l;
  ZQEXCEPT("no default limit of kind %d", kind);
}

bool isDefault(const ZqLimit& l, int kind) { return l.kind == kind && l.hard == -1 && l.soft == -1; }

}  // namespace

// Made at most once: concurrent readers of a step may both ask first.
template <class L>
L& StepVars::made(int i, int kind) {
  if (L* l = current<L>(i)) return *l;
  L* fresh = new L(kind);
  fresh->get_ref(kLabel);
  L* expected = nullptr;
  if (slot<L>(i).compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
  fresh->rel_ref(kLabel);
  return *expected;
}

ProcessLimit& StepVars::processLimit(int i) {
  if (i < 0 || i >= PROCESS_LIMITS) ZQEXCEPT("process limit %d out of range", i);
  return made<ProcessLimit>(i, kProcessKinds[i]);
}

ZqLimit& StepVars::stepLimit(int i) {
  if (i < 0 || i >= STEP_LIMITS) ZQEXCEPT("step limit %d out of range", i);
  return made<ZqLimit>(i, kStepKinds[i]);
}

ProcessLimit* StepVars::limit(int kind) {
  for (int i = 0; i < PROCESS_LIMITS; ++i)
    if (kProcessKinds[i] == kind) return &processLimit(i);
  return nullptr;
}

int StepVars::encode(ZqStream& stream) {
  if (!record_fields::encode(*this, fields, stream)) return 0;
  for (int i = 0; i < PROCESS_LIMITS; ++i) {
    ProcessLimit* l = current<ProcessLimit>(i);
    if (!routeChild(stream, static_cast<ZQ_Specification>(SPEC_StepVarsProcessLimit0 + i),
                    l ? l : &defaultLimit<ProcessLimit>(kProcessKinds[i])))
      return 0;
  }
  for (int i = 0; i < STEP_LIMITS; ++i) {
    ZqLimit* l = current<ZqLimit>(i);
    if (!routeChild(stream, static_cast<ZQ_Specification>(SPEC_StepVarsStepLimit0 + i),
                    l ? l : &defaultLimit<ZqLimit>(kStepKinds[i])))
      return 0;
  }
  return 1;
}

// A limit read into a scratch record is made only when the record sets it.
template <class L>
void StepVars::keepIfSet(const L& scratch, int i, int kind) {
  if (isDefault(scratch, kind)) return;
  L& l = made<L>(i, kind);
  l.kind = scratch.kind;
  l.hard = scratch.hard;
  l.soft = scratch.soft;
}

// A limit not made yet is read into a scratch record and made only when the record sets it.
// A limit once made is read in place, so a peer cannot swap in a record of another class.
template <class L>
int StepVars::decodeLimit(ZqStream& stream, int i, int kind) {
  if (L* l = current<L>(i)) return decodeInPlace(stream, *l);
  L scratch(kind);
  scratch.get_ref(kLabel);  // held for the scratch's life: nothing deletes it
  if (!decodeInPlace(stream, scratch)) return 0;
  keepIfSet(scratch, i, kind);
  return 1;
}

int StepVars::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec >= SPEC_StepVarsProcessLimit0 && spec < SPEC_StepVarsProcessLimit0 + PROCESS_LIMITS) {
    const int i = spec - SPEC_StepVarsProcessLimit0;
    return decodeLimit<ProcessLimit>(stream, i, kProcessKinds[i]);
  }
  if (spec >= SPEC_StepVarsStepLimit0 && spec < SPEC_StepVarsStepLimit0 + STEP_LIMITS) {
    const int i = spec - SPEC_StepVarsStepLimit0;
    return decodeLimit<ZqLimit>(stream, i, kStepKinds[i]);
  }
  return Context::decode(spec, stream);
}

template <class L>
int StepVars::fastPathLimit(ZqStream& stream, int i, int kind) {
  L* l = current<L>(i);
  if (l != nullptr) return l->routeFastPath(stream);
  if (!stream.isDecoding()) return defaultLimit<L>(kind).routeFastPath(stream);
  L scratch(kind);
  scratch.get_ref(kLabel);
  if (!scratch.routeFastPath(stream)) return 0;
  keepIfSet(scratch, i, kind);
  return 1;
}

int StepVars::routeFastPath(ZqStream& stream) {
  if (!record_fields::fastPath(*this, fields, stream)) return 0;
  for (int i = 0; i < PROCESS_LIMITS; ++i)
    if (!fastPathLimit<ProcessLimit>(stream, i, kProcessKinds[i])) return 0;
  for (int i = 0; i < STEP_LIMITS; ++i)
    if (!fastPathLimit<ZqLimit>(stream, i, kStepKinds[i])) return 0;
  return 1;
}

std::string StepVars::productCkptDir() const {
  const std::string dir = ckptDir.data() ? ckptDir.data() : "";
  const std::string base = initialDir.data() ? initialDir.data() : "";
  // Without either nothing is named: never the root.
  if ((!dir.empty() && dir[0] == '/') || base.empty()) return dir;
  return dir.empty() ? base : base + "/" + dir;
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

void set_gx_user_list(StepVars& vars, const string& text) {
  Vector<string>& gxUserList = vars.grallix.make().gxUserList;
  gxUserList.clear();
  const std::string all = text.data();
  size_t at = 0;
  while (at < all.size()) {
    const size_t b = all.find_first_not_of(" \t", at);
    if (b == std::string::npos) break;
    const size_t e = all.find_first_of(" \t", b);
    gxUserList.insert(string(all.substr(b, e == std::string::npos ? std::string::npos : e - b).c_str()));
    at = e == std::string::npos ? all.size() : e;
  }
}

const EXPR* gx_requirements_expr(StepVars& vars, string* error) {
  const StepVarsGrallix* seen = vars.grallix.find();
  if (seen == nullptr || seen->gxRequirements.length() == 0) return nullptr;
  StepVarsGrallix& gx = vars.grallix.make();
  const std::string text = gx.gxRequirements.data();
  if (gx.gxRequirementsRead != text) {
    string why;
    EXPR* e = scan(text.c_str(), &why);
    gx.gxRequirementsRead = text;
    gx.gxRequirementsWhy = e ? "" : why.data();
    gx.gxRequirementsExpr = e ? std::shared_ptr<const EXPR>(e, [](const EXPR* x) { free_expr(const_cast<EXPR*>(x)); })
                              : nullptr;
  }
  if (gx.gxRequirementsExpr == nullptr && error) *error = gx.gxRequirementsWhy.c_str();
  return gx.gxRequirementsExpr.get();
}
