#include "schedd/cluster/CopyOutputFiles.h"

#include "lib/model/Job.h"
#include "lib/object/Element.h"
#include "schedd/ScheddRecords.h"
#include "schedd/cluster/ClusterSender.h"
#include "schedd/cluster/UserProxyProcess.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/HostName.h"

namespace {

constexpr uint64_t JOB_RECORD_LIMIT = 16u << 20;

int reply(ZqStream& s, int value) {
  s.encode();
  return s.route(value) && s.endofrecord(1) ? 1 : 0;
}

int64_t receivedBound() {
  const int mb = ZqConfig::this_cluster
                     ? ZqConfig::this_cluster->get_int("CLUSTER_MAX_RECEIVED_MB", 65536, 0)
                     : 65536;
  return int64_t(mb) << 20;
}

}  // namespace

void CopyOutputFilesInboundTx::do_command() {
  static const char* const fn = "virtual void CopyOutputFilesInboundTx::do_command()";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  const ProvenIdentity& who = identity();
  dprintfx(D_MUSTER, "(VERIDO) %s: Receiving remote job from %s.\n", fn,
           who.host.length() ? who.host.data() : "(unknown)");
  s.decode();
  const uint64_t limit = s.decodeLimit();
  s.setDecodeLimit(JOB_RECORD_LIMIT);
  Element* e = nullptr;
  const int decoded = Element::route_decode(s, e) && dynamic_cast<Job*>(e) != nullptr;
  s.setDecodeLimit(limit);
  if (!decoded) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Cannot receive job from Schedd %s.\n", fn, who.host.data());
    Element::free_elem(e);
    status = 0;
    return;
  }
  // The record names the job, nothing more is taken from it.
  const string id = static_cast<Job*>(e)->name;
  Element::free_elem(e);
  dprintfx(D_ENTRY, "@@@ CopyOutputFilesCmd jobid %s\n", id.data());

  string why;
  ScheddJob* runtime = d ? d->findJob(id) : nullptr;
  Job* own = runtime ? runtime->job() : nullptr;
  ClusterInfo* info = own ? own->clusterInfo() : nullptr;
  JobClusterFiles* files = own ? own->clusterFiles.find() : nullptr;
  if (own == nullptr)
    why = "this daemon holds no such job";
  else if (info == nullptr || info->sentToCluster.length() == 0)
    why = "the job was not sent to another cluster";
  else if (files == nullptr || files->output.list.count == 0)
    why = "the job has no output files";
  else if (!clustersender::isDaemonOfCluster(who, info->sentToCluster.data(), why))
    why = string("the job went to cluster ") + info->sentToCluster + ": " + why;
  if (why.length() > 0) {
    dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s: %s.\n",
             id.data(), localOfficialHostname(), why.data());
    status = reply(s, 2);
    if (runtime) runtime->dropRef(fn);
    return;
  }
  if (!reply(s, 1)) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Error sending ack to outbound Schedd for remote job %s.\n",
             fn, id.data());
    runtime->dropRef(fn);
    status = 0;
    return;
  }
  // The owner and the local paths as this cluster kept them; the child writes as the owner.
  string text;
  auto* p = new UserProxyProcess(text, string(localOfficialHostname()),
                                 ZqConfig::local_machine ? ZqConfig::local_machine->get_text("BIN")
                                                         : string(),
                                 string("-w"), own, UserProxyProcess::NO_ROUTE, &s);
  p->get_ref(fn);
  p->setReceiveLimit(receivedBound());
  const int rc = p->receiveOutputFiles();
  p->rel_ref(fn);
  if (rc == 0) {
    if (!reply(s, 1))
      dprintfx(D_ALWAYS, "(VERIDO) %s: Error sending ack to outbound Schedd for remote job %s.\n",
               fn, id.data());
  } else {
    dprintfx(D_ALWAYS, "%s: %s", fn, text.data());
    if (rc != -1) {
      string user = own->credential().userName, host = own->submitHost, subject = id;
      d->sendRemoteMail(user, host, subject, text, nullptr);
    }
    status = 0;
  }
  runtime->dropRef(fn);
}
