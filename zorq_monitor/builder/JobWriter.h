#pragma once
// The job command file the builder writes from its steps, and the ways it leaves the
// builder: saved to a file the user names, submitted through a temporary file, viewed.
//
// Temporary files (the submitted job, the view) are made fresh each time with mkstemp in a
// directory of the process's own (mode 0700), are 0600, are written through the descriptor
// mkstemp gave, and exactly that file is removed afterwards: no name in a shared directory
// is guessed, tested and then opened, so no link planted there is written through. Every
// write and the close are checked; a file that was not written whole is never submitted.
#include <functional>
#include <string>
#include <vector>

#include "zorq_monitor/builder/Builder.h"

// Starts argv in the background and calls done with its wait status when it has ended;
// false when it cannot be started (done is then never called).
using CommandRunner =
    std::function<bool(const std::vector<std::string>& argv, std::function<void(int)> done)>;

// Runs argv and waits for it (no shell), for callers without an event loop.
bool zqb_run_and_wait(const std::vector<std::string>& argv, std::function<void(int)> done);

// One item of a requirement expression: the attribute compared with each word of value
// (quoted; the set form for Machine), or without quotes for cmdStringToReqPref.
std::string cmdStringToSet(const std::string& value, const char* attribute);
std::string cmdStringToReqPref(const std::string& value, const char* attribute);

class JobWriter {
 public:
  explicit JobWriter(Builder& builder) : b(builder) {}
  ~JobWriter();

  Builder& b;
  std::string submit_tool = "zqsubmit";
  std::string submit_cluster;  // chosen in the submit window
  // Where the private temporary directory is made ($TMPDIR, else /tmp, when empty).
  std::string temp_base;
  CommandRunner runner = zqb_run_and_wait;
  std::function<long long()> now;  // the clock for q_date (time() when unset)
  std::function<std::string()> host_name;  // this machine's official name
  std::function<void()> refresh_jobs;      // after the last pending submission
  int cmd_Pending_Submits = 0;

  // Writes the whole job to path; quiet 1 for the builder's own files. true when the file
  // was written whole (or the interactive save waits for the user's answer).
  bool cmdSaveJob(const char* path, int quiet);
  // Writes the job to a fresh temporary file and submits it; the file is removed when the
  // submission ends, or at once when it was not written whole.
  bool cmdBuildJob();
  // Submits a job command file; temporary files are removed when the tool has ended.
  bool cmdSubmit(const std::string& path, int quiet, int temporary);
  // The whole job as it would be written, line by line (empty when it cannot be shown).
  std::vector<std::string> BuildView();
  // The job command file text of the steps (what cmdSaveJob writes).
  std::string jobText(bool& wrote_ckpt);
  // Rebuilds the current step's requirements and preferences, and its Grallix requirements.
  void buildExpressions(Proc& p);
  void set_gx_proc();
  // The private temporary directory ("" when it cannot be made).
  const std::string& privateDir();

 private:
  std::string private_dir_;
  void writeStep(std::string& out, Proc& p, bool& wrote_ckpt);
  // A fresh 0600 file in the private directory: its descriptor and path, -1 on failure.
  int tempFile(const char* prefix, const char* suffix, std::string& path);
  bool writeAll(int fd, const std::string& data, const std::string& path);
  void writeFailed(const std::string& path);
  bool save(int fd, const std::string& path, int quiet, bool temporary);
};
