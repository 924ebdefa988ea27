#pragma once
// One cluster of a multicluster, from its cluster stanza of the administration file: its
// role flags, its state as this process sees it (up, contact known), its central managers and
// the job queue daemons that take jobs in from other clusters (inbound) or send them out
// (outbound). The process keeps one record per stanza (load, locate); a record travels by
// number in the 17100 block.
#include <mutex>
#include <vector>

#include "lib/object/Context.h"
#include "lib/trans/Identity.h"
#include "lib/util/SimpleVector.h"

class ZqMCluster : public Context {
 public:
  // Role flags (from the stanza) and state flags (kept by this process). UP is set and
  // cleared only by the negotiator's marking of the cluster up and down (and by a job queue
  // daemon told that the cluster went down); CONTACT_KNOWN once a contact exchange with its
  // central manager succeeded.
  enum {
    MAIN_CLUSTER = 0x1,    // the main cluster of a scale-across multicluster
    LOCAL_CLUSTER = 0x2,   // takes part in scale-across scheduling (local without MAIN_CLUSTER)
    UP = 0x4,              // marked up
    CONTACT_KNOWN = 0x8,   // the contact with its central manager is established
    NOT_LISTED = 0x10,     // kept out of the multicluster query's answer
    STATE_FLAGS = UP | CONTACT_KNOWN,
  };

  ZqMCluster() = default;
  explicit ZqMCluster(const char* n) : name(n) {}
  ~ZqMCluster() override = default;

  ZQ_Type sub_type() const override { return KIND_ZqMCluster; }
  const char* type_name() const override { return "ZqMCluster"; }
  using Element::type_name;
  int encode(ZqStream& stream) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  const ContextFieldName* fieldNames() const override;

  Element* key() { return Element::allocate_string(name); }
  int matches(Element* key);
  int enableRoute() { return 1; }
  // The known cluster named by key, with a reference for the caller; null when none.
  static ZqMCluster* locate(Element& key);
  static ZqMCluster* find(const char* name);
  // The cluster marked main, with a reference; null when none is.
  static ZqMCluster* findMain();
  // Every known cluster in stanza order, each with a reference for the caller.
  static std::vector<ZqMCluster*> known();

  // Replaces the known clusters by one per cluster stanza of the installed configuration;
  // their count.
  static int load();
  // Forgets every known cluster (each loses the registry's reference).
  static void clear_known();

  // The flags under "cluster_cm_lock": whether any of mask is set; setting (on) or clearing
  // mask, 1 when that changed a flag.
  int hasFlag(int mask) const;
  int changeFlag(int mask, int on);
  int isMain() const { return hasFlag(MAIN_CLUSTER); }
  // 1 when host is one of the cluster's inbound (outbound) job queue daemons.
  int isInboundSchedd(const char* host) const;
  int isOutboundSchedd(const char* host) const;
  // 1 when id is the proof of this cluster (made with its key, zqapi/identity/ClusterProof.h)
  // from one of its central managers, or of its job queue daemons (inbound or outbound); else
  // 0 with why.
  int provenSender(const ProvenIdentity& id, ClusterMachines which, string& why) const;

  string name;
  // Read and changed through hasFlag/changeFlag once the record is shared.
  int flags = 0;
  Vector<string> central_managers;
  Vector<string> inbound_schedds;
  Vector<string> outbound_schedds;
  // The stanza's multicluster settings as the job queue daemons report them (141); lists
  // are kept as their stanza's text. local: the stanza says this is the reader's own cluster.
  int local = 0;
  int inbound_schedd_port = -1;
  int secure_schedd_port = -1;
  string multicluster_security, ssl_cipher_list, inbound_hosts, outbound_hosts, include_users,
      exclude_users, include_groups, exclude_groups, include_classes, exclude_classes;

 private:
  mutable std::mutex cluster_cm_lock_;  // "cluster_cm_lock": the flags
  static std::mutex lock_;
  static std::vector<ZqMCluster*> known_;
};
