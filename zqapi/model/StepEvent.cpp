#include "lib/model/StepEvent.h"

#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"

namespace step_event {

int send(ZqStream& s, const string& jobId, const string& stepId, Step& step, int* which) {
  int failed = 0;
  string job = jobId, id = stepId;
  Element* e = &step;
  s.encode();
  if (!s.route(job))
    failed = 1;
  else if (!s.route(id))
    failed = 2;
  else if (!Element::route_element(s, e))
    failed = 3;
  else if (!s.endofrecord(1))
    failed = 4;
  if (which != nullptr) *which = failed;
  return failed == 0;
}

int receive(ZqStream& s, string& jobId, string& stepId, Step*& step) {
  step = nullptr;
  s.decode();
  Element* e = nullptr;
  if (!s.route(jobId) || !s.route(stepId) || !Element::route_decode(s, e)) return 0;
  auto* got = dynamic_cast<Step*>(e);
  if (got == nullptr) {
    Element::free_elem(e);
    return 0;
  }
  got->get_ref("step_event");
  step = got;
  return 1;
}

int answer(ZqStream& s, int value) {
  s.encode();
  return s.route(value) && s.endofrecord(1);
}

}  // namespace step_event
