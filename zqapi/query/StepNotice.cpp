/*
 * Carries a short notice about a job step over a TCP connection, proven by a munge credential. The
 * receiver speaks first, with a fresh challenge on one line; the sender replies with a token, a
 * blank and a credential whose payload repeats the challenge, and closes. step_notice_receive then
 * checks token, credential, payload and user id in that order. It returns 1 for a plain notice, 2
 * for a failure notice and 0 for a refused one.
 */
#include "lib/query/StepNotice.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "zqapi/identity/Proof.h"
#include "zqapi/net/Munge.h"

// Both tokens have the same length, because the receiver cuts the notice at one fixed position for
// either.
const char ZQ_STEP_NOTICE_TOKEN[] = "ZQSTEP";
const char ZQ_STEP_FAILURE_TOKEN[] = "ZQFAIL";

namespace {

// Sender and receiver build the payload from these same prefixes, trailing blank included, and
// compare it byte by byte.
const char* const kPayload = "zorq-stepnotice ";
const char* const kFailurePayload = "zorq-stepnotice-failed ";

// Waits until fd is readable (or writable) within the notice's wait; false on time-out.
bool ready(int fd, short what) {
  pollfd p{fd, what, 0};
  int n;
  do {
    n = poll(&p, 1, ZQ_STEP_NOTICE_WAIT_S * 1000);
  } while (n < 0 && errno == EINTR);
  // poll also gives 1 for an error or a hang-up; the recv or send that follows then shows it.
  return n == 1;
}

// Reads until a newline (stop_at_newline) or the end, at most max bytes; false on a
// time-out, an error or more than max bytes.
bool readBounded(int fd, std::string& out, size_t max, bool stop_at_newline) {
  char buf[256];
  while (true) {
    if (!ready(fd, POLLIN)) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The end of the stream counts as success even if no newline came, so a caller that needs one
    // must look for it, as sendNotice does.
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    // The test follows the append, so on this failure out may hold up to 256 bytes more than max.
    if (out.size() > max) return false;
    if (stop_at_newline && out.find('\n') != std::string::npos) return true;
  }
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    if (!ready(fd, POLLOUT)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process. send may take just a part, hence the loop over done.
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

// Connects to host_port, takes its challenge and writes token, a blank and a credential over
// what payload(challenge) gives.
int sendNotice(const char* host_port, const char* token,
               const std::function<std::string(const std::string&)>& payload, string& why) {
  const std::string hp = host_port ? host_port : "";
  // The last colon splits, so an IPv6 address works without brackets: "::1:7000" gives host "::1"
  // and port "7000".
  const size_t colon = hp.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == hp.size()) {
    why = ("\"" + hp + "\" is not host:port").c_str();
    return -1;
  }
  const std::string host = hp.substr(0, colon), port = hp.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    why = (host + ": " + gai_strerror(rc)).c_str();
    return -1;
  }
  int fd = -1;
  // Tries the addresses in turn; a failed connect sets fd back to -1, which keeps the loop going
  // to the next one.
  for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) {
    why = ("cannot connect to " + hp + ": " + strerror(errno)).c_str();
    return -1;
  }
  std::string challenge;
  int rc = -1;
  if (!readBounded(fd, challenge, 128, true) || challenge.find('\n') == std::string::npos) {
    why = ("no challenge from " + hp).c_str();
  } else {
    // Cuts off the newline and whatever follows, because the receiver compares with the bare
    // challenge.
    challenge.resize(challenge.find('\n'));
    string cred, err;
    if (munge_make_credential(string(payload(challenge).c_str()), cred, err, PROOF_TTL_S) != 0) {
      why = err;
    } else if (!writeAll(fd, std::string(token) + " " + cred.data())) {
      why = ("cannot write the notice to " + hp).c_str();
    } else {
      rc = 0;
    }
  }
  // The receiver reads up to the end of the stream, so closing is what completes the notice.
  shutdown(fd, SHUT_RDWR);
  close(fd);
  return rc;
}

}  // namespace

int step_notice_send(const char* host_port, string& why) {
  return sendNotice(host_port, ZQ_STEP_NOTICE_TOKEN,
                    [](const std::string& challenge) { return kPayload + challenge; }, why);
}

