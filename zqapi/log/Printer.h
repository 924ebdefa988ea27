#pragma once
// Message printers and their output objects.
//
// A Printer formats messages (catalogue look-up, line header, label) and hands each finished
// line to its output object (a PrinterObj), whole, under the printer's lock. dprintfx writes to
// the default printer; until a program installs one, the library's first printer writes
// D_ALWAYS lines to standard error. Printers are reference counted: setDefPrinter holds one
// reference on the installed printer, so a printer that is replaced while nobody else holds it
// is destroyed, and its output object with it.
#include <nl_types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "lib/util/String.h"
#include "zqapi/log/Debug.h"

// Where a printer's finished messages go.
class PrinterObj {
 public:
  virtual ~PrinterObj() {}
  // Points the output at path; 0 on success, -1 on failure.
  virtual int open(const char* path) = 0;
  // Writes one finished message and takes ownership of text; the count written, negative when
  // the write failed.
  virtual int dprintfx(string* text) = 0;
  virtual int dcopy(const char* path) = 0;
  virtual string* getName() = 0;
  virtual FILE* get_fp() { return nullptr; }
  // Stops the output for good.
  virtual void disablePrint() {}
  virtual void flushPrint() {}
  // Called by the printer after each message, with no printer lock held: the place for work
  // that may log or take other locks.
  virtual void afterPrint() {}
};

// An output object over a stdio stream, which it closes when destroyed (the standard streams
// excepted). name may be null. flag 1 gives the object its own lock, so that printers sharing
// the object never interleave their writes; with 0 the callers serialise.
class PrinterToFile : public PrinterObj {
 public:
  PrinterToFile(FILE* fp, const char* name, int flag);
  ~PrinterToFile() override;
  // Reopens the output on path for appending.
  int open(const char* path) override;
  // One "%s" write, then a flush: the message is out even if the process dies right after.
  int dprintfx(string* text) override;
  int dcopy(const char*) override { return -1; }
  string* getName() override { return &name_; }
  FILE* get_fp() override { return fp_; }
  // Later messages are dropped; a stream this object closes is closed now.
  void disablePrint() override;
  void flushPrint() override {}
  void setName(const char* name) { name_ = name; }

 protected:
  // Takes fp as the output, closing the previous one when it is not a standard stream.
  void replaceStream(FILE* fp);

  string name_;
  FILE* fp_;
  bool disabled_ = false;
  std::unique_ptr<std::mutex> lock_;
};

// Standard output; open() leaves it there and answers 0. The stream is never closed.
class PrinterToStdout : public PrinterToFile {
 public:
  PrinterToStdout();
  int open(const char*) override { return 0; }
};

// Standard error, likewise.
class PrinterToStderr : public PrinterToFile {
 public:
  PrinterToStderr();
  int open(const char*) override { return 0; }
};

class Printer {
 public:
  // Prints messages of the categories in mask through out, which the printer owns.
  Printer(PrinterObj* out, uint64_t mask);
  virtual ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // The new count. A count that drops to 0 destroys the printer; below 0 aborts at once.
  int get_ref();
  int rel_ref();

  // Installs p as the printer of dprintfx (null: nothing is printed) and holds a reference on
  // it; the previous default's reference is dropped.
  static void setDefPrinter(Printer* p);
  static Printer* getDefPrinter();
  static Printer* defPrinter() { return getDefPrinter(); }
  // The default printer with a reference taken for the caller (null when none).
  static Printer* acquireDefPrinter();

  // Opens the message catalogue name for the program; 0 when found, -1 when the default texts
  // will be printed. flag is 0 (no other value is defined).
  int catalog(const char* name, const char* program, int flag);
  nl_catd catd() const { return catd_.load(); }
  // The catalogue for texts formatted outside a printer: the default printer's, else the
  // process's first.
  static nl_catd textCatalogue();
  string program() const;

