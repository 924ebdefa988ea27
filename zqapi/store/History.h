#pragma once
// The history (accounting) files of the job queue daemon, read again by the accounting
// tools. The job history is a sequence of XDR records, each one Job record routed for the
// history (route flag Step::HISTORY_ROUTE) that carries only the step it records; the
// reservation history is the concatenation of Reservation::getHistory texts. No header, no
// trailer (docs/stores.md).
#include <sys/types.h>

#include <functional>
#include <string>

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

// Appends text as it stands: 0, or an error number.
int append_text(int fd, const string& text);

// Reads the job history file at path, calling fn with each record that decodes (a Job made
// through the context factory with one reference, which fn takes over) until fn answers
// non-zero. A record that does not decode is skipped; a truncated last record ends the
// reading. Each of these is logged and added (one line each, with its offset) to report
// when given. The number of jobs handed to fn, or -1 when the file cannot be opened.
int read_jobs(const char* path, const std::function<int(Job*)>& fn,
              std::string* report = nullptr);

}  // namespace history
