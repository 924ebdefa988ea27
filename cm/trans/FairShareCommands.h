#pragma once
// The fair-share transactions of the negotiator:
//
//   153 sendFairShareData  a job queue daemon's table (only a daemon of the cluster sends it:
//                          the door's DAEMON class), filed under the sender's proven machine
//                          and merged into the cluster's table; answered with
//                          FAIR_SHARE_INTERVAL (fair share on), 0 (off) or -1 (not read).
//   154 QueryFairShare     an administrator's query of the table: the entries of the named
//                          users and groups, or of every record.
//   155 FairShareOrder     an administrator's order: save the table to a file, restore it
//                          from one, or reset it. Restore and reset also go to the job queue
//                          daemons that contribute (155 outbound): the first that is up gets
//                          RESTORE with the table read, every other RESET.
//
// Save and restore run as root for an administrator who is not: a save makes only a new file
// (mode 0600, never through a link) in a directory that root or the daemon user owns and no
// one else may write, written in full under a temporary name, synced, then renamed into
// place; a restore reads only a regular file, never through a link.
#include <vector>

#include "cm/trans/UserCommand.h"
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class FairShareHashtable;
class cmFairShareHashtable;
class cmMachine;

// Return codes of the query and the order.
enum FairShareRc {
  FS_OK = 0,
  FS_CANT_TRANSMIT = -6,
  FS_SCHEDD_DOWN = -38,
  FS_NOT_SUPPORTED = -39,
  FS_NOT_ENABLED = -40,
  FS_NO_PERMISSION = -41,
  FS_CANT_READ_FILE = -42,
  FS_CANT_WRITE_FILE = -43,
};

class SendFairShareDataInboundTransaction : public InboundTransAction {
 public:
  // The most records one table may bring.
  enum { MAX_RECORDS = 65536 };
  using InboundTransAction::InboundTransAction;
  ~SendFairShareDataInboundTransaction() override;
  void do_command() override;

 private:
  string machine_name_;
  FairShareHashtable* table_ = nullptr;
};

class QueryFairShareInboundTransaction : public UserCommand {
 public:
  using UserCommand::UserCommand;
  void do_command() override;
};

class FairShareOrderInboundTransaction : public TappingUserCommand {
 public:
  using TappingUserCommand::TappingUserCommand;
  void do_command() override;

 private:
  int save(const string& dir, const string& file);
  int restoreOrReset(const string& file);
};

// 155 to a job queue daemon: the order (0 RESET, 1 RESTORE); for RESTORE the table's name and
// its records follow. One integer comes back; 0 to a RESTORE files the table as that daemon's
// contribution.
class FairShareOrderOutboundTransaction : public OutboundTransAction {
 public:
  // Takes table over (RESTORE only; null for RESET).
  FairShareOrderOutboundTransaction(int order, FairShareHashtable* table);
  ~FairShareOrderOutboundTransaction() override;
  void do_command() override;

 private:
  int order_;
  FairShareHashtable* table_;
};

// The daemons of table's contributors sorted into those whose job queue daemon is up (their
// machines) and the names of those that are down, in the order they first contributed; a
// name no machine has is left out. Answers the number down.
int checkSchedds(cmFairShareHashtable& table, std::vector<cmMachine*>& up, Vector<string>& down);

// Writes the table to file, inside dir, as the order does; 0, else the reason in why.
int saveFairShareFile(cmFairShareHashtable& table, const string& dir, const string& file, string& why);
