#pragma once
// The history (accounting) files of the job queue daemon, read again by the accounting
// tools. The job history is a sequence of XDR records, each one Job record routed for the
// history (route flag Step::HISTORY_ROUTE) that carries only the step it records; the
// reservation history is the concatenation of Reservation::getHistory texts. No header, no
// trailer (docs/stores.md).
#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <string>
#include <string_view>

#include "lib/util/String.h"

class Job;
class Step;

namespace history {

// The mode of a history file when the configuration gives none.
constexpr mode_t kDefaultMode = 0660;

// Opens (creating with mode) a history file for appending and reading, without following a
// link; the file must be a regular file. The descriptor, or -1 with errno set.
int open_file(const char* path, mode_t mode);

// Appends the history record of one step of job (the job with that step only) as one write:
// 0, or an error number (nothing or a partial record written). step must be one of job's.
int append_job(int fd, Job& job, const Step& step);
// The two halves of append_job without its sync: the record's bytes (empty when it cannot be
// made), and their one write (0, or an error number; EINVAL for an empty record).
std::string job_record(Job& job, const Step& step);
int append_record(int fd, const std::string& bytes);

// Appends text as it stands: 0, or an error number.
int append_text(int fd, const string& text);

// Cuts a record that a stop tore off part way at the end of the job history file at path
// (its framing runs past the end of the file), so that the next record appended is read again
// after the whole ones: a writer killed in its one write leaves such a tail. Damage that is
// followed by whole bytes is left alone. Only for a time when nothing appends to the file (a
// daemon's start). The bytes cut (logged and added to report when given), 0 when the file ends
// after a whole record, -1 when it cannot be opened, read or cut (errno set).
int64_t drop_torn_tail(const char* path, std::string* report = nullptr);

// Reads the job history file at path, calling fn with each record that decodes (a Job made
// through the context factory with one reference, which fn takes over) until fn answers
// non-zero. A record that does not decode is skipped; a truncated last record ends the
// reading. Each of these is logged and added (one line each, with its offset) to report
// when given. The number of jobs handed to fn, or -1 when the file cannot be opened.
int read_jobs(const char* path, const std::function<int(Job*)>& fn,
              std::string* report = nullptr);

// Reads the job history held in bytes (a whole file, name naming it in the report) as the
// accounting tools do, calling fn as read_jobs does. Damage does not end the reading: a record
// whose framing is whole but whose body does not decode is skipped; a record whose framing
// runs past the end or past the largest record is reported, and the reading goes on at the
// next offset where a whole record decodes (a torn write that later records followed, or
// files merged one after the other). Each damaged place goes to report, one line each, as
// "<name>: record at offset N ...". The number of jobs handed to fn. With threads above 1,
// records are decoded ahead on that many threads; fn is still called on the caller's thread,
// in file order, with the same result.
int scan_jobs(std::string_view bytes, const char* name, const std::function<int(Job*)>& fn,
              std::string* report = nullptr, int threads = 1);

// scan_jobs over the file at path, mapped into memory, decoding on up to 8 threads. -1 when it
// cannot be opened (errno set) or is no regular file.
int scan_file(const char* path, const std::function<int(Job*)>& fn, std::string* report = nullptr);

}  // namespace history
