#include "lib/model/ZqMCluster.h"

#include "lib/trans/Machine.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

std::mutex ZqMCluster::lock_;
std::vector<ZqMCluster*> ZqMCluster::known_;

namespace {

int has_host(const Vector<string>& hosts, const char* host) {
  for (int i = 0; i < hosts.size(); ++i)
    if (Machine::nameCompare(hosts[i].data(), host) == 0) return 1;
  return 0;
}

Vector<string>* list_of(ZqMCluster& c, ZQ_Specification spec) {
  switch (spec) {
    case SPEC_MClusterCentralManagers: return &c.central_managers;
    case SPEC_MClusterInboundSchedds: return &c.inbound_schedds;
    case SPEC_MClusterOutboundSchedds: return &c.outbound_schedds;
    default: return nullptr;
  }
}

}  // namespace

int ZqMCluster::encode(ZqStream& stream) {
  static const ZQ_Specification fields[] = {
      SPEC_MClusterName,           SPEC_MClusterFlags,           SPEC_MClusterUp,
      SPEC_MClusterCentralManagers, SPEC_MClusterInboundSchedds, SPEC_MClusterOutboundSchedds};
  for (ZQ_Specification f : fields)
    if (!route_variable(stream, f)) return 0;
  return 1;
}

Element* ZqMCluster::fetch(ZQ_Specification spec) {
  if (Vector<string>* list = list_of(*this, spec)) return Element::allocate_array(KIND_String, *list);
  switch (spec) {
    case SPEC_MClusterName: return Element::allocate_string(name);
    case SPEC_MClusterFlags: return Element::allocate_int(flags);
    case SPEC_MClusterUp: return Element::allocate_int(cluster_up);
    default: return Context::fetch(spec);
  }
}

int ZqMCluster::do_insert(ZQ_Specification spec, Element* value) {
  if (Vector<string>* list = list_of(*this, spec)) return value && value->to_vector(*list);
  switch (spec) {
    case SPEC_MClusterName:
      if (value) value->to_string(name);
      return 1;
    case SPEC_MClusterFlags: return value && value->to_int(flags);
    case SPEC_MClusterUp: return value && value->to_int(cluster_up);
    default: return Context::do_insert(spec, value);
  }
}

const ContextFieldName* ZqMCluster::fieldNames() const {
  static const ContextFieldName names[] = {{"Name", SPEC_MClusterName},
                                           {"Flags", SPEC_MClusterFlags},
                                           {"Up", SPEC_MClusterUp},
                                           {"CentralManagers", SPEC_MClusterCentralManagers},
                                           {"InboundSchedds", SPEC_MClusterInboundSchedds},
                                           {"OutboundSchedds", SPEC_MClusterOutboundSchedds},
                                           {nullptr, SPEC_None}};
  return names;
}

int ZqMCluster::matches(Element* key) {
  string text;
  return key != nullptr && key->type() == KIND_String &&
         stricmp(key->to_string(text).data(), name.data()) == 0;
}

ZqMCluster* ZqMCluster::find(const char* n) {
  std::lock_guard<std::mutex> g(lock_);
  for (ZqMCluster* c : known_)
    if (stricmp(c->name.data(), n ? n : "") == 0) {
      c->get_ref("static ZqMCluster* ZqMCluster::find(const char*)");
      return c;
    }
  return nullptr;
}

std::vector<ZqMCluster*> ZqMCluster::known() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<ZqMCluster*> all = known_;
  for (ZqMCluster* c : all) c->get_ref("static std::vector<ZqMCluster*> ZqMCluster::known()");
  return all;
}

ZqMCluster* ZqMCluster::findMain() {
  std::lock_guard<std::mutex> g(lock_);
  for (ZqMCluster* c : known_)
    if (c->isMain()) {
      c->get_ref("static ZqMCluster* ZqMCluster::findMain()");
      return c;
    }
  return nullptr;
}

ZqMCluster* ZqMCluster::locate(Element& key) {
  string text;
  return find(key.to_string(text).data());
}

int ZqMCluster::load() {
  std::vector<ZqMCluster*> made;
  if (ZqStanzaTree* tree = ZqConfig::select_tree(ZQ_STANZA_CLUSTER)) {
    for (ZqStanza* s : tree->file_order()) {
      if (s->isDefault()) continue;
      auto* c = new ZqMCluster(s->name().data());
      if (s->get_bool("main_scale_across_cluster", 0)) c->flags |= MAIN_CLUSTER;
      if (s->get_bool("allow_scale_across_jobs", 0)) c->flags |= LOCAL_CLUSTER;
      SimpleVector<string> words;
      s->get_list("central_managers", words);
      for (int i = 0; i < words.size(); ++i) c->central_managers.insert(words[i]);
      s->get_list("inbound_schedds", words);
      for (int i = 0; i < words.size(); ++i) c->inbound_schedds.insert(words[i]);
      s->get_list("outbound_schedds", words);
      for (int i = 0; i < words.size(); ++i) c->outbound_schedds.insert(words[i]);
      c->get_ref("static int ZqMCluster::load()");
      made.push_back(c);
    }
  }
  std::vector<ZqMCluster*> gone;
  {
    std::lock_guard<std::mutex> g(lock_);
    gone.swap(known_);
    known_ = made;
  }
  for (ZqMCluster* c : gone) c->rel_ref("static int ZqMCluster::load()");
  return static_cast<int>(made.size());
}

void ZqMCluster::clear_known() {
  std::vector<ZqMCluster*> gone;
  {
    std::lock_guard<std::mutex> g(lock_);
    gone.swap(known_);
  }
  for (ZqMCluster* c : gone) c->rel_ref("static void ZqMCluster::clear_known()");
}

void ZqMCluster::set_cluster_up(int up) {
  if (!up && cluster_up) flags |= WAS_DOWN;
  cluster_up = up ? 1 : 0;
  dprintfx(D_FULLDEBUG, "Cluster %s is %s.\n", name.data(), cluster_up ? "up" : "down");
}

int ZqMCluster::isInboundSchedd(const char* host) const { return has_host(inbound_schedds, host); }

int ZqMCluster::isOutboundSchedd(const char* host) const { return has_host(outbound_schedds, host); }
