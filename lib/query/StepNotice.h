#pragma once
// The step-completion notice that `zqsubmit -s` waits for: one TCP connection per completed
// step from the step notification program, which the job queue daemon runs as the job's
// owner with "host:port" of the waiting tool as its argument.
//
// On the wire: the tool, having accepted, writes a fresh challenge and a newline; the sender
// answers with the 6-byte token, a blank and a MUNGE credential over
// "zorq-stepnotice <challenge>", then closes. The tool counts the notice only when the token
// matches and the credential is good, made for this challenge (so never replayed) by the
// tool's own user or root: bytes that merely begin with the token count for nothing.
#include <sys/types.h>

#include "lib/util/String.h"

// The token that opens every notice (a build constant of this system).
extern const char ZQ_STEP_NOTICE_TOKEN[];
constexpr int ZQ_STEP_NOTICE_TOKEN_LEN = 6;
// Most bytes a notice may hold; a longer one counts for nothing.
constexpr int ZQ_STEP_NOTICE_MAX = 1024;
// Seconds each side waits for the other within one notice.
constexpr int ZQ_STEP_NOTICE_WAIT_S = 10;

// A failure notice tells the tool that the monitor program of one of its job's steps cannot
// run, so that no notice will come: "ZQFAIL", a blank and a MUNGE credential made by the job
// queue daemon (root) over "zorq-stepnotice-failed <challenge> <step id>", a newline and the
// message. Bound to the challenge and naming the step, it cannot be replayed, nor passed to
// another user's tool.
extern const char ZQ_STEP_FAILURE_TOKEN[];

// Sender: one notice to host_port ("host:port"). 0, or -1 with why.
int step_notice_send(const char* host_port, string& why);
// Sender of the failure notice of step (as the job queue daemon): 0, or -1 with why.
int step_notice_send_failure(const char* host_port, const char* step, const char* message,
                             string& why);

// Receiver, on an accepted connection fd (left open): 1 when it carried a proven notice of
// user owner (or of root); 2 when it carried root's proven failure notice for a step of job
// (host.number), with its message; 0 when it carried neither (why says what was wrong).
int step_notice_receive(int fd, uid_t owner, const char* job, string& why, string& message);

// True for the step states whose notice means the step is done for good.
bool step_notice_final_state(const char* state_name);
