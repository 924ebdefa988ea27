#pragma once
// The job builder's list of steps and the setters through which the window, its dialogs and
// the job command file reader change a step. Each setter checks its value, reports a bad one
// and raises found_errors; a refused value leaves the field as it was.
//
// Values end up in a job command file exactly as held, so no setter takes a line end or
// another control character (it would add statements or shell lines to the job), a number
// item takes only a number and a quoted item no double quote (no item changes the structure
// of its expression).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zorq_monitor/builder/Proc.h"

// What the builder needs of its window: the message area, dialogs, the dialogs that hold a
// field, the texts typed in the window and the sensitivity of a few inputs. The defaults do
// nothing, so that the builder's core runs without a display.
class BuilderUi {
 public:
  virtual ~BuilderUi() = default;
  // A message for the message area (catalogue set and number, the text filled in).
  virtual void message(int /*set*/, int /*number*/, const std::string& /*text*/) {}
  // An error ("error") or information ("info") dialog over the named window.
  virtual void dialog(const char* /*kind*/, const char* /*over*/, int /*set*/, int /*number*/,
                      const std::string& /*text*/) {}
  // A question dialog named "verify" (title and text from set 34); on_ok runs when the user
  // confirms, on_cancel when not.
  virtual void question(int /*title_number*/, int /*text_number*/, const std::string& /*text*/,
                        std::function<void()> /*on_ok*/, std::function<void()> on_cancel) {
    if (on_cancel) on_cancel();
  }
  // Opens the builder dialog that holds a field: "nodes", "ckpt", "gx", "preferences".
  virtual void openDialog(const char* /*which*/) {}
  // The checkpoint dialog follows the step's checkpoint settings.
  virtual void manageCkpt() {}
  // The text typed in a window field: "node_min", "node_max", "total_tasks", "blocking".
  virtual std::string windowField(const char* /*name*/) { return ""; }
  // Sensitivity of an input: "mcm_button", "mpi_us_inputs", "trux_us_inputs", "req_adapter".
  virtual void sensitize(const char* /*what*/, bool /*on*/) {}
  // Row of the multicluster file window (output or input files).
  virtual void clusterFileRow(bool /*output*/, int /*row*/, const std::string& /*text*/) {}
  // The main cluster file field shows a new first entry.
  virtual void clusterFileField(bool /*output*/, const std::string& /*text*/) {}
  // The Submit button names the cluster the job goes to.
  virtual void submitCluster(const std::string& /*cluster*/) {}
  // The window's fields committed into the current step (the Enter of every field).
  virtual void commitWindow() {}
  // The window emptied (fields, lists, dialogs' rows) and its toggles at their defaults.
  virtual void clearWindow() {}
  // The window shows the current step, and its fields are committed into it again.
  virtual void showStep() {}
  // The toggles show the current step's settings (its text fields stay as they are).
  virtual void showToggles() {}
};

// What the builder takes from the configuration and the system.
struct BuilderEnv {
  std::string scheduler_type = "ZQ_DEFAULT";
  bool prompt = true;  // the resource prompt: ask before saving a job with errors
  std::string user_name;
  // The configured checkpoint directory of a class ("" when it has none).
  std::function<std::string(const std::string&)> class_ckpt_dir;
  // The user's view of a path ("" when the library gives none).
  std::function<std::string(const std::string&)> real_cwd;
  std::function<int(const char*)> change_directory;  // chdir by default
};

class Builder {
 public:
  explicit Builder(BuilderUi* ui = nullptr, BuilderEnv env = {});
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Proc* First_Proc = nullptr;
  Proc* BuilderProcs = nullptr;
  int Total_Num_Steps = 1;
  int Step_Num = 1;
  int found_errors = 0;
  int found_adapter = 0;
  int saw_XEMSG089 = 0, saw_XEMSG181 = 0, saw_XEMSG182 = 0, saw_XEMSG192 = 0, saw_XEMSG103 = 0,
      saw_XEMSG117 = 0, saw_XEMSG118 = 0, saw_XINFO125 = 0;
  int cluster_outfile_slots = 8, cluster_infile_slots = 8;
  BuilderUi& ui;
  BuilderEnv env;

  void resetDialogFlags();
  // Fresh-step defaults on a record.
  static void Init_Proc(Proc& p);
  // A step after the current one, inheriting its settings, made current.
  Proc* create_next_proc();
  // All steps but the first removed, the first back to its defaults (keeping its job type).
  void fresh_procs();

