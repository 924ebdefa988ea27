/*
 * Keeps decaying usage totals for users and groups, one record per key, and moves whole tables of
 * them over a stream. A record's totals hold as of its time stamp; adding or subtracting another
 * record first brings both to the later stamp. The table holds one counted reference on each
 * record it stores. Its do_ methods and routeFastPath take no lock, so the caller locks around
 * them, while clear and the destructor lock for themselves. Decoding merges what arrives into what
 * the table already holds.
 */
#include "lib/model/FairShare.h"

#include <cmath>

#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/model/TracedRef.h"

namespace {

// Records a peer may put in one table: a bound before anything is allocated.
constexpr int kMaxTableRecords = 1 << 20;

// A double on the positional form travels as a float element.
int routeDouble(ZqStream& stream, double& value) {
  // The element is released whether or not the stream took it, and the stream's result is passed
  // back.
  if (stream.isEncoding()) {
    Element* e = Element::allocate_float(value);
    int rc = Element::route_element(stream, e);
    e->deallocate();
    return rc;
  }
  // A stream in neither mode counts as success and leaves the value alone.
  if (!stream.isDecoding()) return 1;
  Element* e = nullptr;
  if (!Element::route_decode(stream, e) || e == nullptr) return 0;
  int rc = e->to_float(value);
  Element::free_elem(e);
  return rc;
}

}  // namespace

namespace FairShare {

// The prefix keeps a user and a group of the same name apart: "ann" gives USER_ann or GROUP_ann. A
// type other than GROUP falls under USER_, which is why decoding checks the type before it is
// stored.
string formKey(const string& name, int type) {
  string key(type == GROUP ? "GROUP_" : "USER_");
  key += name;
  return key;
}

void printData(const char* caller) {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL=%d FAIR_SHARE_TOTAL_SHARES=%d\n",
           caller ? caller : "FairShare::printData", fair_share_interval.load(),
           fair_share_total_shares.load());
}

}  // namespace FairShare

// ---------------------------------------------------------------------------------------------
// FairShareData

FairShareData::FairShareData() { setIdentity(); }

FairShareData::FairShareData(const string& name, double cpu, int64_t timeStamp, int type,
                             int shares, double gxu)
    : name_(name), type_(type), cpu_(cpu), gxu_(gxu), timeStamp_(timeStamp), shares_(shares) {
  setIdentity();
}

// The base is built afresh instead of copied, so the references held on the other record are not
// carried over to the copy.
FairShareData::FairShareData(const FairShareData& other)
    : Context(),
      name_(other.name_),
      type_(other.type_),
      cpu_(other.cpu_),
      gxu_(other.gxu_),
      timeStamp_(other.timeStamp_),
      shares_(other.shares_) {
  setIdentity();
}

// Must run after each change to name_ or type_, because tables file and look up records by the key
// made here.
void FairShareData::setIdentity() {
  key_ = FairShare::formKey(name_, type_);
  fullName_ = key_;
}

// Returns what the value is worth at time t, without changing the record. The decay is
// exponential: with an interval of 1, tau is 1200, so 100 aged by 1200 seconds becomes about 36.8.
// A t at or before the stamp, or an interval of zero or less, gives the value back unchanged.
double FairShareData::decayed(double value, int64_t t) const {
  const int interval = FairShare::fair_share_interval.load();
  if (t <= timeStamp_ || interval <= 0) return value;
  const double tau = static_cast<double>(interval) * 1200.0;
  return value * std::exp(-static_cast<double>(t - timeStamp_) / tau);
}

// A t of 0 stands for the current wall clock. Time never runs backwards here: an older t leaves
// the record as it is.
void FairShareData::update(int64_t t) {
  if (t == 0) t = Clock::current()->wall_s();
  if (t <= timeStamp_) return;
  // Both totals are aged before the stamp moves, since decayed measures the age from timeStamp_.
  cpu_ = decayed(cpu_, t);
  gxu_ = decayed(gxu_, t);
  timeStamp_ = t;
}

// Totals can be added only as of the same moment, so the older side is aged to the newer stamp.
// With an interval of 1, 100 stamped 1000 plus 50 stamped 2200 gives about 36.8 + 50 = 86.8,
// stamped 2200. The other record is not changed, and shares_ takes no part.
void FairShareData::plus(const FairShareData& other) {
  const int64_t t = std::max(timeStamp_, other.timeStamp_);
  update(t);
  cpu_ += other.decayed(other.cpu_, t);
  gxu_ += other.decayed(other.gxu_, t);
}

void FairShareData::minus(const FairShareData& other) {
  const int64_t t = std::max(timeStamp_, other.timeStamp_);
  update(t);
  // Usage stops at zero: taking 8 from 5 leaves 0, not -3.
  cpu_ = std::max(0.0, cpu_ - other.decayed(other.cpu_, t));
  gxu_ = std::max(0.0, gxu_ - other.decayed(other.gxu_, t));
}

