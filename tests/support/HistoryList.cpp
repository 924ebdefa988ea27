// zq_history_list: one line per step record of a job history file, "<step id>", "<state>" and
// "<how it ended>" separated by tabs, in the file's order; for the demo and for looking into a test's cluster by
// hand (the accounting tools that read the file belong to the product and are not built yet).
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "zqapi/store/History.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "Usage: %s <history file>\n", argv[0]);
    return 1;
  }
  register_shared_records();
  std::string report;
  const int n = history::read_jobs(argv[1], [](Job* job) {
    UiLink<Step>* link = nullptr;
    for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
      const int code = s->completionCode;
      char how[64];
      // The completion code is the wait status of the step's end where it ran to one.
      if (WIFEXITED(code))
        snprintf(how, sizeof how, "exit code %d", WEXITSTATUS(code));
      else if (WIFSIGNALED(code) && WTERMSIG(code) < NSIG)
        snprintf(how, sizeof how, "killed by signal %d", WTERMSIG(code));
      else
        snprintf(how, sizeof how, "completion code %d", code);
      printf("%s\t%s\t%s\n", s->id().data(), Step::stateName(s->state), how);
    }
    job->rel_ref(nullptr);
    return 0;
  }, &report);
  if (n < 0) {
    fprintf(stderr, "%s: %s cannot be read.\n", argv[0], argv[1]);
    return 1;
  }
  if (!report.empty()) fprintf(stderr, "%s", report.c_str());
  return 0;
}
