// The reservation calls of the library: the query (127) and the make (123, through the local
// job queue daemon), change (124), remove (125) and bind (126) requests.
#include "lib/query/ZqReservation.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/Step.h"
#include "lib/model/StepCmdParms.h"
#include "lib/object/Element.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/RemoteRelay.h"
#include "lib/query/ToolExchange.h"
#include "lib/query/ZqAdmin.h"
#include "lib/query/ZqSubmit.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/query/Exchange.h"
#include "zqapi/util/Crontab.h"
#include "zqapi/util/DateTime.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/ProcId.h"
#include "zqapi/util/ReservationId.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

constexpr int CONNECT_S = 20, ANSWER_S = 120;
// The job queue daemon waits up to 120 s for the central manager before it answers a make
// request: the tool waits longer, so that the daemon's own answer comes first.
constexpr int MAKE_ANSWER_S = 150;
// A host file larger than this is refused before it is read.
constexpr long MAX_HOST_FILE = 8L << 20;

// Builds a message without the log header and chains it in front of next. The arguments go to a
// printf-style format, so a string object has to be passed as its char pointer.
template <class... A>
ZqError* plain(ZqError* next, const char* fmt, A... args) {
  return new ZqError(D_ALWAYS | D_NOHEADER, 1, next, fmt, args...);
}

// Takes ownership of e: it replaces and deletes what *err held, or is deleted itself when the
// caller wants no errors. *err must therefore be null or a live heap object on entry. The code
// comes back unchanged so that a caller can report and return in one statement.
int fail(ZqError** err, int code, ZqError* e) {
  if (err) {
    delete *err;
    *err = e;
  } else {
    delete e;
  }
  return code;
}

// The interface version and the configuration; 0 when both are there.
int frame(int version, ZqError** err) {
  // Callers may pass a pointer they never initialised; it has to become null before fail runs,
  // because fail deletes whatever it finds there.
  if (err) *err = nullptr;
  const char* me = dprintf_command();
  if (version != ZQ_API_VERSION)
    return fail(err, RESERVATION_BAD_REQUEST,
                plain(nullptr, "%s: The interface version %d is not supported.\n", me, version));
  if (!ApiProcess::create(0)->configured())
    return fail(err, RESERVATION_BAD_REQUEST,
                zq_no_config_error(me));
  return 0;
}


// Stamps the request with the real user id, not the effective one, and with the number of the
// command it goes out under.
void claimCaller(CmdParms& parms, int number) {
  parms.uid = static_cast<int>(getuid());
  parms.userName = user_name_of(getuid());
  parms.cmdNumber = number;
}

// Sends record as number to target and reads the answer with read. The result: 0 when
// read took the answer, RESERVATION_CANT_CONNECT when nothing was sent, else
// RESERVATION_REQUEST_NOT_RECEIVED (sent, nothing confirmed it).
int exchange(int number, Machine* target, int port, Element* record, int answer_s,
             const std::function<bool(ZqStream&)>& read) {
  bool started = false;
  bool sent = false;
  const bool ok = zq_tool_exchange(
      number, target, port, nullptr,
      [&](ZqStream& s) {
        s.encode();
        Element* e = record;
        // Set before the write, not after it: a write that breaks off half way may already have
        // reached the daemon, so it must count as sent and not as a failed connection.
        sent = true;
        if (!Element::route_element(s, e) || !s.endofrecord(1)) return false;
        s.decode();
        return read(s);
      },
      CONNECT_S, answer_s, started);
  if (ok) return 0;
  // The difference matters to the caller: after RESERVATION_CANT_CONNECT the request can be
  // repeated without doubling it, while after RESERVATION_REQUEST_NOT_RECEIVED the daemon may have
  // acted on it.
  return started && sent ? RESERVATION_REQUEST_NOT_RECEIVED : RESERVATION_CANT_CONNECT;
}

// What a failed exchange tells.
int exchangeFailed(ZqError** err, int rc, const char* call, Machine* target, const char* daemon) {
  const char* me = dprintf_command();
  // Only this branch copes with a null target. The message below reads the name directly, which
  // holds because something was sent to that machine first.
  if (rc == RESERVATION_CANT_CONNECT)
    return fail(err, rc,
                plain(nullptr, "%s: The %s on %s could not be reached: %s has sent nothing.\n",
                      me, daemon, target ? target->name().data() : "(none)", call));
  return fail(err, rc,
              plain(nullptr, "%s: The %s on %s did not confirm the request of %s in time.\n", me,
                    daemon, target->name().data(), call));
}

