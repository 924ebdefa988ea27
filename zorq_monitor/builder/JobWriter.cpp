#include "zorq_monitor/builder/JobWriter.h"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "zqapi/util/HostName.h"

namespace {

bool equalsNoCase(const std::string& a, const char* b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::vector<std::string> words(const std::string& v) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < v.size()) {
    const size_t b = v.find_first_not_of(' ', i);
    if (b == std::string::npos) break;
    size_t e = v.find(' ', b);
    if (e == std::string::npos) e = v.size();
    out.push_back(v.substr(b, e - b));
    i = e;
  }
  return out;
}

void statement(std::string& out, const char* key, const std::string& value) {
  out += "# @ ";
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

void ifPresent(std::string& out, const char* key, const std::string& value) {
  if (!value.empty()) statement(out, key, value);
}

// The options of a network statement after the network's name.
std::string netOptions(const std::string& usage, const std::string& mode, const std::string& level,
                       const std::string& instances, const std::string& rcxt) {
  const bool us = equalsNoCase(mode, "US");
  const std::string first = "," + usage + "," + mode + (us && !level.empty() ? "," + level : ",");
  if (!rcxt.empty())
    return first + (instances.empty() ? "," : ",instances=" + instances) + ",rcxtblocks=" + rcxt;
  if (!instances.empty()) return first + ",instances=" + instances;
  if (us && !level.empty()) return "," + usage + "," + mode + "," + level;
  if (!mode.empty()) return "," + usage + "," + mode;
  if (!usage.empty()) return "," + usage;
  return "";
}


mode_t processUmask() {
  const mode_t m = umask(022);
  umask(m);
  return m;
}

}  // namespace

bool zqb_run_and_wait(const std::vector<std::string>& argv, std::function<void(int)> done) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (done) done(status);
  return true;
}

std::string cmdStringToSet(const std::string& value, const char* attribute) {
  if (value.empty()) return "";
  const std::string attr = attribute;
  if (value.find(' ') == std::string::npos) return "(" + attr + " == \"" + value + "\")";
  const std::vector<std::string> w = words(value);
  std::string out;
  if (equalsNoCase(attr, "Machine")) {
    out = "(" + attr + " == {";
    for (size_t i = 0; i < w.size(); ++i) out += (i ? " \"" : "\"") + w[i] + "\"";
    return out + "} )";
  }
  for (size_t i = 0; i < w.size(); ++i)
    out += (i ? " && (" : "(") + attr + " == \"" + w[i] + "\")";
  return out;
}

std::string cmdStringToReqPref(const std::string& value, const char* attribute) {
  if (value.empty()) return "";
  const std::string attr = attribute;
  std::string out;
  const std::vector<std::string> w = words(value);
  for (size_t i = 0; i < w.size(); ++i) out += (i ? " && (" : "(") + attr + " == " + w[i] + ")";
  return out;
}

JobWriter::~JobWriter() {
  if (!private_dir_.empty()) rmdir(private_dir_.c_str());
}

void JobWriter::buildExpressions(Proc& p) {
  struct Item {
    const std::string* value;
    std::string (*make)(const std::string&, const char*);
    const char* attr;   // for make
    const char* open;   // otherwise: open + value + close
    const char* close;
  };
  auto setForm = [](const std::string& v, const char* a) { return cmdStringToSet(v, a); };
  auto poolForm = [](const std::string& v, const char* a) { return cmdStringToReqPref(v, a); };
  auto build = [](const std::vector<Item>& items) {
    std::string out;
    bool any = false;
    for (const Item& it : items) {
      if (it.value->empty()) continue;
      if (any) out += " && ";
      out += it.make ? it.make(*it.value, it.attr) : it.open + *it.value + it.close;
      any = true;
    }
    return out;
  };
  p.requirements = build({
      {&p.ReqArchitecture, setForm, "Arch", nullptr, nullptr},
      {&p.ReqOpSys, setForm, "OpSys", nullptr, nullptr},
      {&p.ReqDisk, nullptr, nullptr, " (Disk >= ", ")"},
      {&p.ReqMemory, nullptr, nullptr, " (Memory >= ", ")"},
      {&p.ReqLargeMemory, nullptr, nullptr, " (LargePageMemory >= ", ")"},
      {&p.ReqTotalMemory, nullptr, nullptr, " (TotalMemory >= ", ")"},
      {&p.ReqMachine, setForm, "Machine", nullptr, nullptr},
      {&p.ReqFeature, setForm, "Feature", nullptr, nullptr},
      {&p.ReqPool, poolForm, "Pool", nullptr, nullptr},
      {&p.ReqZQ_Version, nullptr, nullptr, " (ZQ_Version >= \"", "\")"},
      {&p.ReqConnectivity, nullptr, nullptr, " (Connectivity >= ", ")"},
      {&p.Requirement, nullptr, nullptr, " (", ")"},
  });
  p.preferences = build({
      {&p.PrfArchitecture, setForm, "Arch", nullptr, nullptr},
      {&p.PrfOpSys, setForm, "OpSys", nullptr, nullptr},
      {&p.PrfDisk, nullptr, nullptr, "(Disk >= ", ")"},
      {&p.PrfMemory, nullptr, nullptr, "(Memory >= ", ")"},
      {&p.PrfLargeMemory, nullptr, nullptr, "(LargePageMemory >= ", ")"},
      {&p.PrfTotalMemory, nullptr, nullptr, "(TotalMemory >= ", ")"},
      {&p.PrfMachine, setForm, "Machine", nullptr, nullptr},
      {&p.PrfFeature, setForm, "Feature", nullptr, nullptr},
      {&p.PrfPool, poolForm, "Pool", nullptr, nullptr},
      {&p.PrfZQ_Version, nullptr, nullptr, " (ZQ_Version == \"", "\")"},
      {&p.PrfConnectivity, nullptr, nullptr, " (Connectivity >= ", ")"},
      {&p.Preference, nullptr, nullptr, "(", ")"},
  });
}