  uint64_t mask() const { return mask_.load(std::memory_order_relaxed); }
  void setMask(uint64_t m);
  // True when a category of m is on for this printer's output.
  bool enabled(uint64_t m) const { return (m & mask() & D_CATEGORIES) != 0; }
  // True when a message of m would leave a trace: printed, or kept in the log buffer.
  bool keeps(uint64_t m) const {
    return printing_.load() && (enabled(m) || (buffer_cap_.load() > 0 && (m & D_CATEGORIES) != 0));
  }
  // The same for the default printer: a loop that traces every element asks once and skips
  // the formatting (and the printer's reference) of lines nobody keeps.
  static bool defaultKeeps(uint64_t m);
  // False only when the default printer surely keeps nothing of m; needs no reference.
  static bool defaultMayKeep(uint64_t m) {
    return !def_known_.load(std::memory_order_acquire) ||
           (m & def_keeps_.load(std::memory_order_acquire)) != 0;
  }
  // The default printer's enabled(m), read without a reference: every field of every record
  // asks whether its trace is on.
  static bool defaultEnabled(uint64_t m) {
    if (def_known_.load(std::memory_order_acquire))
      return (m & def_on_.load(std::memory_order_acquire)) != 0;
    return defaultEnabledSlow(m);
  }
  // A text put before every message that has a line header.
  void setLabel(const char* label);

  // on 0 pauses all output of the printer, anything else resumes it.
  void enablePrint(int on);
  void disablePrint() { enablePrint(0); }
  int printing() const { return printing_.load() ? 1 : 0; }

  // Keeps the most recent lines of every category, up to bytes in all, for dumpLogsToFile;
  // 0 switches the buffer off and empties it.
  void setLogBuffer(int64_t bytes);
  // Writes the kept lines to the output and empties the buffer: 0, -3 when the buffer is off,
  // -4 when it is empty, -1 when the output refused a line.
  int dumpLogsToFile();

  PrinterObj* output() const { return out_; }

  // Prints one message through this printer, whether or not it is the default.
  void print(uint64_t mask, const char* fmt, ...) ZQ_PRINTF(3, 4);
  // Formats and prints one message (catalogued says whether set and number apply).
  void vprint(uint64_t mask, bool catalogued, int set, int number, const char* fmt, va_list ap);
  // The text of a message without header: from catd when its entry fits the default text
  // ((nl_catd)-1: no catalogue, the default text).
  static string format(nl_catd catd, bool catalogued, int set, int number, const char* fmt,
                       va_list ap);

  // Copies catalogue, program name and label from another printer.
  void inherit(const Printer& from);

 private:
  string header() const;
  // What the default printer prints and keeps, copied where a message that nobody keeps is
  // dropped without the printer's lock or a reference (callers hold the default's lock).
  static void noteDefaultLocked();
  static bool defaultEnabledSlow(uint64_t m);
  // The default printer's categories on (its mask) and kept (printed, or put in its log
  // buffer); valid once def_known_ is set, when the default printer was first chosen.
  static inline std::atomic<bool> def_known_{false};
  static inline std::atomic<uint64_t> def_on_{0};
  static inline std::atomic<uint64_t> def_keeps_{0};
  // The same after a change of this printer, when it is the default.
  void noteIfDefault();
  string vformat(bool catalogued, int set, int number, const char* fmt, va_list ap) const;
  int dumpBuffer();

  PrinterObj* out_;
  std::atomic<uint64_t> mask_;
  std::atomic<bool> printing_{true};
  std::atomic<int> refs_{0};
  std::atomic<nl_catd> catd_{nl_catd(-1)};
  string program_;
  string label_;
  mutable std::mutex lock_;  // one line at a time; guards the label and the buffer
  std::deque<string> buffer_;
  std::atomic<int64_t> buffer_cap_{0};
  int64_t buffer_bytes_ = 0;
};

// The product's printer: with no output object given, standard error and D_ALWAYS.
class ZqPrinter : public Printer {
 public:
  ZqPrinter();
  ZqPrinter(PrinterObj* out, uint64_t mask) : Printer(out, mask) {}
  // Sets the categories from a debug-flag text (D_ALWAYS is always kept); unknown names are
  // reported through this printer and skipped.
  void set_debug_flags(const char* text);
};
