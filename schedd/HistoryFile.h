#pragma once
// The job queue daemon's open accounting files: the job history and the reservation history
// (the records appended to them are the accounting's). Each is opened and closed under its
// own lock ("Job History File Lock", "Reservation History File Lock").
#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"

class HistoryFile {
 public:
  HistoryFile(const char* path, const char* lockName);
  virtual ~HistoryFile();
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Opens (creating) the file for appending without following a link: 0, or -1 logged.
  int open();
  void close();
  int fd() const { return fd_; }
  const string& path() const { return path_; }
  Semaphore& lock() { return lock_; }
  const char* lockName() const { return lock_name_; }

 private:
  string path_;
  const char* lock_name_;
  Semaphore lock_{1, 0, 0};
  int fd_ = -1;
};

class Job;
class Step;

class JobHistoryFile : public HistoryFile {
 public:
  explicit JobHistoryFile(const char* path) : HistoryFile(path, "Job History File Lock") {}
  // Appends the history record of step (one of job's) as one synced write to the file opened
  // afresh (one moved away meanwhile is made anew) and sets the step's recorded mark: 0, or
  // the error number, with nothing but possibly a torn tail written, which readers skip.
  int append(Job& job, Step& step);
};

// Mails the administrators (ZORQ_ADMIN) that the job jobName could not be appended to the
// job history file (err) and that job accounting is off on this machine until it is
// reconfigured or recycled. Nothing when no administrator is named.
void mailHistoryFailure(const string& jobName, int err);
// The same for a reservation that could not be appended to the reservation history file
// (reservation accounting is off).
void mailReservationHistoryFailure(const string& reservationId, int err);

class Reservation;

class ReservationHistoryFile : public HistoryFile {
 public:
  explicit ReservationHistoryFile(const char* path)
      : HistoryFile(path, "Reservation History File Lock") {}
  // Appends the history entry of each occurrence on the reservation's pending-removal list (-1
  // the reservation as a whole; a recurring one's entries come from its current occurrence),
  // in order, each one write synced to disk, to the file opened afresh: 0, or the last error
  // number (2 when the file cannot be opened). The writes after a failed one are still made.
  int append(Reservation& reservation);
};
