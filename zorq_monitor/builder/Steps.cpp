// The builder's list of steps: adding, deleting and moving between them.
#include <cctype>
#include <climits>
#include <string>

#include "zorq_monitor/builder/Builder.h"

namespace {

// The fields that belong to the job and are kept on its first step only.
void handOverJobFields(Proc& to, Proc& from) {
  to.script = std::move(from.script);
  to.job_name = std::move(from.job_name);
  to.cluster_list = std::move(from.cluster_list);
  // A moved-from string may still hold some text, so these clear() calls are what make the giving
  // step's fields surely empty.
  from.script.clear();
  from.job_name.clear();
  from.cluster_list.clear();
}

// A step number typed by the user: digits with blanks around them; 0 for anything else, which
// no step has. Large numbers stop at INT_MAX, beyond every step count.
int stepNumber(const char* t) {
  if (t == nullptr) return 0;
  const char* p = t;
  while (*p == ' ' || *p == '\t') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  long long n = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    // Once n has reached INT_MAX further digits are only skipped, so the product fits a long long:
    // "99999999999" stops growing at 9999999999 and returns INT_MAX.
    if (n < INT_MAX) n = n * 10 + (*p - '0');
    ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') return 0;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace

// The window emptied; its once-only dialogs may show again for the next step.
void Builder::clearWindow() {
  ui.clearWindow();
  resetDialogFlags();
}

void Builder::BuildAdd() {
  ui.commitWindow();
  clearWindow();
  create_next_proc();
  ui.showToggles();
}

void Builder::BuildAddFirst() {
  ui.commitWindow();
  clearWindow();
  auto* p = new Proc;
  Init_Proc(*p);
  inheritProc(*p, *First_Proc);
  p->next = First_Proc;
  First_Proc->prev = p;
  // Must come before First_Proc is moved: here it still names the old first step, which hands its
  // job fields to the new one in front.
  handOverJobFields(*p, *First_Proc);
  First_Proc = BuilderProcs = p;
  Step_Num = 1;
  ++Total_Num_Steps;
  ui.showToggles();
}

// Deletes the current step and shows a neighbour: the one before it, or the next one when the
// first step goes. A sole step is left to fresh_procs, so the code after that test can count on a
// neighbour. Deleting step 3 of 5 leaves step 2 current and a total of 4.
void Builder::really_delete() {
  clearWindow();
  Proc* gone = BuilderProcs;
  if (gone->next == nullptr && gone->prev == nullptr) {
    fresh_procs();
    return;
  }
  if (gone == First_Proc) {
    First_Proc = BuilderProcs = gone->next;
    Step_Num = 1;
    handOverJobFields(*First_Proc, *gone);
  } else {
    BuilderProcs = gone->prev;
    --Step_Num;
  }
  // When the first step goes, its null prev is copied into its successor, which then ends the
  // backward walk.
  if (gone->prev) gone->prev->next = gone->next;
  if (gone->next) gone->next->prev = gone->prev;
  delete gone;
  --Total_Num_Steps;
  ui.showStep();
}

void Builder::BuildNext() {
  if (BuilderProcs->next == nullptr) {
    ui.dialog("error", "builder", 34, 28, "This is the last step");
    return;
  }
  // Committed while BuilderProcs is still the step being left; the refusal above returns earlier,
  // so nothing is committed without a move.
  ui.commitWindow();
  BuilderProcs = BuilderProcs->next;
  ++Step_Num;
  ui.showStep();
}

void Builder::BuildPrevious() {
  if (BuilderProcs->prev == nullptr) {
    ui.dialog("error", "builder", 34, 29, "This is the first step");
    return;
  }
  ui.commitWindow();
  BuilderProcs = BuilderProcs->prev;
  --Step_Num;
  ui.showStep();
}

void Builder::BuildLast() {
  if (BuilderProcs->next == nullptr) {
    ui.dialog("info", "last_step", 34, 31, "This is the last step.");
    return;
  }
  ui.commitWindow();
  while (BuilderProcs->next) {
    BuilderProcs = BuilderProcs->next;
    ++Step_Num;
  }
  ui.showStep();
}

void Builder::check_step_num(const char* t) {
  const int n = stepNumber(t);
  // stepNumber gives 0 for text that is no number, so "abc" and "0" get this same message.
  if (n < 1 || n > Total_Num_Steps) {
    ui.dialog("error", "builder", 34, 30, "Step Number is out of range.");
    return;
  }
  ui.commitWindow();
  if (n == 1) {
    BuilderProcs = First_Proc;
    Step_Num = 1;
  }
  // At most one of the two loops runs, and Step_Num changes with each link followed: from step 5
  // to step 2 the second one runs three times.
  while (Step_Num < n && BuilderProcs->next) {
    BuilderProcs = BuilderProcs->next;
    ++Step_Num;
  }
  while (Step_Num > n && BuilderProcs->prev) {
    BuilderProcs = BuilderProcs->prev;
    --Step_Num;
  }
  ui.showStep();
}

void Builder::Build_Dialogue_Clear() {
  // Read before Init_Proc runs on the step, so that the job type can be set again afterwards.
  const int code = BuilderProcs->job_type_code;
  clearWindow();
  Init_Proc(*BuilderProcs);
  cmdSetJobType(code);
  cmdSetNotification(1);
  cmdSetCheckpoint(0);
  cmdSetRestart(0);
  cmdSetRestartCkpt(-1);
  cmdSetSameNodes(-1);
  cmdSetBlocking(0);
  cmdSetNodeModel(0);
  cmdSetCoschedule(0);
}

void Builder::new_job() {
  fresh_procs();
  Build_Dialogue_Clear();
}

std::string zqb_network_text(const std::string& network, const std::string& usage,
                             const std::string& mode, const std::string& level) {
  std::string t = network;
  // Empty parts add no comma: "net", "", "US", "" gives "net,US".
  for (const std::string* part : {&usage, &mode, &level})
    if (!part->empty()) t += "," + *part;
  return t;
}

const char* zqb_large_page_item(int large_page) {
  switch (large_page) {
    case 0: return "";
    case 1: return "Yes";
    case 2: return "Mandatory";
    case 3: return "No";
    default: return " ";
  }
}
