#pragma once
// The fair-share calls of the library: the administrators' report of the central manager's
// fair-share table (154) and their orders to save it to a file, restore it from one or reset
// it (155).
#include <cstdint>
#include <string>
#include <vector>

#include "lib/query/ZqQuery.h"

class ZqError;

// One order of zq_fair_share.
struct ZqFairShareRequest {
  enum { RESET = 0, SAVE = 1 };
  int operation = RESET;
  // SAVE: the directory on the central manager the snapshot goes into.
  const char* savedir = nullptr;
  // RESET: the snapshot to restore; null or empty clears all historic data.
  const char* savefile = nullptr;
};

// The name of a snapshot saved into dir at t: dir/fair_share_data.YYYYMMDDhhmmss (local
// time); the negotiator refuses a name that exists already.
std::string zq_fair_share_file_name(const char* dir, int64_t t);

// Sends the order to the central manager's negotiator. 0 on success (after a SAVE *error
// holds the message naming the file written); otherwise the negotiator's code (-38 a job
// queue daemon holding fair-share data is down, -39 not the backfill scheduler, -40 fair
// share off, -41 not an administrator, -42 the file cannot be read, -43 it cannot be
// written, -6 the order did not arrive whole) or -1 (no configuration, no central manager,
// no answer), with *error holding what to print.
int zq_fair_share(int version, ZqError** error, ZqFairShareRequest* request);

// The central manager's answer to a fair-share query, as it came: the entry count and the
// five arrays may disagree when the answer is damaged; the reader of the arrays must go only
// as far as the shortest one.
struct FairShareReport {
  int64_t now = 0;
  int totalShares = 0;
  int intervalHours = 0;
  int entries = 0;
  std::vector<std::string> names;
  std::vector<int> types;  // 0 user, any other value group
  std::vector<int> allocated, used, usedGx;

  // The number of entries all five arrays hold.
  size_t shortest() const;
};

// The fair-share query (object kind 10). setRequest with 1 (every entry), 8 (users) or 16
// (groups); getReport asks the central manager.
class ZqQueryFairShare : public ZqQuery {
 public:
  enum { OBJECT_KIND = 10, TRANSACTION = 154 };
  ZqQueryFairShare();
  ~ZqQueryFairShare() override;
  // The report, or null; *count 1 with a report, else 0; *rc QUERY_OK, a QueryRc, or the
  // negotiator's refusal (-39, -40, -41, -6).
  const FairShareReport* getReport(const char* host, int* count, int* rc);

 protected:
  bool readAnswer(ZqStream& stream, std::vector<Element*>& got, int& code) override;

 private:
  FairShareReport* report_ = nullptr;
  FairShareReport* incoming_ = nullptr;
};
