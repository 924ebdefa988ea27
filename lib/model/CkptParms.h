#pragma once
// A checkpoint order: which step, who waits for the outcome, what happens after it.
#include "lib/model/CmdParms.h"
#include "lib/model/Credential.h"
#include "lib/model/ProcessLimit.h"

class CkptParms : public CmdParms {
 public:
  // Order types.
  enum { CKPT_NONE = 0, CKPT_CONTINUE = 1, CKPT_TERMINATE = 2, CKPT_HOLD = 3, CKPT_VACATE = 4,
         CKPT_FLUSH = 5, CKPT_ABORT = 6 };
  // The resource kind of the order's time limit.
  static constexpr int LIMIT_KIND = 19;

  using CmdParms::CmdParms;
  ZQ_Type sub_type() const override { return KIND_CkptParms; }
  const char* type_name() const override { return "CkptParms"; }
  ZQ_PARM_FIELDS(CkptParms)
  int decode(ZQ_Specification spec, ZqStream& stream) override;

  // The order type's name ("continue", "terminate" ...); "UNKNOWN" outside 0 to 6.
  static const char* typeName(int type);
  const char* typeName() const { return typeName(ckpt_type); }

  string stepId;
  string requesterHost;  // where the waiting command listens
  int waitPort = -1;     // -1: nobody waits
  int privileged = 0;
  ZqLimit limit{LIMIT_KIND};  // the order's time limits, unlimited when made
  int ckpt_type = CKPT_CONTINUE;
  int wait = 1;  // the requester waits for the result

 protected:
  void describeChildren(string& out) const override;
};

// An order for a step that runs under the checkpoint product: the product's job, where the
// checkpoint goes, and whose identity the helper takes.
class DrovaneCkptParms : public CkptParms {
 public:
  using CkptParms::CkptParms;
  ~DrovaneCkptParms() override { setCredential(nullptr); }
  ZQ_Type sub_type() const override { return KIND_DrovaneCkptParms; }
  const char* type_name() const override { return "DrovaneCkptParms"; }
  ZQ_PARM_FIELDS(DrovaneCkptParms)
  int decode(ZQ_Specification spec, ZqStream& stream) override;

  Credential* credential() const { return credential_; }
  // Takes a reference on the owner's credential (null drops the one held).
  void setCredential(Credential* owner);

  string drovaneJobId;
  string ckptDir;
  int limitAbort = 0;  // an abort sent because a checkpoint limit was exceeded

 protected:
  void describeChildren(string& out) const override;

 private:
  Credential* credential_ = nullptr;
};
