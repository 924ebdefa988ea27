#pragma once
// What the scheduler found when it last tried a step: for each machine it examined, why the
// machine could not take the step (a code and its text) and how many tasks it could take,
// and a reason that concerns the whole step. The job query's analysis reads it.
//
// The scheduler fills one result at a time, the current one (on its own thread only): set up
// for a step, machine by machine, then moved into the step.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/util/String.h"
#include "zqapi/log/Debug.h"

class Step;

class StepScheduleResult {
 public:
  // Codes.
  enum {
    NOT_ENOUGH_RESOURCES = 714,
    RSET_TYPE_MISMATCH = 720,
    PARALLEL_THREADS = 791,
    AFFINITY_REQUIREMENT = 796,
    AFFINITY_PREFERENCE = 814,
    REQUEST_NOT_MET = 815
  };
  struct MachineResult {
    string machine;
    int code = 0;  // 0: nothing against the machine
    string message;
    int tasksMet = -1;  // -1: not recorded
  };

  // The result being filled, null when none; the phase of the decision (0 skip rules, 1
  // machine search, 3 and 4 top-dog search in the present or the future).
  static StepScheduleResult* _current_schedule_result;
  static int _current_schedule_phase;

  // A new current result for the step (the previous current one, not yet moved into a step,
  // is dropped); phase 0.
  static void setupScheduleResult(Step* step);
  // The machine the next results are about: its entry, emptied (made on first use).
  static void setupMachineScheduleResult(const char* machine);
  // Room in the current result for n machines (a search of the cluster visits each).
  static void reserveMachines(size_t n);
  // The current machine's refusal: code and text (a printf format), replacing an earlier one.
  static void storeMachineResult(int code, const char* fmt, ...) ZQ_PRINTF(2, 3);
  static void storeMachineTasksMet(int tasks);
  // A reason of the whole step.
  static void storeGlobalScheduleResult(int code, const char* fmt, ...) ZQ_PRINTF(2, 3);
  // Moves the current result into the step, which owns it from then on (its earlier one is
  // deleted); nothing when the current result is another step's or there is none.
  static void transferScheduleResult(Step* step);
  // r (owned from now on) becomes the current result, the one before it dropped.
  static void adoptScheduleResult(StepScheduleResult* r);

  StepScheduleResult() = default;
  // A copy shares the machines' entries with the original until either changes them: the
  // steps alike that take one search's answer keep one table between them.
  StepScheduleResult(const StepScheduleResult& other);
  StepScheduleResult& operator=(const StepScheduleResult&) = delete;

  // The machines examined, in the order first examined.
  const std::vector<MachineResult>& machines() const;

  // The entry of the machine, null when it was not examined.
  const MachineResult* machineResult(const char* machine) const;
  // "<step>: <global code> <global text>" and one line per machine with a code.
  string& format(string& out) const;

  const Step* step = nullptr;  // the step it was set up for, not counted
  int globalCode = 0;
  string globalMessage;
  int phase = 0;  // the decision's phase when the global reason was stored

 private:
  struct Table {
    std::vector<MachineResult> machines;
    // Each machine's place in machines: a search looks at every machine of the cluster. Places
    // never change, so copies share it until one adds a machine.
    std::shared_ptr<std::unordered_map<std::string, size_t>> index;
    // Where the machine after the last one looked up lies: searches walk in one order.
    size_t hint = 0;
  };
  // The table, made its own before a change.
  Table& own();
  std::shared_ptr<Table> table_;
  // The room asked for, made with the first entry: a result replaced before any is wasted none.
  size_t reserve_ = 0;
  // The current machine's place in the table (-1: none).
  long current = -1;
};
