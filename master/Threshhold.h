#pragma once
// The three thresholds of a file-system monitor: notify mails the administrators when the
// reading (free bytes or free inodes) falls below the low value and when it is back above the
// high value; suspend also stops logging, log saving and accounting and drains the local
// daemons whose directories share the file system, and undoes that above the high value;
// terminate shuts the master down below the low value.
#include <cstdint>

#include "lib/util/String.h"

class Master;

class Threshhold {
 public:
  // State: waiting for a fall below the low value, or for a rise above the high value.
  enum { BELOW = 0, ABOVE = 1 };

  Threshhold(const char* name, const char* unit, int64_t low, int64_t high, Master* master);
  virtual ~Threshhold() = default;

  virtual void setLogs(int) {}
  virtual void setSavelogs(int) {}
  virtual void setSchedd(int) {}
  virtual void setStartd(int) {}
  virtual void setHistory(int) {}
  virtual void setReservationHistory(int) {}
  virtual void lowAction(const string& description) { (void)description; }
  virtual void highAction(const string& description) { (void)description; }

  // One reading: runs at most one action, on a crossing from the side last seen.
  void check(int64_t reading, const string& description);
  // Mails the administrators (without a log excerpt) when there is a master.
  void tellAdministrator(const string& subject, const string& body);

  // A reread's threshold of the same file system and ranges goes on from where this one's
  // predecessor stood: its state and its last reading.
  void carryFrom(const Threshhold& before) {
    state_ = before.state_;
    previous_ = before.previous_;
    current_ = before.current_;
  }

  const string& name() const { return name_; }
  int64_t low() const { return low_; }
  int64_t high() const { return high_; }
  int state() const { return state_; }

 protected:
  // value in the threshold's unit, scaled for reading ("1.5 GB", "200").
  string show(int64_t value) const;
  // description, "\n", name, text, value, "\nit is currently at ", current.
  string body(const string& description, const char* text, int64_t value) const;

  string name_;
  string unit_;
  int64_t current_ = 0;
  int64_t low_;
  int64_t high_;
  Master* master_;
  int64_t previous_;
  int state_ = ABOVE;
};

class NotifyThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void lowAction(const string& description) override;
  void highAction(const string& description) override;
};

class SuspendThreshhold : public Threshhold {
 public:
  enum : unsigned char { LOGS = 0x1, SAVELOGS = 0x2, SCHEDD = 0x4, STARTD = 0x8, HISTORY = 0x10,
                         RES_HISTORY = 0x20 };
  using Threshhold::Threshhold;
  void setLogs(int on) override { mark(LOGS, on); }
  void setSavelogs(int on) override { mark(SAVELOGS, on); }
  void setSchedd(int on) override { mark(SCHEDD, on); }
  void setStartd(int on) override { mark(STARTD, on); }
  void setHistory(int on) override { mark(HISTORY, on); }
  void setReservationHistory(int on) override { mark(RES_HISTORY, on); }
  void lowAction(const string& description) override;
  void highAction(const string& description) override;
  unsigned char marks() const { return marks_; }
  // Undoes what a low action stopped for the marks given (of this threshold's), when a reread
  // leaves no threshold that would undo it: the file system is no longer watched for them, or
  // its ranges changed.
  void resumeUnwatched(const string& description, unsigned char marks);

 private:
  void mark(unsigned char bit, int on) {
    marks_ = static_cast<unsigned char>((on & 1) ? (marks_ | bit) : (marks_ & ~bit));
  }
  // The shared walk of the actions: on 0 stops (low), 1 resumes (high), each mark of marks.
  void act(string body, int on, unsigned char marks);
  unsigned char marks_ = 0;
};

class TerminateThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void lowAction(const string& description) override;
};
