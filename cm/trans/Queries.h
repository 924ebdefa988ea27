#pragma once
// The read-only requests of the tools: the job query (31 from the tools, 147 from a job
// queue daemon). Each answers for the user the transport proved; the ending integer tells
// whether that user is an administrator.
#include "cm/trans/UserCommand.h"

class Job;
class QueryParms;

class QueryJobs : public UserCommand {
 public:
  using UserCommand::UserCommand;
  ~QueryJobs() override;

  // A job goes out with only the selected steps, unless all jobs were asked for.
  int enableRoute(Element* element) override;
  // The field numbers the request asks for (empty: all).
  SimpleVector<int>* specificationVector() override;
  void do_command() override;
  int validateFailure() override;
  // Every step is accepted; each call marks the step examined.
  int check_step(cmStep* step) override;
  // 1 when check_step accepts every step of the job.
  int check_job(Job* job);

 private:
  void send_all_jobs(unsigned route_flag);
  void select_filtered(Vector<cmStep*>* list);

  QueryParms* parms_ = nullptr;
};

class cmMachine;

// The machine query (32): every machine that has reported (flag 0x1), or the listed ones
// (0x40), then the ending integer.
class QueryMachines : public UserCommand {
 public:
  using UserCommand::UserCommand;
  void do_command() override;
  // Collects a reported machine for the reply (cm::send_status's callback); always 1.
  static int send_status_all(cmMachine* machine, void* command);

 private:
  std::vector<cmMachine*> chosen_;
};

// The cluster query (18): the local cluster's settings record, then the ending integer.
class QueryClusters : public UserCommand {
 public:
  using UserCommand::UserCommand;
  void do_command() override;
  // Sends the cluster record (cm::send_cluster_status's callback); 0 when that failed.
  static int send_status_all(cmMachine* machine, void* command);
};

// The master's question for the job queue daemons that are up (14): their machine names,
// then the ending integer.
class GetActiveScheddsInboundTransaction : public UserCommand {
 public:
  using UserCommand::UserCommand;
  void do_command() override;
  // Collects the name of a machine whose job queue daemon runs; always 1.
  static int send_schedd_list(cmMachine* machine, void* command);

 private:
  std::vector<string> names_;
};
