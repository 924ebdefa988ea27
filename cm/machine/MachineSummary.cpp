/*
 * Condenses a machine's configuration into six digests, each held through a pointer that is null
 * until built, and compares digests for equality. The get...Summary methods read the machine on
 * the first call and afterwards return the held digest, so a later change to the machine shows
 * only after clean has dropped the old one. The const accessors build nothing and end in ZQEXCEPT
 * when the digest is not there. takeFrom moves the digests to another owner, and the giver must
 * build its own anew.
 */
#include "cm/machine/MachineSummary.h"

#include <algorithm>

#include "cm/machine/cmMachine.h"
#include "lib/model/CpuManager.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqResource.h"
#include "zqapi/log/Debug.h"

namespace {
bool stringLess(const string& a, const string& b) { return strcmpx(a.data(), b.data()) < 0; }
bool stringEq(const string& a, const string& b) { return strcmpx(a.data(), b.data()) == 0; }

// Walks both maps in step, as equal maps hold equal keys at the same positions. The loop tests
// only a's end, so the size check keeps y from running past b.
template <class Map>
bool mapsEqual(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (!stringEq(x->first, y->first) || x->second != y->second) return false;
  return true;
}

// A switch adapter's network and readiness counted into the network map.
void countNetwork(std::map<uint64_t, std::pair<int, int>>& nets, const ZqAdapter* a) {
  // A network seen for the first time starts at (0, 0), since operator[] value-initialises the
  // pair. Two ready adapters and one not ready on network 7 end as 7 -> (2, 1).
  std::pair<int, int>& c = nets[static_cast<uint64_t>(a->network_id)];
  if (a->ready)
    c.first += 1;
  else
    c.second += 1;
}
}  // namespace

// --- ZqMcmSummary

ZqMcmSummary::ZqMcmSummary() {
  dprintfx(D_FULLDEBUG, "new ZqMcmSummary %p\n", static_cast<void*>(this));
}

// Declaring this leaves the class without an implicit move constructor, so vector growth and
// sorting copy modules, map included, and trace each construction.
ZqMcmSummary::ZqMcmSummary(const ZqMcmSummary& other)
    : numCpus(other.numCpus), numPorts(other.numPorts) {
  dprintfx(D_FULLDEBUG, "new ZqMcmSummary %p from %p\n", static_cast<void*>(this),
           static_cast<const void*>(&other));
}

ZqMcmSummary::~ZqMcmSummary() {
  dprintfx(D_FULLDEBUG, "delete ZqMcmSummary %p\n", static_cast<void*>(this));
}

// Gives std::sort its order in getMcmMgrSummary. With equal processor counts, {1: 2} comes before
// {1: 3}, and that before {2: 1}.
bool ZqMcmSummary::operator<(const ZqMcmSummary& other) const {
  if (numCpus != other.numCpus) return numCpus < other.numCpus;
  return numPorts < other.numPorts;
}

bool ZqMcmSummary::operator==(const ZqMcmSummary& other) const {
  return numCpus == other.numCpus && numPorts == other.numPorts;
}

// --- equality

bool AdapterSummary_t::operator==(const AdapterSummary_t& o) const {
  if (names.size() != o.names.size()) return false;
  for (size_t i = 0; i < names.size(); ++i)
    if (!stringEq(names[i], o.names[i])) return false;
  return networks == o.networks;
}

bool operator==(const ResourceListSummary_t& a, const ResourceListSummary_t& b) {
  return mapsEqual(a, b);
}

// Repeated features count: the lists a, a, b and a, b differ in size and are unequal.
bool operator==(const FeatureListSummary_t& a, const FeatureListSummary_t& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!stringEq(a[i], b[i])) return false;
  return true;
}

bool operator==(const RunclassSummary_t& a, const RunclassSummary_t& b) { return mapsEqual(a, b); }

// --- builders

const ResourceListSummary_t& MachineSummaries::getResourceListSummary(cmMachine& m) {
  // An empty digest is still a non-null pointer, so a machine without resources is not walked
  // again on the next call.
  if (rl_) return *rl_;
  rl_.reset(new ResourceListSummary_t);
  dprintfx(D_FULLDEBUG, "Summary ResourceList on machine %s.\n", m.name().data());
  UiLink<ZqResource>* link = nullptr;
  for (ZqResource* r = m.resources.list.next(link); r; r = m.resources.list.next(link)) {
    // RDMA is left out, so two machines that differ only in that resource give equal digests. The
    // others are entered with their initial amount, and a repeated name keeps the last one.
    if (strcmpx(r->name.data(), "RDMA") == 0) continue;
    (*rl_)[r->name] = r->initial;
    dprintfx(D_FULLDEBUG, "\t%s(%llu)\n", r->name.data(),
             static_cast<unsigned long long>(r->initial));
  }
  return *rl_;
}

