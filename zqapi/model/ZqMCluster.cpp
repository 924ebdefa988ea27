/*
 * Keeps the process-wide table of known clusters, and for each of them its stream fields, its
 * flags and the check of who may speak for it. load builds new records from the cluster stanzas
 * and swaps them in, while find, known and findMain hand out records with a reference the caller
 * must release. lock_ guards the table and cluster_cm_lock_ the flags of one record; code that
 * needs both takes lock_ first.
 */
#include "lib/model/ZqMCluster.h"

#include "lib/trans/Machine.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"

std::mutex ZqMCluster::lock_;
// The table owns one reference to each entry, taken in load and dropped when the entry is replaced
// or cleared.
std::vector<ZqMCluster*> ZqMCluster::known_;

namespace {

// Leaves the comparison to Machine::nameCompare, where 0 means the same host.
int has_host(const Vector<string>& hosts, const char* host) {
  for (int i = 0; i < hosts.size(); ++i)
    if (Machine::nameCompare(hosts[i].data(), host) == 0) return 1;
  return 0;
}

// The settings travelling as texts, with their stanza keys.
struct TextSetting {
  // One row serves encode, fetch, do_insert and load, so a new text setting needs only its row.
  ZQ_Specification spec;
  string ZqMCluster::*member;
  const char* key;
};
const TextSetting kTexts[] = {
    {SPEC_MClusterSecurity, &ZqMCluster::multicluster_security, "multicluster_security"},
    {SPEC_MClusterSslCipherList, &ZqMCluster::ssl_cipher_list, "ssl_cipher_list"},
    {SPEC_MClusterInboundHosts, &ZqMCluster::inbound_hosts, "inbound_hosts"},
    {SPEC_MClusterOutboundHosts, &ZqMCluster::outbound_hosts, "outbound_hosts"},
    {SPEC_MClusterIncludeUsers, &ZqMCluster::include_users, "include_users"},
    {SPEC_MClusterExcludeUsers, &ZqMCluster::exclude_users, "exclude_users"},
    {SPEC_MClusterIncludeGroups, &ZqMCluster::include_groups, "include_groups"},
    {SPEC_MClusterExcludeGroups, &ZqMCluster::exclude_groups, "exclude_groups"},
    {SPEC_MClusterIncludeClasses, &ZqMCluster::include_classes, "include_classes"},
    {SPEC_MClusterExcludeClasses, &ZqMCluster::exclude_classes, "exclude_classes"},
};

// The flags case is not reached from fetch or do_insert, which deal with that specification
// earlier to hold the lock.
int* int_of(ZqMCluster& c, ZQ_Specification spec) {
  switch (spec) {
    case SPEC_MClusterFlags: return &c.flags;
    case SPEC_MClusterLocal: return &c.local;
    case SPEC_MClusterInboundScheddPort: return &c.inbound_schedd_port;
    case SPEC_MClusterSecureScheddPort: return &c.secure_schedd_port;
    default: return nullptr;
  }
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
      SPEC_MClusterCentralManagers, SPEC_MClusterInboundSchedds, SPEC_MClusterOutboundSchedds,
      SPEC_MClusterLocal,          SPEC_MClusterInboundScheddPort, SPEC_MClusterSecureScheddPort};
  for (ZQ_Specification f : fields)
    if (!route_variable(stream, f)) return 0;
  for (const TextSetting& t : kTexts)
    if (!route_variable(stream, t.spec)) return 0;
  return 1;
}

Element* ZqMCluster::fetch(ZQ_Specification spec) {
  // The up field of the wire form is the up flag.
  if (spec == SPEC_MClusterUp) return Element::allocate_int(hasFlag(UP));
  if (spec == SPEC_MClusterFlags) {
    // Taken here because flags is read directly; hasFlag takes the same lock itself.
    std::lock_guard<std::mutex> g(cluster_cm_lock_);
    return Element::allocate_int(flags);
  }
  if (Vector<string>* list = list_of(*this, spec)) return Element::allocate_array(KIND_String, *list);
  if (int* value = int_of(*this, spec)) return Element::allocate_int(*value);
  for (const TextSetting& t : kTexts)
    if (t.spec == spec) return Element::allocate_string(this->*t.member);
  if (spec == SPEC_MClusterName) return Element::allocate_string(name);
  return Context::fetch(spec);
}

