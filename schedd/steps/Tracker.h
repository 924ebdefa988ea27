#pragma once
// The user's own hooks on a step's state changes: the monitor program a step names
// (`tracker`, run as the owner with the step id, its arguments, the state's name and the
// completion code) and the grid log a step's environment asks for (one line per state).
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class ScheddStep;
class UserIdentity;

namespace tracker {

// The step's owner: the job's credential's user, else the step's owner field.
std::string ownerOf(ScheddStep* r);
// Runs the step's monitor program on a thread of its own; the caller never waits.
void invokeTracker(ScheddStep* r, int state);
// The run itself, on the monitor thread: starts the program and logs what it writes on its
// standard error until it ends.
void trackerProcess(ScheddStep* r, int state);

// The argument vector of the monitor program.
std::vector<std::string> trackerArguments(ScheddStep* r, int state);

// Appends the step's line to the grid log its environment names, if it names one.
void writeGlobusLogFile(ScheddStep* r, int state);
// The grid job state of a step state, and the grid log's line.
int gridState(int state);
std::string gridLine(long long now, const char* stepId, int state, int completionCode);
// Appends line to path in a child that is wholly the user (groups and all), so that a path
// the user names reaches only what the user may write; the file is made 0644 when new, never
// followed through a final link, and a FIFO or device there is not waited for. 0, or an
// errno value (ETIMEDOUT when the child did not finish in time).
int appendAsUser(const std::string& path, const std::string& line, const UserIdentity& who);

// How long a monitor program may run (its output read, its end waited for); past it, its
// process group is killed.
constexpr int64_t MONITOR_PROGRAM_MS = 300000;

// How the monitor thread is started (replaced by tests); below 0 is a failure.
using ThreadStarter = int (*)(void (*fn)(void*), void* arg, const char* name);
void setThreadStarter(ThreadStarter starter);

}  // namespace tracker