  // The step list. Every operation keeps Step_Num the position of BuilderProcs counted from
  // First_Proc and Total_Num_Steps the length of the chain. Every move commits the window into
  // the step it leaves first, so nothing typed is lost whichever way the user goes.
  void BuildAdd();       // a new step after the current one
  void BuildAddFirst();  // a new step in front of the first, taking over the job-wide fields
  void really_delete();  // the current step removed (the only one: a fresh job)
  void BuildNext();
  void BuildPrevious();
  void BuildLast();
  // To the step numbered by text; a number outside 1..Total_Num_Steps, or a text that is no
  // number, moves nothing.
  void check_step_num(const char* text);
  // The current step back to its initial values, keeping its place and its job type.
  void Build_Dialogue_Clear();
  void new_job();

  // Plain text setters; an empty text clears the field.
  void cmdSetExecutable(const char* t);
  void cmdSetParameters(const char* t);
  void cmdSetStdin(const char* t);
  void cmdSetStdout(const char* t);
  void cmdSetStderr(const char* t);
  void cmdSetEnvironment(const char* t);
  void cmdSetNotifyUser(const char* t);
  void cmdSetStartDate(const char* t);
  void cmdSetStartTime(const char* t);
  void cmdSetClass(const char* t);
  void cmdSetHold(const char* t);
  void cmdSetAccountNo(const char* t);
  void cmdSetShell(const char* t);
  void cmdSetGroup(const char* t);
  void cmdSetStepName(const char* t);
  void cmdSetDependency(const char* t);
  void cmdSetComment(const char* t);
  void cmdSetParPath(const char* t);
  void cmdSetResources(const char* t);
  void cmdSetCkptExecDir(const char* t);
  void cmdSetCkptLimit(const char* t);
  void cmdSetCpuLimit(const char* t);
  void cmdSetFileLimit(const char* t);
  void cmdSetStackLimit(const char* t);
  void cmdSetRssLimit(const char* t);
  void cmdSetDataLimit(const char* t);
  void cmdSetAsLimit(const char* t);
  void cmdSetNprocLimit(const char* t);
  void cmdSetMemlockLimit(const char* t);
  void cmdSetLocksLimit(const char* t);
  void cmdSetNofileLimit(const char* t);
  void cmdSetCoreLimit(const char* t);
  void cmdSetJobCPULimit(const char* t);
  void cmdSetWallClockLimit(const char* t);
  void cmdSetMPINetType(const char* t);
  void cmdSetTRUXNetType(const char* t);
  void cmdSetSubmitHost(const char* t);

  void cmdSetImageSize(const char* t);
  void cmdSetNumber(const char* t);
  void cmdSetWorkdir(const char* path);
  void cmdSetPriority(const char* t);
  void cmdSetBulkXfer(const char* t);
  void cmdSetCopyEnv(const char* t);
  void cmdSetNodeUsage(const char* t);
  void cmdSetSMT(const char* t);
  void cmdSetRset(const char* t);

  void cmdSetJobType(int code);
  void cmdSetNotification(int n);
  void cmdSetCheckpoint(int n);
  void cmdSetRestart(int n);
  void cmdSetRestartCkpt(int n);
  void cmdSetSameNodes(int n);
  void cmdSetMachineorder(int n);
  void cmdSetLargePage(int n);
  void cmdSetCoschedule(int n);
  void cmdSetNodeModel(int n);
  void cmdSetBlocking(int n);
  void cmdSetMcm(int code);
  void cmdSetNetMPI_TRUX(int n);
  void cmdSetGXRequest(int n);
  void cmdSetGXConnection(int n);
  void cmdSetGXRotate(int n);
  void cmdSetGXNodeMode(int n);

  void cmdSetReqArchitecture(const char* t);
  void cmdSetReqOpSys(const char* t);
  void cmdSetReqDisk(const char* t);
  void cmdSetReqMemory(const char* t);
  void cmdSetReqLargeMemory(const char* t);
  void cmdSetReqTotalMemory(const char* t);
  void cmdSetReqMachine(const char* t);
  void cmdSetReqFeature(const char* t);
  void cmdSetReqPool(const char* t);
  void cmdSetReqZQ_Version(const char* t);
  void cmdSetReqConnectivity(const char* t);
  void cmdSetReqAdapter(const char* t);
  void cmdSetPrfArchitecture(const char* t);
  void cmdSetPrfOpSys(const char* t);
  void cmdSetPrfDisk(const char* t);
  void cmdSetPrfMemory(const char* t);
  void cmdSetPrfLargeMemory(const char* t);
  void cmdSetPrfTotalMemory(const char* t);
  void cmdSetPrfMachine(const char* t);
  void cmdSetPrfFeature(const char* t);
  void cmdSetPrfPool(const char* t);
  void cmdSetPrfZQ_Version(const char* t);
  void cmdSetPrfConnectivity(const char* t);
  void cmdSetPrfAdapter(const char* t);
  void cmdSetRequirement(const char* t);
  void cmdSetPreference(const char* t);

