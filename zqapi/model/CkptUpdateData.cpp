#include "lib/model/CkptUpdateData.h"

const RecordField<CkptUpdateData> CkptUpdateData::fields[] = {
    {SPEC_CkptStepId, "StepId", &CkptUpdateData::stepId},
    {SPEC_CkptEvent, "Event", &CkptUpdateData::event},
    {SPEC_CkptReturnCode, "ReturnCode", &CkptUpdateData::returnCode},
    {SPEC_CkptEventTime, "EventTime", &CkptUpdateData::eventTime, true},
    {SPEC_CkptFile, "CkptFile", &CkptUpdateData::ckptFile},
    {SPEC_CkptErrorText, "ErrorText", &CkptUpdateData::errorText},
    {SPEC_None, nullptr, &CkptUpdateData::event},
};
ZQ_RECORD_FIELDS_BODY(CkptUpdateData)
