/*
 * Two queries for cluster objects: one asks the central manager and narrows the first element to
 * ZqCluster, the other asks the job queue daemon, decodes the answer itself and also keeps the
 * version text sent with it. firstMCluster has to come before nextMCluster, which walks on through
 * the same answer.
 */
#include "lib/query/ZqQueryCluster.h"

#include "lib/model/ReturnData.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"

ZqQueryCluster::ZqQueryCluster() : ZqQuery(OBJECT_KIND, TRANSACTION, 1 << QUERY_CM) {}

bool ZqQueryCluster::accepts(Element* e) { return e->sub_type() == KIND_ZqCluster; }

ZqCluster* ZqQueryCluster::firstCluster(const char* host, int* count, int* rc) {
  return dynamic_cast<ZqCluster*>(getObjs(QUERY_CM, host, count, rc));
}

ZqQueryMCluster::ZqQueryMCluster() : ZqQuery(OBJECT_KIND, TRANSACTION, 1 << QUERY_SCHEDD) {}

ZqMCluster* ZqQueryMCluster::firstMCluster(const char* host, int* count, int* rc) {
  // Cleared before asking because the answer may carry no version text, and the text of an earlier
  // query must not remain.
  version_ = "";
  return dynamic_cast<ZqMCluster*>(getObjs(QUERY_SCHEDD, host, count, rc));
}

ZqMCluster* ZqQueryMCluster::nextMCluster() { return dynamic_cast<ZqMCluster*>(nextObj()); }

bool ZqQueryMCluster::readAnswer(ZqStream& s, std::vector<Element*>& got, int& code) {
  int count = -1;
  if (!s.route(count) || count < 0 || count > MAX_CLUSTERS) return false;
  code = count ? QUERY_OK : QUERY_NOTHING_FOUND;
  if (count == 0 || !s.skiprecord()) return count == 0;
  for (int i = 0; i < count; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return false;
    // Stored before its kind is checked, so a wrong element is still in got when the answer is
    // refused.
    got.push_back(e);
    if (e->sub_type() != KIND_ZqMCluster) return false;
  }
  // The version text comes only from daemons that send it: the record may end here, and
  // reading past its end fails without waiting for more.
  string text;
  if (s.route(text)) version_ = text;
  return true;
}

void ZqQueryMCluster::takeRelayed(ReturnData& reply) {
  ZqQuery::takeRelayed(reply);
  if (auto* r = dynamic_cast<QMclusterReturnData*>(&reply)) version_ = r->version;
}