// One request to the central manager that reads one integer.
int askCentralManager(ZqError** err, int number, CmdParms& parms, const char* call) {
  // Another cluster that ZQ_CLUSTER_LIST names is asked through this machine's job queue
  // daemon, never at its central manager.
  const std::string other = zq_named_other_cluster();
  if (!other.empty()) {
    std::string text;
    // The relayed text serves both outcomes: on success it is printed for the user, on failure it
    // becomes the error message. Either way the function ends here, without contacting this
    // cluster's own central manager.
    if (relay_to_cluster(parms, other, -1, text) == 0) {
      if (!text.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s", text.c_str());
      return 0;
    }
    return fail(err, RESERVATION_REQUEST_NOT_RECEIVED, plain(nullptr, "%s", text.c_str()));
  }
  Machine* cm = ApiProcess::create(0)->centralManager();
  if (cm == nullptr)
    return fail(err, RESERVATION_CANT_CONNECT,
                plain(nullptr, "%s: No central manager is known: %s has sent nothing.\n",
                      dprintf_command(), call));
  claimCaller(parms, number);
  int answer = 0;
  const int rc = exchange(number, cm, daemon_port(QUERY_CM), &parms, ANSWER_S,
                          [&](ZqStream& s) { return s.route(answer) != 0; });
  if (rc != 0) return exchangeFailed(err, rc, call, cm, "Zorq_negotiator");
  // Zero is the grant. Any other integer is the manager's own reason and is returned to the caller
  // as it came, with its text in *err.
  if (answer == 0) return 0;
  return fail(err, answer,
              plain(nullptr, "%s: The central manager refused the request: %s.\n",
                    dprintf_command(), reservation_rc(answer)));
}

int badRequest(ZqError** err, ZqError* e) { return fail(err, RESERVATION_BAD_REQUEST, e); }

// A list of names into a record's list; false for an empty or too long name, or too many.
bool fillNames(Vector<string>& into, char** names, ZqError** err, const char* what) {
  // The list is emptied first, so a caller that wants to add names must fill a separate list and
  // merge it. A null array counts as an empty one and succeeds; after a failure the names before
  // the bad one remain in the list.
  into.clear();
  int n = 0;
  for (char** p = names; p && *p; ++p, ++n) {
    const size_t len = strlen(*p);
    // n is the number of names already taken, so exactly ZQ_RES_MAX_NAMES names pass and the next
    // one is refused.
    if (len == 0 || len > ZQ_RES_MAX_NAME || n >= ZQ_RES_MAX_NAMES) {
      badRequest(err, plain(nullptr, "%s: The list of %s holds an empty or too long name, or "
                                     "more than %d names.\n",
                            dprintf_command(), what, ZQ_RES_MAX_NAMES));
      return false;
    }
    into.insert(string(*p));
  }
  return true;
}

// A time text as seconds; false (with *err set) when it is not valid.
bool timeOf(const char* text, int64_t& t, ZqError** err, const char* what) {
  // A negative result marks an invalid text, and t receives it even then, so t may be used only
  // after true. Zero, the start of the epoch, is accepted.
  t = cvt_dateTime_to_utc(text, dprintf_command());
  if (t >= 0) return true;
  badRequest(err, plain(nullptr, "%s: The %s \"%s\" is not a valid date and time.\n",
                        dprintf_command(), what, text));
  return false;
}

// The job step "[host.]jobid.stepid" as the job queue daemons name it; false when it is none.
bool fullStepId(const char* text, string& out) {
  const PROC_ID* id = text ? ConvertToProcId(text) : nullptr;
  // A negative step number means that the text named a job without a step, which is not enough
  // here.
  if (id == nullptr || id->step_number < 0) return false;
  // Two int values take at most 11 characters each; with two dots and the final null that is 25
  // bytes, so 32 suffice. Job 12 and step 0 on host c1 give the tail ".12.0" and the id "c1.12.0".
  char tail[32];
  snprintf(tail, sizeof tail, ".%d.%d", id->job_number, id->step_number);
  out = id->host;
  out += tail;
  return true;
}

// Submits the job command file for a reservation; its first step's id in step, and the line
// that tells the user the job's name in note.
int submitForReservation(const char* path, string& step, ZqError** err, std::string& note) {
  Job* job = nullptr;
  ZqError* e = nullptr;
  const int rc = zq_submit_xtnd(path, nullptr, &job, nullptr, nullptr, ZQ_SUBMIT_FOR_RESERVATION,
                                nullptr, &e, 0);
  if (rc != 0 || job == nullptr) {
    // A failed submit can still hand back a job, and its reference has to be dropped on this path
    // too.
    if (job) job->rel_ref("submitForReservation");
    // The submit's own error e is chained behind the new message, which keeps the detailed reason
    // and passes its ownership on.
    return badRequest(err, plain(e, "%s: The job command file %s was not submitted.\n",
                                 dprintf_command(), path));
  }
  // A successful submit may have left an error object as well; nothing passes it on, so it is
  // deleted here.
  delete e;
  UiLink<Step>* link = nullptr;
  Step* first = job->getFirstJobStep(link);
  if (first == nullptr) {
    job->rel_ref("submitForReservation");
    return badRequest(err, plain(nullptr, "%s: The job command file %s holds no job step.\n",
                                 dprintf_command(), path));
  }
  // The step id and the job name are read while the job is still held, since the step is reached
  // through the job and the reference is given up just below.
  step = first->id();
  note = std::string(dprintf_command()) + ": The job \"" + job->name.data() +
         "\" has been submitted.\n";
  job->rel_ref("submitForReservation");
  return 0;
}

// The outcome of a request that submitted a job: the line naming the job first, then what
// the request answered.
int withJobNote(ZqError** err, int rc, const std::string& note) {
  // An empty note means that no job was submitted, so the result passes through untouched.
  // Otherwise the note goes to the head of the chain with the earlier error behind it. As a result
  // *err can be set although rc is 0, and callers have to judge success by rc.
  if (note.empty()) return rc;
  if (err == nullptr) return rc;
  *err = new ZqError(D_ALWAYS | D_NOHEADER, 0, *err, "%s", note.c_str());
  return rc;
}

// The resources of a host file into hosts.
int hostsFromFile(const char* path, Vector<string>& hosts, ZqError** err) {
  char** names = nullptr;
  string why;
  if (zq_read_host_file(path, &names, why) != 0)
    return badRequest(err, plain(nullptr, "%s: %s\n", dprintf_command(), why.data()));
  const bool ok = fillNames(hosts, names, err, "hosts");
  // The array and each name in it were allocated with the C functions, so they are released with
  // free, whether or not fillNames accepted them.
  for (char** p = names; *p; ++p) free(*p);
  free(names);
  return ok ? 0 : RESERVATION_BAD_REQUEST;
}

// The name of uid's primary group ("" when it has none).
string primaryGroupOf(uid_t uid) {
  struct passwd pw, *found = nullptr;
  struct group gr, *named = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return string("");
  // The group id is taken out before the buffer is used again: the group lookup below overwrites
  // the strings that the password entry points to.
  const gid_t gid = pw.pw_gid;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &named) != 0 || named == nullptr) return string("");
  return string(named->gr_name);
}

}  // namespace

