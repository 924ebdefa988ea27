/*
 * Walks a submitted job from the top down and prints it as nested sections, each opened and closed
 * by the same dashed title line. Control goes from the job to its credential, environment and step
 * list, then into each step, which descends to its adapter requests, its variables, its nodes and
 * their tasks. Small helpers write the label and format one kind of value, so the column layout is
 * set in one place. Some lines print constants where no member is read. The printing functions
 * share no state besides standard output, return 0 in every case and expect a non-null object.
 */
#include "commands/zqsubmit/JobDump.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/TaskVars.h"
#include "lib/model/ZqAdapter.h"
#include "zqapi/log/Printer.h"

namespace {

// "---------- " and the name in 16 columns, a blank, then dashes to 38 characters in all.
void separator(const char* name) {
  char line[64];
  // n is the length snprintf reports and is then used as an index into line, so a name has to stay
  // within 51 characters (11 + 51 + 1 = 63). "print_step" fills 28 characters and gets 10 dashes;
  // the 17 characters of "print_environment" make it 29 and get 9.
  int n = snprintf(line, sizeof line, "---------- %-16s ", name);
  while (n < 38) line[n++] = '-';
  line[n] = '\0';
  printf("%s\n", line);
}

// The label padded to 26 characters, then the colon (a longer label takes the colon at once).
void label(const char* name) { printf("%-26s:", name); }

// A null pointer shows as a bare 0, any other as hexadecimal with 0x in front.
void address(const char* name, const void* p) {
  label(name);
  if (p == nullptr)
    printf("0\n");
  else
    printf("%#lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
}
void integer(const char* name, long long v) {
  label(name);
  printf("%lld\n", v);
}
// For ids held as int: the cast makes -1 print as 4294967295 instead of a negative number.
void unsignedValue(const char* name, int v) {
  label(name);
  printf("%u\n", static_cast<unsigned>(v));
}
// A string whose data() is null prints as an empty value, since %s must not be given a null
// pointer.
void text(const char* name, const string& v) {
  label(name);
  printf("%s\n", v.data() ? v.data() : "");
}
// "TRUE " carries a trailing blank so that both words are five characters wide.
void truth(const char* name, bool v) {
  label(name);
  printf("%s\n", v ? "TRUE " : "FALSE");
}
// The text of ctime_r is in local time and already ends in a newline, so none is added here; when
// the conversion fails, a bare newline still ends the labelled line.
void when(const char* name, int64_t t) {
  label(name);
  const time_t tt = static_cast<time_t>(t);
  char buf[64];
  fputs(ctime_r(&tt, buf) ? buf : "\n", stdout);
}
// An enumeration by its table; a value outside it prints as its number.
void named(const char* name, int v, std::initializer_list<const char*> names) {
  label(name);
  if (v >= 0 && v < static_cast<int>(names.size()))
    printf("%s\n", names.begin()[v]);
  else
    printf("%d\n", v);
}

// Calls fn on each element in list order. The cursor starts at null for a fresh walk and the first
// null element ends it, so an empty list calls fn not once.
template <class T, class Fn>
void each(ContextList<T>& list, Fn fn) {
  typename ContextList<T>::cursor_t cursor = nullptr;
  for (T* x = list.list.next(cursor); x; x = list.list.next(cursor)) fn(x);
}

}  // namespace

// The job must still be referenced by the caller: main calls this after a successful submit and
// before it gives up its reference.
int print_job(Job* job) {
  if (Printer* p = Printer::getDefPrinter()) p->catalog("zorq.cat", "zqparse", 0);
  separator("print_job");
  address("Job::", job);
  integer("Job::number", job->number);
  text("Job::name()", job->name);
  text("Job::scheddHost", job->scheddHost);
  text("Job::submitHost", job->submitHost);
  when("Job::queued", job->queueDate);
  // No completion time is read: the line shows time 0, which is Thu Jan 1 00:00:00 1970 in UTC.
  when("Job::completed", 0);
  // Two separate tests, so a value of interactive other than 0 or 1 prints FALSE on both lines.
  truth("Job::isBatch", job->interactive == 0);
  truth("Job::isInteractive", job->interactive == 1);
  print_credential(&job->credential());
  print_environment(job);
  print_steplist(job);
  integer("Job::stepCount", job->stepCount());
  // The step list above gave only addresses; here each step is printed in full, and its "Step::"
  // address matches its "StepList::jobstep" line.
  each(job->steps, [](Step* s) { print_step(s); });
  separator("print_job");
  // Empties the stdio buffer, so that whatever the caller writes next by another route comes after
  // the dump.
  fflush(stdout);
  return 0;
}

int print_credential(Credential* c) {
  separator("print_credential");
  address("Credential::", c);
  text("Credential::uname", c->userName);
  unsignedValue("Credential::uid", c->uid);
  text("Credential::gname", c->groupName);
  unsignedValue("Credential::gid", c->gid);
  // Neither kind of token is held by a job submitted here.
  address("Credential::afsToken", nullptr);
  address("Credential::dce_env", nullptr);
  separator("print_credential");
  return 0;
}

// Prints one null line per step: a job of three steps gives three lines of 0, a job without steps
// only the two separators.
int print_environment(Job* job) {
  separator("print_environment");
  // The job holds no environment vectors of its own: each step carries its environment.
  for (int i = 0; i < job->stepCount(); ++i) address("Job::Environment", nullptr);
  separator("print_environment");
  return 0;
}

int print_steplist(Job* job) {
  separator("print_steplist");
  address("StepList::", &job->steps);
  integer("StepList::stepCount", job->stepCount());
  // The steps run in their order, each when its dependency allows: a sequential list.
  truth("StepList::isIndependent(T)", false);
  truth("StepList::isSequential(F)", true);
  each(job->steps, [](Step* s) { address("StepList::jobstep", s); });
  separator("print_steplist");
  return 0;
}

// The step's variables are fetched once as a reference, because the priority and sharing lines
// here and the nested print_stepvars section show the same object.
int print_step(Step* s) {
  StepVars& v = s->stepVars();
  separator("print_step");
  address("Step::", s);
  text("Step::name", s->name);
  integer("Step::number", s->number);
  // The position in the table is the jobType code, so the order of names must agree with the tests
  // below. A jobType of 3 prints NQS and makes only isNQS true; a 7 prints as 7 and leaves all
  // five tests FALSE.
  named("Step::mode", s->jobType, {"SERIAL", "PARALLEL", "PVM", "NQS", "GRALLIX"});
  truth("Step::isSerial", s->jobType == 0);
  truth("Step::isParallel", s->jobType == 1);
  truth("Step::isGrallix", s->jobType == 4);
  truth("Step::isPVM", s->jobType == 2);
  truth("Step::isNQS", s->jobType == 3);
  text("Step::dependency", s->dependency);
  integer("Step::prio - JCL", v.userPriority);
  integer("Step::userSysprio", s->userStanzaPrio);
  integer("Step::groupSysprio", s->groupPrio);
  integer("Step::classSysprio", s->classPrio);
  integer("Step::sysprio", s->sysPrio);
  text("Step::tracker", s->tracker);
  text("Step::trackerArgs", s->trackerArgs);
  text("Step::umask", s->umask);
  // Same scheme as the mode: nodeUsage 2 prints NOT_SHARED_STEP and only isNotSharedStep is TRUE.
  named("Step::sharing", v.nodeUsage,
        {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"});
  truth("Step::isShared", v.nodeUsage == 0);
  truth("Step::isSharedStep", v.nodeUsage == 1);
  truth("Step::isNotSharedStep", v.nodeUsage == 2);
  truth("Step::isNotShared", v.nodeUsage == 3);
  truth("Step::isSliceNotShared", v.nodeUsage == 4);
  printf("\n");
  // Bit positions, not masks; the loop shifts 1 by them. Flags of 0x18 have bits 3 and 4 set and
  // print both SYSTEM_HOLD and USER_HOLD, one line each. Bits missing from the table print
  // nothing, and the blank lines around the block appear even when no flag is set.
  static const struct {
    int bit;
    const char* name;
  } kFlags[] = {{3, "SYSTEM_HOLD"}, {4, "USER_HOLD"}, {12, "BULKXFER"}, {16, "IMMEDIATE"},
                {17, "NO_ALLOCATE"}};
  for (const auto& f : kFlags)
    if (s->flags & (1 << f.bit)) printf("Step::flags()             :%s\n", f.name);
  printf("\n");
  // A step for which find() gives null has no adapter sections at all, not an empty one.
  if (StepNetwork* net = s->network.find())
    each(net->adapterReqs, [](AdapterReq* r) { print_adapter_requirements(r); });
  print_stepvars(&v);
  integer("Step::nodeCount", s->nodeCount());
  each(s->nodeList(), [](Node* n) { print_node(n); });
  separator("print_step");
  return 0;
}

// The section is titled "print_adapter", shorter than the function's name, and the protocol member
// appears under the label "comm".
int print_adapter_requirements(const AdapterReq* r) {
  separator("print_adapter");
  address("AdapterReq::", r);
  text("AdapterReq::name", r->name);
  text("AdapterReq::comm", r->protocol);
  named("AdapterReq::sharing", r->sharing, {"SHARED", "STEP_SHARED", "NOT_SHARED"});
  truth("AdapterReq::isSHARED", r->sharing == 0);
  truth("AdapterReq::isSTEP_SHARED", r->sharing == 1);
  truth("AdapterReq::isNOT_SHARED", r->sharing == 2);
  named("AdapterReq::subsystem", r->subsystem, {"IP", "US"});
  truth("AdapterReq::isIP", r->subsystem == 0);
  // Written out instead of going through truth(), whose TRUE has a trailing blank; this line has
  // none.
  label("AdapterReq::isUS");
  printf("%s\n", r->subsystem == 1 ? "TRUE" : "FALSE");
  // The model keeps no communication level: every request is an average one.
  named("AdapterReq::comm_level", 1, {"LOW", "AVERAGE", "HIGH"});
  integer("AdapterReq::instances", r->instances);
  separator("print_adapter");
  return 0;
}

// Follows a fixed order of lines. Disk, the checkpoint execute directory and its source, the
// checkpoint file, the cluster option and the machine order are constants, so they tell nothing
// about the step.
int print_stepvars(StepVars* v) {
  separator("print_stepvars");
  address("StepVars::", v);
  integer("StepVars::disk", 0);
  integer("StepVars::imageSize", v->imageSize);
  integer("StepVars::userPriority", v->userPriority);
  text("StepVars::account", v->account);
  text("StepVars::comment", v->comment);
  text("StepVars::group", v->group);
  text("StepVars::jobClass", v->className);
  text("StepVars::shell", v->shell);
  text("StepVars::initialDir", v->initialDir);
  text("StepVars::inputFile", v->input);
  text("StepVars::outputFile", v->output);
  text("StepVars::errorFile", v->error);
  when("Stepvars::startdate", v->startDate);
  named("StepVars::checkpoint", v->checkpoint,
        {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO", "CHECKPOINT_YES",
         "CHECKPOINT_REF", "CHECKPOINT_INTERVAL"});
  text("StepVars::ckptDir", v->ckptDir);
  text("StepVars::ckptExecuteDir", string(""));
  label("StepVars::ckptExecDirSrc");
  printf("NOT_SET\n");
  text("StepVars::ckptFile", string(""));
  // The masked bit is converted to bool in the call, so any nonzero result counts as TRUE; the
  // other flag lines work the same way.
  truth("StepVars::restart_from_ckpt", v->flags & 0x2);
  truth("StepVars::restart_on_same_nodes", v->flags & StepVars::RESTART_ON_SAME_NODES);
  // The kind of hold asked for in the job command file: none is kept apart from the step's
  // flags, so a new step has none.
  named("StepVars::hold", 0, {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"});
  named("StepVars::notification", v->notification,
        {"NOTIFY_ALWAYS", "NOTIFY_ERROR", "NOTIFY_START", "NOTIFY_NEVER", "NOTIFY_COMPLETE",
         "NOTIFY_REF"});
  text("StepVars::notifyUser", v->notifyUser);
  truth("StepVars::restart", v->flags & StepVars::RESTARTABLE);
  text("StepVars::cluster_option", string(""));
  // A null limit prints as -1 for both soft and hard, so the output does not tell it from a stored
  // -1. Values are narrowed to 32 bits to suit %d.
  auto limit = [](const char* name, ZqLimit* l) {
    label(name);
    const int32_t soft = l ? static_cast<int32_t>(l->soft) : -1;
    const int32_t hard = l ? static_cast<int32_t>(l->hard) : -1;
    printf(" S = %d  H = %d\n", soft, hard);
  };
  // stepLimit() yields an object whose address is taken, while limit() yields a pointer that is
  // passed on as it is. Index 2 is printed as the checkpoint time, 0 as the step CPU and 1 as the
  // wall clock limit.
  limit("StepVars::ckptTimeLimit", &v->stepLimit(2));
  limit("StepVars::coreLimit", v->limit(ZqLimit::LIMIT_CORE));
  limit("StepVars::cpuLimit", v->limit(ZqLimit::LIMIT_CPU));
  limit("StepVars::dataLimit", v->limit(ZqLimit::LIMIT_DATA));
  limit("StepVars::asLimit", v->limit(ZqLimit::LIMIT_AS));
  limit("StepVars::nprocLimit", v->limit(ZqLimit::LIMIT_NPROC));
  limit("StepVars::memlockLimit", v->limit(ZqLimit::LIMIT_MEMLOCK));
  limit("StepVars::locksLimit", v->limit(ZqLimit::LIMIT_LOCKS));
  limit("StepVars::nofileLimit", v->limit(ZqLimit::LIMIT_NOFILE));
  limit("StepVars::fileLimit", v->limit(ZqLimit::LIMIT_FSIZE));
  limit("StepVars::rssLimit", v->limit(ZqLimit::LIMIT_RSS));
  limit("StepVars::stackLimit", v->limit(ZqLimit::LIMIT_STACK));
  limit("StepVars::stepCpuLimit", &v->stepLimit(0));
  limit("StepVars::wallClockLimit", &v->stepLimit(1));
  label("StepVars::machine_order");
  printf("%s\n", "MACHPRIO");
  label("StepVars::blocking");
  // 0 and 1 are codes here and print as words; a blocking of 4 prints as 4.
  if (v->blocking == 0)
    printf("UNSPECIFIED\n");
  else if (v->blocking == 1)
    printf("UNLIMITED\n");
  else
    printf("%d\n", v->blocking);
  text("StepVars::gxRequirements", v->grallix.view().gxRequirements);
  // A section nested inside print_stepvars with its own pair of separators, though no function of
  // that name prints it.
  separator("print_envref");
  // The environment travels as one text; there is no vector of entries to show.
  address("StepVars::EnvRef", &v->environment);
  address("EnvRef::Vector<string>", nullptr);
  separator("print_envref");
  separator("print_stepvars");
  return 0;
}

// The name is a fixed empty text, so nodes are told apart by address. The task count comes from
// the list's own counter, while the sections after it come from walking the list.
int print_node(Node* n) {
  separator("print_node");
  address("Node::", n);
  text("Node::name", string(""));
  integer("Node::minInstances", n->minInstances);
  integer("Node::maxInstances", n->maxInstances);
  text("Node::preferences", n->preferences);
  text("Node::requirements", n->requirements);
  integer("Node::taskCount", n->tasks.list.count);
  each(n->tasks, [](Task* t) { print_task(t); });
  separator("print_node");
  return 0;
}

// Any type other than MASTER is shown as PARALLEL, so a task prints 1 or 2 from the table and
// UNSPECIFIED does not appear.
int print_task(Task* t) {
  separator("print_task");
  address("Task::", t);
  truth("Task::isMaster", t->type == Task::MASTER);
  // The dump's names: 0 unspecified, 1 master, 2 parallel.
  named("Task::parallelType", t->type == Task::MASTER ? 1 : 2,
        {"UNSPECIFIED", "MASTER", "PARALLEL"});
  integer("Task::numTasks", t->instanceCount);
  print_taskvars(&t->taskVars());
  separator("print_task");
  return 0;
}

// The innermost section: it calls no further print function, and its closing separator returns
// control to the task's own.
int print_taskvars(TaskVars* v) {
  separator("print_taskvars");
  address("TaskVars::", v);
  text("TaskVars::executable", v->executable);
  text("TaskVars::execArgs", v->execArgs);
  text("TaskVars::execBase", v->execBase);
  text("TaskVars::execPath", v->execPath);
  text("TaskVars::taskExec..", v->taskExec);
  text("TaskVars::taskExecArgs", v->taskExecArgs);
  text("TaskVars::taskExecBase", v->taskExecBase);
  text("TaskVars::taskExecPath", v->taskExecPath);
  integer("TaskVars::execSize", v->execSize);
  separator("print_taskvars");
  return 0;
}
