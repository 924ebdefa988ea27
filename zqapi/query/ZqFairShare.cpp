/*
 * Saves, restores and queries fair share data by asking the central manager. zq_fair_share checks
 * version, request and configuration, sends one parameter record, reads one integer and maps it to
 * a ZqError and a return code. ZqQueryFairShare uses the ZqQuery machinery instead: getReport
 * calls getObjs, which has readAnswer run on the delivery thread; that leaves the parsed report in
 * incoming_, and getReport moves it to report_ once the result is QUERY_OK.
 */
#include "lib/query/ZqFairShare.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "lib/model/AdminParms.h"
#include "lib/model/QueryParms.h"
#include "lib/object/Element.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ToolExchange.h"
#include "lib/query/ZqAdmin.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

constexpr int CONNECT_S = 20, ANSWER_S = 120;

// Takes ownership of e: it goes to the caller through error or is deleted. Called with an rc of 0
// after a save, it hands back a notice and not a failure.
int fail(ZqError** error, ZqError* e, int rc) {
  if (error) *error = e; else delete e;
  zq_record_error(nullptr);
  return rc;
}

// The negotiator's refusals that the query and the order share.
ZqError* refusal(int code, const char* me) {
  switch (code) {
    case -39:
      return new ZqError(D_CATALOG | 3, 1, nullptr, 1, 75,
                         "%1$s: The scheduler in use does not support this function. This "
                         "function is only available under the \"%2$s\" scheduler.\n",
                         me, "BACKFILL");
    case -40:
      return new ZqError(D_CATALOG | 3, 1, nullptr, 1, 148,
                         "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", me);
    case -41:
      return new ZqError(D_CATALOG | 3, 1, nullptr, 1, 18,
                         "%1$s: 2512-025 Only the Zorqen administrator is permitted to issue "
                         "this command.\n",
                         me);
    default:
      return nullptr;
  }
}

}  // namespace

std::string zq_fair_share_file_name(const char* dir, int64_t t) {
  // Trailing slashes are trimmed but a lone "/" is kept, so "/tmp//" gives "/tmp/fair_share_data."
  // plus the stamp, and "/" gives "/fair_share_data." without a doubled slash. An empty dir also
  // ends up at the root.
  std::string d = dir ? dir : "";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const time_t when = static_cast<time_t>(t);
  struct tm parts {};
  // The zeros stay when localtime_r cannot convert the time; otherwise the stamp is local time,
  // such as 20300102030405 for 03:04:05 on 2 January 2030.
  char stamp[32] = "00000000000000";
  if (localtime_r(&when, &parts)) strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &parts);
  return d + (d == "/" ? "" : "/") + "fair_share_data." + stamp;
}

int zq_fair_share(int version, ZqError** error, ZqFairShareRequest* request) {
  if (error) *error = nullptr;
  const char* me = dprintf_command();
  if (version != ZQ_API_VERSION)
    return fail(error, new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                                   "%s: The interface version %d is not supported.\n", me, version),
                -1);
  if (request == nullptr)
    return fail(error, new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr, "%s: No request was given.\n", me), -1);
  ApiProcess* p = ApiProcess::create(0);
  if (!p->configured())
    return fail(error, zq_no_config_error(me),
                -1);
  Machine* cm = p->centralManager();
  if (cm == nullptr)
    return fail(error, new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                                   "%s: No central manager is configured.\n", me),
                -1);
  // Any operation other than SAVE is sent as a restore.
  const bool save = request->operation == ZqFairShareRequest::SAVE;
  std::string dir = request->savedir ? request->savedir : "";
  std::string file;
  // For a save the file name is made here, from this machine's clock and time zone, and the
  // central manager is sent the finished name.
  if (save)
    file = zq_fair_share_file_name(dir.c_str(), time(nullptr));
  else if (request->savefile)
    file = request->savefile;
  ZqSettings* c = ZqConfig::this_cluster;
  const int port = c ? c->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535) : 9614;
  auto* parms = new ZqFairShareParms();
  parms->get_ref("zq_fair_share");
  parms->uid = static_cast<int>(getuid());
  parms->userName = user_name_of(getuid());
  parms->operation = save ? ZqFairShareParms::FS_SAVE : ZqFairShareParms::FS_RESTORE;
  parms->savedir = dir.c_str();
  parms->savefile = file.c_str();
  int answer = -100;
  const bool ok = zq_tool_exchange(
      155, cm, port,
      [&](ZqStream& s) {
        s.encode();
        Element* e = parms;
        if (!Element::route_element(s, e) || !s.endofrecord(1)) return false;
        s.decode();
        return s.route(answer) != 0;
      },
      CONNECT_S, ANSWER_S);
  parms->rel_ref("zq_fair_share");
  // Also reached when the record could not be sent or the answer not read, not just when the
  // connection failed.
  if (!ok)
    return fail(error, new ZqError(D_CATALOG | 3, 1, nullptr, 1, 33,
                                   "%1$s: 2512-041 Failed to connect to Zorqen.\n", me),
                -1);
  if (answer == 0) {
    if (save)
      fail(error, new ZqError(D_ALWAYS | D_NOHEADER, 0, nullptr,
                              "%s: The fair share data is saved in the file %s on the central "
                              "manager.\n",
                              me, file.c_str()),
           0);
    return 0;
  }
  // refusal knows -39 to -41 and gives null for the rest, which fall to the switch below.
  if (ZqError* e = refusal(answer, me)) return fail(error, e, answer);
  ZqError* e = nullptr;
  switch (answer) {
    case -38:
      e = new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                      "%s: A job queue daemon that holds fair share data is down; the central "
                      "manager did not carry out the request.\n",
                      me);
      break;
    case -42:
      e = new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                      "%s: The central manager cannot read the fair share data from %s.\n", me,
                      file.c_str());
      break;
    case -43:
      e = new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                      "%s: The central manager cannot save the fair share data in %s.\n", me,
                      file.length() ? file.c_str() : dir.c_str());
      break;
    case -6:
      e = new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                      "%s: The request did not reach the central manager whole.\n", me);
      break;
    default:
      e = new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                      "%s: The central manager refused the request (%d).\n", me, answer);
      // A positive answer is turned into -1 so that a refusal is negative for the caller; the text
      // keeps the original number, which was passed before the change.
      answer = answer < 0 ? answer : -1;
  }
  return fail(error, e, answer);
}

