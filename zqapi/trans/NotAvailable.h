#pragma once
// The handler of a transaction whose class a daemon does not have yet: it reads
// nothing of the request, logs the transaction's name and answers one integer,
// NOT_AVAILABLE, in a record of its own. Later is the class the number will run once it
// exists; it only keeps that name in the command table, so that a reader finds the number's
// class with one grep.
#include "lib/frame/NetProcess.h"
#include "lib/trans/TransAction.h"
#include "zqapi/log/Debug.h"

enum { NOT_AVAILABLE = -1 };

template <class Later>
class NotAvailable : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;

  void do_command() override {
    int number = stream().transactionNumber();
    const CommandEntry* entry =
        NetProcess::theNetProcess ? NetProcess::theNetProcess->command(number) : nullptr;
    const char* name = entry && entry->name.length() > 0 ? entry->name.data() : "unknown";
    dprintfx(D_ALWAYS, "%s: transaction %s (%d) is not available.\n",
             NetProcess::theNetProcess ? NetProcess::theNetProcess->myName() : "", name, number);
    int answer = NOT_AVAILABLE;
    stream().encode();
    status = stream().route(answer) && stream().endofrecord(1);
  }
};
