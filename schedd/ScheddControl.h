#pragma once
// The administrators' orders to the job queue daemon: drain (45: no new jobs, no step
// starts), resume (46), flush (47: no step starts), each changing ScheddState and reported to
// the central manager at once; purge (71): what the daemon still has queued for the named
// machines is cancelled; and dump logs (170): the lines the log kept in memory, of every
// category, are written to the log file.
#include "lib/trans/TransAction.h"

class DrainInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class ResumeInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class FlushInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// Answers 1 at once after decoding the request; then, for an administrator, purges each named
// machine.
class ControlInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 170, from the master: nothing is read back.
class DumplogsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