size_t FairShareReport::shortest() const {
  // The lists arrive separately and may differ in length; an index below this value is valid in
  // all five. Lengths 4, 4, 3, 4 and 4 give 3.
  return std::min({names.size(), types.size(), allocated.size(), used.size(), usedGx.size()});
}

ZqQueryFairShare::ZqQueryFairShare() : ZqQuery(OBJECT_KIND, TRANSACTION, 1 << QUERY_CM) {}

ZqQueryFairShare::~ZqQueryFairShare() {
  delete report_;
  delete incoming_;
}

const FairShareReport* ZqQueryFairShare::getReport(const char* host, int* count, int* rc) {
  // The report belongs to the query: the pointer handed out is valid until the next getReport or
  // the destructor.
  delete report_;
  report_ = nullptr;
  int code = QUERY_NO_CONNECTION;
  getObjs(QUERY_CM, host, nullptr, &code);
  if (code == QUERY_OK) {
    report_ = incoming_;
    incoming_ = nullptr;
  }
  // Drops a report that was read but not counted because the query did not end as QUERY_OK.
  delete incoming_;
  incoming_ = nullptr;
  if (count) *count = report_ ? 1 : 0;
  if (rc) *rc = code;
  return report_;
}

bool ZqQueryFairShare::readAnswer(ZqStream& s, std::vector<Element*>&, int& code) {
  // Read on the delivery thread while getReport waits for it.
  delete incoming_;
  incoming_ = nullptr;
  int entries = 0;
  if (!s.route(entries)) return false;
  auto* r = new FairShareReport;
  bool ok = true;
  // A negative entries is a code, not a count, and no lists follow it, just the ending integer. An
  // answer of -40 sets code to -40, returns true and leaves no report.
  if (entries >= 0) {
    int now = 0;
    Vector<string> names(0, 5);
    Vector<int> types(0, 5), allocated(0, 5), used(0, 5), gx(0, 5);
    // The fields are read in the order they are sent, and && stops at the first failure, so
    // nothing is read past a broken one.
    ok = s.route(now) && s.route(r->totalShares) && s.route(r->intervalHours) && names.route(s) &&
         types.route(s) && allocated.route(s) && used.route(s) && gx.route(s);
    r->now = now;
    r->entries = entries;
    for (int i = 0; ok && i < names.size(); ++i) r->names.emplace_back(names[i].data());
    auto take = [](Vector<int>& from, std::vector<int>& to) {
      for (int i = 0; i < from.size(); ++i) to.push_back(from[i]);
    };
    take(types, r->types);
    take(allocated, r->allocated);
    take(used, r->used);
    take(gx, r->usedGx);
  }
  // The ending integer closes the answer.
  Element* end = nullptr;
  if (ok) ok = Element::route_decode(s, end) && end != nullptr;
  if (end) Element::free_elem(end);
  if (!ok) {
    delete r;
    return false;
  }
  if (entries < 0) {
    delete r;
    code = entries;
    return true;
  }
  incoming_ = r;
  code = QUERY_OK;
  return true;
}
