#include "schedd/cluster/ZmStep.h"

#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextFactory.h"

namespace {

string ownClusterName() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_NAME") : string();
}

}  // namespace

ZmStep::~ZmStep() { delete clusters_; }

Context* ZmStep::createZmStep() { return new ZmStep; }

void ZmStep::registerKind() { context_factory().add_context_allocator(KIND_Step, &createZmStep); }

int ZmStep::encode(ZqStream& stream) {
  static const char* const where = "virtual int ZmStep::encode(ZqStream&)";
  int ok = Step::encode(stream);
  if (!ok || stream.routeFlag() != Job::STORE_ROUTE || clusters_ == nullptr ||
      (stepVars().flags & StepVars::SCALE_ACROSS) == 0)
    return ok;
  if (Element::trace_sdo) trace_sdo_encode(SPEC_StepClusterList);
  int number = SPEC_StepClusterList;
  ok = stream.route(number) && clusters_->route(stream);
  trace_route(ok, SPEC_StepClusterList, where);
  return ok;
}

int ZmStep::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_StepClusterList) return Step::decode(spec, stream);
  ClusterList& list = getStepClusters();
  Element* into = &list;
  if (!Element::route_decode(stream, into) || into != &list) return 0;
  // The attributes came without their cluster: each holds the one it is listed with.
  Cursor cursor = nullptr;
  while (ClusterList::AttributedAssociation* a = list.associations.next(cursor))
    if (a->attribute->mCluster() != a->object) a->attribute->mCluster(a->object);
  if (stream.routeFlag() == Job::STORE_ROUTE) prepareStepClusters();
  return 1;
}

ZmStep::ClusterList& ZmStep::getStepClusters() {
  if (clusters_ == nullptr) {
    clusters_ = new ClusterList;
    // Clusters are the configured ones: a decoded list finds them by name.
    clusters_->locateObjects = 1;
  }
  return *clusters_;
}

void ZmStep::addStepCluster(ZqMCluster* cluster) {
  if (cluster == nullptr) return;
  ClusterList& list = getStepClusters();
  Cursor cursor = nullptr;
  if (list.find(*cluster, cursor)) return;
  auto* attribute = new ZmClusterAttribute;
  attribute->mCluster(cluster);
  list.associations.insert_last(new ClusterList::AttributedAssociation(cluster, attribute));
}

void ZmStep::addStepClusters(std::vector<ZqMCluster*>& clusters) {
  for (ZqMCluster* c : clusters) addStepCluster(c);
}

void ZmStep::addStepCluster(const string& name) {
  static const char* const fn = "void ZmStep::addStepCluster(string&)";
  const string own = ownClusterName();
  ZqMCluster* local = own.length() ? ZqMCluster::find(own.data()) : nullptr;
  if (local == nullptr) return;
  if (strcmpx(name.data(), own.data()) != 0) {
    if (ZqMCluster* remote = ZqMCluster::find(name.data())) {
      addStepCluster(remote);
      remote->rel_ref(fn);
    }
  }
  local->rel_ref(fn);
}

void ZmStep::addStepClusters(const std::vector<string>& names) {
  for (const string& n : names) addStepCluster(n);
}

void ZmStep::removeStepCluster(ZqMCluster* cluster) {
  if (clusters_ == nullptr || cluster == nullptr) return;
  Cursor cursor = nullptr;
  if (!clusters_->find(*cluster, cursor)) return;
  ClusterList::AttributedAssociation* a = cursor->elem;
  clusters_->associations.delete_elem(a, cursor);
  delete a;
}

void ZmStep::removeStepClusters(std::vector<ZqMCluster*>& clusters) {
  if (clusters_ == nullptr) return;
  for (ZqMCluster* c : clusters) removeStepCluster(c);
}

void ZmStep::removeStepCluster(const string& name) {
  Cursor cursor = nullptr;
  if (stepCluster(name, cursor) == nullptr) return;
  ClusterList::AttributedAssociation* a = cursor->elem;
  clusters_->associations.delete_elem(a, cursor);
  delete a;
}

void ZmStep::removeStepClusters(const std::vector<string>& names) {
  if (clusters_ == nullptr) return;
  for (const string& n : names) removeStepCluster(n);
}

void ZmStep::removeAllStepClusters() {
  if (clusters_ == nullptr) return;
  while (ClusterList::AttributedAssociation* a = clusters_->associations.delete_first()) delete a;
}

void ZmStep::prepareStepClusters() {
  if (clusters_ == nullptr) return;
  Cursor cursor = nullptr;
  ClusterList::AttributedAssociation* a = clusters_->associations.next(cursor);
  while (a) {
    if (a->attribute && a->attribute->selected()) {
      a = clusters_->associations.next(cursor);
      continue;
    }
    dprintfx(D_MUSTER, "SA: Step %s: cluster %s sent no job map; it leaves the step.\n",
             stepId.data(), a->object->name.data());
    // The cursor goes back to the previous link, from which next() continues.
    clusters_->associations.delete_elem(a, cursor);
    delete a;
    a = clusters_->associations.next(cursor);
  }
}

ZqMCluster* ZmStep::firstStepCluster(Cursor& cursor) {
  if (clusters_ == nullptr) return nullptr;
  cursor = nullptr;
  ClusterList::AttributedAssociation* a = clusters_->associations.next(cursor);
  return a ? a->object : nullptr;
}

ZqMCluster* ZmStep::nextStepCluster(Cursor& cursor) {
  if (clusters_ == nullptr) return nullptr;
  ClusterList::AttributedAssociation* a = clusters_->associations.next(cursor);
  return a ? a->object : nullptr;
}

ZqMCluster* ZmStep::stepCluster(const string& name, Cursor& cursor) {
  for (ZqMCluster* c = firstStepCluster(cursor); c; c = nextStepCluster(cursor))
    if (strcmpx(c->name.data(), name.data()) == 0) return c;
  return nullptr;
}

ZmClusterAttribute* ZmStep::clusterAttribute(Cursor& cursor) {
  if (clusters_ == nullptr || cursor == nullptr) return nullptr;
  return cursor->elem ? cursor->elem->attribute : nullptr;
}

ZmClusterAttribute* ZmStep::clusterAttribute(const string& name) {
  Cursor cursor = nullptr;
  return stepCluster(name, cursor) ? clusterAttribute(cursor) : nullptr;
}

void ZmStep::markClusterStates(int state) {
  Cursor cursor = nullptr;
  for (ZqMCluster* c = firstStepCluster(cursor); c; c = nextStepCluster(cursor))
    if (ZmClusterAttribute* a = clusterAttribute(cursor)) a->state = state;
}

int ZmStep::stepClusterCount() const { return clusters_ ? clusters_->associations.count : 0; }

std::vector<std::string> ZmStep::stepClusterNames() const {
  std::vector<std::string> out;
  if (clusters_ == nullptr) return out;
  Cursor cursor = nullptr;
  while (ClusterList::AttributedAssociation* a = clusters_->associations.next(cursor))
    out.emplace_back(a->object->name.data());
  return out;
}
