#pragma once
// The variables of a step as its job command file set them: class, group, account,
// notification, the program and its files, limits, start date, checkpointing and the flags.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/ProcessLimit.h"
#include "lib/model/RecordFields.h"

struct EXPR;

// A Grallix step's request: its size, its shape "XxYxZ", the wiring (0 mesh, 1 torus,
// 3 prefer torus), the partition by name, the partition type and further requirements, and
// the users who may share the step's partition.
struct StepVarsGrallix {
  // Connections and partition types as the request keeps them.
  enum { MESH = 0, TORUS = 1, PREFER_TORUS = 3 };
  enum { HPC = 0, HTC_SMP = 1, HTC_DUAL = 2, HTC_VN = 3, HTC_LINUX_SMP = 4 };
  int gxSize = 0;
  string gxShape;
  int gxConnection = 0;
  string gxPartition;
  int gxPartitionType = 0;
  string gxRequirements;
  Vector<string> gxUserList{0, 5};
  // gxRequirements read into an expression (gx_requirements_expr) and the text it was read
  // from: each base partition a search tests evaluates the one expression, read again only
  // when the text changes. Not sent: a receiver reads the text once itself.
  std::shared_ptr<const EXPR> gxRequirementsExpr;
  std::string gxRequirementsRead, gxRequirementsWhy;
};


// What few steps set: the resource set and the MCM affinity options as the job asked for
// them, a data-staging step's dependency expression, the multicluster option
// ("scale_across", "none"; empty: never set), and a checkpointable step's staging directory
// (empty: this machine's execute directory) and checkpoint file (below ckptDir unless it is
// an absolute path).
struct StepVarsRare {
  string rset;
  string mcmAffinity;
  string dstgDependency;
  string clusterOption;
  string stagingDir;
  string ckptFile;
};

class StepVars : public ModelRecord {
 public:
  // Flag bits.
  enum {
    RESTARTABLE = 0x1, RESTART_FROM_CKPT = 0x2, RESTART_ON_SAME_NODES = 0x4, GX_ROTATE = 0x10, COSCHEDULED = 0x20, MPICH = 0x40, DROVANE = 0x100, SCALE_ACROSS = 0x200,
    DSTG_APPLICATION = 0x400, DSTG_IN = 0x800, DSTG_OUT = 0x1000, DISTRIBUTING_COPY = 0x2000
  };
  // Notification settings, as every program and the job query tool number them.
  enum { NOTIFY_ALWAYS = 0, NOTIFY_ERROR = 1, NOTIFY_START = 2, NOTIFY_NEVER = 3, NOTIFY_COMPLETE = 4 };
  // Checkpoint settings as the job command file gives them; a step is checkpointable only
  // with CKPT_YES or CKPT_INTERVAL (a record that never set one holds 0).
  enum { CKPT_NO = 2, CKPT_YES = 3, CKPT_INTERVAL = 5 };
  // Where a checkpointable step's executable is staged: not at all (it runs as named), in a
  // subdirectory of the staging directory named by the step id, or in the staging
  // directory itself.
  enum { STAGE_NONE = 0, STAGE_SUBDIR = 1, STAGE_DIR = 2 };
  // Process limits in the order a step keeps them, then the step-wide limits.
  static constexpr int PROCESS_LIMITS = 14;
  static constexpr int STEP_LIMITS = 4;

  StepVars();
  ~StepVars() override;
  ZQ_Type sub_type() const override { return KIND_StepVars; }
  const char* type_name() const override { return "StepVars"; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(StepVars)

  // The process limit on a resource kind, or null when the step keeps none for it.
  ProcessLimit* limit(int kind);
  // The wall-clock limits.
  ZqLimit* wallClock() { return &stepLimit(1); }
  // Process limit i (0 to PROCESS_LIMITS - 1, in the order the step keeps them) and step-wide
  // limit i (0 to STEP_LIMITS - 1: job cpu, wall clock, checkpoint time as set, as defaulted).
  // A limit is made the first time it is asked for, or when a record sets it: most steps set
  // none, and a limit record costs hundreds of bytes. Once made it lasts as long as the step.
  ProcessLimit& processLimit(int i);
  ZqLimit& stepLimit(int i);

  string className;
  int notification = NOTIFY_COMPLETE;
  string group;
  RareText account;
  int flags = 0;
  RareText notifyUser;
  RareText shell;
  RareText environment;
  // The entries of environment in order: its ';'-separated pieces, trimmed, that hold a
  // NAME=value (a name before the '=').
  std::vector<std::string> environmentEntries() const;
  string executable;
  int64_t startDate = 0;
  int restartFlags = 0;
  string arguments;
  string input;
  string output;
  string error;
  string initialDir;
  int checkpoint = 0;
  bool isCheckpointable() const { return checkpoint == CKPT_YES || checkpoint == CKPT_INTERVAL; }
  string ckptDir;
  int blocking = 0;  // 0 none, 1 packing, any other value a blocking factor
  RareText comment;
  string jobName;
  int64_t imageSize = 0;
  int userPriority = 50;
  int64_t holdUntil = 0;
  int largePage = 0;
  int smt = 0;
  int bulkxfer = 0;
  int envCopy = 0;
  int nodeUsage = 16;
  int stagingMode = STAGE_NONE;
  // Where a step under the checkpoint product keeps its checkpoints ("ckpt_0", "ckpt_1" and
  // the link "ckpt_current"): ckptDir when absolute, else below initialDir. The starter, the
  // master and the restart helper all take this one directory.
  std::string productCkptDir() const;
  // The parts only some steps set, each made the first time one of its fields is written:
  // make() to write, view() to read without making (the defaults when never made), find()
  // for the part itself when it was made.
  OnDemand<StepVarsGrallix> grallix;
  OnDemand<StepVarsRare> rare;

 private:
  // The limit records, made one by one as they are set; the slots themselves only with the
  // first: most steps set no limit at all.
  struct LimitSlots {
    ~LimitSlots();
    std::atomic<ProcessLimit*> process[PROCESS_LIMITS] = {};
    std::atomic<ZqLimit*> step[STEP_LIMITS] = {};
  };
  template <class L>
  std::atomic<L*>& slot(int i);
  template <class L>
  L* current(int i) const;
  template <class L>
  L& made(int i, int kind);
  template <class L>
  void keepIfSet(const L& scratch, int i, int kind);
  template <class L>
  int decodeLimit(ZqStream& stream, int i, int kind);
  template <class L>
  int fastPathLimit(ZqStream& stream, int i, int kind);

  OnDemand<LimitSlots> limits_;
};

// The step's gx_requirements as an expression, read from its text at most once per text;
// null for an empty text, or for one that is no expression (then error, when given, says
// why). The caller holds the step's lock: the expression is kept on the record.
const EXPR* gx_requirements_expr(StepVars& vars, string* error = nullptr);
