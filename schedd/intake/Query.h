#pragma once
// Query (31): the tools ask for this daemon's jobs. The request is one QueryParms record; the
// answer the selected jobs, each one Job record, then the ending integer (an integer element
// 9), in one record. Jobs selected by step id, class or reservation carry only their selected
// steps. The user the record names serves only the selection: the sender is the one the
// transport proved.
#include <vector>

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class QueryParms;

class QueryInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  ~QueryInboundTransaction() override;
  void do_command() override;
  // While the answer is routed: whether a step travels.
  int enableRoute(Element* e) override;

  QueryParms* request() const { return request_; }
  // Ids of the steps an answer selected by step lets through.
  std::vector<string> stepIds;

 private:
  QueryParms* request_ = nullptr;
};
