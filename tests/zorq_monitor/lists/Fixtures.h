#pragma once
// Fixture steps and machines for the list tests, and a job source that answers them.
#include <cstdlib>
#include <ctime>

#include "zorq_monitor/lists/JobList.h"
#include "zorq_monitor/lists/MachineList.h"

namespace zqlists_test {

using namespace zqlists;

// Dates in the lines are local time: the tests fix the zone.
inline void utc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

inline Proc step(const char* host, int job, int stepno, const char* owner, int status) {
  Proc p;
  p.schedd_host = host;
  p.job_number = job;
  p.step_number = stepno;
  p.step_name = std::to_string(stepno);
  p.owner_name = owner;
  p.status = status;
  p.class_name = "No_Class";
  p.q_date = 1798761600;  // 2027-01-01 00:00 UTC
  p.user_priority = 50;
  return p;
}

// Answers its records, or its error.
class FixtureSource : public JobSource {
 public:
  std::vector<Proc> records;
  int rc = SOURCE_OK;
  JobQueryRequest last;
  int calls = 0;
  int query(const JobQueryRequest& r, std::vector<Proc>& out, Messages&) override {
    last = r;
    ++calls;
    if (rc != SOURCE_OK) return rc;
    out = records;
    return out.empty() ? SOURCE_NOTHING_FOUND : SOURCE_OK;
  }
};

inline StatusLine machine(const char* name, const char* startd, int running = 0) {
  StatusLine s;
  s.name = name;
  s.schedd_state = "Avail";
  s.schedd_avail = 1;
  s.startd_state = startdStateText(startd, running);
  s.startd_running = running;
  s.startd_avail = s.startd_state != "Down";
  s.arch = "x86_64";
  s.opsys = "Linux";
  return s;
}

class FixtureMachines : public MachineSource {
 public:
  MachineAnswer answer;
  MachineAnswer query(const std::string&, Messages&) override { return answer; }
};

}  // namespace zqlists_test
