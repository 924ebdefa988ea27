/*
 * Serves one request for a history file: picks the file, reopens it under its lock, sends its
 * bytes and cuts it to zero length once the peer confirms. Each early exit sends at most one
 * negative int and leaves the contents as they were.
 */
#include "schedd/intake/GetHistory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/stream/SpoolFileTransfer.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

namespace {

// The result becomes the transaction's status: a refusal that reaches the peer gives 1, a failed
// send 0.
bool answer(ZqStream& s, int value) {
  s.encode();
  return s.route(value) && s.endofrecord(1);
}

}  // namespace

void GetHistoryInboundTransaction::do_command() {
  static const char* const fn = "virtual void GetHistoryInboundTransaction::do_command()";
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  dprintfx(D_ENTRY, "@@@ GetHistory\n");
  int which = 0;
  s.decode();
  if (remoteVersion() > 89 && !s.route(which)) {
    dprintfx(D_ALWAYS, "GET_HISTORY: Cannot receive the kind of history file.\n");
    status = 0;
    return;
  }
  HistoryFile* file = nullptr;
  if (which != 0) {
    dprintfx(D_SCHEDD, "GET_HISTORY(RES): get reservation history file.\n");
    file = d->reservationHistoryFile;
  } else {
    dprintfx(D_SCHEDD, "GET_HISTORY: get job history file.\n");
    file = d->jobHistoryFile;
  }
  if (file == nullptr) {
    dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
    status = answer(s, -2);
    return;
  }
  // Taken after the null check because the lock belongs to the file object; the guard frees it on
  // every return below.
  ScheddLockGuard g(file->lock(), fn, "History File Lock");
  file->close();
  struct stat st{};
  if (file->open() != 0 || fstat(file->fd(), &st) != 0) {
    dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
    status = answer(s, -2);
    return;
  }
  if (st.st_size == 0) {
    dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
    status = answer(s, -1);
    return;
  }
  s.skiprecord();
  s.encode();
  int one = 1;
  int ack = 0;
  // Stays 0 when the sending fails, the peer's answer cannot be read or that answer is 0, so the
  // records are kept for a later request; an ack of 1 sets it.
  int truncate = 0;
  int64_t sent = 0;
  if (!s.route(one) || !SpoolFileTransfer::sendFile(s, file->path(), file->fd(), sent) ||
      !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
  } else {
    dprintfx(D_SCHEDD, "GET_HISTORY: Sent %lld bytes.\n", static_cast<long long>(sent));
    s.decode();
    if (s.route(ack) && ack != 0) truncate = 1;
  }
  dprintfx(D_SCHEDD, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", truncate, ack,
           remoteVersion());
  // Only what was sent is dropped: nothing is appended while the lock is held.
  if (truncate && ftruncate(file->fd(), 0) != 0)
    dprintfx(D_ALWAYS, "GET_HISTORY: Cannot empty %s: %s.\n", file->path().data(),
             strerror(errno));
  status = 1;
}
