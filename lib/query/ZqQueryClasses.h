#pragma once
// The central manager's job classes (119): per class its name, slots in all and free now,
// what limits them (the constraint bits of ZqClass::constraints) and its settings record.
#include <vector>

#include "lib/query/ZqQuery.h"

class ZqClass;

class ZqQueryClasses : public ZqQuery {
 public:
  enum { OBJECT_KIND = 6, TRANSACTION = 119 };
  // A class's answer holds more records than a negotiator could have classes: refused.
  enum { MAX_CLASSES = 100000 };
  ZqQueryClasses();
  ~ZqQueryClasses() override;
  // The classes in the order of the answer (each with its slots filled from the answer's
  // lists); *count the number of classes. QUERY_NO_DATA when the lists do not agree.
  ZqClass* firstClass(const char* host, int* count, int* rc);
  ZqClass* nextClass();

 protected:
  bool accepts(Element* e) override;

 private:
  void release();
  std::vector<ZqClass*> classes_;
  size_t next_ = 0;
};
