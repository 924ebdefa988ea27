#include "lib/query/ZqQueryCluster.h"

#include "lib/model/ZqCluster.h"
#include "lib/object/Element.h"

ZqQueryCluster::ZqQueryCluster() : ZqQuery(OBJECT_KIND, TRANSACTION, 1 << QUERY_CM) {}

bool ZqQueryCluster::accepts(Element* e) { return e->sub_type() == KIND_ZqCluster; }

ZqCluster* ZqQueryCluster::firstCluster(const char* host, int* count, int* rc) {
  return dynamic_cast<ZqCluster*>(getObjs(QUERY_CM, host, count, rc));
}
