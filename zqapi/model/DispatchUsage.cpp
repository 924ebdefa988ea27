#include "lib/model/DispatchUsage.h"

const RecordField<DispatchUsage> DispatchUsage::fields[] = {
    {SPEC_UsageStepUserTime, "StepUserTime", &DispatchUsage::stepUserTime},
    {SPEC_UsageStepSystemTime, "StepSystemTime", &DispatchUsage::stepSystemTime},
    {SPEC_UsageStepMaxRss, "StepMaxRss", &DispatchUsage::stepMaxRss},
    {SPEC_UsageStarterUserTime, "StarterUserTime", &DispatchUsage::starterUserTime},
    {SPEC_UsageStarterSystemTime, "StarterSystemTime", &DispatchUsage::starterSystemTime},
    {SPEC_UsageStarterMaxRss, "StarterMaxRss", &DispatchUsage::starterMaxRss},
    {SPEC_UsageEventCount, "EventCount", &DispatchUsage::eventCount},
    {SPEC_None, nullptr, &DispatchUsage::eventCount},
};
ZQ_RECORD_FIELDS_BODY(DispatchUsage)
