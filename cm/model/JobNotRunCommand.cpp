/*
 * Sends one refused step's id and messages to its job queue daemon and waits for the answer.
 * status ends nonzero only when sending and receiving both worked and the answer was 1.
 */
#include "cm/model/JobNotRunCommand.h"

#include "cm/model/cmStep.h"
#include "lib/trans/Machine.h"
#include "zqapi/log/Debug.h"

// The messages are copied here, so they must be on the step before the order is built.
JobNotRunCommand::JobNotRunCommand(cmStep* step)
    : OutboundTransAction(65, SOCKET_STREAM),
      step_(step),
      step_id_(step->id()),
      messages_(step->getMessages()) {}

void JobNotRunCommand::do_command() {
  const char* machine = peerMachine() ? peerMachine()->name().data() : "an unknown machine";
  dprintfx(D_FULLDEBUG, "Sent JOB_NOTRUN (%d) for %s\n", number(), step_id_.data());
  ZqStream* s = transactionStream();
  s->encode();
  status = s->route(step_id_) && s->route(messages_) && s->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "Cannot send JOB_NOTRUN data to schedd on %s\n", machine);
    return;
  }
  s->decode();
  int ack = -1;
  status = s->route(ack) && s->skiprecord();
  if (!status) {
    dprintfx(D_ALWAYS, "Error receiving JOB_NOTRUN ack from %s\n", machine);
    return;
  }
  if (ack != 1) status = 0;
}
