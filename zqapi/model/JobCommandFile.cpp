#include "zqapi/model/JobCommandFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/TaskInstance.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "zqapi/log/ZqError.h"

namespace {

struct StepKeys {
  std::string stepName, executable, arguments, input, output, error, initialDir, cls, group,
      account, comment, notifyUser, shell, environment, dependency;
  int userPriority = 50;
  int notification = StepVars::NOTIFY_COMPLETE;
  int jobType = Job::SERIAL;
};

void addError(ZqError** chain, int& errors, const char* path, int line, const std::string& why) {
  ++errors;
  if (chain == nullptr) return;
  *chain = new ZqError(3, 1, *chain, "%s: line %d: %s.\n", path, line, why.c_str());
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// text with every byte above 127 shown as "?", for messages.
std::string asciiOnly(std::string text) {
  for (char& c : text)
    if (c & 0x80) c = '?';
  return text;
}

// The step names a dependency expression refers to: its words that are no number and no
// completion-code name (CC_NOTRUN, CC_REMOVED).
std::vector<std::string> dependencyNames(const std::string& expr) {
  std::vector<std::string> names;
  for (size_t i = 0; i < expr.size();) {
    const unsigned char c = static_cast<unsigned char>(expr[i]);
    if (isalnum(c) || c == '_' || c == '.') {
      size_t e = i;
      while (e < expr.size() && (isalnum(static_cast<unsigned char>(expr[e])) || expr[e] == '_' ||
                                 expr[e] == '.'))
        ++e;
      const std::string w = expr.substr(i, e - i);
      if (!isdigit(static_cast<unsigned char>(w[0])) && w != "CC_NOTRUN" && w != "CC_REMOVED")
        names.push_back(w);
      i = e;
    } else {
      ++i;
    }
  }
  return names;
}

// The text after "#" and "@" when line is a directive; false for a script line.
bool directive(const std::string& line, std::string& body) {
  size_t i = 0;
  while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
  if (i >= line.size() || line[i] != '#') return false;
  ++i;
  while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
  if (i >= line.size() || line[i] != '@') return false;
  body = trim(line.substr(i + 1));
  return true;
}

bool readAll(const char* path, std::string& text, std::string& why) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot be opened: ") + strerror(errno);
    return false;
  }
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    if (static_cast<long>(text.size()) > ZQ_JCF_MAX_BYTES) {
      close(fd);
      why = "is longer than " + std::to_string(ZQ_JCF_MAX_BYTES) + " bytes";
      return false;
    }
  }
  close(fd);
  if (n < 0) {
    why = std::string("cannot be read: ") + strerror(errno);
    return false;
  }
  return true;
}

// Applies keyword = value; false with why for an unknown keyword or a bad value.
bool apply(StepKeys& k, std::string& jobName, const std::string& key, const std::string& value,
           std::string& why) {
  struct Text {
    const char* name;
    std::string StepKeys::*field;
  };
  static const Text texts[] = {
      {"step_name", &StepKeys::stepName},   {"executable", &StepKeys::executable},
      {"arguments", &StepKeys::arguments},  {"input", &StepKeys::input},
      {"output", &StepKeys::output},        {"error", &StepKeys::error},
      {"initialdir", &StepKeys::initialDir}, {"class", &StepKeys::cls},
      {"group", &StepKeys::group},          {"account_no", &StepKeys::account},
      {"comment", &StepKeys::comment},      {"notify_user", &StepKeys::notifyUser},
      {"shell", &StepKeys::shell},          {"environment", &StepKeys::environment},
      {"dependency", &StepKeys::dependency},
  };
  if (key == "user_priority") {
    char* end = nullptr;
    errno = 0;
    const long n = strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || n < 0 || n > 100) {
      why = "user_priority \"" + value + "\" is not a whole number from 0 to 100";
      return false;
    }
    k.userPriority = static_cast<int>(n);
    return true;
  }
  if (key == "job_name") {
    jobName = value;
    return true;
  }
  for (const Text& t : texts)
    if (key == t.name) {
      k.*t.field = value;
      return true;
    }
  if (key == "notification") {
    static const struct {
      const char* word;
      int value;
    } words[] = {{"always", StepVars::NOTIFY_ALWAYS},  {"error", StepVars::NOTIFY_ERROR},
                 {"complete", StepVars::NOTIFY_COMPLETE}, {"never", StepVars::NOTIFY_NEVER},
                 {"start", StepVars::NOTIFY_START}};
    for (const auto& w : words)
      if (lower(value) == w.word) {
        k.notification = w.value;
        return true;
      }
    why = "notification \"" + value + "\" is not always, error, complete, never or start";
    return false;
  }
  if (key == "job_type") {
    if (lower(value) == "serial") {
      k.jobType = Job::SERIAL;
      return true;
    }
    if (lower(value) == "parallel") {
      k.jobType = Job::PARALLEL;
      return true;
    }
    why = "job_type \"" + value + "\" is not serial or parallel";
    return false;
  }
  why = "unknown keyword \"" + key + "\"";
  return false;
}

}  // namespace

