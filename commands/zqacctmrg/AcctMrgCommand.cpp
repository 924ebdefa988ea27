#include "commands/zqacctmrg/AcctMrgCommand.h"

#include "commands/cmdutil/AdminCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/query/ApiProcess.h"
#include "lib/query/ToolExchange.h"
#include "lib/stream/SpoolFileTransfer.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Durable.h"
#include "zqapi/util/HostName.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

// A job queue daemon that does not answer within these ends the exchange; a history file of
// up to a gigabyte travels within the answer time.
constexpr int CONNECT_S = 20, ANSWER_S = 600;

}  // namespace

AcctMrgCommand::AcctMrgCommand(const char* program, bool reservations)
    : program_(program), reservations_(reservations) {
  ApiProcess* p = ApiProcess::create(0);
  if (!p->configured() || ZqConfig::this_cluster == nullptr)
    throw zq_no_config_error(program);
  directory = ZqConfig::this_cluster->get_text("GLOBAL_HISTORY").data();
}

AcctMrgCommand::~AcctMrgCommand() {
  if (fd_ >= 0) close(fd_);
}

int AcctMrgCommand::verifyConfig() { return tool_admin_check(); }

void AcctMrgCommand::buildFileName() {
  const time_t now = time(nullptr);
  struct tm parts {};
  char stamp[32] = "000000000000";
  if (localtime_r(&now, &parts)) strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &parts);
  std::string d = directory;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  fileName = d + (d == "/" ? "" : "/") + (reservations_ ? "reservation_globalhist." : "globalhist.") + stamp;
}

int AcctMrgCommand::createFile() {
  // A new file only: a merge of the same minute, or a link planted under the name, is never
  // written through.
  fd_ = open(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd_ < 0) return errno;
  if (fchmod(fd_, 0660) != 0 || durable::syncDirectoryOf(fileName.c_str()) != 0) {
    const int err = errno ? errno : EIO;
    close(fd_);
    fd_ = -1;
    unlink(fileName.c_str());
    return err;
  }
  return 0;
}

void AcctMrgCommand::cutBack(off_t size) {
  if (ftruncate(fd_, size) != 0 || durable::syncAll(fd_) != 0) {
    if (!why.empty()) why += "; ";
    why += "the file cannot be cut back to " + std::to_string(static_cast<long long>(size)) + " bytes: " + strerror(errno);
  }
  lseek(fd_, 0, SEEK_END);
}

void AcctMrgCommand::finish() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  if (total_ == 0) unlink(fileName.c_str());
}

int AcctMrgCommand::sendTransaction(int daemon, const char* host) {
  bytesReceived = 0;
  why.clear();
  if (daemon != DAEMON_SCHEDD || fd_ < 0) return SEND_FAILED;
  ZqSettings* c = ZqConfig::this_cluster;
  const int port = c ? c->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535) : 9605;
  string name(host ? host : "");
  if (name.length() == 0) return UNREACHABLE;
  adjustHostName(name);
  Machine* target = Machine::get_machine(name.data());
  const off_t before = lseek(fd_, 0, SEEK_END);
  if (before < 0) return NO_SPACE;
  int result = SEND_FAILED;
  bool started = false;
  const bool ok = zq_tool_exchange(
      49, target, port, nullptr,
      [&](ZqStream& s) {
        s.encode();
        int which = reservations_ ? 1 : 0;
        if (!s.route(which) || !s.endofrecord(1)) {
          result = SEND_FAILED;
          return false;
        }
        s.decode();
        int answer = 0;
        result = RECEIVE_FAILED;
        if (!s.route(answer)) return false;
        if (answer == -2) {
          result = NO_HISTORY;
          return true;
        }
        if (answer == -1) {
          result = EMPTY;
          return true;
        }
        if (answer != 1) return false;
        int64_t size = 0;
        string reason;
        errno = 0;
        const int got = SpoolFileTransfer::receive(s, fd_, size, reason);
        const int err = errno;
        int ack = 0;
        if (got == 1) {
          // receive synced the file: the records are safe here before the daemon may drop them.
          ack = 1;
          bytesReceived = static_cast<uint64_t>(size);
        } else {
          why = reason.data();
          // Nothing of a transfer cut short stays in the file.
          cutBack(before);
          result = err == ENOSPC || err == EDQUOT ? NO_SPACE : RECEIVE_FAILED;
        }
        s.encode();
        const bool acked = s.route(ack) && s.endofrecord(1);
        if (got != 1) return acked;
        if (!acked) {
          // The daemon never heard that the records are here and keeps them: they are taken
          // out again, so that the next merge does not count them twice.
          cutBack(before);
          bytesReceived = 0;
          result = RECEIVE_FAILED;
          return false;
        }
        total_ += bytesReceived;
        result = TRANSFERRED;
        return true;
      },
      CONNECT_S, ANSWER_S, started);
  (void)ok;
  if (!started) return UNREACHABLE;
  return result;
}
