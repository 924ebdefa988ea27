/*
 * Brings a daemon's answers about a submitted job back to the tool that waits for them. The tool
 * starts a SubmitReturnListener, names its job with expect and fetches texts with next, while the
 * listener's thread checks and queues them in take. zq_send_submit_return is the sending end, and
 * its order of fields must match the one take reads. Job id and queue are shared under one mutex.
 */
#include "lib/query/SubmitReturn.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "lib/stream/ZqStream.h"
#include "lib/trans/Identity.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/query/Exchange.h"

namespace {
constexpr int RETURN_NUMBER = 136;
// Bytes of one text: the daemons' messages are a few lines.
constexpr int MAX_TEXT = 16 * 1024;

// Root or the daemons' configured user. Not the library's daemon-user test, which also
// counts the process's own user: in a tool that is the user, who could then speak for the
// daemon.
bool daemonUser(uid_t uid) {
  if (uid == 0) return true;
  const string admin =
      ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("ZORQ_USERID", "zorq") : string("zorq");
  passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // An unknown user name leaves found null and so counts as no match.
  return getpwnam_r(admin.data(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
         found->pw_uid == uid;
}
}  // namespace

SubmitReturnListener::SubmitReturnListener(Machine* from) : from_(from) {}

SubmitReturnListener::~SubmitReturnListener() { stop(); }

bool SubmitReturnListener::start(std::string& why) {
  return listener_.start(RETURN_NUMBER, from_, from_,
                         [this](ZqStream& s, const ProvenIdentity& id) { take(s, id); }, why);
}

int SubmitReturnListener::port() const { return listener_.port(); }

// Until this is called job_ is empty and take refuses every answer, so the job must be named
// before its answers can be received.
void SubmitReturnListener::expect(const std::string& job) {
  std::lock_guard<std::mutex> l(m_);
  job_ = job;
}

// Gives the texts in order of arrival, one per call. On a time-out it returns false and leaves out
// as it was.
bool SubmitReturnListener::next(SubmitReturnText& out, int seconds) {
  std::unique_lock<std::mutex> l(m_);
  if (!cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return !texts_.empty(); }))
    return false;
  out = texts_.front();
  texts_.erase(texts_.begin());
  return true;
}

void SubmitReturnListener::stop() { listener_.stop(); }

void SubmitReturnListener::take(ZqStream& s, const ProvenIdentity& id) {
  // The sender's user is checked before anything is read from the record.
  if (!daemonUser(id.uid)) {
    dprintfx(D_FULLDEBUG, "%s: an answer from %s on %s was refused.\n", dprintf_command(),
             id.user.data(), id.host.data());
    return;
  }
  s.decode();
  // The extra 1024 bytes leave room for the other fields beside a text of full length.
  s.setDecodeLimit(MAX_TEXT + 1024);
  string job, text;
  SubmitReturnText r;
  if (!s.route(job) || !s.route(r.kind) || !s.route(r.command) || !s.route(r.rc) ||
      !s.route(text) || text.length() > MAX_TEXT)
    return;
  {
    // This lock ends with its block, so the answer written below does not keep next or expect
    // waiting.
    std::lock_guard<std::mutex> l(m_);
    if (job_.empty() || job_ != job.data()) {
      dprintfx(D_FULLDEBUG, "%s: an answer for job %s was refused.\n", dprintf_command(),
               job.data());
      return;
    }
  }
  r.text = text.data();
  s.encode();
  int one = 1;
  if (s.route(one)) s.endofrecord(1);
  std::lock_guard<std::mutex> l(m_);
  texts_.push_back(r);
  cv_.notify_all();
}

// Returns 1 only if the tool confirmed the answer. A refusal in take sends nothing back, so it
// ends as 0 here.
int zq_send_submit_return(const char* host, int port, uid_t owner, const char* job, int kind,
                          int command, int rc, const char* text) {
  if (job == nullptr || host == nullptr || *host == '\0' || port <= 0 || port > 65535) return 0;
  string why;
  bool reached = false;
  std::unique_ptr<ZqStream> to = connect_to_waiting_tool(host, port, RETURN_NUMBER, owner, reached, why);
  if (to == nullptr) {
    if (!reached)
      dprintfx(D_ALWAYS, "(VERIDO) %s: Cannot reach the submitting tool on %s port %d: %s.\n", job,
               host, port, why.data());
    else
      dprintfx(D_ALWAYS, "(VERIDO) %s: The submitting tool on %s port %d is refused: %s.\n", job,
               host, port, why.data());
    return 0;
  }
  ZqStream& s = *to;
  string id = job;
  // Cut to the length take accepts: of 20000 bytes the first 16384 are sent, where the full text
  // would be refused.
  string t = text ? string(std::string(text).substr(0, MAX_TEXT).c_str()) : string();
  int k = kind, cmd = command, code = rc, answer = 0;
  if (!s.route(id) || !s.route(k) || !s.route(cmd) || !s.route(code) || !s.route(t) ||
      !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Cannot send an answer to the submitting tool on %s.\n", job,
             host);
    return 0;
  }
  s.decode();
  if (!s.route(answer) || answer != 1) return 0;
  return 1;
}

int zq_submit_return_wait() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("SUBMIT_REMOTE_WAIT", 600, 1)
                                : 600;
}