int zqparseM(const char* path, Job** job, int, int job_number, const char* schedd_host,
             ZqConfig*, ZqError** error, int, const char* submit_dir, const char* executable,
             int) {
  if (job) *job = nullptr;
  if (error) *error = nullptr;
  int errors = 0;
  std::string text, why;
  if (path == nullptr || !readAll(path, text, why)) {
    addError(error, errors, path ? path : "(none)", 0, "the job command file " + why);
    return errors;
  }
  return zq_parse_jcf_text(text.data(), text.size(), path, job, job_number, schedd_host, error,
                           submit_dir, executable);
}

int zq_parse_jcf_text(const char* bytes, size_t size, const char* path, Job** job,
                      int job_number, const char* schedd_host, ZqError** error,
                      const char* submit_dir, const char* executable) {
  if (job) *job = nullptr;
  if (error) *error = nullptr;
  int errors = 0;
  std::string why;
  if (size > static_cast<size_t>(ZQ_JCF_MAX_BYTES)) {
    addError(error, errors, path, 0,
             "the job command file is longer than " + std::to_string(ZQ_JCF_MAX_BYTES) + " bytes");
    return errors;
  }
  const std::string text(bytes, size);
  const std::string host = schedd_host ? schedd_host : "";
  const std::string jobId = host + "." + std::to_string(job_number);
  StepKeys keys;
  std::string jobName;
  std::vector<StepKeys> steps;
  int lineNo = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++lineNo;
    if (line.size() > static_cast<size_t>(ZQ_JCF_MAX_LINE)) {
      addError(error, errors, path, lineNo,
               "the line is longer than " + std::to_string(ZQ_JCF_MAX_LINE) + " bytes");
      continue;
    }
    if (line.find('\0') != std::string::npos) {
      addError(error, errors, path, lineNo, "the line holds a NUL byte");
      continue;
    }
    std::string body;
    if (!directive(line, body) || body.empty()) continue;
    size_t eq = body.find('=');
    // The script is the user's own; the statements are read as ASCII only.
    if (std::any_of(body.begin(), body.end(), [](char c) { return (c & 0x80) != 0; })) {
      const std::string key = eq == std::string::npos ? body : trim(body.substr(0, eq));
      addError(error, errors, path, lineNo,
               "the statement \"" + asciiOnly(key) + "\" holds non-ASCII text");
      continue;
    }
    if (eq == std::string::npos) {
      if (lower(body) != "queue") {
        addError(error, errors, path, lineNo, "\"" + body + "\" is no keyword = value");
        continue;
      }
      if (static_cast<int>(steps.size()) >= ZQ_JCF_MAX_STEPS) {
        addError(error, errors, path, lineNo,
                 "more than " + std::to_string(ZQ_JCF_MAX_STEPS) + " steps");
        break;
      }
      for (const std::string& ref : dependencyNames(keys.dependency)) {
        bool known = false;
        for (size_t n = 0; n < steps.size(); ++n)
          known |= (steps[n].stepName.empty() ? std::to_string(n) : steps[n].stepName) == ref;
        if (!known) {
          addError(error, errors, path, lineNo,
                   "dependency \"" + keys.dependency + "\" names step \"" + ref +
                       "\", which is not an earlier step of the job");
        }
      }
      steps.push_back(keys);
      keys.dependency.clear();  // a dependency belongs to its one step
      continue;
    }
    std::string key = lower(trim(body.substr(0, eq)));
    std::string value = trim(body.substr(eq + 1));
    if (!apply(keys, jobName, key, value, why)) addError(error, errors, path, lineNo, why);
  }
  if (steps.empty()) addError(error, errors, path, lineNo, "no \"queue\" statement: no step");
  if (errors > 0) return errors;

  Job* j = new Job;
  j->get_ref("zqparseM");
  j->number = job_number;
  j->name = jobId.c_str();
  j->scheddHost = host.c_str();
  j->submitHost = host.c_str();
  j->jcfText = text.c_str();
  for (size_t n = 0; n < steps.size(); ++n) {
    const StepKeys& k = steps[n];
    auto* s = new Step;
    s->stepId = (jobId + "." + std::to_string(n)).c_str();
    s->number = static_cast<int>(n);
    s->name = k.stepName.empty() ? std::to_string(n).c_str() : k.stepName.c_str();
    StepVars& v = s->stepVars();
    v.jobName = (jobName.empty() ? jobId : jobName).c_str();
    v.executable = (k.executable.empty() ? (executable ? executable : "") : k.executable).c_str();
    v.arguments = k.arguments.c_str();
    v.input = (k.input.empty() ? "/dev/null" : k.input).c_str();
    v.output = (k.output.empty() ? "/dev/null" : k.output).c_str();
    v.error = (k.error.empty() ? "/dev/null" : k.error).c_str();
    v.initialDir = (k.initialDir.empty() ? (submit_dir ? submit_dir : "") : k.initialDir).c_str();
    v.className = (k.cls.empty() ? "No_Class" : k.cls).c_str();
    v.group = k.group.c_str();
    v.account = k.account.c_str();
    v.comment = k.comment.c_str();
    v.notifyUser = k.notifyUser.c_str();
    v.shell = k.shell.c_str();
    v.environment = k.environment.c_str();
    v.notification = k.notification;
    v.userPriority = k.userPriority;
    s->dependency = k.dependency.c_str();
    // The negotiator keeps a step back while its count is above 0; a text that names no step
    // (say "(1 == 0)") still has to be evaluated before the step may run.
    s->dependencyCount = k.dependency.empty()
                             ? 0
                             : std::max<int>(1, static_cast<int>(dependencyNames(k.dependency).size()));
    if (k.jobType == Job::PARALLEL) {
      j->jobType = Job::PARALLEL;
      s->jobType = Step::JOB_PARALLEL;
    }
    // One node whose master task has one instance (task id -1, a serial task): what the
    // schedulers place and the starter runs. A step without a node is never given a machine,
    // and a master task without an instance has nothing to start.
    auto* node = new Node;
    auto* task = new Task;
    task->type = Task::MASTER;
    auto* instance = new TaskInstance;
    instance->taskId = -1;
    task->addInstance(instance);
    node->addTask(task);
    s->addNode(node);
    j->addStep(s);
  }
  if (job)
    *job = j;
  else
    j->rel_ref("zqparseM");
  return 0;
}

int zqparseV(Job* job, ZqConfig*, ZqError** error, int) {
  if (error) *error = nullptr;
  int errors = 0;
  if (job == nullptr || job->stepCount() == 0) {
    addError(error, errors, "job", 0, "the job has no step");
    return errors;
  }
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
    StepVars& v = s->stepVars();
    const char* id = s->stepId.data();
    if (v.executable.length() == 0 || v.executable.data()[0] != '/')
      addError(error, errors, id, 0,
               std::string("the executable \"") + v.executable.data() + "\" is no absolute path");
    if (v.initialDir.length() == 0 || v.initialDir.data()[0] != '/')
      addError(error, errors, id, 0,
               std::string("the initial directory \"") + v.initialDir.data() +
                   "\" is no absolute path");
    if (v.className.length() == 0) addError(error, errors, id, 0, "the step has no class");
  }
  return errors;
}