const AdapterSummary_t& MachineSummaries::getAdapterSummary(cmMachine& m) {
  if (adp_) return *adp_;
  adp_.reset(new AdapterSummary_t);
  AdapterSummary_t& s = *adp_;
  dprintfx(D_FULLDEBUG, "Summary Adapter on machine %s.\n", m.name().data());
  UiLink<ZqAdapter>* link = nullptr;
  for (ZqAdapter* a = m.adapters.list.next(link); a; a = m.adapters.list.next(link)) {
    const bool manager = a->isType(KIND_ZqAdapterManager);
    const bool switched = a->isType(KIND_ZqSwitchAdapter) || manager;
    // The striped test matters for an adapter that is also a switch adapter: it is recorded by
    // name and not counted in a network.
    if (!switched || a->isType(KIND_ZqStripedAdapter)) {
      s.names.push_back(a->adapter_name);
      dprintfx(D_FULLDEBUG, "\tnonSwitchAdp/striped %s\n", a->adapter_name.data());
    } else if (manager) {
      // The manager itself is not counted; the adapters that traverse hands over are, each under
      // its own network id.
      ZqAdapterManager* mgr = dynamic_cast<ZqAdapterManager*>(a);
      if (mgr == nullptr) ZQEXCEPT("adpMgr != __null");
      mgr->traverse([&](ZqAdapter* managed) {
        dprintfx(D_FULLDEBUG, "\taggFabric %s->%s, netId = %llu, isReady = %c\n",
                 mgr->adapter_name.data(), managed->adapter_name.data(),
                 static_cast<unsigned long long>(managed->network_id), managed->ready ? 'T' : 'F');
        countNetwork(s.networks, managed);
        return true;
      });
    } else {
      ZqSwitchAdapter* swa = dynamic_cast<ZqSwitchAdapter*>(a);
      if (swa == nullptr) ZQEXCEPT("swa != __null");
      dprintfx(D_FULLDEBUG, "\tgeneralSwitchFabric %s, netId = %llu, isReady = %c\n",
               swa->adapter_name.data(), static_cast<unsigned long long>(swa->network_id),
               swa->ready ? 'T' : 'F');
      countNetwork(s.networks, swa);
    }
  }
  std::sort(s.names.begin(), s.names.end(), stringLess);
  return s;
}

const McmMgrSummary_t& MachineSummaries::getMcmMgrSummary(cmMachine& m) {
  if (mcm_) return *mcm_;
  mcm_.reset(new McmMgrSummary_t);
  dprintfx(D_FULLDEBUG, "Summary McmMgr on machine %s.\n", m.name().data());
  if (cmMcmManager* mgr = m.affinity.mcmManager()) {
    for (cmMcm* mod : mgr->mcmList()) {
      ZqMcmSummary one;
      one.numCpus = mod->cpus.ones();
      for (ZqSwitchAdapter* swa : mod->switchAdapters) {
        if (swa == nullptr) ZQEXCEPT("swa!=__null");
        // ports refers into the map, so the increment below is stored there: two adapters on
        // network 5 trace 1, then 2, and leave {5: 2}.
        int& ports = one.numPorts[static_cast<uint64_t>(swa->network_id)];
        ports += 1;
        dprintfx(D_FULLDEBUG,
                 "\tZqMcmSummary m1 <numCpus, netId, numPorts> = <%d, %llu, %d>, adpName = %s\n",
                 one.numCpus, static_cast<unsigned long long>(swa->network_id), ports,
                 swa->adapter_name.data());
      }
      mcm_->push_back(one);
    }
  }
  std::sort(mcm_->begin(), mcm_->end());
  return *mcm_;
}

const FeatureListSummary_t& MachineSummaries::getFeatureListSummary(cmMachine& m) {
  if (fl_) return *fl_;
  fl_.reset(new FeatureListSummary_t);
  dprintfx(D_FULLDEBUG, "Summary FeatureList on machine %s.\n", m.name().data());
  for (int i = 0; i < m.feature_list.size(); ++i) fl_->push_back(m.feature_list[i]);
  std::sort(fl_->begin(), fl_->end(), stringLess);
  return *fl_;
}

const PoolListSummary_t& MachineSummaries::getPoolListSummary(cmMachine& m) {
  if (pl_) return *pl_;
  pl_.reset(new PoolListSummary_t);
  dprintfx(D_FULLDEBUG, "Summary PoolList on machine %s.\n", m.name().data());
  for (int i = 0; i < m.pool_list.size(); ++i) pl_->push_back(m.pool_list[i]);
  std::sort(pl_->begin(), pl_->end());
  return *pl_;
}

