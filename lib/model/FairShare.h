#pragma once
// Fair-share usage: one record per user and per group (FairShareData) and the named, locked
// table that holds them by key (FairShareHashtable). The job queue daemons keep a table of the
// usage of the steps they ran and send it whole; the negotiator keeps the cluster-wide table.
//
// Usage decays exponentially with the time constant FAIR_SHARE_INTERVAL x 1200 seconds, so
// that a cluster kept busy for ever settles at FAIR_SHARE_TOTAL_SHARES x the processor time one
// share is worth (number of processors x interval x 1200 / total shares).
#include <atomic>
#include <cstdint>

#include "lib/model/RecordFields.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/Hashtable.h"
#include "lib/util/String.h"

class FairShareData;

namespace FairShare {
// Fair-share scheduling in use (set by the configuration; a job queue daemon turns it off
// when the negotiator refuses its data).
inline std::atomic<bool> isOn{false};
// FAIR_SHARE_INTERVAL, in hours (here until the configuration sets it); the negotiator's value
// wins over a job queue daemon's.
inline std::atomic<int> fair_share_interval{168};
// FAIR_SHARE_TOTAL_SHARES.
inline std::atomic<int> fair_share_total_shares{0};

enum Kind { USER = 0, GROUP = 1 };
// "USER_" or "GROUP_" followed by the name: the key of a record in every table.
string formKey(const string& name, int type);

// The name of a job queue daemon's own table: sent whole, it stands for all the usage that
// daemon knows; any other table it sends holds the usage of steps that just ended.
inline const char* const SCHEDD_TABLE_NAME = "globalScheddFairShareHashtable";

// Orders from the negotiator to a job queue daemon, and their display names by order.
enum Order { RESET = 0, RESTORE = 1 };
inline const char* const fair_share_orders[] = {"RESET", "RESTORE"};

// Logs the fair-share settings under D_FAIRSHARE, each line led by caller.
void printData(const char* caller);
}  // namespace FairShare

class FairShareData : public Context {
 public:
  FairShareData();
  // shares is the allocated number of shares; -1 where it is not known.
  FairShareData(const string& name, double cpu, int64_t timeStamp, int type, int shares,
                double gxu);
  // A copy of another record's values (not of its lock or references).
  explicit FairShareData(const FairShareData& other);
  FairShareData& operator=(const FairShareData&) = delete;
  ~FairShareData() override {}

  ZQ_Type sub_type() const override { return KIND_FairShareData; }
  const char* type_name() const override { return "FairShareData"; }
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  const ContextFieldName* fieldNames() const override;
  // Name, type, cpu, Grallix use, time stamp and shares, in that order.
  int routeFastPath(ZqStream& stream) override;
  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;
  // The plain fields; the kind (checked) and the two usages are handled apart.
  static const RecordField<FairShareData> fields[];

  Element* key() { return Element::allocate_string(key_); }
  int matches(Element*) { return 0; }
  int enableRoute() { return 1; }

  // Decays cpu and Grallix use from the time stamp to t (0: now) and moves the stamp there.
  // A t before the stamp changes nothing: usage never grows by decay.
  void update(int64_t t);
  // Adds other's usage into this record, both taken to the later of the two time stamps.
  void plus(const FairShareData& other);
  // Takes other's usage out again, in the same way; usage never goes below 0.
  void minus(const FairShareData& other);

  const string& name() const { return name_; }
  const string& fairShareKey() const { return key_; }
  // The text that lock and reference traces print.
  const string& fullName() const { return fullName_; }
  int kind() const { return type_; }
  double cpu() const { return cpu_; }
  double gxu() const { return gxu_; }
  int64_t timeStamp() const { return timeStamp_; }
  int shares() const { return shares_; }
  void setShares(int shares) { shares_ = shares; }
  Semaphore& lock() { return recordLock; }

  // Makes a decoded record of kind 140 a FairShareData where the program has not registered
  // a class of its own.
  static void registerDefault();

 private:
  void setIdentity();
  // cpu and gxu as they stand decayed to t.
  double decayed(double value, int64_t t) const;

  string name_;
  int type_ = FairShare::USER;
  double cpu_ = 0;
  double gxu_ = 0;
  int64_t timeStamp_ = 0;
  int shares_ = -1;
  string key_;
  string fullName_;
};

class FairShareHashtable {
 public:
  // A null name gives "NewTable".
  explicit FairShareHashtable(const char* name);
  virtual ~FairShareHashtable();
  FairShareHashtable(const FairShareHashtable&) = delete;
  FairShareHashtable& operator=(const FairShareHashtable&) = delete;

  const string& name() const { return name_; }
  Semaphore& lock() { return lock_; }
  // The table's lock with its traces; label (the caller) null prints the operation's name.
  void writeLock(const char* label);
  void readLock(const char* label);
  void releaseLock(const char* label);

  virtual int encode(ZqStream&) { return 0; }
  // The whole table in positional form: a count, then each record's fast path. A decoded
  // record is added into the stored record of its key, else stored itself. The caller holds
  // the lock or owns the table alone.
  virtual int routeFastPath(ZqStream& stream, const char* label);
  // The same, refusing in decoding a table of more than maxRecords records before any is read.
  int routeFastPath(ZqStream& stream, const char* label, int maxRecords);

  // Empties the table under its write lock, releasing every record once.
  void clear(const char* label);
  // The same with the lock held.
  void do_clear(const char* label);
  // The record under key, with no reference taken; null when absent. Lock held.
  FairShareData* do_find(const string& key);
  // Adds a record's usage: into the stored record of its key, else as a copy stored under
  // its key. Lock held.
  void do_add(const FairShareData* record, const char* label);
  // All records of another table, the same way. Lock held (on this table only: other is the
  // caller's alone).
  void do_add(FairShareHashtable* other, const char* label);
  // Stores the record itself under its key, taking a reference; a record already stored
  // there is released. Lock held.
  void do_insert(FairShareData* record, const char* label);
  uint64_t size() const { return records_.size(); }

  // Set while the table holds usage not yet accepted by the negotiator.
  unsigned char waitingToBeSent = 0;

  using Table = Hashtable<string, FairShareData*>;
  Table& records() { return records_; }

 private:
  string name_;
  Table records_;
  Semaphore lock_;
};
