#pragma once
// What the job environment keeps of the set-up for the epilogs: the prologs' exit statuses.
class Environment {
 public:
  void setPrologExitStatus(int status) { prolog_exit_status_ = status; }
  void setUePrologExitStatus(int status) { ue_prolog_exit_status_ = status; }
  int prologExitStatus() const { return prolog_exit_status_; }
  int uePrologExitStatus() const { return ue_prolog_exit_status_; }

 private:
  int prolog_exit_status_ = 0;
  int ue_prolog_exit_status_ = 0;
};
