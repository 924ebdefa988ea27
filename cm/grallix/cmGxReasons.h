#pragma once
// Where the Grallix searches and component tests leave their reasons. The dispatching cycle's
// list (SchedulingReasons) belongs to the negotiator thread and has no lock; a reservation's
// partition selection runs on a transaction thread, so it collects its reasons in a list of its
// own, named for its thread by a GxReasonScope for the length of the selection.
#include <vector>

#include "lib/util/String.h"

// Adds text to the calling thread's list (the scope's, else the cycle's) unless an equal text
// is there.
void gxAddReason(const string& text);

class GxReasonScope {
 public:
  explicit GxReasonScope(std::vector<string>& list);
  ~GxReasonScope();
  GxReasonScope(const GxReasonScope&) = delete;
  GxReasonScope& operator=(const GxReasonScope&) = delete;

 private:
  std::vector<string>* previous_;
};
