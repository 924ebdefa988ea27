#pragma once
// 65 to a step's job queue daemon: the step will never run here. The order carries the step's
// id and messages as they stood when it was built, so it can go even when the step has gone.
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class cmStep;

class JobNotRunCommand : public OutboundTransAction {
 public:
  explicit JobNotRunCommand(cmStep* step);
  void do_command() override;
  const string& stepId() const { return step_id_; }
  const string& messages() const { return messages_; }

 private:
  cmStep* step_;  // not counted: only the copies below are read
  string step_id_;
  string messages_;
};
