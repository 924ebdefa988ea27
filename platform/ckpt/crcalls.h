#pragma once
// The checkpoint/restart group calls, bound to our checkpoint layer. A group is one process
// (its id is the group's id); what is checkpointed of it is what it named to libzqckpt.
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Makes the calling process the head of a checkpoint/restart group: 0 (the control directory
// that ZQCKPT_DIR names is made when missing), -1 when there is none.
int mkcrid(int flags);
// The group id of process pid: pid while it runs, -1 when it does not.
int getcrid(pid_t pid);
// Orders the restart of the image in file into group crid, handing the restarted program the
// restart data (data, len bytes with its terminating zero). Run as the image's user: the
// image is checked, then the order is left for the group's head (restart_wait). 0, or -1 with
// the reason in errorFile.
int restart(const char* file, int crid, int flags, const char* data, int len,
            const char* errorFile);
// In the group's head: waits (at most 60 s) for its restart order, then runs the image's
// program in this process with the restart data's variables in the environment, which loads
// the image's regions. Returns only when that fails: -1 with errno.
int restart_wait(int a, int b, int c);
// The newest whole generation of "<path>.0" and "<path>.1": 0 or 1, -1 when there is none.
int getCkptFileTag(const char* path);
// The generation of "<path>.0" and "<path>.1" whose whole image was taken between from and
// to (seconds since the epoch): 0 or 1, -1 when neither was.
int getCkptFileTagTaken(const char* path, long long from, long long to);

#ifdef __cplusplus
}
#endif