// ---- helpers ----

bool zq_minutes_to_seconds(int64_t minutes, int* seconds) {
  // The range is tested before multiplying, so the product fits an int. INT_MAX / 60 is 35791394,
  // and 35791394 * 60 = 2147483640 still fits, while one minute more would not. Negative minutes
  // are converted as well; a caller that needs a positive value checks that itself. On false,
  // *seconds is left alone.
  if (minutes > INT_MAX / 60 || minutes < INT_MIN / 60) return false;
  *seconds = static_cast<int>(minutes * 60);
  return true;
}

// Returns 0 with an array that ends in a null pointer, which the caller releases name by name and
// then as a whole, or -1 with the reason in why and *names null. Each line holds one host name;
// blank lines and lines starting with # are skipped but still counted, so that a message gives the
// line number an editor shows.
int zq_read_host_file(const char* path, char*** names, string& why) {
  *names = nullptr;
  auto failed = [&](const std::string& text) {
    why = text.c_str();
    return -1;
  };
  if (path == nullptr || *path == '\0') return failed("No host file was named.");
  FILE* f = fopen(path, "r");
  if (f == nullptr)
    return failed(std::string("The host file ") + path + " cannot be read: " + strerror(errno) + ".");
  std::vector<std::string> found;
  std::string line;
  int number = 0;
  long total = 0;
  bool bad = false;
  std::string reason;
  for (int c;;) {
    c = fgetc(f);
    if (c != EOF && c != '\n') {
      // Counted while reading, so the limit also holds for a source whose size cannot be known
      // beforehand. Newlines are not counted: the limit is 8388608 other characters, and the next
      // one ends the reading.
      if (++total > MAX_HOST_FILE) {
        reason = std::string("The host file ") + path + " is too large.";
        bad = true;
        break;
      }
      if (line.size() <= ZQ_RES_MAX_NAME + 2) line.push_back(static_cast<char>(c));
      continue;
    }
    // A file that ends in a newline has no further line. Without this test the end of the file
    // would count as one more, empty line.
    if (c == EOF && line.empty()) break;
    ++number;
    // The carriage return is stripped with the blanks, so a file with CRLF line ends gives the
    // same names. For a line of blanks only, b is npos and the name becomes empty.
    const size_t b = line.find_first_not_of(" \t\r");
    const size_t e = line.find_last_not_of(" \t\r");
    const std::string name = b == std::string::npos ? "" : line.substr(b, e - b + 1);
    line.clear();
    if (!name.empty() && name[0] != '#') {
      // A blank inside what remains means more than one word. "c1 # spare" is therefore refused: #
      // starts a comment only as the first character that is not blank.
      if (name.size() > ZQ_RES_MAX_NAME || name.find_first_of(" \t") != std::string::npos) {
        reason = std::string("Line ") + std::to_string(number) + " of the host file " + path +
                 " does not hold one host name of at most " + std::to_string(ZQ_RES_MAX_NAME) +
                 " characters.";
        bad = true;
        break;
      }
      if (found.size() >= ZQ_RES_MAX_NAMES) {
        reason = std::string("The host file ") + path + " names more than " +
                 std::to_string(ZQ_RES_MAX_NAMES) + " hosts.";
        bad = true;
        break;
      }
      found.push_back(name);
    }
    // Reached after the last line was handled, so a final line without a newline still gives its
    // name.
    if (c == EOF) break;
  }
  // fgetc returns EOF for a read error as well as for the end of the file. Without this check a
  // list cut short by an error would pass as complete.
  if (!bad && ferror(f)) {
    reason = std::string("The host file ") + path + " cannot be read: " + strerror(errno) + ".";
    bad = true;
  }
  fclose(f);
  if (bad) return failed(reason);
  if (found.empty()) return failed(std::string("The host file ") + path + " names no host.");
  // The extra entry stays zero from calloc and is the null pointer that ends the list for its
  // readers.
  char** out = static_cast<char**>(calloc(found.size() + 1, sizeof(char*)));
  if (out == nullptr) return failed("Out of memory.");
  for (size_t i = 0; i < found.size(); ++i) out[i] = strdup(found[i].c_str());
  *names = out;
  return 0;
}

