#pragma once
// The Grallix query (150): the machine (flag 1), named BPs (0x4000) or named partitions
// (0x8000), answered with 1, the answer's form and one machine record with its detail in a
// record of its own (lib/query/ZqQueryGrallix.h), or with 0 alone.
#include <vector>

#include "cm/trans/UserCommand.h"

class QueryGrallix : public UserCommand {
 public:
  using UserCommand::UserCommand;
  void do_command() override;

  // The most names a request may carry and the longest name: each is a bridge call.
  static constexpr int kMaxNames = 1024;
  static constexpr int kMaxNameLength = 255;

 private:
  Vector<string> names_{0, 5};
  int flags_ = 0;
};
