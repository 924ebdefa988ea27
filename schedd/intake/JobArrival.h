#pragma once
// Job numbers (30) and job arrival (34) at the job queue daemon, and the announcement of an
// arrived job to the central manager (7).
#include "lib/trans/TransAction.h"

#include "lib/util/String.h"

class Job;
class ScheddJob;

namespace jobarrival {
// Whether the administration file names the stanza of kind (ZQ_STANZA_USER, ..._GROUP,
// ..._CLASS), or a "default" one of that kind.
bool hasStanza(const string& name, int kind);
}  // namespace jobarrival

// 30: the reply is one record: this daemon's host name and a fresh job number ("Drained"
// and -1 while the daemon is drained or draining).
class GetJobidInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 34: the job record, then (after a first acknowledgement) its executables, the job command
// file flag and file, and (after a second acknowledgement) the exported credentials. The
// job's owner is the proven sender.
class JobArrivedInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 7: the job record and the ending integer; the negotiator acknowledges with an int. Holds a
// reference on the runtime job and on the job record; given up after ATTEMPT_LIMIT attempts,
// when the central manager is told to refetch this daemon's jobs instead.
class JobArrivedOutboundTransaction : public OutboundTransAction {
 public:
  enum { NUMBER = 7, ATTEMPT_LIMIT = 5, ENDING_INTEGER = 9 };
  JobArrivedOutboundTransaction(ScheddJob* runtime, Job* job);
  ~JobArrivedOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;

 private:
  ScheddJob* runtime_;
  Job* job_;
  int attempts_ = 0;
};
