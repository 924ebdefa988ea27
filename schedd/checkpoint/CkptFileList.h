#pragma once
// The list of the checkpoint files of completed steps and the clean-up program that works
// through it. With a clean-up program (CKPT_CLEANUP_PROGRAM) and a positive
// CKPT_CLEANUP_INTERVAL, each completed checkpointable step adds its checkpoint file to
// SPOOL/ckpt_file_list; every interval the list is moved aside to a temporary file that the
// program gets, as the administrative user, with the interval; whatever the program leaves in
// that file goes back to the list. The list is only ever touched under ckpt_cleanup_lock, never
// while the program runs; a program that runs past one interval is killed and its entries go
// back. A temporary list that a killed daemon left behind goes back at start-up.
#include <cstdint>
#include <string>

class Step;
class ZmDaemon;

namespace ckptfiles {

// SPOOL/ckpt_file_list.
std::string listPath(const ZmDaemon& d);
// The configured clean-up program ("" none) and interval (seconds; 0 or less none).
std::string program();
int interval();
// The line a step's checkpoint file takes in the list ("" when it has none): its ckptFile
// when absolute, else ckptDir/ckptFile.
std::string checkpointFile(Step* step);
// ZmDaemon::recordCkptFileName: adds the completed step's checkpoint file to the list (nothing
// when the step is not checkpointable, the clean-up is not configured, or the path holds a
// newline or another control character).
void record(ZmDaemon& d, Step* step);
// One clean-up pass (CkptCleanupTimer::IntervalAction).
void pass(ZmDaemon& d);
// Start-up: temporary lists of a pass that did not finish go back to the list.
void recover(ZmDaemon& d);
// Appends temporary's content to list, under ckpt_cleanup_lock: 0, or -1 when something could
// not be copied (logged).
int copyList(ZmDaemon& d, const std::string& list, const std::string& temporary);

}  // namespace ckptfiles
