#pragma once
// A checkpoint event of a step, as the starter reports it to the job queue daemon.
#include "lib/model/RecordFields.h"

class Step;

class CkptUpdateData : public ModelRecord {
 public:
  enum Event { REQUEST = 0, START = 1, FAILED = 2, END = 3, START_FAILURE = 4 };
  ZQ_Type sub_type() const override { return KIND_CkptUpdateData; }
  const char* type_name() const override { return "CkptUpdateData"; }
  int encode(ZqStream& stream) override { return record_fields::encode(*this, fields, stream); }
  int routeFastPath(ZqStream& stream) override {
    return record_fields::fastPath(*this, fields, stream);
  }
  ZQ_RECORD_FIELDS(CkptUpdateData)

  // The daemons that act on the event override these.
  virtual int requestCkpt(Step*) { return 1; }
  virtual int processCkptStartFail(Step*) { return 0; }

  string stepId;
  int event = REQUEST;
  int returnCode = 0;
  int64_t eventTime = 0;
  string ckptFile;
  string errorText;
};