const RunclassSummary_t& MachineSummaries::getRunclassSummary(cmMachine& m) {
  if (rc_) return *rc_;
  rc_.reset(new RunclassSummary_t);
  dprintfx(D_FULLDEBUG, "Summary Runclass on machine %s.\n", m.name().data());
  // A machine without a run policy gets an empty digest, equal to that of a policy with no
  // classes.
  if (const ZqRunpolicy* policy = m.runpolicy()) {
    for (const ZqRunclass& rc : policy->runclasses) {
      (*rc_)[rc.name] = {rc.flags, rc.max_count};
      dprintfx(D_FULLDEBUG, "\trunpolicy, <%s, %d, %d>\n", rc.name.data(), rc.flags, rc.max_count);
    }
  }
  return *rc_;
}

// Digests already held are kept as they are, while sibling_count and start_expr are read again on
// each call. To refresh everything after the machine has changed, clean must run first.
void MachineSummaries::doAllSummary(cmMachine& m) {
  getResourceListSummary(m);
  getAdapterSummary(m);
  getMcmMgrSummary(m);
  getFeatureListSummary(m);
  getPoolListSummary(m);
  getRunclassSummary(m);
  sibling_count = m.affinity.getPCoreMgrSiblingCnt();
  start_expr = m.getSTARTExpr();
}

// --- owner

namespace {
template <class T>
const T& held(const std::unique_ptr<T>& p, const char* what) {
  if (!p) ZQEXCEPT("%s", what);
  return *p;
}
}  // namespace

const ResourceListSummary_t& MachineSummaries::resourceList() const {
  return held(rl_, "p_rlSummary != __null");
}
const AdapterSummary_t& MachineSummaries::adapter() const {
  return held(adp_, "p_adpSummary != __null");
}
const McmMgrSummary_t& MachineSummaries::mcmMgr() const {
  return held(mcm_, "p_mcmMgrSummary != __null");
}
const FeatureListSummary_t& MachineSummaries::featureList() const {
  return held(fl_, "p_flSummary != __null");
}
const PoolListSummary_t& MachineSummaries::poolList() const {
  return held(pl_, "p_plSummary != __null");
}
const RunclassSummary_t& MachineSummaries::runclass() const {
  return held(rc_, "p_runclassSummary != __null");
}

// Looks at the pointers only: empty digests count as built, and sibling_count and start_expr play
// no part.
bool MachineSummaries::allBuilt() const { return rl_ && adp_ && mcm_ && fl_ && pl_ && rc_; }

// Each block traces the address before reset frees the object. A digest that was not built is
// passed over, so a second call in a row traces nothing. References handed out earlier by the
// getters and accessors dangle afterwards.
void MachineSummaries::clean(const char* owner_name) {
  const void* p;
  if ((p = rl_.get())) {
    dprintfx(D_FULLDEBUG, "clean ResourceListSummary %p on %s %s\n", p, kind_, owner_name);
    rl_.reset();
  }
  if ((p = adp_.get())) {
    dprintfx(D_FULLDEBUG, "clean AdapterSummary %p on %s %s\n", p, kind_, owner_name);
    adp_.reset();
  }
  if ((p = mcm_.get())) {
    dprintfx(D_FULLDEBUG, "clean McmMgrSummary %p on %s %s\n", p, kind_, owner_name);
    mcm_.reset();
  }
  if ((p = fl_.get())) {
    dprintfx(D_FULLDEBUG, "clean FeatureListSummary %p on %s %s\n", p, kind_, owner_name);
    fl_.reset();
  }
  if ((p = pl_.get())) {
    dprintfx(D_FULLDEBUG, "clean PoolListSummary %p on %s %s\n", p, kind_, owner_name);
    pl_.reset();
  }
  if ((p = rc_.get())) {
    dprintfx(D_FULLDEBUG, "clean RunclassSummary %p on %s %s\n", p, kind_, owner_name);
    rc_.reset();
  }
  sibling_count = -1;
  start_expr = "";
}

// Whatever this owner held is freed by the assignments without a clean trace, and a digest that
// other has not built leaves a null here. References obtained from other stay valid, as the
// objects change owner but not address.
void MachineSummaries::takeFrom(MachineSummaries& other) {
  rl_ = std::move(other.rl_);
  adp_ = std::move(other.adp_);
  mcm_ = std::move(other.mcm_);
  fl_ = std::move(other.fl_);
  pl_ = std::move(other.pl_);
  rc_ = std::move(other.rc_);
  // These two are copied, so other still has its values until its own clean or doAllSummary.
  sibling_count = other.sibling_count;
  start_expr = other.start_expr;
}
