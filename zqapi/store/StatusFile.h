#pragma once
// The per-step status file of a starter, from which a starter started again in recovery mode
// takes up a step: numbered items, each holding one or more values (ints or texts) in the
// order saved. Every save rewrites the whole file to a fresh file in the same directory,
// syncs it and renames it into place (then syncs the directory), so a crash leaves the old or
// the new file, never half of one.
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

  // Appends one value under item and rewrites the file; 0 or IO_ERROR.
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

 private:
  struct Value {
    bool is_int = true;
    int64_t number = 0;
    string text;
  };
  int write();
  std::map<int, std::vector<Value>> items_;
  string dir_;
  string path_;
  bool loaded_ = false;
};
