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

StepScheduleResult::StepScheduleResult(const StepScheduleResult& other)
    : step(other.step),
      globalCode(other.globalCode),
      globalMessage(other.globalMessage),
      phase(other.phase),
      table_(other.table_) {}

StepScheduleResult::Table& StepScheduleResult::own() {
  if (!table_) {
    table_ = std::make_shared<Table>();
    table_->index = std::make_shared<std::unordered_map<std::string, size_t>>();
    table_->machines.reserve(reserve_);
    table_->index->reserve(reserve_);
  } else if (table_.use_count() > 1)
    table_ = std::make_shared<Table>(*table_);
  return *table_;
}

const std::vector<StepScheduleResult::MachineResult>& StepScheduleResult::machines() const {
  static const std::vector<MachineResult> none;
  return table_ ? table_->machines : none;
}

void StepScheduleResult::setupMachineScheduleResult(const char* machine) {
  StepScheduleResult* r = _current_schedule_result;
  if (r == nullptr || machine == nullptr) return;
  Table& t = r->own();
  size_t at = t.hint;
  if (at >= t.machines.size() || strcmpx(t.machines[at].machine.data(), machine) != 0) {
    auto found = t.index->find(machine);
    if (found == t.index->end()) {
      if (t.index.use_count() > 1) t.index = std::make_shared<std::unordered_map<std::string, size_t>>(*t.index);
      at = t.machines.size();
      t.index->emplace(machine, at);
      t.machines.emplace_back();
      t.machines.back().machine = machine;
      r->current = static_cast<long>(at);
      t.hint = at + 1;
      return;
    }
    at = found->second;
  }
  r->current = static_cast<long>(at);
  t.hint = at + 1;
  // Emptied, keeping its name: a search passes every machine once per try.
  MachineResult& m = t.machines[at];
  m.code = 0;
  m.message = string();
  m.tasksMet = -1;
}

void StepScheduleResult::reserveMachines(size_t n) {
  StepScheduleResult* r = _current_schedule_result;
  if (r == nullptr) return;
  if (!r->table_) {
    r->reserve_ = n;
    return;
  }
  Table& t = r->own();
  t.machines.reserve(n);
  if (t.index.use_count() == 1) t.index->reserve(n);
}

void StepScheduleResult::storeMachineResult(int code, const char* fmt, ...) {
  StepScheduleResult* r = _current_schedule_result;
  if (r == nullptr || r->current < 0) return;
  MachineResult& m = r->own().machines[static_cast<size_t>(r->current)];
  va_list args;
  va_start(args, fmt);
  m.message = formatted(fmt, args);
  va_end(args);
  m.code = code;
}

void StepScheduleResult::storeMachineTasksMet(int tasks) {
  StepScheduleResult* r = _current_schedule_result;
  if (r && r->current >= 0) r->own().machines[static_cast<size_t>(r->current)].tasksMet = tasks;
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
  r->current = -1;
  delete step->scheduleResult;
  step->scheduleResult = r;
}

void StepScheduleResult::adoptScheduleResult(StepScheduleResult* r) {
  delete _current_schedule_result;
  _current_schedule_result = r;
  if (r) r->current = -1;
}

const StepScheduleResult::MachineResult* StepScheduleResult::machineResult(
    const char* machine) const {
  for (const MachineResult& m : machines())
    if (strcmpx(m.machine.data(), machine) == 0) return &m;
  return nullptr;
}

string& StepScheduleResult::format(string& out) const {
  out += step ? step->id() : string("(no step)");
  out += ": ";
  out += string(globalCode);
  out += " ";
  out += globalMessage;
  for (const MachineResult& m : machines()) {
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
