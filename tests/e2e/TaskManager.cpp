// A parallel environment's task manager for the tests: zq_test_taskmgr HOST TASK_ID COMMAND...
// starts COMMAND as task TASK_ID (negative: one process for every ready task there) of the
// step named by ZORQ_STEP_ID on HOST, through HOST's execute-node daemon, and copies what the
// task writes on the connection to its standard output. Exit 0 when the task started, else 2
// with the starter's or the daemon's code on standard error.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/trans/MpichSpawn.h"

int main(int argc, char** argv) {
  const char* step = getenv("ZORQ_STEP_ID");
  if (argc < 4 || step == nullptr) {
    fprintf(stderr, "usage: ZORQ_STEP_ID=id %s host task-id command...\n", argv[0]);
    return 1;
  }
  std::string command;
  for (int i = 3; i < argc; ++i) command += std::string(i > 3 ? " " : "") + argv[i];
  const int fd = zq_spawn_parallel_task(argv[1], step, atoi(argv[2]), command.c_str());
  if (fd < 0) {
    fprintf(stderr, "%s: refused with %d\n", argv[1], fd);
    return 2;
  }
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    if (write(1, buf, static_cast<size_t>(n)) != n) break;
  close(fd);
  return 0;
}
