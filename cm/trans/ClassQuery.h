#pragma once
// The class query (119, from zqclass and the class panel): every job class the reported
// machines offer, each once, with its job slots in all, the slots free now and what limits
// it (constraint bits: 1 a machine's starter limit holds the class back, 2 together with 1 a
// starter limit below the class's slots there, 4 the class is at its max_jobs); after the
// four lists one ZqClass record per listed class, its settings from the class stanzas.
#include <vector>

#include "cm/trans/UserCommand.h"

class cmMachine;

class QueryClassesInboundTransaction : public UserCommand {
 public:
  enum { HELD_BY_STARTERS = 1, STARTERS_BELOW_SLOTS = 2, CLASS_AT_MAX = 4 };
  using UserCommand::UserCommand;
  void do_command() override;
  // Adds one machine's classes (cm::send_status's callback, machine read-locked); always 1.
  static int add_machine(cmMachine* machine, void* command);
  void AddMachineClasses(cmMachine* machine);

  // The four lists of the reply, in the order of first appearance.
  Vector<string> class_names{0, 5};
  Vector<int> maximum_slots{0, 5};
  Vector<int> free_slots{0, 5};
  Vector<int> constraints{0, 5};

 private:
  int entry(const string& name);
  int filtered_ = 0;
};
