#pragma once
// A checkpoint event of a step, as the execute side reports it: a request for permission, the
// start, a failure, the end, or a start that failed. Each daemon derives its own reactions;
// processData picks the one for the event.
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

  // "REQUEST", "START", "FAILED", "END", "START_FAILURE"; "UNKNOWN" otherwise.
  static const char* eventName(int event);
  const char* eventName() const { return eventName(event); }

  // Applies the update to the step (the caller holds the step's write lock) by its event:
  // 0 requestCkpt, whose result becomes the answer; 1 processCkptStart; 2 and 3
  // processCkptEnd; 4 processCkptStartFail. Answers the reaction's result; -1 for a null
  // step or an event that is none (nothing is called).
  int processData(Step* step);

  // The reactions. The base start and end record the checkpoint on the step: the start
  // marks it in progress (StepCkptInProgress) and sets its start time (StepCkptTime); the end
  // clears the mark. Both answer 1 when they changed the step (the caller then stores it),
  // 0 when not.
  virtual int processCkptStart(Step* step);
  virtual int processCkptEnd(Step* step);
  virtual int processCkptStartFail(Step*) { return 0; }
  virtual int requestCkpt(Step*) { return 1; }

  string stepId;
  int event = REQUEST;
  int returnCode = 0;  // 0: the checkpoint succeeded
  int64_t eventTime = 0;
  string ckptFile;
  string errorText;
  int64_t startTime = 0;
  int64_t endTime = 0;
  int primaryError = 0;
  int secondaryError1 = 0;
  int secondaryError2 = 0;
  int extraError = 0;
  string message;
  int answer = 0;     // the result of a request
  int terminate = 0;  // the job ends after the checkpoint
};
