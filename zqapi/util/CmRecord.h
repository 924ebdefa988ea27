#pragma once
// The last-known central-manager record: the file "Zorq_CM" in a machine's log directory,
// holding the active central manager's host name and nothing else. Only the master writes
// it; the tools read it to find the central manager when the first entry of the
// central-manager list is not the one acting.
#include "lib/util/String.h"

// Replaces the record in directory with name (readable by every user, never through a link).
// 0 on success, -1 otherwise.
int write_cm_rec(const char* directory, const char* name);
// Deletes the record; 0 when it is gone.
int remove_cm_rec(const char* directory);
// The recorded name (at most 256 bytes, up to the first zero byte); 0 when there is a record,
// -1 when it is missing or unreadable.
int read_cm_rec(const char* directory, string& name);