// Type, Cpu and Gxu are absent because fetch and do_insert handle them by hand: the type needs a
// check, and the totals travel as float elements.
const RecordField<FairShareData> FairShareData::fields[] = {
    {SPEC_FairShareName, "Name", &FairShareData::name_},
    {SPEC_FairShareTimeStamp, "TimeStamp", &FairShareData::timeStamp_},
    {SPEC_FairShareShares, "Shares", &FairShareData::shares_},
    {SPEC_None, nullptr, &FairShareData::name_},
};

int FairShareData::encode(ZqStream& stream) {
  return route_variable(stream, SPEC_FairShareName) && route_variable(stream, SPEC_FairShareType) &&
         route_variable(stream, SPEC_FairShareCpu) && route_variable(stream, SPEC_FairShareGxu) &&
         route_variable(stream, SPEC_FairShareTimeStamp) &&
         route_variable(stream, SPEC_FairShareShares);
}

Element* FairShareData::fetch(ZQ_Specification spec) {
  if (auto f = record_fields::find(fields, spec)) return record_fields::fetch(*this, *f);
  switch (spec) {
    case SPEC_FairShareType:
      return Element::allocate_int(type_);
    case SPEC_FairShareCpu:
      return Element::allocate_float(cpu_);
    case SPEC_FairShareGxu:
      return Element::allocate_float(gxu_);
    default:
      return Context::fetch(spec);
  }
}

// The numbered form brings one field per call, so a failure leaves the fields that came earlier in
// place.
int FairShareData::do_insert(ZQ_Specification spec, Element* value) {
  if (value == nullptr) return Context::do_insert(spec, value);
  int rc = 1;
  if (auto f = record_fields::find(fields, spec)) {
    rc = record_fields::insert(*this, *f, value);
  } else {
    switch (spec) {
      case SPEC_FairShareType: {
        int type = 0;
        rc = value->to_int(type);
        // Only the two kinds have keys; anything else from a peer is refused.
        if (rc && type != FairShare::USER && type != FairShare::GROUP) rc = 0;
        if (rc) type_ = type;
        break;
      }
      case SPEC_FairShareCpu:
        rc = value->to_float(cpu_);
        break;
      case SPEC_FairShareGxu:
        rc = value->to_float(gxu_);
        break;
      default:
        return Context::do_insert(spec, value);
    }
  }
  // Name and type may arrive in either order, so the key is rebuilt after each handled field. A
  // USER record given the name "ann" and then the type GROUP goes from USER_ann to GROUP_ann.
  setIdentity();
  return rc;
}

const ContextFieldName* FairShareData::fieldNames() const {
  static const ContextFieldName names[] = {{"Name", SPEC_FairShareName},
                                           {"Type", SPEC_FairShareType},
                                           {"Cpu", SPEC_FairShareCpu},
                                           {"Gxu", SPEC_FairShareGxu},
                                           {"TimeStamp", SPEC_FairShareTimeStamp},
                                           {"Shares", SPEC_FairShareShares},
                                           {nullptr, SPEC_None}};
  return names;
}

// Fields go by position, without numbers, so both ends must keep this order. Type and stamp pass
// through locals and reach the record after everything has arrived and the type is known. The
// other members are read in place, so a failed decode can leave them half changed; the table drops
// such a record.
int FairShareData::routeFastPath(ZqStream& stream) {
  int type = type_;
  int64_t stamp = timeStamp_;
  if (!stream.route(name_) || !stream.route(type) || !routeDouble(stream, cpu_) ||
      !routeDouble(stream, gxu_) || !stream.route(stamp) || !stream.route(shares_))
    return 0;
  if (stream.isDecoding()) {
    if (type != FairShare::USER && type != FairShare::GROUP) return 0;
    type_ = type;
    timeStamp_ = stamp;
    setIdentity();
  }
  return 1;
}

int FairShareData::get_ref(const char* label) {
  return traced_ref(refCount, 1, "FAIRSHARE", [&] { return fullName_; }, label);
}

int FairShareData::rel_ref(const char* label) {
  // The count is held in a local because the record may be gone by the time it is returned.
  // Records that are reference counted must therefore come from new, and a caller must not touch
  // one after giving up its reference.
  const int count = traced_ref(refCount, -1, "FAIRSHARE", [&] { return fullName_; }, label);
  if (count == 0) delete this;
  return count;
}

void FairShareData::registerDefault() {
  context_factory().add_context_allocator(KIND_FairShareData,
                                          []() -> Context* { return new FairShareData; });
}

// ---------------------------------------------------------------------------------------------
// FairShareHashtable

FairShareHashtable::FairShareHashtable(const char* name)
    : name_(name ? name : "NewTable"), records_(19, 0.75f), lock_(1, 0, 0) {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.data());
}