// ---- 127 ----

ZqQueryReservations::ZqQueryReservations() : ZqQuery(OBJECT_KIND, TRANSACTION, 1 << QUERY_CM) {}

// The static cast relies on the list holding nothing but Reservation objects, which readAnswer
// checks by sub_type before it accepts an answer.
Reservation* ZqQueryReservations::firstReservation(int* count, int* rc) {
  return static_cast<Reservation*>(getObjs(QUERY_CM, nullptr, count, rc));
}

Reservation* ZqQueryReservations::nextReservation() { return static_cast<Reservation*>(nextObj()); }

// The answer is a count in a record of its own, followed by that many reservations. The count is
// checked against MAX_RECORDS before anything is decoded, so a damaged number cannot drive the
// loop.
bool ZqQueryReservations::readAnswer(ZqStream& s, std::vector<Element*>& got, int& code) {
  int n = -1;
  if (!s.route(n)) return false;
  if (n < 0 || n > MAX_RECORDS) {
    dprintfx(D_ALWAYS, "The central manager announced %d reservations.\n", n);
    return false;
  }
  if (!s.skiprecord()) return false;
  // Exactly the records announced: one missing or of another kind breaks the answer.
  for (int i = 0; i < n; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return false;
    // Added before the kind is checked, so the caller finds the element in got even when the
    // answer is refused.
    got.push_back(e);
    if (e->sub_type() != KIND_Reservation) return false;
  }
  code = n > 0 ? QUERY_OK : QUERY_NOTHING_FOUND;
  return true;
}

// ---- 123 ----

int zq_init_reservation_param(int version, ZqError** err, ZqReservationParam* parm) {
  if (err) *err = nullptr;
  // A wrong version or a null parameter gives only the code: *err stays null and no message is
  // built.
  if (version != ZQ_API_VERSION || parm == nullptr) return RESERVATION_BAD_REQUEST;
  *parm = ZqReservationParam{};
  return 0;
}

