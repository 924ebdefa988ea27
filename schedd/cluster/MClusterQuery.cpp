/*
 * Answers a query for the known clusters with a count, the records and, for newer peers, a version
 * text. The references that come with ZqMCluster::known pass through answerRecords, which releases
 * those it leaves out, to sendAnswer, which releases the rest whether or not the sending worked.
 */
#include "schedd/cluster/MClusterQuery.h"

#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/query/ZqCommand.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Version.h"

namespace mclusterquery {

std::vector<ZqMCluster*> answerRecords() {
  static const char* const fn = "mclusterquery::answerRecords";
  std::vector<ZqMCluster*> all = ZqMCluster::known();
  std::vector<ZqMCluster*> out;
  ZqMCluster* local = nullptr;
  for (ZqMCluster* c : all)
    if (local == nullptr && isThisMyLocalCluster(c->name.data())) local = c;
  // Not part of a multicluster: no record of its own among the stanzas.
  if (local == nullptr) {
    for (ZqMCluster* c : all) c->rel_ref(fn);
    return out;
  }
  out.push_back(local);
  // The flag is tested for the other clusters alone; the local record is already in the list and
  // stays there even if it carries NOT_LISTED.
  for (ZqMCluster* c : all) {
    if (c == local) continue;
    if (c->hasFlag(ZqMCluster::NOT_LISTED))
      c->rel_ref(fn);
    else
      out.push_back(c);
  }
  return out;
}

string versionText() {
  string text = zq_release();
  text += "  ";
  text += zq_build_id();
  text += "  ";
  text += zq_build_date();
  text += "  ";
  text += zq_os_level();
  text += "  ";
  text += string(static_cast<int>(ZQ_PROTOCOL_LEVEL));
  return text;
}

int sendAnswer(ZqStream& s, int peerVersion) {
  static const char* const fn = "mclusterquery::sendAnswer";
  std::vector<ZqMCluster*> records = answerRecords();
  int count = static_cast<int>(records.size());
  s.encode();
  int ok = s.route(count) && s.endofrecord(1);
  if (!ok) dprintfx(D_ALWAYS, "RES: ZmDaemon::queryMCLusterCommand: Error sending ack\n");
  // After a failure ok stays 0 and turns the later writes into nothing, while the function still
  // reaches the loop that releases the references.
  for (ZqMCluster* c : records) {
    Element* e = c;
    if (ok && !Element::route_element(s, e)) ok = 0;
  }
  // A peer of version 131 gets no text, one of version 132 does.
  if (ok && count > 0 && peerVersion > VERSION_WITHOUT_TEXT) {
    string version = versionText();
    if (!s.route(version)) {
      dprintfx(D_ALWAYS, "(VERIDO)%s:  Error sending Schedd version \n", fn);
      ok = 0;
    }
  }
  // The closing end of record, also after the count 0.
  if (ok) ok = s.endofrecord(1);
  for (ZqMCluster* c : records) c->rel_ref(fn);
  return ok;
}

}  // namespace mclusterquery

void QueryMClusterCmdInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ QueryMClusterCmd\n");
  ZqStream& s = stream();
  // The query's parameters say nothing the answer depends on.
  s.decode();
  Element* request = nullptr;
  if (Element::route_decode(s, request)) Element::free_elem(request);
  s.skiprecord();
  int version = Machine::VERSION_UNKNOWN;
  // The version in the peer's machine record comes first; the stream's own is used when there is
  // no record or its version is unknown.
  if (Machine* m = peer()) version = m->getLastKnownVersion();
  if (version == Machine::VERSION_UNKNOWN) version = s.remoteVersion();
  status = mclusterquery::sendAnswer(s, version);
}
