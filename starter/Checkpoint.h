#pragma once
// The starter's checkpoint processes and checkpoint transactions: the checkpoint starter
// (kind 7) and the product's checkpoint helper (kind 11), the order from the execute-node
// daemon (94) and the checkpoint events, sent (93 to the daemon) and received (93 from the
// step's own processes).
#include <cstdint>

#include "lib/model/CkptUpdateData.h"
#include "lib/trans/TransAction.h"
#include "starter/StarterProcess.h"
#include "starter/StarterTransactions.h"

class FileDesc;

// A checkpoint program: its output is read as it comes. The checkpoint starter's output is
// a 16-byte header of four 32-bit integers (return code, primary error, secondary errors 1
// and 2), then a text; the helper's output is text only. Its end is taken up once both its
// exit and the end of its output were seen, whichever comes second.
class CkptStarterProcess : public PipedProcess {
 public:
  // The most text kept of what a checkpoint program writes.
  static constexpr size_t MAX_TEXT = 8192;

  CkptStarterProcess(int kind, JobMgr* mgr) : PipedProcess(kind, mgr) {}
  // The product session's checkpoint program writes only text: no result header.
  void textOnly() { text_only_ = true; }

  void readPipe() override;
  void terminated() override;

  // The result, filled at the end of the output.
  int rc = -1, primaryError = 0, secondaryError1 = 0, secondaryError2 = 0;
  string message;
  bool outputEnded() const { return eof_; }

 private:
  void endOfOutput();
  unsigned char header_[16] = {};
  size_t header_count_ = 0;
  std::string text_;
  bool eof_ = false;
  bool exited_ = false;
  bool text_only_ = false;
};

// The starter's reactions to checkpoint events its step's processes report.
class StarterCkptUpdateData : public CkptUpdateData {
 public:
  explicit StarterCkptUpdateData(JobMgr* mgr) : mgr_(mgr) {}
  int processCkptStart(Step* step) override;
  int processCkptEnd(Step* step) override;
  int processCkptStartFail(Step* step) override;
  int requestCkpt(Step* step) override;

 private:
  JobMgr* mgr_;
};

// 93 to the execute-node daemon: one checkpoint event; a request's answer is kept in the
// record's answer field. Three retries.
class CkptUpdateOutboundTransaction : public StarterOutboundTransaction {
 public:
  explicit CkptUpdateOutboundTransaction(CkptUpdateData* data);
  ~CkptUpdateOutboundTransaction() override;
  void do_command() override;

 private:
  CkptUpdateData* data_;
};

// 94: a checkpoint order of the execute-node daemon.
class StarterCkptOrderInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 93: a checkpoint event of the step's own processes (a job that checkpoints itself).
class StarterCkptUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The checkpoint product's launch and restart helpers (kinds 9 "zq_vesk-execute" and 10
// "zq_vesk-restart"), run as the owner: the first line of their output is the text that
// goes in front of the program (the insert); their standard error is kept for the step's
// message. Their output is read with a deadline: a helper that keeps it open past it is
// killed with its process group and the step is rejected.
class VeskHelperProcess : public StarterProcess {
 public:
  static constexpr int64_t READ_MS = 120000;
  static constexpr int BUFFER = 8192;

  VeskHelperProcess(int kind, JobMgr* mgr) : StarterProcess(kind, mgr) {}
  ~VeskHelperProcess() override;
  // 0 when the helper runs; -1 with message when it could not be started.
  int run(char* const* environment, string& message);
  // The insert, once the output was read to its end (or its deadline).
  const string& getVeskInsert();
  void readPipe() override;
  void terminated() override;
  const string& errorText() const { return error_text_; }
  bool timedOut() const { return timed_out_; }
  const char* helperName() const { return kind() == KIND_9 ? "zq_vesk-execute" : "zq_vesk-restart"; }

 private:
  void collectStdErr();
  FileDesc* out_ = nullptr;
  FileDesc* err_ = nullptr;
  string error_text_;
  string insert_;
  bool eof_ = false;
  bool exited_ = false;
  bool timed_out_ = false;
  char buffer_[BUFFER] = {};
  int count_ = 0;
};
