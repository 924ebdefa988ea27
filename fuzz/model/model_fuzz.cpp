// Feeds arbitrary bytes to the data model's decoders: any record the factory knows (jobs with
// their steps, nodes, tasks and machine lists, machines, reservations, fair-share records),
// a job and a step in the positional form, a reservation in the field form, a fair-share
// table in the positional form and a Grallix machine in its positional form with its detail. The first byte chooses the decoder and whether the rest is
// one record body (the record marking added here) or raw record-marked bytes. Beyond crashes,
// leaks and undefined behaviour it checks that what a decode produced encodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/model/FairShare.h"
#include "lib/model/Grallix.h"
#include "lib/model/Job.h"
#include "lib/model/Reservation.h"
#include "zqapi/log/Printer.h"
#include "zqapi/object/ContextFactory.h"

namespace {

ZqStream* encoder() {
  auto* out = new ZqStream(new MemoryConnection);
  out->encode();
  return out;
}

// A decoded record must encode again; a failure here is the encoder's fault.
void reencode(Context& record, bool fast) {
  ZqStream* out = encoder();
  const int ok = fast ? record.routeFastPath(*out) : record.route(*out);
  delete out;
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Printer::setDefPrinter(nullptr);  // the decoders' log lines would only slow the run
  register_jobstep_records();
  ZqMachine::register_model_kinds();
  FairShareData::registerDefault();
  context_factory().add_context_allocator(KIND_Reservation,
                                          []() -> Context* { return new Reservation; });
  // Machines the receiving process already knows.
  Machine::get_machine("m0");
  Machine::get_machine("m1");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const bool raw = control & 1;
  const int target = (control >> 1) & 7;
  const bool store = control & 0x10;

  std::vector<char> bytes;
  if (!raw) {
    uint32_t header = 0x80000000u | static_cast<uint32_t>(size - 1);
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<char>(header >> shift));
  }
  bytes.insert(bytes.end(), data + 1, data + size);
  ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  in.decode();
  in.skiprecord();
  if (store) in.setRouteFlag(Job::STORE_ROUTE);

  switch (target) {
    case 0:
    case 1: {
      Element* element = nullptr;
      if (Element::route_decode(in, element) && element) {
        ZqStream* out = encoder();
        if (store) out->setRouteFlag(Job::STORE_ROUTE);
        const int ok = Element::route_element(*out, element);
        delete out;
        if (!ok) abort();
      }
      Element::free_elem(element);
      break;
    }
    case 2: {
      Job* job = new Job;
      job->get_ref("fuzz");
      if (job->routeFastPath(in)) reencode(*job, true);
      job->rel_ref("fuzz");
      break;
    }
    case 3: {
      Step* step = new JobStep;
      step->get_ref("fuzz");
      if (step->routeFastPath(in)) reencode(*step, true);
      step->rel_ref("fuzz");
      break;
    }
    case 4: {
      Reservation* reservation = new Reservation;
      reservation->get_ref("fuzz");
      if (reservation->route(in)) reencode(*reservation, false);
      reservation->rel_ref("fuzz");
      break;
    }
    case 6: {
      // The Grallix query's machine and, in the same bytes, its detail.
      GxMachine* machine = new GxMachine;
      machine->get_ref("fuzz");
      in.setRouteFlag(0x38000096);
      if (machine->routeFastPath(in) && machine->routeDetail(in)) {
        ZqStream* out = encoder();
        const int ok = machine->routeFastPath(*out) && machine->routeDetail(*out);
        delete out;
        if (!ok) abort();
      }
      machine->rel_ref("fuzz");
      break;
    }
    default: {
      FairShareHashtable table("fuzz");
      if (table.routeFastPath(in, "fuzz")) {
        ZqStream* out = encoder();
        const int ok = table.routeFastPath(*out, "fuzz");
        delete out;
        if (!ok) abort();
      }
      table.clear("fuzz");
      break;
    }
  }
  return 0;
}
