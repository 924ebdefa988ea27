#pragma once
// The checkpoint product's session of a serial step: when the product handles a step, and
// the command lines and programs of its session (its runner, checkpoint program and halt
// program), which the product installs beside its library.
#include <string>
#include <vector>

class Step;

class VantrelSession {
 public:
  // The product handles a serial step that is checkpointable and submitted under it (the
  // Drovane-job flag); a parallel one starts behind the product's launch helpers instead.
  static bool DrovaneProcessingNeeded(Step* step);

  // Where the product's session programs lie (fixed when built; tests point it elsewhere).
  static std::string programDir;
  // The session's halt program.
  static std::string haltProgram;

  // The session command, which runs a program under the product or restores one.
  static std::string sessionCommand() { return programDir + "/vesk-run"; }
  static std::string checkpointProgram() { return programDir + "/vesk-ckpt"; }

  // The session's checkpoint flag: 3 on a restart, else 4.
  void initialize(Step* step, bool restart);
  int ckptFlag() const { return ckpt_flag_; }
  // 0 continue, 1 terminate, 2 hold (type 3).
  void setCkptMode(int mode) { ckpt_mode_ = mode; }
  int ckptMode() const { return ckpt_mode_; }
  void setCkptPath(const std::string& path) { ckpt_path_ = path; }
  const std::string& ckptPath() const { return ckpt_path_; }
  // Set when a terminate order came while the checkpoint ran: the step ends after it.
  bool terminateAfterCkpt = false;

  // The checkpoint program's argument vector (six slots, the last empty): the program, the
  // job id, the new checkpoint directory, the checkpoint path and the mode.
  std::vector<std::string> setupCkpt(const std::string& jobid, const std::string& newDir) const;

 private:
  int ckpt_flag_ = 0;
  int ckpt_mode_ = 0;
  std::string ckpt_path_;
};