int step_notice_send_failure(const char* host_port, const char* step, const char* message,
                             string& why) {
  const std::string id = step ? step : "", text = message ? message : "";
  // The receiver takes the id from the blank after the challenge to the first newline, so a
  // newline inside it would cut it short.
  if (id.empty() || id.find_first_of(" \n") != std::string::npos) {
    why = "no step id to name";
    return -1;
  }
  // What the tool reads must fit its bound with the credential's own size (well under it).
  const std::string shown = text.substr(0, ZQ_STEP_NOTICE_MAX / 4);
  return sendNotice(host_port, ZQ_STEP_FAILURE_TOKEN,
                    [&](const std::string& challenge) {
                      // Challenge c1, step nodea.12.0 and text "no shell" give
                      // "zorq-stepnotice-failed c1 nodea.12.0", a newline and "no shell".
                      return kFailurePayload + challenge + " " + id + "\n" + shown;
                    },
                    why);
}

// why is set when 0 is returned, and message only when 2 is.
int step_notice_receive(int fd, uid_t owner, const char* job, string& why, string& message) {
  const string challenge = fresh_challenge();
  if (!writeAll(fd, std::string(challenge.data()) + "\n")) {
    why = "the sender did not take the challenge";
    return 0;
  }
  std::string notice;
  if (!readBounded(fd, notice, ZQ_STEP_NOTICE_MAX, false)) {
    why = "no notice within the wait, or one too long";
    return 0;
  }
  const bool failure = notice.compare(0, ZQ_STEP_NOTICE_TOKEN_LEN, ZQ_STEP_FAILURE_TOKEN) == 0;
  // The size is tested first, so the index in the last condition lies within the notice.
  if (notice.size() < ZQ_STEP_NOTICE_TOKEN_LEN + 1 ||
      (!failure && notice.compare(0, ZQ_STEP_NOTICE_TOKEN_LEN, ZQ_STEP_NOTICE_TOKEN) != 0) ||
      notice[ZQ_STEP_NOTICE_TOKEN_LEN] != ' ') {
    why = "not a step notice";
    return 0;
  }
  MungeCredential cred;
  string err;
  const std::string token = notice.substr(ZQ_STEP_NOTICE_TOKEN_LEN + 1);
  const MungeResult r = munge_check_credential(token.c_str(), cred, err);
  if (r != MungeResult::Ok) {
    why = string("the notice's proof is ") + munge_result_text(r);
    return 0;
  }
  const std::string payload = cred.payload.data() ? cred.payload.data() : "";
  if (!failure) {
    // The challenge is made anew for each call, so a credential from an earlier exchange does not
    // match.
    if (payload != kPayload + std::string(challenge.data())) {
      why = "the notice's proof was made for another exchange";
      return 0;
    }
    // Besides the owner, root may send the notice.
    if (cred.uid != owner && cred.uid != 0) {
      why = "the notice comes from another user";
      return 0;
    }
    return 1;
  }
  // Only the job queue daemon says that a step's monitor cannot run, and only of our job.
  const std::string head = kFailurePayload + std::string(challenge.data()) + " ";
  const size_t nl = payload.find('\n');
  if (payload.compare(0, head.size(), head) != 0 || nl == std::string::npos) {
    why = "the failure notice's proof was made for another exchange";
    return 0;
  }
  if (cred.uid != 0) {
    why = "the failure notice does not come from the job queue daemon";
    return 0;
  }
  const std::string step = payload.substr(head.size(), nl - head.size());
  const std::string prefix = std::string(job ? job : "") + ".";
  // For job nodea.12 the prefix is "nodea.12.": step nodea.12.0 passes, nodea.120.0 fails on the
  // closing dot, and nodea.12.0.1 fails on its extra dot. A null or empty job leaves just ".",
  // which the size test refuses.
  if (prefix.size() < 2 || step.compare(0, prefix.size(), prefix) != 0 ||
      step.find('.', prefix.size()) != std::string::npos) {
    why = ("the failure notice names step " + step + ", which is not of this job").c_str();
    return 0;
  }
  message = payload.substr(nl + 1).c_str();
  return 2;
}

// Compares exactly, case included; null is not final.
bool step_notice_final_state(const char* state_name) {
  if (state_name == nullptr) return false;
  for (const char* s : {"Completed", "Removed", "Not Run", "Canceled", "Terminated"})
    if (strcmp(state_name, s) == 0) return true;
  return false;
}
