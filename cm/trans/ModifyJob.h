#pragma once
// The change of one attribute of one step (35, from zqmodify): its consumable CPUs or memory
// per task, its wall-clock limits, class, account, preemptability, fixed system priority,
// Grallix request, resource statements or cluster option.
//
// The command acts for the user the transport proved: the step's owner or an administrator
// (the wall-clock extension, preemptability and system priority are an administrator's). It
// checks the requester, the step's state and kind and the new value before anything changes;
// an accepted change is made to the negotiator's step (out of its queues and back where the
// change moves it) and forwarded to the step's job queue daemon as a record rebuilt from what
// was checked: the one step, the kind (with the flags the daemon reads) and the value, for
// the proven user. A request the command cannot take (undecodable, no step or value, an
// unknown kind) gets no answer.
//
// Answer: 0 and the end of the record; or -1, the end of the record, then the codes, the
// step entries and (to peers above version 149) the error texts as arrays, and the end of
// the record. One refusal is one code and one entry; an empty GX_REQUIREMENTS or
// GX_USER_LIST, and a wall-clock extension by less than one minute, are refused with the
// step entry alone.
#include <cstdint>
#include <vector>

#include "cm/trans/UserCommand.h"

class ZqModifyParms;

class ModifyJobInboundTransaction : public TappingUserCommand {
 public:
  // The kinds of change.
  enum Kind {
    CONSUMABLE_CPUS = 1, CONSUMABLE_MEMORY = 2, WCLIMIT_ADD_MIN = 3, JOB_CLASS = 4, ACCOUNT_NO = 5,
    PREEMPTABLE = 6, SYSPRIO = 7, GX_SIZE = 8, GX_SHAPE = 9, GX_CONNECTION = 10, GX_PARTITION = 11,
    GX_ROTATE = 12, GX_REQUIREMENTS = 13, RESOURCES = 14, NODE_RESOURCES = 15, CLUSTER_OPTION = 16,
    DSTG_RESOURCES = 17, GX_PARTITION_TYPE = 18, GX_USER_LIST = 19
  };
  // The keyword of a kind ("UNKNOWN" outside 1-19).
  static const char* keyword(int kind);

  using TappingUserCommand::TappingUserCommand;
  void do_command() override;
  // A step the requester may change that is not completed or removed; the command itself
  // looks its one step up and does not scan.
  int check_step(cmStep* step) override;
  void process_step(cmStep*) override {}

  // Extend a limit by seconds (the step's write lock and "Update Queues" held): 1 when
  // extended, 0 when the limit is not specified, unlimited or (soft) already expired. The
  // sums are taken in 64 bits and held at 2147483647. keep_queue leaves the wall-clock
  // queues alone (the external scheduler watches the limits itself).
  static int extend_hard_wall_clock_limit(cmStep* step, int64_t seconds, int keep_queue);
  static int extend_soft_wall_clock_limit(cmStep* step, int64_t seconds, int keep_queue);

  // The refusal's vectors.
  std::vector<int> codes;
  std::vector<string> entries;
  std::vector<string> texts;

 private:
  // 0 (no right), 1 (the step's owner) or 2 (an administrator).
  int rights(cmStep* step);
  // The checks and the change; the answer is sent inside. Locks held.
  void modify(cmStep* step, ZqModifyParms& parms);
  // Appends one refusal (code 0: no code, the entry only; text "": none).
  void refuse(int code, const string& entry, const string& text = string());
  int send_ack_vector();
  int send_accepted();

  int kind_ = 0;
  // Set by an accepted change that reaches the job queue daemon.
  int forward_ = 0;
  // Flags added to the forwarded kind (the wall-clock extension's).
  int forward_flags_ = 0;
};
