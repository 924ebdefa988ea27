#pragma once
// The negotiator's fair-share table: one record per user and per group, each the sum of what
// every job queue daemon last told of it (that daemon's contribution), turned into whole used
// shares; and the values one share is worth. Job queue daemons send their tables (153); the
// steps read their owner's and group's used shares when their SYSPRIO is computed; the
// administrators' commands query, save, restore and reset the table (cm/trans/FairShareCommands).
//
// Lock order: the table's lock, then a record's lock. No other lock is taken under either.
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "lib/model/FairShare.h"
#include "lib/util/SimpleVector.h"

namespace cmFairShare {
// Seconds of processor time, and of Grallix compute-node time, that one share is worth.
extern double cpu_per_share;
extern double cnode_seconds_per_share;
// Processors and Grallix compute nodes of the cluster, counted by the machine model.
extern int number_of_processors;
extern int number_of_GX_cnodes;

// Recomputes both values from the fair-share settings (units x interval x 1200 / shares;
// with no shares the largest double) and logs each value that changed, led by caller.
void computePerShare(const char* caller);

// The Grallix machine's compute nodes (held at the largest int): when the count changes and
// fair share is on, the change and the new worth of a share are logged, led by caller.
void setNumberOfGxCnodes(int64_t cnodes, const char* caller);

// usage / per_share truncated toward zero, held at the largest int; keep when per_share is
// not above 0.
int sharesOf(double usage, double per_share, int keep);
}  // namespace cmFairShare

class cmFairShareData : public FairShareData {
 public:
  // How a daemon's record counts: a record of its whole table replaces its contribution
  // (unless older than the one held); a record of the usage of steps that just ended adds to it.
  enum Merge { REPLACE = 0, ADD = 1 };

  // A record of no usage and no contribution yet.
  cmFairShareData(const string& name, int type, int64_t stamp);
  ~cmFairShareData() override;

  // The share counts from the usage; answers used_shares.
  int calculate_used_shares();
  // Decays the usage to t (0: now), then the share counts; answers used_shares.
  int update_shares(int64_t t);
  // The daemon's contribution replaced by (or added to with ADD) incoming, whose time stamp is
  // not ahead of now. Takes the record's lock.
  void updateExistingRecord(const string& schedd, const FairShareData& incoming, const char* caller,
                            Merge how);
  // Decays the record and every contribution to t, share counts untouched. Record lock held.
  void update_all(int64_t t, const char* caller);
  // The contribution of one daemon (null: none). Record lock held or the record still.
  const FairShareData* contribution(const string& schedd) const;
  int contributionCount() const { return static_cast<int>(contributions_.size()); }

  void writeLock(const char* label);
  void releaseLock(const char* label);
  // The two lines of the record's usage and shares, led by caller and what.
  void print(const char* caller, const char* what) const;

  int used_shares = 0;
  int used_gx_shares = 0;

 private:
  // By daemon name, in order of first report; each a record of its own.
  std::vector<std::pair<string, FairShareData*>> contributions_;
  string contributions_name_;
};

class cmFairShareHashtable : public FairShareHashtable {
 public:
  // The bounds of what a job queue daemon's table may hold.
  enum { MAX_NAME = 255 };
  // The one-byte addend that scrambles the lines of a save file: it turns no printable byte
  // into a newline or a NUL.
  enum { SCRAMBLE = 0x5A };
  // The longest line of a save file the reader takes, newline excluded.
  enum { MAX_LINE = 1022 };

  explicit cmFairShareHashtable(const char* name);

  // Merges a daemon's table: its name is filed as contributing now, then every acceptable
  // record merged (the daemon's own table replacing, any other adding). Takes the lock.
  void receiveNewData(const string& schedd, FairShareHashtable* table, const char* caller,
                      cmFairShareData::Merge how);
  // One record, this table's lock held.
  void updateOneRecord(const string& schedd, const FairShareData* incoming, const char* caller,
                       cmFairShareData::Merge how);
  // The used shares of key (0 for an unknown key), its Grallix shares in used_gx. Takes the
  // table's lock, then the record's.
  int get_used_shares(const string& key, int& used_gx);
  // Decays every record to now (reconfiguration). Takes the lock.
  void update_ALL(const char* caller);

  // One entry of a query: name, kind, used and Grallix shares (the allocated shares are the
  // user's or group's stanza value, filled in without this table's lock).
  struct Entry {
    string name;
    int type = FairShare::USER;
    int allocated = 0;
    int used = 0;
    int used_gx = 0;
  };
  // The named users, then the named groups: one entry for each name, known or not.
  std::vector<Entry> getQueryData(const Vector<string>& users, const Vector<string>& groups);
  // Every record, in the table's order.
  std::vector<Entry> getQueryData();

  // The daemons that sent a table, in order of their first one, with the time of their last.
  std::vector<std::pair<string, int64_t>> contributingSchedds();

  // The save file: the time, then one line per record (name, kind, usage and Grallix usage
  // decayed to now), every line scrambled. 0, the errno of a failed write, or -1 for no file.
  int saveToFile(FILE* file);
  // A table named name read from a save file whose time stamp lies before now; null (the
  // reason logged by line number, never by the line's text) for anything else.
  static FairShareHashtable* restoreFromFile(FILE* file, const string& name, int64_t now);
  // Whether a daemon's record can be filed: a name of at most MAX_NAME printable bytes
  // without a blank (a save file could not hold it), usage that is a finite number of
  // seconds, not below 0. why: the reason.
  static bool acceptable(const FairShareData& record, const char*& why);

 private:
  void fileContributor(const string& schedd, int64_t now);
  std::vector<std::pair<string, int64_t>> contributing_schedds_;
};