// Checks the parameters into a request record, sends it to the job queue daemon on this host and
// leaves the id of the new reservation in parm->ids. The reservation request goes out only after
// all its parameters have passed, but a job command file is already submitted during the checks.
int zq_make_reservation(int version, ZqError** err, ZqReservationParam* parm) {
  if (int rc = frame(version, err)) return rc;
  const char* me = dprintf_command();
  if (parm == nullptr) return badRequest(err, plain(nullptr, "%s: No request was given.\n", me));
  // Cleared up front so that a failure below leaves no old ids behind. An array from an earlier
  // call is not freed here; its owner has to do that before calling again.
  parm->ids = nullptr;
  auto* request = new ZqMakeReservationParms;
  request->get_ref("zq_make_reservation");
  // Gives the reference back on whichever of the many returns below is taken, so no path needs its
  // own rel_ref.
  struct Release {
    ZqMakeReservationParms* p;
    ~Release() { p->rel_ref("zq_make_reservation"); }
  } release{request};
  std::string note;

  // The conversion refuses what would not fit an int of seconds, the second test refuses zero and
  // negative durations. 90 minutes are sent as 5400 seconds.
  if (!zq_minutes_to_seconds(parm->duration, &request->duration) || parm->duration < 1)
    return badRequest(err, plain(nullptr, "%s: The duration of %d minutes is not valid.\n", me,
                                 parm->duration));
  if (parm->recurrence != nullptr) {
    // With a recurrence the start time is optional and an expiration is allowed. Without one, in
    // the branch below, the start is required and an expiration is refused.
    request->recurrence = crontab_text(*parm->recurrence);
    // Occurrence 0 is the first at or after the start given, else after now.
    if (parm->start_time && *parm->start_time) {
      if (!timeOf(parm->start_time, request->startTime, err, "start time")) return RESERVATION_BAD_REQUEST;
    } else {
      request->startTime = time(nullptr);
    }
    if (parm->expiration && *parm->expiration &&
        !timeOf(parm->expiration, request->expiration, err, "expiration"))
      return RESERVATION_BAD_REQUEST;
  } else {
    // For a bad text timeOf has already set the error, so only a missing start time needs a
    // message of its own here.
    if (parm->start_time == nullptr ||
        !timeOf(parm->start_time, request->startTime, err, "start time"))
      return parm->start_time ? RESERVATION_BAD_REQUEST
                              : badRequest(err, plain(nullptr, "%s: No start time was given.\n", me));
    if (parm->expiration && *parm->expiration)
      return badRequest(err, plain(nullptr, "%s: A one-time reservation has no expiration.\n", me));
  }
  // data_type decides what the untyped data pointer is read as: an int for the node counts, an
  // array of names ending in null for a host list, and a text for a host file, a job step or a job
  // command file. A mismatch between the two cannot be detected here.
  switch (parm->data_type) {
    case ZqReservationParms::RESERVATION_BY_NODE:
    case ZqReservationParms::RESERVATION_BY_GX_CNODE: {
      const int* n = static_cast<const int*>(parm->data);
      if (n == nullptr || *n < 1)
        return badRequest(err, plain(nullptr, "%s: The number of nodes is not valid.\n", me));
      request->reservationType = parm->data_type;
      (parm->data_type == ZqReservationParms::RESERVATION_BY_NODE ? request->nodeCount
                                                                   : request->gxCnodes) = *n;
      break;
    }
    case ZqReservationParms::RESERVATION_BY_HOSTLIST:
      request->reservationType = parm->data_type;
      if (parm->data == nullptr || !fillNames(request->hosts, static_cast<char**>(parm->data), err, "hosts"))
        return RESERVATION_BAD_REQUEST;
      if (request->hosts.size() == 0)
        return badRequest(err, plain(nullptr, "%s: No host was given.\n", me));
      break;
    case RESERVATION_BY_HOSTFILE:
      // The file is read on this side and its names are sent, so the daemons see an ordinary host
      // list and need no access to the file.
      request->reservationType = ZqReservationParms::RESERVATION_BY_HOSTLIST;
      if (int rc = hostsFromFile(static_cast<const char*>(parm->data), request->hosts, err)) return rc;
      break;
    case ZqReservationParms::RESERVATION_BY_JOBSTEP:
      request->reservationType = parm->data_type;
      if (!fullStepId(static_cast<const char*>(parm->data), request->jobStep))
        return badRequest(err, plain(nullptr, "%s: The job step %s is not of the form "
                                              "[host.]jobid.stepid.\n",
                                     me, parm->data ? static_cast<const char*>(parm->data) : ""));
      break;
    case RESERVATION_BY_JCF:
      request->reservationType = ZqReservationParms::RESERVATION_BY_JOBSTEP;
      // The job is submitted now, before the reservation is asked for, because the request has to
      // name the job's first step. From here on the note holds the line that tells the user about
      // the job.
      if (int rc = submitForReservation(static_cast<const char*>(parm->data), request->jobStep, err, note))
        return rc;
      break;
    default:
      return badRequest(err, plain(nullptr, "%s: The request names no resources.\n", me));
  }
  request->mode = parm->mode;
  if (parm->users && !fillNames(request->users, parm->users, err, "users")) return RESERVATION_BAD_REQUEST;
  if (parm->groups && !fillNames(request->groups, parm->groups, err, "groups")) return RESERVATION_BAD_REQUEST;
  request->owner = user_name_of(getuid());
  // Without -g the caller's own group owns it, as a job's steps default to it: the
  // central manager refuses a reservation that names no owning group.
  request->group = parm->group ? string(parm->group) : primaryGroupOf(getuid());
  claimCaller(*request, 123);

  Machine* schedd = Machine::get_machine(localOfficialHostname());
  int code = RESERVATION_REQUEST_NOT_RECEIVED;
  int rid = 0;
  string host;
  const int rc = exchange(123, schedd, daemon_port(QUERY_SCHEDD), request, MAKE_ANSWER_S,
                          [&](ZqStream& s) {
                            // The answer has two records, the code and then the number with the
                            // host. Both are read for a refusal too, so an answer that ends after
                            // the code counts as not confirmed.
                            if (!s.route(code) || !s.skiprecord()) return false;
                            return s.route(rid) && s.route(host);
                          });
  if (rc != 0)
    return withJobNote(err, exchangeFailed(err, rc, "zq_make_reservation()", schedd, "Zorq_schedd"),
                       note);
  // The daemon's wait for the central manager ran out: the request may still be granted.
  if (code == RESERVATION_CM_NO_ANSWER) code = RESERVATION_REQUEST_NOT_RECEIVED;
  if (code != 0)
    return withJobNote(err,
                       fail(err, code,
                            plain(nullptr, "%s: The central manager did not make the reservation: %s.\n",
                                  me, reservation_rc(code))),
                       note);
  char id[64 + 1024];
  // The id is the host, the number and the ending r: host c1 and number 7 give "c1.7.r".
  snprintf(id, sizeof id, "%s.%d.r", host.data(), rid);
  // Two entries, the id and the null pointer that ends the list. Both the array and the id come
  // from the C allocator and belong to the caller afterwards.
  parm->ids = static_cast<char**>(calloc(2, sizeof(char*)));
  if (parm->ids) parm->ids[0] = strdup(id);
  return withJobNote(err, 0, note);
}

