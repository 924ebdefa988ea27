#pragma once
// The per-step status file of a starter, from which a starter started again in recovery mode
// takes up a step: numbered items, each holding one or more values (ints or texts) in the
// order saved. Every save rewrites the whole file to a fresh file in the same directory,
// syncs it and renames it into place (then syncs the directory), so a crash leaves the old or
// the new file, never half of one. A run of saves that nothing acts on in between (the job
// variables before the prolog) is made under a hold: the values change at once, the file is
// written once, when the hold ends or flush is called, so the run costs one sync and not one
// per value.
//
// File: "<dir>/<step id>.status", mode 0600, opened without following a link. Text form, one
// value per line: "<item> i <int>" or "<item> s <length> <bytes>"; the first line is
// "zorq-status 1".
#include <cstdint>
#include <map>
#include <vector>

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class StatusFile {
 public:
  // One adapter window of a loaded switch table.
  struct _adapter_window {
    string adapter;
    int window = -1;
  };
  enum { OK = 0, NOT_FOUND = 1, BAD_FILE = 2, IO_ERROR = 3 };

  StatusFile(const string& dir, const string& step_id);
  const string& path() const { return path_; }

  // Keeps the file's writes back while it lives (holds nest): what was saved meanwhile is
  // written when the outermost one ends, or at end(). A null file holds nothing.
  class Hold {
   public:
    explicit Hold(StatusFile* file) : file_(file) {
      if (file_) file_->hold();
    }
    ~Hold() { end(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Ends the hold now: OK, or IO_ERROR when the kept-back write failed.
    int end() {
      StatusFile* f = file_;
      file_ = nullptr;
      return f ? f->release() : OK;
    }

   private:
    StatusFile* file_;
  };

  // Appends one value under item and rewrites the file; 0 or IO_ERROR. Under a hold the file
  // is written later and this answers 0.
  int save(int item, const int* value);
  int save(int item, const string* value);
  int save(int item, const _adapter_window* window);
  // An int item's last saved value; a list item's values in order (appended to out).
  int restore(int item, int* value);
  int restore(int item, SimpleVector<string>* values);
  int restore(int item, SimpleVector<_adapter_window>* windows);
  // Reads the file (restore does it on first use); OK, NOT_FOUND or BAD_FILE.
  int load();
  // Removes the file.
  int remove();
  void hold() { ++holds_; }
  // Ends one hold; the last one writes what was kept back: OK or IO_ERROR.
  int release();
  // Writes what a hold keeps back now (before anything acts on it), hold or not: OK or IO_ERROR.
  int flush();

 private:
  struct Value {
    bool is_int = true;
    int64_t number = 0;
    string text;
  };
  int write();
  int saved();
  std::map<int, std::vector<Value>> items_;
  string dir_;
  string path_;
  bool loaded_ = false;
  int holds_ = 0;
  bool held_back_ = false;
};
