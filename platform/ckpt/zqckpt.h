#pragma once
// The checkpoint layer as a program sees it (libzqckpt.so, linked or preloaded). A program
// names the memory that makes up its state; the layer saves those regions to the file a
// checkpoint names and, in a process started for a restart, fills them from the saved image
// as each is named. Checkpoints are taken only at the program's safe points, so that the
// image is one the program could have stopped at.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Names size bytes at addr as part of the state. In a restarted process the region is filled
// from the image (its size must match): 1 then, 0 in a fresh process, -1 on an error (errno).
int zqckpt_register(const char* name, void* addr, size_t size);

// A safe point: a checkpoint asked for since the last one is taken here. 1 when one was
// taken, 0 when none was asked for, -1 when one failed. After a checkpoint taken with the
// "terminate" flag the process ends here (exit code 0).
int zqckpt_point(void);

// 1 when this process was started from a checkpoint image.
int zqckpt_restarted(void);

#ifdef __cplusplus
}
#endif
