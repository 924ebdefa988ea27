// The user proxy's process: options, the two streams, the identity stage and the top-level
// sequence of the work stage.
#include "helpers/userproxy/ZqUserProxy.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/SharedRecords.h"
#include "lib/object/Element.h"
#include "lib/thread/Thread.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/util/Version.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/SetPenv.h"

ZqUserProxy* ZqUserProxy::theZqUserProxy = nullptr;

namespace {

constexpr uint64_t TRACE = D_MUSTER;
constexpr uint64_t FAILURE = D_MUSTER | D_FULLDEBUG;

const char* localHost() {
  static std::string host;
  if (host.empty()) {
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    host = buf;
  }
  return host.c_str();
}

}  // namespace

ZqUserProxy::ZqUserProxy() : ZqSingleNetProcess(0) {
  theZqUserProxy = this;
  // The credential and the job travel as records of the shared model.
  register_shared_records();
}

ZqUserProxy::~ZqUserProxy() {
  removeTmpFile();
  read_list_.clear();
  write_list_.clear();
  delete_list_.clear();
  delete in_;
  delete out_;
  if (theZqUserProxy == this) theZqUserProxy = nullptr;
}

ZqConfig* ZqUserProxy::allocateConfig() { return new ZqConfig; }

int ZqUserProxy::main(int argc, char** argv) {
  initialize(argc, argv);
  config();
  set_sigs();
  startThreads();
  return exit_status_;
}