void JobWriter::set_gx_proc() {
  Proc& p = *b.BuilderProcs;
  std::string r;
  if (!p.GXReqMemory.empty()) r = "(Memory >= " + p.GXReqMemory + ")";
  if (!p.GXRequirement.empty()) r += (r.empty() ? " (" : " &&  (") + p.GXRequirement + ")";
  p.gx_requirements = r;
}

void JobWriter::writeStep(std::string& out, Proc& p, bool& wrote_ckpt) {
  const bool grallix = p.job_type_code == 2;
  ifPresent(out, "job_type", p.job_type);
  ifPresent(out, "executable", p.executable);
  ifPresent(out, "arguments", p.arguments);
  ifPresent(out, "input", p.input);
  ifPresent(out, "output", p.output);
  ifPresent(out, "error", p.error);
  for (int i = 0; i < p.cluster_output_count && i < static_cast<int>(p.cluster_output_file.size());
       ++i) {
    const std::string& f = p.cluster_output_file[static_cast<size_t>(i)];
    if (!f.empty() && f != " ") statement(out, "cluster_output_file", f);
  }
  for (int i = 0; i < p.cluster_input_count && i < static_cast<int>(p.cluster_input_file.size());
       ++i)
    ifPresent(out, "cluster_input_file", p.cluster_input_file[static_cast<size_t>(i)]);
  ifPresent(out, "initialdir", p.initialdir);
  ifPresent(out, "notify_user", p.notify_user);
  if (!p.start_date.empty() || !p.start_time.empty()) {
    out += "# @ startdate =";
    if (!p.start_date.empty()) out += " " + p.start_date;
    if (!p.start_time.empty()) out += " " + p.start_time;
    out += '\n';
  }
  if (p.user_priority >= 0) statement(out, "user_priority", std::to_string(p.user_priority));
  ifPresent(out, "image_size", p.image_size);
  ifPresent(out, "class", p.class_);
  ifPresent(out, "hold", p.hold);
  ifPresent(out, "account_no", p.owner.account_no);
  ifPresent(out, "environment", p.environment);
  ifPresent(out, "env_copy", p.env_copy);
  ifPresent(out, "shell", p.shell);
  ifPresent(out, "group", p.group);
  ifPresent(out, "step_name", p.step_name);
  ifPresent(out, "dependency", p.dependency);
  if (p.number != 0) statement(out, "number", std::to_string(p.number));
  ifPresent(out, "comment", p.comment);
  static const char* const notes[] = {"always", "complete", "error", "never", "start"};
  if (p.notification >= 0 && p.notification <= 4) statement(out, "notification", notes[p.notification]);
  static const char* const ckpts[] = {"no", "yes", "interval"};
  if (!grallix && p.checkpoint >= 0 && p.checkpoint <= 2) statement(out, "checkpoint", ckpts[p.checkpoint]);
  if (!grallix) ifPresent(out, "restart_from_ckpt", p.restart_from_ckpt);
  ifPresent(out, "restart", p.restart);
  ifPresent(out, "restart_on_same_nodes", p.restart_on_same_nodes);
  out += p.coschedule ? "# @ coschedule = yes \n" : "# @ coschedule = no \n";
  ifPresent(out, "requirements", p.requirements);
  ifPresent(out, "preferences", p.preferences);
  const std::pair<const char*, const std::string*> limits[] = {
      {"Cpu_Limit", &p.cpu_limit},         {"Core_Limit", &p.core_limit},
      {"Data_Limit", &p.data_limit},       {"As_Limit", &p.as_limit},
      {"Nproc_Limit", &p.nproc_limit},     {"Memlock_Limit", &p.memlock_limit},
      {"Locks_Limit", &p.locks_limit},     {"Nofile_Limit", &p.nofile_limit},
      {"File_Limit", &p.file_limit},       {"Stack_Limit", &p.stack_limit},
      {"Rss_Limit", &p.rss_limit},         {"job_cpu_limit", &p.job_cpu_limit},
      {"wall_clock_limit", &p.wall_clock_limit},
  };
  for (const auto& l : limits) ifPresent(out, l.first, *l.second);
  ifPresent(out, "node_usage", p.node_usage);
  ifPresent(out, "resources", p.resources);
  if (p.job_type_code == 1 || p.job_type_code == 3) {
    const bool nonDefault = !equalsNoCase(b.env.scheduler_type, "ZQ_DEFAULT");
    const bool backfill =
        equalsNoCase(b.env.scheduler_type, "BACKFILL") || equalsNoCase(b.env.scheduler_type, "GANG");
    auto nodeLine = [&] {
      if (p.node_min >= 0)
        out += "# @ node = " + std::to_string(p.node_min) +
               (p.node_max >= 0 ? "," + std::to_string(p.node_max) : std::string()) + "\n";
      else if (p.node_max >= 0)
        out += "# @ node = ," + std::to_string(p.node_max) + "\n";
    };
    auto totalTasks = [&] {
      if (nonDefault) ifPresent(out, "total_tasks", p.total_tasks);
    };
    switch (p.node_model) {
      case 1:
        nodeLine();
        if (nonDefault) ifPresent(out, "tasks_per_node", p.tasks_per_node);
        break;
      case 2:
        if (p.node_min >= 0) statement(out, "node", std::to_string(p.node_min));
        totalTasks();
        break;
      case 3:
        if (backfill && p.blocking_kind == 2) statement(out, "blocking", p.blocking);
        if (backfill && p.blocking_kind == 3) statement(out, "blocking", "unlimited");
        totalTasks();
        break;
      case 4:
        if (backfill) ifPresent(out, "task_geometry", p.task_geometry);
        break;
      default:
        nodeLine();
    }
    if (nonDefault) {
      if (equalsNoCase(p.mpi_protocol, "MPI"))
        out += std::string(p.mpi_trux == 1 ? "# @ network.MPI_TRUX = " : "# @ network.MPI = ") +
               p.mpi_network +
               netOptions(p.mpi_usage, p.mpi_mode, p.mpi_comm_level, p.mpi_instances,
                          p.mpi_rcxtblocks) +
               "\n";
      if (p.trux_protocol == "TRUX" && p.mpi_trux == 0)
        out += "# @ network.TRUX = " + p.trux_network +
               netOptions(p.trux_usage, p.trux_mode, p.trux_comm_level, p.trux_instances,
                          p.trux_rcxtblocks) +
               "\n";
    }
  }
  if (grallix) {
    set_gx_proc();
    if (p.gx_request == 1 && p.gx_size >= 0) {
      statement(out, "gx_size", std::to_string(p.gx_size));
      if (p.gx_size == 0) {
        b.ui.openDialog("gx");
        b.found_errors = 1;
      }
    } else if (p.gx_request == 2) {
      if (p.gx_shape[0] != 0)
        statement(out, "gx_shape", std::to_string(p.gx_shape[0]) + "x" +
                                       std::to_string(p.gx_shape[1]) + "x" +
                                       std::to_string(p.gx_shape[2]));
      if (p.gx_rotate == 2) statement(out, "gx_rotate", "false");
      if (p.gx_rotate == 1) statement(out, "gx_rotate", "true");
    } else if (p.gx_request == 3) {
      ifPresent(out, "gx_partition", p.gx_partition);
    }
    static const char* const wiring[] = {"torus", "mesh", "prefer_torus"};
    if ((p.gx_request == 1 || p.gx_request == 2) && p.gx_connection >= 1 && p.gx_connection <= 3)
      statement(out, "gx_connection", wiring[p.gx_connection - 1]);
    if (p.gx_request != 0 && (p.gx_node_mode == 1 || p.gx_node_mode == 2))
      statement(out, "gx_node_mode", p.gx_node_mode == 1 ? "CO" : "VN");
    ifPresent(out, "gx_requirements", p.gx_requirements);
  }
  if (!grallix && (p.checkpoint != 0 || equalsNoCase(p.restart_from_ckpt, "yes"))) {
    wrote_ckpt = true;
    ifPresent(out, "ckpt_file", p.ckpt_file);
    ifPresent(out, "ckpt_dir", p.ckpt_dir);
    ifPresent(out, "ckpt_execute_dir", p.ckpt_execute_dir);
    ifPresent(out, "ckpt_time_limit", p.ckpt_time_limit);
  }
  static const char* const pages[] = {"Y", "M", "N"};
  if (p.large_page >= 1 && p.large_page <= 3) statement(out, "large_page", pages[p.large_page - 1]);
  ifPresent(out, "bulkxfer", p.bulkxfer);
  ifPresent(out, "rset", p.rset);
  if (equalsNoCase(p.rset, "rset_mcm_affinity") &&
      (p.mcm_mem != -1 || p.mcm_sni != -1 || p.mcm_distribution != -1)) {
    static const char* const mem[] = {" mcm_mem_req", " mcm_mem_pref", " mcm_mem_none"};
    static const char* const sni[] = {" mcm_sni_req", " mcm_sni_pref", " mcm_sni_none"};
    out += "# @ mcm_affinity_options =";
    if (p.mcm_mem >= 0 && p.mcm_mem <= 2) out += mem[p.mcm_mem];
    if (p.mcm_sni >= 3 && p.mcm_sni <= 5) out += sni[p.mcm_sni - 3];
    if (p.mcm_distribution == 6) out += " mcm_distribute";
    if (p.mcm_distribution == 7) out += " mcm_accumulate";
    out += '\n';
  }
  ifPresent(out, "smt", p.smt);
}

