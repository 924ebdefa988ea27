#include "lib/model/StepScheduleResult.h"

#include <cstdarg>
#include <cstdio>

#include "lib/model/Step.h"

namespace {

// The texts are the scheduler's own formats filled with names and counts; a longer one is cut.
string formatted(const char* fmt, va_list args) {
  char buffer[1024];
  vsnprintf(buffer, sizeof buffer, fmt ? fmt : "", args);
  return string(buffer);
}

}  // namespace

StepScheduleResult* StepScheduleResult::_current_schedule_result = nullptr;
int StepScheduleResult::_current_schedule_phase = 0;

void StepScheduleResult::setupScheduleResult(Step* step) {
  delete _current_schedule_result;
  _current_schedule_result = new StepScheduleResult;
  _current_schedule_result->step = step;
  _current_schedule_phase = 0;
}

void StepScheduleResult::setupMachineScheduleResult(const char* machine) {
  StepScheduleResult* r = _current_schedule_result;
  if (r == nullptr || machine == nullptr) return;
  auto [at, added] = r->machine_index.try_emplace(machine, r->machines.size());
  if (added) {
    r->machines.emplace_back();
    r->machines.back().machine = machine;
  }
  r->current = &r->machines[at->second];
  if (!added) {
    // Emptied, keeping its name: a search passes every machine once per try.
    r->current->code = 0;
    r->current->message = string();
    r->current->tasksMet = -1;
  }
}

void StepScheduleResult::reserveMachines(size_t n) {
  StepScheduleResult* r = _current_schedule_result;
  if (r == nullptr) return;
  r->machines.reserve(n);
  r->machine_index.reserve(n);
}

void StepScheduleResult::storeMachineResult(int code, const char* fmt, ...) {
  StepScheduleResult* r = _current_schedule_result;
  if (r == nullptr || r->current == nullptr) return;
  va_list args;
  va_start(args, fmt);
  r->current->message = formatted(fmt, args);
  va_end(args);
  r->current->code = code;
}

void StepScheduleResult::storeMachineTasksMet(int tasks) {
  StepScheduleResult* r = _current_schedule_result;
  if (r && r->current) r->current->tasksMet = tasks;
}

void StepScheduleResult::storeGlobalScheduleResult(int code, const char* fmt, ...) {
  StepScheduleResult* r = _current_schedule_result;
  if (r == nullptr) return;
  va_list args;
  va_start(args, fmt);
  r->globalMessage = formatted(fmt, args);
  va_end(args);
  r->globalCode = code;
  r->phase = _current_schedule_phase;
}

void StepScheduleResult::transferScheduleResult(Step* step) {
  StepScheduleResult* r = _current_schedule_result;
  if (r == nullptr || step == nullptr || r->step != step) return;
  _current_schedule_result = nullptr;
  r->current = nullptr;
  delete step->scheduleResult;
  step->scheduleResult = r;
}

const StepScheduleResult::MachineResult* StepScheduleResult::machineResult(
    const char* machine) const {
  for (const MachineResult& m : machines)
    if (strcmpx(m.machine.data(), machine) == 0) return &m;
  return nullptr;
}

string& StepScheduleResult::format(string& out) const {
  out += step ? step->id() : string("(no step)");
  out += ": ";
  out += string(globalCode);
  out += " ";
  out += globalMessage;
  for (const MachineResult& m : machines) {
    if (m.code == 0) continue;
    out += "\n  ";
    out += m.machine;
    out += ": ";
    out += string(m.code);
    out += " ";
    out += m.message;
  }
  return out;
}
