#pragma once
// The job description dump of `zqsubmit -P`: every object of a submitted job, one labelled
// line per member, on standard output (not through the message printers). It only reads.
class AdapterReq;
class Credential;
class Job;
class Node;
class Step;
class StepVars;
class Task;
class TaskVars;

int print_job(Job* job);
int print_credential(Credential* cred);
int print_environment(Job* job);
int print_steplist(Job* job);  // the job's list of steps
int print_step(Step* step);
int print_adapter_requirements(const AdapterReq* req);
int print_stepvars(StepVars* vars);
int print_node(Node* node);
int print_task(Task* task);
int print_taskvars(TaskVars* vars);