std::string JobWriter::jobText(bool& wrote_ckpt) {
  wrote_ckpt = false;
  Proc* const remembered = b.BuilderProcs;
  std::string out = "#!/bin/ksh\n";
  ifPresent(out, "job_name", b.First_Proc->job_name);
  ifPresent(out, "cluster_list", b.First_Proc->cluster_list);
  const bool known = getpwuid(getuid()) != nullptr;
  // One name for every step: the lookup may ask the network.
  const std::string host =
      known ? (host_name ? host_name() : std::string(localOfficialHostname())) : std::string();
  for (Proc* p = b.First_Proc; p; p = p->next) {
    b.BuilderProcs = p;
    p->version = 10;
    p->q_date = now ? now() : static_cast<long long>(time(nullptr));
    p->completion_date = 0;
    p->status = 0;
    if (known) {
      buildExpressions(*p);
      b.cmdSetSubmitHost(host.c_str());
    } else {
      b.report(0, "Cannot find your userid in /etc/passwd.\n");
    }
    writeStep(out, *p, wrote_ckpt);
    out += "# @ queue\n\n";
  }
  out += '\n';
  for (const std::string& line : b.First_Proc->script) out += line;
  b.BuilderProcs = remembered;
  return out;
}

void JobWriter::writeFailed(const std::string& path) {
  b.ui.dialog("error", "builder", 1, 290,
              zqb_format("2539-102 Unable to write to file %1$s.", {path}));
}

