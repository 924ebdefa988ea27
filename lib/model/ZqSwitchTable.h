#pragma once
// One switch table of a parallel step: for one communication protocol, per entry the adapter
// window a task uses, the logical id (lid) of the adapter that holds it and the adapter's
// network. Built by the job queue daemon from the step's adapter usages and loaded by the
// starters on their switch adapters.
#include <cstdint>

#include "lib/model/RecordFields.h"
#include "lib/util/SimpleVector.h"

class ZqSwitchTable : public ModelRecord {
 public:
  enum Protocol { MPI = 0, TRUX = 1, MPI_TRUX = 2 };

  ZqSwitchTable() : windowIds(0, 5), lids(0, 5), networkIds(0, 5) {}
  ZQ_Type sub_type() const override { return KIND_ZqSwitchTable; }
  const char* type_name() const override { return "ZqSwitchTable"; }
  int encode(ZqStream& stream) override;
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(ZqSwitchTable)

  Element* key() { return Element::allocate_int(protocol); }
  int matches(Element*) { return 0; }
  int enableRoute() { return 1; }

  // "MPI", "TRUX", "MPI_TRUX"; the empty text for any other value.
  static const char* protocolName(int protocol);
  const char* protocolName() const { return protocolName(protocol); }
  // The protocol for a protocol name (letter case ignored); -1 for none.
  static int protocolFromName(const char* name);

  int entryCount() const { return windowIds.size(); }
  void addEntry(int window, int lid, int64_t network);
  // The network of the first entry, 0 when there is none.
  int64_t networkId() const { return networkIds.size() > 0 ? networkIds[0] : 0; }
  // 1 when an entry names the adapter lid.
  int hasLid(int lid) const;
  // "protocol <name>: <n> entries" and then " (window,lid,network)" per entry, into out.
  string& format(string& out) const;

  int protocol = MPI;
  Vector<int> windowIds;
  Vector<int> lids;
  Vector<int64_t> networkIds;

 protected:
  Element* fetchMore(ZQ_Specification spec) override;
  int insertMore(ZQ_Specification spec, Element* value) override;
};