// Clearing takes the write lock, so destruction waits for a current holder; a thread that holds
// this lock itself must release it first.
FairShareHashtable::~FairShareHashtable() {
  string label = name_;
  label += " Destructor";
  clear(label.data());
}

void FairShareHashtable::writeLock(const char* label) {
  if (!label) label = "FairShareHashtable::writeLock";
  // Tested first so that the lock's value is read only when the message would be kept. That value
  // is a snapshot and may have changed by the time it is printed.
  if (Printer::defaultKeeps(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n",
             label, name_.data(), lock_.internal()->value());
  lock_.p();
  if (Printer::defaultKeeps(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", label,
             lock_.internal()->value());
}

void FairShareHashtable::readLock(const char* label) {
  if (!label) label = "FairShareHashtable::readLock";
  if (Printer::defaultKeeps(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n",
             label, name_.data(), lock_.internal()->value());
  lock_.pr();
  if (Printer::defaultKeeps(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n", label,
             lock_.internal()->value());
}

// Serves both kinds of lock: a read and a write lock are given back by the same call.
void FairShareHashtable::releaseLock(const char* label) {
  if (!label) label = "FairShareHashtable::releaseLock";
  if (Printer::defaultKeeps(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n",
             label, name_.data(), lock_.internal()->value());
  lock_.v();
}

// Takes the write lock itself, so a caller already holding it must use do_clear instead.
void FairShareHashtable::clear(const char* label) {
  if (!label) label = "void FairShareHashtable::clear(const char*)";
  writeLock(label);
  do_clear(label);
  releaseLock(label);
}

void FairShareHashtable::do_clear(const char* label) {
  for (auto& node : records_) node.value->rel_ref(label);
  records_.clear();
}

// The pointer is borrowed: no reference is taken, so it is good only while the table is locked,
// unless the caller takes one.
FairShareData* FairShareHashtable::do_find(const string& key) {
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : it->value;
}

// The caller's record is never kept: its usage is merged into the stored one, or a copy is stored.
// The copy is a plain FairShareData even when the record is of a derived class.
void FairShareHashtable::do_add(const FairShareData* record, const char* label) {
  if (!record) return;
  if (FairShareData* stored = do_find(record->fairShareKey())) {
    stored->plus(*record);
    return;
  }
  FairShareData* copy = new FairShareData(*record);
  copy->get_ref(label);
  records_.insert(copy->fairShareKey(), copy);
}

void FairShareHashtable::do_add(FairShareHashtable* other, const char* label) {
  // Adding a table to itself would double its usage, so it is ignored. The other table is not
  // locked here either.
  if (!other || other == this) return;
  for (auto& node : other->records_) do_add(node.value, label);
}

// Unlike do_add, this shares the record itself and replaces one with the same key without merging.
void FairShareHashtable::do_insert(FairShareData* record, const char* label) {
  if (!record) return;
  // Taken before the old reference is dropped, so that inserting the record already stored is
  // harmless: its count goes from 1 to 2 and back, and never reaches 0.
  record->get_ref(label);
  FairShareData* was = do_find(record->fairShareKey());
  records_.insert(record->fairShareKey(), record);
  if (was) was->rel_ref(label);
}

int FairShareHashtable::routeFastPath(ZqStream& stream, const char* label) {
  return routeFastPath(stream, label, kMaxTableRecords);
}

int FairShareHashtable::routeFastPath(ZqStream& stream, const char* label, int maxRecords) {
  if (!label) label = "FairShareHashtable::routeFastPath";
  if (stream.isEncoding()) {
    int count = static_cast<int>(records_.size());
    if (!stream.route(count)) return 0;
    for (auto& node : records_)
      if (!node.value->routeFastPath(stream)) return 0;
    return 1;
  }
  if (!stream.isDecoding()) return 1;
  int count = 0;
  if (!stream.route(count)) return 0;
  // A caller's maxRecords can tighten the limit but not raise it above kMaxTableRecords.
  if (count < 0 || count > maxRecords || count > kMaxTableRecords) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: A table of %d records for %s is refused.\n", label,
             count, name_.data());
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    Context* made = Context::allocate_for_decode(stream, KIND_FairShareData);
    FairShareData* record = dynamic_cast<FairShareData*>(made);
    if (record == nullptr) {
      Element::free_elem(made);
      return 0;
    }
    // This reference belongs to the loop. When it is dropped below, a merged or failed record is
    // deleted, while a newly inserted one lives on through the table's own reference. Records read
    // before a failure stay in the table.
    record->get_ref(label);
    int ok = record->routeFastPath(stream);
    // A new key keeps the decoded record itself, of the class the program registered.
    if (ok) {
      if (FairShareData* stored = do_find(record->fairShareKey()))
        stored->plus(*record);
      else
        do_insert(record, label);
    }
    record->rel_ref(label);
    if (!ok) return 0;
  }
  return 1;
}
