/*
 * Finds the resource a request names, on the machine or in the cluster, and moves its requirement
 * by count times amount. walk feeds the requests to the functor one by one; amountOf caps the
 * product before moveRequirement adds it or takes it off, so both steps stay within the signed
 * 64-bit range.
 */
#include "cm/sched/StepResources.h"

#include <cstdint>

#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/util/Saturating.h"
#include "zqapi/log/Debug.h"

namespace {
// Names match without regard to case, and the first match wins.
ZqResource* findIn(ContextList<ZqResource>& list, const char* name) {
  ContextList<ZqResource>::cursor_t c = nullptr;
  for (ZqResource* r = list.list.next(c); r; r = list.list.next(c))
    if (stricmp(r->name.data(), name) == 0) return r;
  return nullptr;
}
}  // namespace

void ResourceReqFunctor::walk(ContextList<ZqResourceReq>& list) {
  ContextList<ZqResourceReq>::cursor_t c = nullptr;
  for (ZqResourceReq* req = list.list.next(c); req; req = list.list.next(c))
    if (!(*this)(req)) return;
}

StepResources::StepResources(bool all, int where, ZqMachine* machine, ZqCluster* cluster, int count,
                             bool increase)
    : all_(all), where_(where), machine_(machine), cluster_(cluster), count_(count), increase_(increase) {}

uint64_t StepResources::amountOf(int count, uint64_t amount) {
  if (count <= 0 || amount == 0) return 0;
  uint64_t p = 0;
  // Two cases are capped: 2 × INT64_MAX still fits in 64 unsigned bits but is over the signed
  // maximum; 3 × INT64_MAX does not fit at all.
  if (!mulChecked<uint64_t>(static_cast<uint64_t>(count), amount, p) || p > uint64_t(INT64_MAX))
    return uint64_t(INT64_MAX);
  return p;
}

void StepResources::moveRequirement(ZqResource& r, uint64_t v, bool increase) {
  const int64_t cur = static_cast<int64_t>(r.amount.getAmountRequirement());
  // Capped at INT64_MAX so that -by can be formed without overflow.
  const int64_t by = v > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  int64_t next;
  if (__builtin_add_overflow(cur, increase ? by : -by, &next)) next = increase ? INT64_MAX : INT64_MIN;
  // The amounts hold the requirement as an unsigned value: move it by the difference, which
  // the unsigned arithmetic takes exactly.
  const uint64_t delta = static_cast<uint64_t>(next) - static_cast<uint64_t>(cur);
  // From 10 down by 4, next is 6 and delta is 2^64 - 4, which wraps the stored value to 6.
  r.amount.increaseRequirement(delta);
}

int StepResources::operator()(ZqResourceReq* req) {
  req->set_mpl_id(0);
  if (req->state() == ZqResourceReq::REQ_NOT_COUNTED) return 1;
  ZqResource* r = nullptr;
  if (where_ & (MACHINE_THEN_CLUSTER | MACHINE_ONLY)) {
    if (machine_ == nullptr) ZQEXCEPT("_machine != __null");
    r = findIn(machine_->resources, req->name.data());
  }
  if (r == nullptr && (where_ & (MACHINE_THEN_CLUSTER | CLUSTER_ONLY))) {
    if (cluster_ == nullptr) ZQEXCEPT("_cluster != __null");
    r = findIn(cluster_->resources, req->name.data());
  }
  if (r == nullptr) return 1;
  if (!all_ && !r->isType(ZqResource::TYPE_PREEMPTABLE)) return 1;
  moveRequirement(*r, amountOf(count_, req->amount), increase_);
  return 1;
}
