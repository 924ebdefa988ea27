#pragma once
// The job and machine queries through libzqapi's query interface.
#include "zorq_monitor/lists/JobList.h"
#include "zorq_monitor/lists/MachineList.h"

class Job;
class Step;
class ZqMachine;

namespace zqlists {

// One record from a returned job and one of its steps (cmd_get_proc_from_obj): 0, or -1
// when the step id does not read as host.job.step.
int procFromStep(Job* job, Step* step, Proc& out);
// One machine record (cmd_get_statusline_from_obj).
void statusLineFromMachine(ZqMachine* m, StatusLine& out);

// The run classes of one machine as the central manager cm reports them: the drained or
// draining ones (state bit 2) when drained, else the others, appended to out. 0; 4 when the
// machine reports no run policy or no class; the query's error otherwise.
int machineClasses(const std::string& machine, const std::string& cm, bool drained,
                   std::vector<std::string>& out, Messages& messages);

class ApiJobSource : public JobSource {
 public:
  int query(const JobQueryRequest& request, std::vector<Proc>& out, Messages& messages) override;
};

class ApiMachineSource : public MachineSource {
 public:
  MachineAnswer query(const std::string& host, Messages& out) override;
};

}  // namespace zqlists
