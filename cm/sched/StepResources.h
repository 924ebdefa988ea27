#pragma once
// The functor that lays a step's consumable resource requests on the requirement of the
// resources that answer them, on one machine or in the cluster, for the preemption resource
// tracker: each request moves its resource's requirement by the multiplier (tasks) times the
// requested amount, up or down.
//
// The product is checked and the requirement saturates (it is read as a signed amount): a
// request near the largest value cannot wrap into a small one and let a step pass.
#include "lib/model/ZqResource.h"

class ZqCluster;
class ZqMachine;

class ResourceReqFunctor {
 public:
  virtual ~ResourceReqFunctor() = default;
  // 1 to go on with the next request.
  virtual int operator()(ZqResourceReq* req) = 0;
  // Every request of the list, in order, while the functor answers 1.
  void walk(ContextList<ZqResourceReq>& list);
};

class StepResources : public ResourceReqFunctor {
 public:
  // Where a resource is looked up: on the machine first, then in the cluster; on the machine
  // only; in the cluster only.
  enum Where { MACHINE_THEN_CLUSTER = 1, MACHINE_ONLY = 2, CLUSTER_ONLY = 4 };

  // all: every resource, else only those given back on preemption. A where that asks for
  // the machine (or the cluster) needs it: a missing one is the caller's fault and ends the
  // daemon.
  StepResources(bool all, int where, ZqMachine* machine, ZqCluster* cluster, int count, bool increase);

  // Always 1. A request not counted at its space, for a resource neither place knows, or (not
  // all) of a resource kept on preemption changes nothing.
  int operator()(ZqResourceReq* req) override;

  // The product count × amount, held at the largest signed amount when it does not fit.
  static uint64_t amountOf(int count, uint64_t amount);
  // The requirement of the resource's amount moved by v, saturating as a signed amount.
  static void moveRequirement(ZqResource& r, uint64_t v, bool increase);

 private:
  bool all_;
  int where_;
  ZqMachine* machine_;
  ZqCluster* cluster_;
  int count_;
  bool increase_;
};
