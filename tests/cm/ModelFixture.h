#pragma once
// A negotiator model for the record tests: a fresh cmModel, the negotiator's machine records,
// an installed configuration from the texts a test gives, and steps made as a job queue
// daemon's would arrive (a job in the job path, a step with nodes and a state).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/trans/Machine.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/ZqError.h"

class ModelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_cm_model_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cmModel::reset();
    Machine::_allocFcn = []() -> Machine* {
      cmMachine* m = new cmMachine;
      m->Context::get_ref("registry");
      return m;
    };
  }
  void TearDown() override {
    // The jobs hold their steps and the steps their jobs: part them before letting go.
    for (cmJob* j : jobs_) {
      for (cmStep* s : steps_)
        if (s->job == j) j->removeStep(s);
      cmModel::the().jobpath.dequeue(&j->name);
    }
    for (cmStep* s : steps_) s->rel_ref("test");
    steps_.clear();
    for (cmJob* j : jobs_) j->rel_ref("test");
    jobs_.clear();
    cmModel::reset();
    std::filesystem::remove_all(dir_);
  }

  // Installs a configuration: the configuration file's lines and the administration file.
  void configure(const std::string& config, const std::string& admin) {
    const std::string adminPath = dir_ + "/admin";
    std::ofstream(adminPath) << admin;
    const std::string path = dir_ + "/Zorq_config";
    std::ofstream(path) << "ADMIN_FILE = " << adminPath << "\n" << config;
    ZqConfigSources src;
    src.config_file = path.c_str();
    src.host = "cm1.example.org";
    ZqError* err = nullptr;
    const int rc = ZqConfig::load("test_cm_model", &src, &err);
    std::string why;
    if (err) {
      string t;
      err->explain(t);
      why = t.data();
      delete err;
    }
    ASSERT_EQ(rc, 0) << why;
  }

  // A job of owner in the job path, owned by the job queue daemon on schedd.
  cmJob* job(const char* id, const char* owner, int64_t queueDate = 1000,
             const char* schedd = "schedd1.example.org") {
    cmJob* j = new cmJob;
    j->get_ref("test");
    j->name = id;
    j->queueDate = queueDate;
    j->scheddHost = schedd;
    j->credential().userName = owner;
    cmModel::the().jobpath.enqueue(j, &j->name);
    jobs_.push_back(j);
    return j;
  }

  // A step of the job with one node per entry of initiators (each a task of that many
  // instances), in class cls and group grp, in state.
  cmStep* step(cmJob* j, const char* id, const char* cls = "small", const char* grp = "staff",
               int state = Step::IDLE, std::vector<int> initiators = {1}) {
    cmStep* s = new cmStep;
    s->get_ref("test");
    s->stepId = id;
    s->state = state;
    s->stepVars().className = cls;
    s->stepVars().group = grp;
    int index = 0;
    for (int count : initiators) {
      Node* n = new Node;
      n->index = index++;
      Task* t = new Task;
      t->instanceCount = count;
      n->addTask(t);
      s->addNode(n);
    }
    if (j) j->addStep(s);
    steps_.push_back(s);
    return s;
  }

  std::string dir_;
  std::vector<cmStep*> steps_;
  std::vector<cmJob*> jobs_;
};