bool JobWriter::writeAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeFailed(path);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool JobWriter::save(int fd, const std::string& path, int quiet, bool temporary) {
  const mode_t mask = processUmask();
  Proc* first = b.First_Proc;
  if (first->job_type_code != 2 && equalsNoCase(first->restart_from_ckpt, "yes") &&
      first->ckpt_file.empty()) {
    b.ui.openDialog("ckpt");
    b.ui.dialog("error", "builder", 33, 262,
                zqb_format("2539-182 When %1$s is specified, %2$s must also be specified.",
                           {"Restart From Ckpt", "Ckpt File"}));
    b.found_errors = 1;
  }
  bool wrote_ckpt = false;
  const std::string text = jobText(wrote_ckpt);
  bool ok = writeAll(fd, text, path);
  // A file the job's checkpoints restart from is run again as a script; a temporary file
  // stays its owner's alone.
  if (ok && wrote_ckpt && fchmod(fd, temporary ? 0700 : (0777 & ~mask)) != 0) {
    writeFailed(path);
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    writeFailed(path);
    ok = false;
  }
  if (ok && quiet == 0) b.report(102, zqb_format("File %s was written.\n", {path}));
  return ok;
}

bool JobWriter::cmdSaveJob(const char* path, int quiet) {
  const std::string p = path ? path : "";
  if (quiet == 0 && b.found_errors) {
    b.found_errors = 0;
    if (b.env.prompt) {
      b.ui.question(64, 38, "Errors occurred during creation of cmd file.  Do you really want to save it?",
                    [this, p] { cmdSaveJob(p.c_str(), 0); }, nullptr);
      return true;
    }
  }
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    b.ui.dialog("error", "builder", 1, 289,
                zqb_format("2539-101 Open failed for file %1$s, errno = %2$d.",
                           {p, std::to_string(errno)}));
    return false;
  }
  return save(fd, p, quiet, false);
}

