#pragma once
// GetHistory (49): an administrator's collecting tool fetches the job history file (request
// int 0, or nothing from peers of version 89 and older) or the reservation history file (any
// other int). The answer is one int: -2 no such file kept, -1 the file is empty, 1 the file
// follows in the spool file form (name, size, chunks); then the tool answers an int, nonzero
// when it has the file, which is then emptied. The file's lock is held throughout, so no
// record is appended between the sending and the emptying.
#include "lib/trans/TransAction.h"

class GetHistoryInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