void ZqUserProxy::usage() {
  dprintfx(3, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", program_name_.data());
  dprintfx(3, "This binary should only ever be invoked by the Zorq_schedd daemon.\n");
  exit(USAGE);
}

void ZqUserProxy::exit(int status) {
  // A SIGTERM that comes while the process is already exiting starts no second exit.
  if (exiting_) return;
  exiting_ = 1;
  exit_status_ = status;
  ::exit(status);
}

void ZqUserProxy::initialize(int argc, char** argv) {
  program_path_ = argv[0];
  const char* slash = strrchr(argv[0], '/');
  program_name_ = slash ? slash + 1 : argv[0];
  set_dprintf_command(program_name_.data());
  setsid();
  // The umask the proxy was started with stays: files made for the owner get the modes the
  // owner's processes would give them.
  if (argc < 2) usage();
  for (int i = 1; i < argc; ++i) {
    dprintfx(TRACE, "%s: argv[%d] = %s.\n", program_name_.data(), i, argv[i]);
    const char* a = argv[i];
    if (a[0] != '-') continue;
    switch (a[1]) {
      case 'i':
        if (mode_ & WORK) usage();
        mode_ |= IDENTITY;
        break;
      case 'f':
        if (mode_ & IDENTITY) usage();
        mode_ |= WORK;
        break;
      case 'r':
        if (mode_ & DELETE) usage();
        if (strlen(a) == 3) {
          if (strcmp(a, "-rw") != 0) usage();
          mode_ |= READ | WRITE;
        } else {
          if (mode_ & WRITE) usage();
          mode_ |= READ;
        }
        break;
      case 'w':
        if (mode_ & (DELETE | READ)) usage();
        dprintfx(TRACE, "setting copy_file_write\n");
        mode_ |= WRITE;
        break;
      case 'd':
        if (mode_ & (WRITE | READ)) usage();
        mode_ |= DELETE;
        break;
      case 'p':
        if (mode_ & (DELETE | READ)) usage();
        mode_ |= PARAMETERS;
        // The job queue daemon passes option and text as one argument, the second.
        parseParameters(argc > 2 ? argv[2] : argv[1]);
        break;
      case 'v':
        print_version_line(program_name_.data());
        exit(OK);
        break;
      default:
        usage();
    }
  }
}

void ZqUserProxy::parseParameters(const char* text) {
  dprintfx(TRACE, "Received argv[2] %s\n", text);
  std::vector<std::string> words;
  for (const char* p = text; *p;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    const char* b = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    words.emplace_back(b, p);
  }
  auto number = [&](const std::string& w, int& out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(w.c_str(), &end, 10);
    if (errno != 0 || end == w.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
      return false;
    out = static_cast<int>(v);
    return true;
  };
  bool ok = words.size() >= 7;
  for (const auto& w : words)
    if (w.size() > WORD_LIMIT) {
      dprintfx(3, "%s: a parameter word of %zu bytes is longer than %d bytes.\n",
               program_name_.data(), w.size(), WORD_LIMIT);
      ok = false;
    }
  if (ok) {
    submit_dir_ = words[1].c_str();
    schedd_host_ = words[3].c_str();
    executable_ = words[5].c_str();
    ok = number(words[2], job_number_) && number(words[4], step_count_) &&
         number(words[6], route_value_);
  }
  if (!ok) {
    dprintfx(3, "%s: the parameters \"%s\" are not: -p directory job host steps executable "
                "route [flag].\n",
             program_name_.data(), text);
    usage();
  }
  if (words.size() >= 8) {
    if (words[7] == "-w") {
      dprintfx(TRACE, "setting copy_file_write\n");
      if (mode_ & (DELETE | READ)) usage();
      mode_ |= WRITE;
    } else if (words[7] == "-rw") {
      dprintfx(TRACE, "setting copy_file_read and copy_file_write\n");
      if (mode_ & DELETE) usage();
      mode_ |= READ | WRITE;
    }
  }
  dprintfx(TRACE, "Received %s %s %d %s %d %s %d %s\n", words[0].c_str(), submit_dir_.data(),
           job_number_, schedd_host_.data(), step_count_, executable_.data(), route_value_,
           words.size() >= 8 ? words[7].c_str() : "");
}

void ZqUserProxy::config() {
  auto* printer = new ZqPrinter;
  Printer::setDefPrinter(printer);
  initStdIO();
  if (mode_ & IDENTITY) {
    printer->setLabel(" zquserproxy(-i) ");
    init_params();
    if (const char* debug = secure_getenv("ZQ_COMMAND_DEBUG")) printer->set_debug_flags(debug);
  } else {
    printer->setLabel(" zquserproxy(-f) ");
    init_params();
  }
}

void ZqUserProxy::initStdIO() {
  in_ = new ZqStream(new FdConnection(0, false));
  out_ = new ZqStream(new FdConnection(1, false));
  in_->setTimeout(NetRecordStream::timeout_interval);
  out_->setTimeout(NetRecordStream::timeout_interval);
  in_->decode();
  out_->encode();
  in_->setRemoteVersion(191);
  out_->setRemoteVersion(191);
}

void ZqUserProxy::sigtermSignalHandler(int) {
  dprintfx(FAILURE, "Received SIGTERM, exiting...\n");
  if (theZqUserProxy) theZqUserProxy->exit(SIGTERM_EXIT);
}

void ZqUserProxy::set_sigs() {
  struct sigaction sa;
  sigaction(SIGTERM, nullptr, &sa);
  sigaddset(&sa.sa_mask, SIGTRAP);
  sa.sa_flags |= SA_RESTART;
  sa.sa_flags &= ~SA_RESETHAND;
  sa.sa_handler = &ZqUserProxy::sigtermSignalHandler;
  sigaction(SIGTERM, &sa, nullptr);
  // A job queue daemon that went away ends a write with an error, not the process.
  signal(SIGPIPE, SIG_IGN);
}

void ZqUserProxy::atExit() {
  if (theZqUserProxy) theZqUserProxy->removeTmpFile();
}

void ZqUserProxy::removeTmpFile() {
  if (out_tmp_path_.length() > 0) {
    unlink(out_tmp_path_.data());
    out_tmp_path_ = "";
  }
  if (jcf_tmp_path_.length() > 0) {
    unlink(jcf_tmp_path_.data());
    jcf_tmp_path_ = "";
  }
}

void ZqUserProxy::enterInputRecord() {
  if (!input_at_boundary_) stream_status_ &= in_->skiprecord() ? 1 : 0;
  input_at_boundary_ = false;
  in_->decode();
}

void ZqUserProxy::finishInputRecord() {
  if (input_at_boundary_) return;
  stream_status_ &= in_->skiprecord() ? 1 : 0;
  input_at_boundary_ = true;
}

int ZqUserProxy::writeInt(int value) {
  out_->encode();
  return out_->route(value) && out_->endofrecord(1) ? 1 : 0;
}

void ZqUserProxy::sendAcknowledgement(int ack, const string& message) {
  dprintfx(TRACE, "Sending acknowledgement(%d).\n", ack);
  out_->encode();
  int ok = out_->route(ack);
  if (ok && ack == 0) {
    dprintfx(TRACE, "Sending acknowledgement message (%s).\n", message.data());
    string text = message;
    ok = out_->route(text);
  } else if (ack < 0) {
    dprintfx(D_ALWAYS, "%s", message.data());
  }
  if (!ok || !out_->endofrecord(1))
    dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", program_name_.data());
}

string ZqUserProxy::workStageArgument() const {
  string arg;
  if (mode_ & PARAMETERS)
    arg = string("-p ") + submit_dir_ + " " + string(job_number_) + " " + schedd_host_ + " " +
          string(step_count_) + " " + executable_ + " " + string(route_value_);
  const char* flag = (mode_ & READ) && (mode_ & WRITE) ? "-rw"
                     : (mode_ & READ)                  ? "-r"
                     : (mode_ & WRITE)                 ? "-w"
                     : (mode_ & DELETE)                ? "-d"
                                                       : nullptr;
  if (flag) {
    if (arg.length() > 0) arg += " ";
    arg += flag;
  }
  return arg;
}

void ZqUserProxy::becomeUser(string& message) {
  static const char* const fn = "void ZqUserProxy::becomeUser(string&)";
  string prefix = program_name_ + ": ";
  dprintfx(D_FULLDEBUG, "Reading user credential from stdin.\n");
  enterInputRecord();
  Element* element = nullptr;
  if (!Element::route_decode(*in_, element) || element == nullptr ||
      element->sub_type() != KIND_Credential) {
    Element::free_elem(element);
    dprintfToBuf(message, 0x83, 56, 45,
                 "%s2539-870 Cannot read the user credentials from the Schedd.\n", prefix.data());
    return;
  }
  Credential* cred = static_cast<Credential*>(element);
  // The proxy takes on the owner its parent names and nothing more: it is no set-user-id
  // program, runs no root-owned job, and the name and uid must agree with the user database.
  string why;
  passwd entry, *found = nullptr;
  std::vector<char> buf(16384);
  if (getuid() != geteuid() || getgid() != getegid())
    why = "The proxy does not run set-user-id or set-group-id.";
  else if (cred->uid == 0 || strcmp(cred->userName.data(), "root") == 0)
    why = "Jobs of root are not run through the proxy.";
  else if (getpwnam_r(cred->userName.data(), &entry, buf.data(), buf.size(), &found) != 0 ||
           found == nullptr)
    why = string("User \"") + cred->userName + "\" is not known on this machine.";
  else if (static_cast<int>(entry.pw_uid) != cred->uid)
    why = string("User \"") + cred->userName + "\" has another uid on this machine.";
  else if (cred->gid < 0)
    cred->gid = static_cast<int>(entry.pw_gid);
  if (why.length() > 0) {
    dprintfToBuf(message, 0x83, 56, 46,
                 "%s2539-871 Cannot set the uid for the specified user on %s. %s\n",
                 prefix.data(), localHost(), why.data());
    Element::free_elem(cred);
    return;
  }
  string debug;
  if (const char* d = secure_getenv("ZQ_COMMAND_DEBUG")) debug = d;
  std::vector<std::string> env{ZQ_USER_ENVIRONMENT};
  if (debug.length() > 0) env.push_back(std::string("ZQ_COMMAND_DEBUG=") + debug.data());
  // The work stage reads the same configuration.
  if (const char* c = secure_getenv("ZORQ_CONFIG")) env.push_back(std::string("ZORQ_CONFIG=") + c);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  setpgid(0, getpid());
  if (cred->setGroups() != 0) {
    dprintfToBuf(message, 0x83, 56, 48,
                 "%s2539-873 Cannot set the groups for the specified user on %s. %s\n",
                 prefix.data(), localHost(), cred->errorText.data());
    Element::free_elem(cred);
    return;
  }
  if (cred->setProcessCredentials(256) != 0) {
    dprintfToBuf(message, 0x83, 56, 49,
                 "%s2539-874 Cannot set the process credentials for the specified user on %s. "
                 "%s\n",
                 prefix.data(), localHost(), cred->errorText.data());
    Element::free_elem(cred);
    return;
  }
  // BIN as configured, else its default ($(RELEASEDIR)/bin).
  const string bin = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("BIN") : string();
  string path = bin + "/zquserproxy";
  string third = workStageArgument();
  dprintfx(TRACE, "%s: Arguments to setpenv, argv[0] = %s, argv[1] = %s, argv[2] = %s.\n", fn,
           path.data(), "-f", third.data());
  char* argv[] = {const_cast<char*>(path.data()), const_cast<char*>("-f"),
                  const_cast<char*>(third.data()), nullptr};
  std::string user = cred->userName.data();
  Element::free_elem(cred);
  zqsetpenv(user.c_str(), 9, envp.data(), argv);
  int err = errno;
  dprintfToBuf(message, 0x83, 56, 50, "%s2539-875 The exec of %s failed, errno = %ld (%s).\n",
               prefix.data(), path.data(), static_cast<long>(err), strerror(err));
  dprintfx(D_ALWAYS, "%s: %s\n", fn, message.data());
}

void ZqUserProxy::startThreads() {
  string message;
  if (mode_ & IDENTITY) {
    becomeUser(message);
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", program_name_.data(), message.data());
    out_->encode();
    int zero = 0;
    if (!out_->route(zero) || !out_->route(message) || !out_->endofrecord(1))
      dprintfx(D_ALWAYS, "%s: Unable to send not-ready-to-read flag to Schedd.\n",
               program_name_.data());
    exit(IDENTITY_FAILED);
    return;
  }
  dprintfx(TRACE, "(VERIDO) %s: Writing ready flag to Schedd.\n", program_name_.data());
  if (!writeInt(1)) {
    dprintfx(D_ALWAYS, "%s: Unable to send ready-to-read flag to Schedd.\n",
             program_name_.data());
    exit(READY_FAILED);
    return;
  }
  if (mode_ & PARAMETERS) {
    dprintfx(TRACE, "(VERIDO) %s: Calling parseUsersJCF.\n", program_name_.data());
    int rc = parseUsersJCF(message);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "(VERIDO) %s: parseUsersJCF failed, rc = %d.\n", program_name_.data(),
               rc);
      exit(rc);
      return;
    }
  }
  int status = OK;
  if (mode_ & (READ | WRITE | DELETE)) {
    dprintfx(TRACE, "Calling getFileLists\n");
    int ack;
    if (!getFileLists(message)) {
      ack = 0;
      status = LISTS_FAILED;
    } else if ((mode_ & READ) && (mode_ & WRITE)) {
      ack = localFileCopy(message);
      if (ack < 1) status = COPY_FAILED;
    } else if (mode_ & READ) {
      ack = writeFilesToPipe(message);
      if (ack < 1) status = SEND_FAILED;
    } else if (mode_ & WRITE) {
      ack = readFilesFromPipe(message);
      if (ack < 1) status = RECEIVE_FAILED;
    } else {
      ack = deleteFiles(message);
      if (ack < 1) status = DELETE_FAILED;
    }
    sendAcknowledgement(ack, message);
  }
  dprintfx(TRACE, "Calling exit\n");
  exit(status);
}
