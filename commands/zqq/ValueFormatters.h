#pragma once
// The long listing's value texts and the blocks it prints through them: the users' job command
// files (-d), the central manager's reason why a step does not run, the resource usage of a
// step and of its starter, the adapter, task-instance, cpu and adapter-requirement texts, the
// tree of allocated hosts in fan-out order, and the test that finds a step's first switch
// adapter. Texts come back in buffers that the next call of the same formatter overwrites.
#include <cstdint>
#include <string>

#include "commands/zqq/QueryRecords.h"
#include "lib/model/Step.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Job;

// The machines of the host tree printed next, in fan-out order, and the tree's fan-out.
extern SimpleVector<ZQQ_MACH*> step_all_machines;
extern int hic_fan_out;

// The job's command file under its banner, or the no-status line when the job carries none.
void DisplayUsersJCF(Job* job);
// Why the step does not run, as the central manager's flags tell it: a new heap text (the
// caller frees it) ending in its line end; "\n" when there is no reason or no step.
char* GetNegotiatorMessage(Step* step);

// Stops the walk of Step::traverseAdapters at the step's first switch adapter.
class DetermineSwitchAdapterType : public StepAdapterFunctor {
 public:
  using StepAdapterFunctor::StepAdapterFunctor;
  bool operator()(ZqAdapter* adapter) override;
};

// The seventeen usage lines of a starter and of a step.
void display_rusage_starter(const rusage64& usage);
void display_rusage_step(const rusage64& usage);

// Appends "," and each cpu text to out.
void FormatCpuList(ZQQ_TASK_CPU** cpus, int count, string& out);
// "device(protocol,US|IP,window,Shared|Not Shared,memory|blocks[,further][,VIP=address])",
// cut to 127 characters past 128; empty for a record without usage.
char* FormatAdapterRecord(ZQQ_ADAPTER* adapter);
// The adapters' texts joined by ",", replacing out.
void FormatAdapterList(ZQQ_ADAPTER** adapters, int count, string& out);
// "host:task[:adapter,...][,cpu...]"; empty for no record.
char* FormatTaskInstance(ZQQ_TASK_INST* instance);
// The requirements' texts joined by ",", cut to 1019 characters and "...)".
char* FormatAdapterReqList(ZQQ_ADAPTER_REQ** reqs, int count);
// The machines of step_all_machines from index on, in the preorder of the start tree of
// fan-out hic_fan_out; index 0 prints the title first (naming the cluster when given).
void DisplayStepHTreePreorder(int64_t index, int depth, int64_t stride, const char* cluster);

// A machine's state in its step as the listings show it: a machine where only some of the
// step's tasks run yet is shown running; no state is the empty text.
const char* ShownMachineStatus(const char* status);

// The text with the control characters that could rewrite a terminal written as "\xHH":
// every one below 0x20 and 0x7F except a tab, and except a line end when lines is set; each
// character of also is written the same way.
std::string EscapeControls(const char* text, bool lines, const char* also = "");