// ---- 124 ----

int zq_change_reservation(int version, ZqError** err, char** id, ZqReservationChange** changes) {
  if (int rc = frame(version, err)) return rc;
  const char* me = dprintf_command();
  // Only the first id of the array is used; one call changes one reservation.
  if (id == nullptr || *id == nullptr || changes == nullptr || changes[0] == nullptr)
    return badRequest(err, plain(nullptr, "%s: No reservation or no change was given.\n", me));
  ZqChangeReservationParms parms;
  string full(*id);
  if (formFullRid(full) != 0)
    return badRequest(err, plain(nullptr, "%s: The reservation id %s is not valid.\n", me, *id));
  parms.reservationId = full;
  std::string note;
  // A list changed twice in one request: only in the same way (the names add up).
  auto names = [&](int& kind, int code, Vector<string>& list, void* data, const char* what) {
    // A kind of 0 means that this list has not been changed yet in the request. Two changes with
    // code 11 naming a, b and then c send a, b, c, while code 12 after code 11 is refused.
    if (kind != 0 && kind != code) {
      badRequest(err, plain(nullptr, "%s: The %s can be changed only one way in one request.\n",
                            me, what));
      return false;
    }
    // Read into a separate list because fillNames empties the one it fills, which would lose the
    // names of an earlier change.
    Vector<string> more;
    if (data == nullptr || !fillNames(more, static_cast<char**>(data), err, what)) return false;
    if (kind != code) list.clear();
    for (int i = 0; i < more.size(); ++i) list.insert(more[i]);
    kind = code;
    return true;
  };
  int hostKind = 0;
  // The changes are applied in the order given up to the null pointer. Where two of them set the
  // same single value, the later one wins; the name lists are instead merged by the function
  // above.
  for (ZqReservationChange** c = changes; *c; ++c) {
    const int code = (*c)->code;
    void* data = (*c)->data;
    // number and text are two views of the same pointer. The code of the change decides which of
    // them may be read, so each case must use only the one that fits.
    const int* number = static_cast<const int*>(data);
    const char* text = static_cast<const char*>(data);
    // This holds for each code, also for 26, which does not read its value: that change still
    // needs a pointer that is not null.
    if (data == nullptr)
      return badRequest(err, plain(nullptr, "%s: The change %d carries no value.\n", me, code));
    switch (code) {
      case 0:
        if (!timeOf(text, parms.startValue, err, "start time")) return RESERVATION_BAD_REQUEST;
        parms.startKind = ZqChangeReservationParms::START_ABSOLUTE;
        break;
      case 1:
        parms.startKind = ZqChangeReservationParms::START_RELATIVE;
        // Widened before the multiplication, because the minutes are not limited here: 40000000
        // minutes are 2400000000 seconds, more than an int holds.
        parms.startValue = int64_t{*number} * 60;
        break;
      case 2:
      case 3:
        // Only the range is checked. The code itself goes along as the kind, which tells the
        // receiver how to take the value.
        if (!zq_minutes_to_seconds(*number, &parms.durationValue))
          return badRequest(err, plain(nullptr, "%s: A duration of %d minutes is too long.\n", me, *number));
        parms.durationKind = code;
        break;
      case 4:
      case 5:
        parms.resourcesKind = code;
        parms.nodeCount = *number;
        break;
      case 6:
      case 7:
      case 8:
        if (!names(hostKind, code, parms.hosts, data, "hosts")) return RESERVATION_BAD_REQUEST;
        parms.resourcesKind = code;
        break;
      case 9:
        parms.resourcesKind = ZqReservationParms::RESERVATION_BY_JOBSTEP;
        if (!fullStepId(text, parms.jobStep))
          return badRequest(err, plain(nullptr, "%s: The job step %s is not of the form "
                                                "[host.]jobid.stepid.\n", me, text));
        break;
      case RESERVATION_BY_JCF:
        parms.resourcesKind = ZqReservationParms::RESERVATION_BY_JOBSTEP;
        // Submitting happens while the list is still being read, so the job exists before the
        // remaining changes are looked at.
        if (int rc = submitForReservation(text, parms.jobStep, err, note)) return rc;
        break;
      case 11:
      case 12:
      case 13:
        if (!names(parms.userListKind, code, parms.users, data, "users")) return RESERVATION_BAD_REQUEST;
        break;
      case 14:
      case 15:
      case 16:
        if (!names(parms.groupListKind, code, parms.groups, data, "groups")) return RESERVATION_BAD_REQUEST;
        break;
      case 17:
        // Any value other than zero is sent as 1, so the receiver sees just 0 or 1.
        parms.shared = *number ? 1 : 0;
        break;
      case 18:
        parms.removeOnIdle = *number ? 1 : 0;
        break;
      case 19:
        // The flag tells the receiver that a new owner was given; the name alone would not show
        // whether the owner is to change. The group below works the same way.
        parms.ownerFlag = 1;
        parms.newOwner = text;
        break;
      case 20:
        parms.groupFlag = 1;
        parms.newGroup = text;
        break;
      case 21:
        parms.resourcesKind = code;
        parms.gxCnodes = *number;
        break;
      case RESERVATION_BY_HOSTFILE:
        hostKind = ZqReservationParms::RESERVATION_BY_HOSTLIST;
        parms.resourcesKind = ZqReservationParms::RESERVATION_BY_HOSTLIST;
        if (int rc = hostsFromFile(text, parms.hosts, err)) return rc;
        break;
      case 23:
        parms.bindingMethod = *number;
        break;
      case 24:
        if (!timeOf(text, parms.expiration, err, "expiration")) return RESERVATION_BAD_REQUEST;
        break;
      case 25:
        // Taken as text and sent as it is, unlike the make request, where the text is produced
        // from a crontab structure.
        parms.recurrence = text;
        break;
      case 26:
        parms.singleOccurrence = 1;
        break;
      default:
        return badRequest(err, plain(nullptr, "%s: The change %d is not known.\n", me, code));
    }
  }
  // The request runs first and sets *err; only then does withJobNote put the line about a
  // submitted job in front of it.
  return withJobNote(err, askCentralManager(err, 124, parms, "zq_change_reservation()"), note);
}

