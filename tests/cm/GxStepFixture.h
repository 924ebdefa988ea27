#pragma once
// A 2x1x1 torus loaded from the simulator, a job class, Grallix steps of it and partition
// records on the model, for the tests of what the scheduler and the start do with them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/grallix/cmGxReasons.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmStep.h"
#include "tests/cm/GxFixture.h"

class GxStepFixture : public GxFixture {
 protected:
  void SetUp() override {
    GxFixture::SetUp();
    virtual_spaces()->reset(1);
    write(GxSimFixture::torus(2, 1, 1));
    ASSERT_EQ(load(), 0);
    classRec_ = std::make_unique<ClassRec>("small");
    step_ = newStep();
    scope_ = std::make_unique<GxReasonScope>(reasons_);
  }
  // A fresh model, class and step for the next case of a table; the machine's state file
  // with the extra lines given (partitions, jobs, faults).
  void SetUpAgain(const std::vector<std::string>& extra = {}) {
    for (cmGxPartition* p : held_) p->rel_ref(nullptr);
    held_.clear();
    // The simulator takes each partition line in once: it forgets what the last case did.
    reinterpret_cast<gxsim_reset_fn>(dlsym(sim_, "gxsim_reset"))();
    GxSimFixture f = GxSimFixture::torus(2, 1, 1);
    for (const std::string& l : extra) f.extra.push_back(l);
    write(f);
    machine_ = std::make_unique<cmGxMachine>();
    ASSERT_EQ(load(), 0);
    classRec_->include_gx.clear();
    classRec_->exclude_gx.clear();
    step_ = newStep();
  }
  void TearDown() override {
    scope_.reset();
    for (cmGxPartition* p : held_) p->rel_ref(nullptr);
    held_.clear();
    for (cmStep* s : steps_) s->rel_ref(nullptr);
    steps_.clear();
    virtual_spaces()->reset(1);
    GxFixture::TearDown();
  }
  cmStep* newStep(int partitionType = 0) {
    auto* s = new cmStep;
    s->get_ref(nullptr);
    s->class_rec = classRec_.get();
    s->stepVars().grallix.make().gxPartitionType = partitionType;
    steps_.push_back(s);
    return s;
  }
  cmGxBP* bp(const char* id) { return machine_->bpTable.find(id)->value; }
  cmGxNodeCard* card(const char* bpId, const char* id) { return bp(bpId)->nodeCardTable.find(id)->value; }
  cmGxWire* wire(const char* id) { return machine_->wireTable.find(id)->value; }
  // Both BPs and the X ring's two cables: a whole-BP torus.
  cmGxPartition* whole(int state = 0) {
    auto* p = record("P1", state);
    p->bps = {bp("R000"), bp("R100")};
    p->wires = {wire("CX_R000_R100_2"), wire("CX_R100_R000_2")};
    p->cnodes = 1024;
    return p;
  }
  // 16 c-nodes: one I/O node of card N00 of R000.
  cmGxPartition* sixteen() {
    auto* p = record("S1", 0);
    cmGxNodeCard* nc = card("R000", "N00");
    p->small = 1;
    p->cnodes = 16;
    p->bps = {bp("R000")};
    p->nodeCards = {nc};
    p->ioNodes = {nc->ioNodes[0]};
    return p;
  }
  cmGxPartition* record(const char* id, int state) {
    auto* p = new cmGxPartition(machine_.get());
    p->get_ref(nullptr);
    held_.push_back(p);
    p->name = id;
    p->state = state;
    return p;
  }
  // The counts the partition takes now, in every space.
  void take(cmGxPartition* p) {
    machine_->initializeRequirementsOnResources(nullptr);
    machine_->increaseRequirementsOnResourcesBy(p);
    machine_->decreaseRealResourcesByRequirements(nullptr, nullptr);
    machine_->initializeRequirementsOnResources(nullptr);
  }
  int test(cmGxPartition* p, bool ignoreOwnership = false, int forReservation = 0, bool ignoreState = false,
           cmStep* step = nullptr) {
    reasons_.clear();
    return machine_->test_schedule_with_requirements(step ? step : step_, p, ignoreOwnership, forReservation,
                                                     ignoreState);
  }
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const string& r : reasons_) out.push_back(r.data());
    return out;
  }

  std::unique_ptr<ClassRec> classRec_;
  cmStep* step_ = nullptr;
  std::vector<string> reasons_;
  std::unique_ptr<GxReasonScope> scope_;
  std::vector<cmGxPartition*> held_;
  std::vector<cmStep*> steps_;
};

