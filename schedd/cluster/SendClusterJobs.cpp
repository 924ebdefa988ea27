#include "schedd/cluster/SendClusterJobs.h"

#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/ScheddRecords.h"
#include "schedd/cluster/ZmStep.h"
#include "schedd/daemon/ZmClusterAttribute.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"

namespace clusterjobs {

namespace {

enum { JOB_MAP = 41503, CREDENTIAL_MAP = 41504 };
// The purpose byte of a job list for a central manager, above the transaction number.
constexpr RouteFlag_t kToCentralManager = RouteFlag_t{0x23} << 24;

// The job and its two buffers as 181 sends them, encoded apart: 0 when the job is none of
// cluster's (body left empty), -1 when encoding failed, else 1.
int encodeJob(ZqStream& stream, ScheddJob* runtime, const string& cluster, std::vector<char>& body) {
  static const char* const fn = "int ZmDaemon::remoteSendAllJobs(ZqStream&, string&)";
  ScheddLockGuard g(runtime->lock, fn, "job record lock");
  Job* job = runtime->job();
  UiLink<Step>* link = nullptr;
  Step* first = job ? job->getFirstJobStep(link) : nullptr;
  if (first == nullptr) return 0;
  Step::readLock(first, fn, __LINE__);
  int result = 0;
  ZmStep* z = ZmStep::of(first);
  ZmClusterAttribute* a = z && (first->stepVars().flags & StepVars::SCALE_ACROSS)
                              ? z->clusterAttribute(cluster)
                              : nullptr;
  if (a != nullptr) {
    dprintfx(D_MUSTER, "%s: Routing job %s to cluster %s.\n", fn, job->name.data(), cluster.data());
    auto buffer = [](ZqStream& s, int kind, datum* d) {
      int k = d ? kind : 0;
      return s.route(k) && (d == nullptr || s.route(d));
    };
    // The job's steps are read under their own locks by the routing; the first one's is
    // held here already for the buffers, so the record goes out first.
    Step::unlock(first, fn, __LINE__);
    std::vector<char> record;
    int ok = stream.encodeApart(
        [&](ZqStream& s) {
          Element* e = job;
          return Element::route_element(s, e);
        },
        record);
    Step::readLock(first, fn, __LINE__);
    a = z->clusterAttribute(cluster);
    std::vector<char> maps;
    ok = ok && a != nullptr &&
         stream.encodeApart(
             [&](ZqStream& s) {
               return buffer(s, JOB_MAP, a->jobMap) && buffer(s, CREDENTIAL_MAP, a->credentialMap);
             },
             maps);
    if (ok) {
      body = std::move(record);
      body.insert(body.end(), maps.begin(), maps.end());
    }
    result = ok ? 1 : -1;
  }
  Step::unlock(first, fn, __LINE__);
  return result;
}

}  // namespace

int sendClusterJobs(ZqStream& stream, const string& cluster) {
  static const char* const fn = "int ZmDaemon::remoteSendAllJobs(ZqStream&, string&)";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  stream.encode();
  std::vector<ScheddJob*> jobs = d ? d->collectJobs(fn) : std::vector<ScheddJob*>();
  const RouteFlag_t saved = stream.routeFlag();
  stream.setRouteFlag(kToCentralManager | 181);
  int routed = 0;
  bool failed = false;
  for (ScheddJob* j : jobs) {
    if (!failed) {
      std::vector<char> body;
      const int encoded = encodeJob(stream, j, cluster, body);
      if (encoded != 0) {
        if (encoded > 0 && stream.putApart(body)) {
          ++routed;
        } else {
          dprintfx(D_ALWAYS, "%s: Error encountered routing job %s to cluster %s.\n", fn,
                   j->id().data(), cluster.data());
          failed = true;
        }
      }
    }
    j->dropRef(fn);
  }
  stream.setRouteFlag(saved);
  return routed;
}

}  // namespace clusterjobs