// ---- 125 ----

int zq_init_remove_reservation_param(int version, ZqRemoveReservationParam* parm) {
  if (version != ZQ_API_VERSION || parm == nullptr) return RESERVATION_BAD_REQUEST;
  *parm = ZqRemoveReservationParam{};
  return 0;
}

// Turns the given selection into one request. Each list and each time is optional, and a null
// pointer leaves its field in the record at the default.
int zq_remove_reservation_xtnd(int version, ZqError** err, ZqRemoveReservationParam* parm) {
  if (int rc = frame(version, err)) return rc;
  const char* me = dprintf_command();
  if (parm == nullptr) return badRequest(err, plain(nullptr, "%s: No request was given.\n", me));
  ZqRemoveReservationParms parms;
  for (char** p = parm->ids; p && *p; ++p) {
    string id(*p);
    // The word "all" goes out as typed. Other words must pass formFullRid, and a single bad one
    // stops the call before anything is sent.
    if (strcmp(*p, "all") != 0 && formFullRid(id) != 0)
      return badRequest(err, plain(nullptr, "%s: The reservation id %s is not valid.\n", me, *p));
    parms.ids.insert(id);
  }
  // The lists are filled one after the other and the first bad one ends the chain; fillNames has
  // by then set the message, so only the code is returned.
  if ((parm->users && !fillNames(parms.users, parm->users, err, "users")) ||
      (parm->groups && !fillNames(parms.groups, parm->groups, err, "groups")) ||
      (parm->hosts && !fillNames(parms.hosts, parm->hosts, err, "hosts")) ||
      (parm->base_partitions &&
       !fillNames(parms.basePartitions, parm->base_partitions, err, "base partitions")))
    return RESERVATION_BAD_REQUEST;
  // Just a null pointer means that no time was given. An empty text goes to timeOf like any other
  // and has to pass as a date.
  if (parm->begin && !timeOf(parm->begin, parms.beginTime, err, "begin time")) return RESERVATION_BAD_REQUEST;
  if (parm->end && !timeOf(parm->end, parms.endTime, err, "end time")) return RESERVATION_BAD_REQUEST;
  return askCentralManager(err, 125, parms, "zq_remove_reservation()");
}

