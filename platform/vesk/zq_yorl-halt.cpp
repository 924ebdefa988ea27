// zq_yorl-halt <jobid>: the halt program of our stand-in product's serial session. Run as the
// job's owner, it ends every task the product runs for the job: SIGTERM to each task's
// process group, then, for what is still there after ten seconds, SIGKILL. The session runner
// then ends with its task. Exit status 0; 1 for wrong arguments or a job with no task.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vesk/VeskProduct.h"

int main(int argc, char** argv) {
  if (argc != 2 || !vesk_product::validJobId(argv[1])) {
    fprintf(stderr, "usage: zq_yorl-halt <jobid>\n");
    return 1;
  }
  const std::string job = vesk_product::jobDir(argv[1]);
  DIR* d = job.empty() ? nullptr : opendir(job.c_str());
  std::vector<int> pids;
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    vesk_product::TaskRecord r;
    if (strncmp(e->d_name, "task.", 5) == 0 && !strstr(e->d_name, ".tmp") &&
        vesk_product::readRecord(job + "/" + e->d_name, r))
      pids.push_back(r.pid);
  }
  if (d) closedir(d);
  if (pids.empty()) {
    fprintf(stderr, "zq_yorl-halt: job %s has no task\n", argv[1]);
    return 1;
  }
  for (int pid : pids) kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    bool left = false;
    for (int pid : pids) left = left || kill(-pid, 0) == 0;
    if (!left) return 0;
    usleep(100000);
  }
  for (int pid : pids) kill(-pid, SIGKILL);
  return 0;
}
