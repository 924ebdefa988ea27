#pragma once
// The parameters of the commands that act on job steps chosen by lists: cancel, hold,
// priority, favour, preempt, bind and move.
#include "lib/model/CmdParms.h"

class ZqCancelParms : public StepSelectParms {
 public:
  using StepSelectParms::StepSelectParms;
  ZQ_Type sub_type() const override { return KIND_ZqCancelParms; }
  const char* type_name() const override { return "ZqCancelParms"; }
  ZQ_PARM_FIELDS(ZqCancelParms)

  // Fills the lists from null-ended arrays (null: none). Nonzero when an entry is empty or
  // no list names anything: a removal must say what it removes.
  int setZqCancelParms(const char* const* users, const char* const* hosts,
                       const char* const* steps, const char* const* jobs);

  string message;  // the reason, for an external scheduler's removal
};

class ZqHoldParms : public StepSelectParms {
 public:
  // Hold types; release of the job-move hold only for requests of origin 2.
  enum { HOLD_USER = 0, HOLD_SYSTEM = 1, HOLD_RELEASE = 2, HOLD_RELEASE_MOVE = 3 };

  using StepSelectParms::StepSelectParms;
  ZQ_Type sub_type() const override { return KIND_ZqHoldParms; }
  const char* type_name() const override { return "ZqHoldParms"; }
  ZQ_PARM_FIELDS(ZqHoldParms)

  // As setZqCancelParms, with the hold type a user may ask for (0 to 2).
  int setZqHoldParms(int type, const char* const* users, const char* const* hosts,
                     const char* const* steps, const char* const* jobs);

  int holdType = HOLD_USER;
  int origin = 0;  // who asks: the command types of CmdParms
};

class ZqPrioParms : public StepSelectParms {
 public:
  enum { PRIO_ABSOLUTE = 0, PRIO_ADJUST = 1 };

  using StepSelectParms::StepSelectParms;
  ZQ_Type sub_type() const override { return KIND_ZqPrioParms; }
  const char* type_name() const override { return "ZqPrioParms"; }
  ZQ_PARM_FIELDS(ZqPrioParms)

  // Nonzero for an unknown kind, an empty entry, or neither steps nor jobs.
  int setZqPrioParms(int kind, int value, const char* const* steps, const char* const* jobs);

  int prioType = PRIO_ABSOLUTE;
  int value = 0;
};

class ZqFavorjobParms : public StepSelectParms {
 public:
  enum { FAVOR = 0, UNFAVOR = 1 };

  using StepSelectParms::StepSelectParms;
  ZQ_Type sub_type() const override { return KIND_ZqFavorjobParms; }
  const char* type_name() const override { return "ZqFavorjobParms"; }
  ZQ_PARM_FIELDS(ZqFavorjobParms)

  // Nonzero for an unknown kind, an empty entry, or neither steps nor jobs.
  int setZqFavorjobParms(int kind, const char* const* steps, const char* const* jobs);

  int favorType = FAVOR;
};

// Favours or unfavours every step of whole users (the user list).
class ZqFavoruserParms : public ZqFavorjobParms {
 public:
  using ZqFavorjobParms::ZqFavorjobParms;
  ZQ_Type sub_type() const override { return KIND_ZqFavoruserParms; }
  const char* type_name() const override { return "ZqFavoruserParms"; }

  // Nonzero for an unknown kind, an empty entry, or no user.
  int setZqFavoruserParms(int kind, const char* const* users);
};

class ZqPreemptParms : public StepSelectParms {
 public:
  enum { PREEMPT_HOLD = 0, PREEMPT_RESUME = 1, PREEMPT_NO_HOLD = 2 };
  enum { METHOD_SUSPEND = 0, METHOD_VACATE = 1, METHOD_REMOVE = 2, METHOD_SYS_HOLD = 3,
         METHOD_USER_HOLD = 4 };

  using StepSelectParms::StepSelectParms;
  ZQ_Type sub_type() const override { return KIND_ZqPreemptParms; }
  const char* type_name() const override { return "ZqPreemptParms"; }
  ZQ_PARM_FIELDS(ZqPreemptParms)

  // The method's name for messages; "UNKNOWN" outside 0 to 4.
  static const char* preemptMethodName(int method);
  // The method of a command-line word ("su", "vc", "rm", "sh", "uh"); -1 for other words.
  static int preemptMethodEnum(const char* word);

  string stepId;  // when not empty it replaces every list
  int preemptType = PREEMPT_HOLD;
  int method = METHOD_SUSPEND;
};

class ZqBindParms : public StepSelectParms {
 public:
  using StepSelectParms::StepSelectParms;
  ZQ_Type sub_type() const override { return KIND_ZqBindParms; }
  const char* type_name() const override { return "ZqBindParms"; }
  ZQ_PARM_FIELDS(ZqBindParms)

  string reservationId;  // an id, optionally with a dot and an occurrence number
  int unbind = 0;
  int bindingMethod = 0;  // 0 default, 4 firm, 8 soft
};

class ZqMoveJobParms : public CmdParms {
 public:
  using CmdParms::CmdParms;
  ZQ_Type sub_type() const override { return KIND_ZqMoveJobParms; }
  const char* type_name() const override { return "ZqMoveJobParms"; }
  ZQ_PARM_FIELDS(ZqMoveJobParms)

  string jobId;
  string targetCluster;
};
