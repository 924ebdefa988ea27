#pragma once
// The records in which a daemon sends the outcome of a relayed command or query back to the
// program that waits for it, with the objects a query found.
#include "lib/model/Job.h"
#include "lib/model/ParmRecord.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqMachine.h"

class GxMachine;

class ReturnData : public ParmRecord {
 public:
  // Made at the current wall-clock time; the creator takes the first reference.
  ReturnData();
  ZQ_Type sub_type() const override { return KIND_ReturnData; }
  const char* type_name() const override { return "ReturnData"; }
  ZQ_PARM_FIELDS(ReturnData)

  // The trace line of the relays: "ReturnData data members: rc = ..." with every field.
  string membersText() const;

  int rc = 1;
  string desthostname;  // host of the waiting process
  string jobId;         // a moved job's id
  int socketport = -1;  // port of the waiting process
  int cmd = -1;         // the command or query transaction answered
  int type = 0;
  int flags = 0;        // 1: the record is complete
  int64_t timestamp;    // made at (seconds)
  string messages;
  string sourceSchedd;  // the job queue daemon a moved job came from
};

class ModifyReturnData : public ReturnData {
 public:
  ZQ_Type sub_type() const override { return KIND_ModifyReturnData; }
  const char* type_name() const override { return "ModifyReturnData"; }
  ZQ_PARM_FIELDS(ModifyReturnData)

  Vector<string> texts{0, 5};
  Vector<int> codes{0, 5};
  Vector<string> moreTexts{0, 5};
};

// A result that holds records of one class, each with a reference.
template <class T, ZQ_Type Kind, ZQ_Specification Spec>
class HeldReturnData : public ReturnData {
 public:
  ZQ_Type sub_type() const override { return Kind; }
  int decode(ZQ_Specification spec, ZqStream& stream) override {
    if (spec == Spec) return records.route(stream, type_name());
    return ReturnData::decode(spec, stream);
  }
  // The records are the only thing that follows the fields.
  int encode(ZqStream& stream) override {
    int number = Spec;
    return ReturnData::encode(stream) && stream.route(number) &&
                   records.route(stream, type_name())
               ? 1
               : 0;
  }
  HeldRecords<T> records;

 protected:
  void describeChildren(string& out) const override {
    out += "  Records: ";
    parm_fields::appendValue(out, records.size());
    out += "\n";
  }
};

class QJobReturnData : public HeldReturnData<Job, KIND_QJobReturnData, SPEC_QJobReturnJobs> {
 public:
  const char* type_name() const override { return "QJobReturnData"; }
};
class QmachineReturnData
    : public HeldReturnData<ZqMachine, KIND_QmachineReturnData, SPEC_QmachineReturnMachines> {
 public:
  const char* type_name() const override { return "QmachineReturnData"; }
};
class QclusterReturnData
    : public HeldReturnData<ZqCluster, KIND_QclusterReturnData, SPEC_QclusterReturnClusters> {
 public:
  const char* type_name() const override { return "QclusterReturnData"; }
};

class QMclusterReturnData
    : public HeldReturnData<ZqMCluster, KIND_QMclusterReturnData, SPEC_QMclusterReturnClusters> {
 public:
  const char* type_name() const override { return "QMclusterReturnData"; }
  int encode(ZqStream& stream) override;
  int do_insert(ZQ_Specification spec, Element* value) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override;

  string version;  // the peer job queue daemon's version
};

// The Grallix machine travels in its positional form: a machine record is too large for
// field-by-field routing.
class QgxReturnData : public ReturnData {
 public:
  ~QgxReturnData() override;
  ZQ_Type sub_type() const override { return KIND_QgxReturnData; }
  const char* type_name() const override { return "QgxReturnData"; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;

  // Takes a reference on the machine (null drops the one held).
  void setMachine(GxMachine* machine);
  GxMachine* machine() const { return machine_; }

 private:
  GxMachine* machine_ = nullptr;
};

// A class query's answer: per class of the answering cluster its name, maximum and free
// slots and constraint, and the names of this cluster's classes.
class QclassReturnData : public ReturnData {
 public:
  ZQ_Type sub_type() const override { return KIND_QclassReturnData; }
  const char* type_name() const override { return "QclassReturnData"; }
  ZQ_PARM_FIELDS(QclassReturnData)

  Vector<string> classNames{0, 5};
  Vector<int> maxSlots{0, 5};
  Vector<int> freeSlots{0, 5};
  Vector<int> constraints{0, 5};
  Vector<string> localClassNames{0, 5};
};