// ---- 126 ----

int zq_bind(int version, ZqError** err, ZqBindParam* parm) {
  if (int rc = frame(version, err)) return rc;
  const char* me = dprintf_command();
  // At least one step or job is needed in either direction, but a reservation id only for binding.
  if (parm == nullptr || parm->steps == nullptr || parm->steps[0] == nullptr ||
      (!parm->unbind && (parm->reservation_id == nullptr || *parm->reservation_id == '\0')))
    return badRequest(err, plain(nullptr, "%s: No job step or no reservation was given.\n", me));
  ZqBindParms parms;
  // Steps go as the central manager names them (host.job.step), jobs as host.job; a word that
  // is no id goes as typed and matches nothing.
  for (char** j = parm->steps; *j; ++j) {
    const PROC_ID* id = ConvertToProcId(*j);
    if (id == nullptr) {
      parms.jobs.insert(string(*j));
      continue;
    }
    // The step number decides the list: "c1.12.0" goes to the steps, while "c1.12" has a negative
    // step number and goes to the jobs.
    std::string text = std::string(id->host) + "." + std::to_string(id->job_number);
    if (id->step_number >= 0)
      parms.steps.insert(string((text + "." + std::to_string(id->step_number)).c_str()));
    else
      parms.jobs.insert(string(text.c_str()));
  }
  parms.unbind = parm->unbind ? 1 : 0;
  parms.bindingMethod = parm->binding_method;
  // When unbinding, a reservation id that was given all the same is neither checked nor sent.
  if (!parms.unbind) {
    string id(parm->reservation_id);
    if (formFullRid(id) != 0)
      return badRequest(err, plain(nullptr, "%s: The reservation id %s is not valid.\n", me,
                                   parm->reservation_id));
    parms.reservationId = id;
  }
  return askCentralManager(err, 126, parms, "zq_bind()");
}