  void cmdSetNet(const char* protocol);
  void cmdClearNet(const char* protocol);
  void cmdSetNetUsage1(int n);
  void cmdSetNetMode1(int n);
  void cmdSetNetSClass1(int n);
  void cmdSetNetUsage(const char* name);
  void cmdSetNetMode(const char* name);
  void cmdSetNetSClass(const char* name);
  void cmdSetMpiInstances(const char* t);
  void cmdSetTruxInstances(const char* t);
  void cmdSetMpiRcxtBlocks(const char* t);
  void cmdSetTruxRcxtBlocks(const char* t);
  // The step has a network statement.
  bool is_net_set() const;

  void cmdSetMinNode(const char* t);
  void cmdSetMaxNode(const char* t);
  void cmdSetTasksPerNode(const char* t);
  void cmdSetTotalTasks(const char* t);
  void cmdSetBlockingInteger(const char* t);
  // The task geometry check decides; without one every well-formed text is taken. By default
  // it is checkGeometry with quiet 0.
  std::function<bool(Proc&, const std::string&)> build_check_geometry;
  // true when text is an acceptable task geometry; otherwise, unless quiet, the problem in an
  // error dialog over the nodes dialog and found_errors raised.
  bool checkGeometry(const std::string& text, int quiet);
  // The custom geometry dialog's Save: the node inputs joined and stored in the current step
  // (task_geometry and task_id_flags); a problem in an error dialog over the dialog, the step
  // then holding no task id table. true when stored.
  bool Build_Save_Geometry(const std::vector<std::string>& nodes);
  void cmdSetTaskGeometry(const char* t);

  void cmdSetCkptFile(const char* t);
  void cmdSetCkptDir(const char* t);
  void cmdCheckCkptFileDir(const std::string& dir, const std::string& file);

  void cmdSetGXSize(const char* t);
  void cmdSetGXShape(const char* t);
  void cmdSetGXPartition(const char* t);
  void cmdSetGXReqMemory(const char* t);
  void cmdSetGXRequirement(const char* t);

  void cmdSetJobName(const char* t);
  void cmdSetCluster(const char* t);
  void cmdSetClusterOut(const char* t);
  void cmdSetClusterIn(const char* t);
  // A further cluster file of a step that has one already (the reader's later statements).
  void cmdAddClusterFile(bool output, const char* t);
  // The rows of a cluster file dialog (local and remote path of each) as the current step's
  // entries "local,remote", empty rows skipped. A row with one path only stops the storing
  // with 2539-128 (the rows before it stay stored) and gives false.
  bool cmdSetClusterFiles(bool output, const std::vector<std::pair<std::string, std::string>>& rows);
  // The shell lines after the statements, each given without its line end.
  void cmdSetScript(const std::vector<std::string>& lines);

  // Messages through the window (set 33 unless said otherwise); exposed for the writer.
  void report(int number, const std::string& text, int set = 33);

 private:
  bool owns_ui_ = false;
  void clearWindow();
  Proc& cur() { return *BuilderProcs; }
  // The value is fit to be written as held; otherwise reports it for keyword and raises
  // found_errors.
  bool fitValue(const char* keyword, const char* t);
  void setText(std::string& field, const char* keyword, const char* t);
  void setItem(std::string& field, const char* keyword, const char* t, int kind);
  void setWord(std::string& field, const char* keyword, const char* t,
               const std::vector<const char*>& allowed, int number, const char* msg,
               bool raise);
  void setInstances(std::string& field, const char* keyword, const char* t);
  void setRcxt(std::string& field, const std::string& mode, const char* keyword, const char* t);
  void setClusterFile(bool output, const char* t);
  void oneDialog(int& flag, const char* open, int number, const std::string& text);
};

// What the window shows of a step: a network statement's text (the network, then usage, mode
// and level, each after a "," only when it is set), and the large page list's item.
std::string zqb_network_text(const std::string& network, const std::string& usage,
                             const std::string& mode, const std::string& level);
const char* zqb_large_page_item(int large_page);  // "" for 0 (nothing selected)

// "%1$s"-style (and plain "%s", "%d") places of a message filled with args in order.
std::string zqb_format(const char* tmpl, const std::vector<std::string>& args);