int ZqMCluster::do_insert(ZQ_Specification spec, Element* value) {
  if (spec == SPEC_MClusterUp || spec == SPEC_MClusterFlags) {
    int v = 0;
    if (value == nullptr || !value->to_int(v)) return 0;
    if (spec == SPEC_MClusterUp) {
      // changeFlag locks by itself, so the lock must not be held here: a std::mutex cannot be
      // locked twice by one thread.
      changeFlag(UP, v);
    } else {
      std::lock_guard<std::mutex> g(cluster_cm_lock_);
      // Replaces the whole word, whereas the up field touches a single bit.
      flags = v;
    }
    return 1;
  }
  if (Vector<string>* list = list_of(*this, spec)) return value && value->to_vector(*list);
  if (int* target = int_of(*this, spec)) return value && value->to_int(*target);
  for (const TextSetting& t : kTexts)
    if (t.spec == spec) {
      if (value) value->to_string(this->*t.member);
      return 1;
    }
  if (spec == SPEC_MClusterName) {
    if (value) value->to_string(name);
    return 1;
  }
  return Context::do_insert(spec, value);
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

// Accepts string keys only and compares names without regard to case, as find does.
int ZqMCluster::matches(Element* key) {
  string text;
  return key != nullptr && key->type() == KIND_String &&
         stricmp(key->to_string(text).data(), name.data()) == 0;
}

// A null name is looked up as an empty one. The caller must release the record it gets.
ZqMCluster* ZqMCluster::find(const char* n) {
  std::lock_guard<std::mutex> g(lock_);
  for (ZqMCluster* c : known_)
    if (stricmp(c->name.data(), n ? n : "") == 0) {
      // Taken while lock_ is still held; otherwise load could drop the table's reference before
      // the caller has its own.
      c->get_ref("static ZqMCluster* ZqMCluster::find(const char*)");
      return c;
    }
  return nullptr;
}

// Returns a copy that can be walked without the lock; the caller has to release each entry.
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

// Looks the key up by its text and passes on the reference from find.
ZqMCluster* ZqMCluster::locate(Element& key) {
  string text;
  return find(key.to_string(text).data());
}

// Returns the number of records made. With no stanza tree the table becomes empty and the result
// is 0. The records are filled before lock_ is taken, so lookups are held up only during the swap.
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
      c->local = s->get_bool("local", 0);
      c->inbound_schedd_port = s->get_int("inbound_schedd_port", -1);
      c->secure_schedd_port = s->get_int("secure_schedd_port", -1);
      for (const TextSetting& t : kTexts) c->*t.member = s->get_text(t.key);
      // This is the table's own reference, released by a later load or by clear_known.
      c->get_ref("static int ZqMCluster::load()");
      made.push_back(c);
    }
  }
  std::vector<ZqMCluster*> gone;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A reconfiguration changes a cluster's stanza, not what this process knows of it.
    for (ZqMCluster* c : made)
      for (ZqMCluster* old : known_)
        if (stricmp(old->name.data(), c->name.data()) == 0) {
          // Only the old record needs its lock, since the new one is not yet visible to other
          // threads.
          std::lock_guard<std::mutex> og(old->cluster_cm_lock_);
          // Carries over just the bits in STATE_FLAGS and adds them to those read from the new
          // stanza.
          c->flags |= old->flags & STATE_FLAGS;
        }
    gone.swap(known_);
    known_ = made;
  }
  // Done after lock_ is released, so that a record freed by this is not destroyed under the table
  // lock. Holders of their own references can go on using theirs.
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

int ZqMCluster::hasFlag(int mask) const {
  std::lock_guard<std::mutex> g(cluster_cm_lock_);
  return (flags & mask) != 0;
}

// Sets or clears all bits of mask and returns whether the word changed: setting a bit that is
// already set gives 0.
int ZqMCluster::changeFlag(int mask, int on) {
  std::lock_guard<std::mutex> g(cluster_cm_lock_);
  const int was = flags;
  flags = on ? (flags | mask) : (flags & ~mask);
  return was != flags;
}

int ZqMCluster::isInboundSchedd(const char* host) const { return has_host(inbound_schedds, host); }

int ZqMCluster::isOutboundSchedd(const char* host) const { return has_host(outbound_schedds, host); }

// Chooses the hosts to check against and leaves the decision and the reason in why to
// is_cluster_sender. Any choice other than the central managers means the inbound and outbound
// schedds together, so a host in either list can match.
int ZqMCluster::provenSender(const ProvenIdentity& id, ClusterMachines which, string& why) const {
  if (which == ClusterMachines::CENTRAL_MANAGERS) return is_cluster_sender(id, name, central_managers, which, why);
  SimpleVector<string> schedds;
  for (int i = 0; i < inbound_schedds.size(); ++i) schedds.insert(inbound_schedds[i]);
  for (int i = 0; i < outbound_schedds.size(); ++i) schedds.insert(outbound_schedds[i]);
  return is_cluster_sender(id, name, schedds, which, why);
}