const std::string& JobWriter::privateDir() {
  struct stat st{};
  if (!private_dir_.empty() &&
      (lstat(private_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
       (st.st_mode & 077) != 0))
    private_dir_.clear();
  if (private_dir_.empty()) {
    std::string base = temp_base;
    if (base.empty()) {
      const char* t = getenv("TMPDIR");
      base = t && *t == '/' ? t : "/tmp";
    }
    std::string templ = base + "/xzorq.XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) private_dir_ = templ;
  }
  return private_dir_;
}

int JobWriter::tempFile(const char* prefix, const char* suffix, std::string& path) {
  const std::string& dir = privateDir();
  if (dir.empty()) return -1;
  std::string templ = dir + "/" + prefix + "XXXXXX" + suffix;
  const int fd = mkostemps(templ.data(), static_cast<int>(strlen(suffix)), O_CLOEXEC);
  if (fd < 0) return -1;
  if (fchmod(fd, 0600) != 0) {
    close(fd);
    unlink(templ.c_str());
    return -1;
  }
  path = templ;
  return fd;
}

bool JobWriter::cmdBuildJob() {
  std::string path;
  const std::string prefix = "CON" + std::to_string(getpid()) + ".";
  const int fd = tempFile(prefix.c_str(), ".cmd", path);
  if (fd < 0) {
    b.report(306, "2539-123 Unable to create a temporary file.\n");
    return false;
  }
  if (!save(fd, path, 1, true)) {
    unlink(path.c_str());
    return false;
  }
  if (b.found_errors) {
    b.found_errors = 0;
    // The file waits for the user's answer; it is removed when the answer is no.
    b.ui.question(63, 37, "Errors occurred during creation of cmd file.  Continue submit with errors?",
                  [this, path] { cmdSubmit(path, 1, 1); }, [path] { unlink(path.c_str()); });
    return true;
  }
  return cmdSubmit(path, 1, 1);
}

bool JobWriter::cmdSubmit(const std::string& path, int quiet, int temporary) {
  if (quiet == 0) b.report(99, zqb_format("Submitting %1$s\n", {path}));
  std::vector<std::string> argv{submit_tool};
  if (temporary == 0 && !submit_cluster.empty()) {
    argv.push_back("-X");
    argv.push_back(submit_cluster);
  }
  // zqsubmit reads every argument that begins with "-" as an option, and knows no "--": a
  // relative name such a user may choose is handed on as "./-name", which is the same file.
  argv.push_back(!path.empty() && path[0] == '-' ? "./" + path : path);
  ++cmd_Pending_Submits;
  auto finished = [this, path, temporary](int) {
    if (temporary) unlink(path.c_str());
    if (--cmd_Pending_Submits == 0 && refresh_jobs) refresh_jobs();
  };
  if (!runner(argv, finished)) {
    --cmd_Pending_Submits;
    if (temporary) unlink(path.c_str());
    return false;
  }
  return true;
}

std::vector<std::string> JobWriter::BuildView() {
  std::string path;
  const int fd = tempFile("xzorq_", "", path);
  if (fd < 0) {
    b.report(306, "2539-123 Unable to create a temporary file.\n");
    b.report(226, "2539-147 Cannot View this job.\n");
    return {};
  }
  std::vector<std::string> lines;
  if (save(fd, path, 1, true)) {
    const int in = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::string text;
    if (in >= 0) {
      char buf[8192];
      ssize_t n;
      while ((n = read(in, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      close(in);
    }
    for (size_t pos = 0; pos < text.size();) {
      const size_t nl = text.find('\n', pos);
      lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
  }
  unlink(path.c_str());
  if (lines.empty()) b.report(226, "2539-147 Cannot View this job.\n");
  return lines;
}
