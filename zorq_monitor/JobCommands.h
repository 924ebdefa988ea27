#pragma once
// The job pane's actions and the sender they share (jobcmd.cpp).
#include <Xm/Xm.h>

#include <string>
#include <vector>

#include "zorq_monitor/lists/Proc.h"

// Access checks of the sender: the owner; an administrator; the owner or an administrator of
// the step's class or group.
enum { CHECK_OWNER = 1, CHECK_ADMIN = 2, CHECK_OWNER_OR_ADMIN = 3 };

// One-by-one commands run at most this many at a time; the rest wait for one to end.
inline constexpr int kMaxJobCommands = 8;

// Whether the user has access kind 1 (owner), 4 (class administrator) or 8 (group
// administrator) to the step; a missing record is refused with 2539-051.
bool cmdJobAccess(const zqlists::Proc* p, int kind);
// Whether the selected step at index may be acted on under the check; reports the refusal.
bool check_status(int check, size_t index);
// One command carrying the cluster option and the admitted step ids (batch mode).
void cmdSendJobCommand(std::vector<std::string> argv, bool with_ids, bool require_valid, int check);
// One command per admitted step with the cluster option and its step id.
void cmdSendJob1by1Command(const std::vector<std::string>& argv, bool require_selection, int check);
// One command per admitted step ending with its job id, without the cluster option.
void cmdSendJob1by1(const std::vector<std::string>& argv, bool require_selection, int check);
// The step ids of the selected lines' records, a line without its record skipped with
// 2539-051; any_selected tells whether a line was selected at all.
std::vector<std::string> selected_step_ids(bool& any_selected);
// The text an OK of a choice dialogue carries.
std::string choice_value(XtPointer call);
// Copies the selection for the entry's later stages; false (with 2539-009) when empty.
bool job_has_selection();
// The most one-by-one commands that ran at once, and how many are running or waiting.
int job_commands_most_running();
int job_commands_waiting();

void JobCancel(Widget, XtPointer, XtPointer);
void JobHold(Widget, XtPointer type, XtPointer);
void JobModify(Widget, XtPointer type, XtPointer);
void JobUnBind(Widget, XtPointer, XtPointer);
void JobPriority(Widget, XtPointer, XtPointer);
void JobCkpt(Widget, XtPointer, XtPointer);
// The modify prompts (client data: the row of the modify table).
void JobModifyPrompt(Widget, XtPointer row, XtPointer);
void JobBind(Widget, XtPointer, XtPointer);
void JobMove(Widget, XtPointer, XtPointer);
void JobOrderUser(Widget, XtPointer type, XtPointer);
void JobOrderProc(Widget, XtPointer type, XtPointer);
