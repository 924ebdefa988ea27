#pragma once
// A job command file as our library's parser reads it, for the tests that check what the
// builder wrote.
#include <string>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/model/JobCommandFile.h"

struct Parsed {
  int rc = -1;
  Job* job = nullptr;
  std::string errors;
  ~Parsed() {
    if (job) job->rel_ref("zqparseM");
  }
  // Step n (from 0), or null past the last.
  Step* step(int n) {
    UiLink<Step>* link = nullptr;
    Step* s = job->getFirstJobStep(link);
    while (s && n-- > 0) s = job->getNextJobStep(link);
    return s;
  }
};

inline void parse(const std::string& text, Parsed& p) {
  ZqError* e = nullptr;
  p.rc = zq_parse_jcf_text(text.data(), text.size(), "job.cmd", &p.job, 3, "hostA", &e, "/home/u",
                           "/home/u/job.cmd");
  if (e) {
    string t;
    e->explain(t);
    p.errors = t.data();
    delete e;
  }
}
