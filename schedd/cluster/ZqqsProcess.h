#pragma once
// The job query tool run for another cluster's `zqq -s` (why the named jobs stay where they
// are): BIN/zqq -s and the step and job ids, as the user the request was mapped to.
//
// Each entry of the lists must be a step or a job id (host.job or host.job.step); the
// argument vector is made of them as they are, never split from a text, so an entry can add
// no option of its own. The tool's standard output and error are read together, as they
// come, up to MAX_OUTPUT bytes and for at most SECONDS: past either its process group is
// killed and what was read is the answer.
#include <vector>

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

namespace zqqs {

enum { MAX_OUTPUT = 1024 * 1024, SECONDS = 120 };
// The argument builder's error for an entry that is no step or job id.
enum { NOT_AN_ID = 22 };

// 1 when text is a job id (host.number) or a step id (host.number.number).
int isStepOrJobId(const string& text);

// Runs the tool for steps and jobs as user; what it printed (or the failure message) is
// appended to output. 0 when the tool ran (whatever its exit status), -1 when the binary is not
// accessible (2539-834), 1 when it could not be started (2539-835), NOT_AN_ID for an entry
// that is no id (2539-833). bin empty: BIN of this machine. seconds 0: SECONDS.
int zqqsProcess(const SimpleVector<string>& steps, const SimpleVector<string>& jobs,
                const string& user, const string& cluster, string& output,
                const string& bin = string(), int seconds = 0);

}  // namespace zqqs
