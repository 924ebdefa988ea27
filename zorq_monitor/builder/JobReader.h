#pragma once
// Reading a job command file back into the builder's steps (the restore action and the
// skeleton file), and reading a job's script lines.
//
// Files are read whole, bounded as the job command file parser bounds them (ZQ_JCF_MAX_BYTES
// in all, ZQ_JCF_MAX_LINE a line); a larger file or line is refused, not cut. Reading never
// moves the program's working directory (an initialdir is kept in its step only), and nothing
// read is ever run.
#include <functional>
#include <string>
#include <vector>

#include "zorq_monitor/builder/Builder.h"
#include "zorq_monitor/builder/ExprReader.h"

class JobReader {
 public:
  explicit JobReader(Builder& builder);
  Builder& b;
  ExprReader expr;
  std::string release = "1.0";  // the program's release, for 2512-618
  // The configuration names consumable resources (else a resources statement is refused).
  bool consumable_resources = true;
  // The resources dialog takes the statement; false when it refuses it. Unset: taken.
  std::function<bool(const std::string&)> restore_resources;
  // The network dialog's MPI or TRUX toggle is on.
  std::function<bool()> network_toggle_on;
  // A network statement into the step (trux 1 for network.TRUX). Unset: the built-in reading
  // of "network[,usage[,mode[,level[,instances=n][,rcxtblocks=n]]]]".
  std::function<void(int trux, const std::string& value)> set_network;

  // 1 when the file was read; 0 when it could not be opened or read, or its script part
  // could not be read. defaults 1 reads the first step only, into the current step.
  int build_restore(const char* path, int defaults);
  // The shell lines of a job file (not "#" lines, not empty ones) into the first step's
  // script; 0 when the file cannot be read.
  int cmdGetScript(const char* path);
  // The restore action: a fresh job, then the file. Success keeps the path in keep_fileid;
  // failure shows "Error reading input file" (the builder keeps what was read).
  bool read_input_file(const char* path);
  std::string keep_fileid;
  // build_restore on a file's text already read (path names it in messages).
  int restoreText(const std::string& text, const char* path, int defaults);

 private:
  void networkStatement(int trux, const std::string& value);
  void grallixFreeForm(const std::string& value);
  int restoreStatements(const std::string& text, const char* path, int defaults);
};

// Every line of a text, each ending in a newline (the script window's text, a viewed file).
std::vector<std::string> zqb_text_lines(const std::string& text);
// Every line of a file; false when it cannot be read or is beyond the bounds.
bool cmdViewJob(const char* path, std::vector<std::string>& lines);
