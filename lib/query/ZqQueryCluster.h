#pragma once
// The central manager's cluster record (18): the settings of the cluster it serves, with the
// name of the central manager that answered.
#include <vector>

#include "lib/query/ZqQuery.h"
#include "lib/util/String.h"

class ZqCluster;
class ZqMCluster;

class ZqQueryCluster : public ZqQuery {
 public:
  enum { OBJECT_KIND = 3, TRANSACTION = 18 };
  ZqQueryCluster();
  ZqCluster* firstCluster(const char* host, int* count, int* rc);

 protected:
  bool accepts(Element* e) override;
};

// The multicluster settings as one job queue daemon reports them (141): the answer is a count
// and the end of a record, then that many cluster records (the answering daemon's own first)
// and, from a daemon that sends it, its version text, then the end of the record.
class ZqQueryMCluster : public ZqQuery {
 public:
  enum { OBJECT_KIND = 8, TRANSACTION = 141 };
  // More clusters than any multicluster holds: the answer is refused.
  enum { MAX_CLUSTERS = 1024 };
  ZqQueryMCluster();
  ZqMCluster* firstMCluster(const char* host, int* count, int* rc);
  ZqMCluster* nextMCluster();
  // The answering daemon's version text; empty when it sent none.
  const string& version() const { return version_; }

 protected:
  bool readAnswer(ZqStream& stream, std::vector<Element*>& got, int& code) override;
  void takeRelayed(ReturnData& reply) override;

 private:
  string version_;
};
