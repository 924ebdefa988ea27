#pragma once
// The log tails of the master's mail: the last lines of a log copied into a transient file,
// and the file read into a mail in pieces.
#include "lib/util/String.h"

class LocalMailer;

// Makes the copy file anew (a file or link already there is removed first, never followed)
// and writes the last lines of log into it, counted as tail(1) counts them (a last line
// without a newline counts as a line); nothing when lines is 0 or less or the log cannot be
// read. 0, or -1 when the copy could not be made.
int copyLogTail(const string& log, const string& copy, int lines);
// Appends the copy to the mail in pieces of at most 8191 bytes, each ending at a newline or
// at that limit; a copy that cannot be opened is logged and named in the mail instead
// ("Can't open <copy>").
void readCopyInto(LocalMailer& mail, const string& copy);
