#include "lib/model/CkptUpdateData.h"

#include "lib/model/Step.h"

const RecordField<CkptUpdateData> CkptUpdateData::fields[] = {
    {SPEC_CkptStepId, "StepId", &CkptUpdateData::stepId},
    {SPEC_CkptEvent, "Event", &CkptUpdateData::event},
    {SPEC_CkptReturnCode, "ReturnCode", &CkptUpdateData::returnCode},
    {SPEC_CkptEventTime, "EventTime", &CkptUpdateData::eventTime, true},
    {SPEC_CkptFile, "CkptFile", &CkptUpdateData::ckptFile},
    {SPEC_CkptErrorText, "ErrorText", &CkptUpdateData::errorText},
    {SPEC_CkptStartTime, "StartTime", &CkptUpdateData::startTime, true},
    {SPEC_CkptEndTime, "EndTime", &CkptUpdateData::endTime, true},
    {SPEC_CkptPrimaryError, "PrimaryError", &CkptUpdateData::primaryError},
    {SPEC_CkptSecondaryError1, "SecondaryError1", &CkptUpdateData::secondaryError1},
    {SPEC_CkptSecondaryError2, "SecondaryError2", &CkptUpdateData::secondaryError2},
    {SPEC_CkptExtraError, "ExtraError", &CkptUpdateData::extraError},
    {SPEC_CkptMessage, "Message", &CkptUpdateData::message},
    {SPEC_CkptAnswer, "Answer", &CkptUpdateData::answer},
    {SPEC_CkptTerminate, "Terminate", &CkptUpdateData::terminate},
    {SPEC_None, nullptr, &CkptUpdateData::event},
};
ZQ_RECORD_FIELDS_BODY(CkptUpdateData)

const char* CkptUpdateData::eventName(int e) {
  static const char* const names[] = {"REQUEST", "START", "FAILED", "END", "START_FAILURE"};
  return e >= REQUEST && e <= START_FAILURE ? names[e] : "UNKNOWN";
}

int CkptUpdateData::processData(Step* step) {
  if (step == nullptr) return -1;
  switch (event) {
    case REQUEST:
      answer = requestCkpt(step);
      return answer;
    case START:
      return processCkptStart(step);
    case FAILED:
    case END:
      return processCkptEnd(step);
    case START_FAILURE:
      return processCkptStartFail(step);
    default:
      return -1;
  }
}

// The step's checkpoint fields are reached by their numbers, as a step of any program's class
// holds them.
int CkptUpdateData::processCkptStart(Step* step) {
  return step->insert(SPEC_StepCkptInProgress, Element::allocate_int(1)) &&
                 step->insert(SPEC_StepCkptTime, Element::allocate_date(startTime))
             ? 1
             : 0;
}

int CkptUpdateData::processCkptEnd(Step* step) {
  Element* mark = step->fetch(SPEC_StepCkptInProgress);
  int was = 0;
  if (mark) {
    mark->to_int(was);
    mark->deallocate();
  }
  if (!was) return 0;
  return step->insert(SPEC_StepCkptInProgress, Element::allocate_int(0)) ? 1 : 0;
}
