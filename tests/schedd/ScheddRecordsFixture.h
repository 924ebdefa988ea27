#pragma once
// A fixture for the job queue daemon's record and container tests: the record kinds the
// daemon registers, two known clusters ("east", "west") from a temporary administration file,
// machines made on demand in the process's registry, and a captured log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/model/Job.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqMachine.h"
#include "schedd/daemon/ZmClusterAttribute.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/object/ContextFactory.h"

class ScheddRecordsTest : public CaptureTest {
 public:
  // The registry's machine of that name, made when missing (no reference for the caller).
  static ZqMachine* machine(const char* name) {
    return dynamic_cast<ZqMachine*>(Machine::get_machine(name));
  }
  // The known cluster of that name (no reference for the caller: the registry keeps it).
  static ZqMCluster* cluster(const char* name) {
    ZqMCluster* c = ZqMCluster::find(name);
    if (c) c->rel_ref("test");
    return c;
  }

 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    register_jobstep_records();
    ZqMachine::register_model_kinds();
    context_factory().add_context_allocator(KIND_ZqClusterAttribute,
                                            &ZmClusterAttribute::createNew);
    char tmpl[] = "/tmp/zq_schedd_records_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    configure("", "east: type = cluster\nwest: type = cluster\n", 2);
  }
  // Loads a configuration of these keywords (with the administration file admin) and its
  // clusters, of which there are to be count.
  void configure(const std::string& keywords, const std::string& admin, int count) {
    ZqMCluster::clear_known();
    std::ofstream(dir_ + "/Zorq_config") << "ADMIN_FILE = " << dir_ << "/admin\n" << keywords;
    std::ofstream(dir_ + "/admin") << admin;
    const std::string path = dir_ + "/Zorq_config";
    ZqConfigSources src;
    src.config_file = path.c_str();
    src.host = "node1.example";
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
    ASSERT_EQ(ZqMCluster::load(), count);
  }
  void TearDown() override {
    ZqMCluster::clear_known();
    Machine::clear_registry();
    std::filesystem::remove_all(dir_);
    CaptureTest::TearDown();
  }

  bool logged(const std::string& text) { return contains(lines(), text); }

  std::string dir_;
};
