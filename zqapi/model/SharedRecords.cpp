/*
 * Registers the shared record kinds through one call, handing most to their own modules and adding
 * here the allocator that makes an empty Reservation when a KIND_Reservation context is needed.
 */
#include "lib/model/SharedRecords.h"

#include "lib/model/FairShare.h"
#include "lib/model/Grallix.h"
#include "lib/model/Job.h"
#include "lib/model/ParmRecord.h"
#include "lib/model/Reservation.h"
#include "lib/model/ZqMachine.h"
#include "zqapi/object/ContextFactory.h"

void register_shared_records() {
  register_jobstep_records();
  ZqMachine::register_model_kinds();
  FairShareData::registerDefault();
  gx_register_records();
  register_parameter_records();
  context_factory().add_context_allocator(KIND_Reservation,
                                          []() -> Context* { return new Reservation; });
}
