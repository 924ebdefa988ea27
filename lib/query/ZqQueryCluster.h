#pragma once
// The central manager's cluster record (18): the settings of the cluster it serves, with the
// name of the central manager that answered.
#include "lib/query/ZqQuery.h"

class ZqCluster;

class ZqQueryCluster : public ZqQuery {
 public:
  enum { OBJECT_KIND = 3, TRANSACTION = 18 };
  ZqQueryCluster();
  ZqCluster* firstCluster(const char* host, int* count, int* rc);

 protected:
  bool accepts(Element* e) override;
};
