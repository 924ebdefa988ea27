// A job queue daemon under test: a private cluster, a fake negotiator that the test answers
// for, a spool, an administration file and a port of its own, and Zorq_schedd started from
// there. The daemon is stopped before the negotiator, both when the test ends, even when it
// failed; a failed test prints the output of every run of the daemon.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DaemonTest.h"
#include "tests/support/PowerLoss.h"

class ZqMakeReservationParms;

namespace zqtest {

class ScheddFixture : public ::testing::Test {
 public:
  // Reads an announced job (7): the job and its ending; false when it did not decode.
  static bool readAnnouncedJob(ZqStream& s);

 protected:
  // classes: the class stanzas of the administration file, beside the default user and group.
  explicit ScheddFixture(std::vector<std::string> classes = {"batch"});

  void SetUp() override;
  void TearDown() override;

  // What the fake negotiator does with each proven transaction; by default nothing (the
  // connection is closed unanswered).
  virtual void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential& cred);
  // What a negotiator that takes every job does with an announcement (7): reads the job and
  // the ending element, and answers 1.
  static void takeAnnouncedJob(ZqStream& s);
  // What a negotiator does once it answered a relayed make request 0: sends the reservation it
  // made (124: the request's id, number, host, owner and times) to the daemon on port, as the
  // central manager; the daemon's answer, -100 when none came.
  static int sendMadeReservation(int port, const ZqMakeReservationParms& request);

  // The daemon's configuration: spool, administration file, its ports, this machine as
  // central manager with the fake negotiator's port, SCHEDD_DEBUG = debug, then extra.
  std::string config(const std::string& extra = "") const;
  // Starts Zorq_schedd from config(extra) (kept in conf); true once it listens, false when it
  // could not start or ended first. A port found free may be taken by another test before
  // the daemon binds it: then the daemon is started again on other ports, with before_each
  // run ahead of every try.
  bool launch(const std::string& extra = "", const std::function<void()>& before_each = {});
  // launch on a fresh disk of the preloaded disk model, armed with kill_at and stop_at
  // (PowerLossDisk::arm) for the daemon alone.
  bool launchOnDisk(PowerLossDisk& disk, long kill_at = 0, long stop_at = 0);
  // The syncs the daemon's start-up makes on a fresh disk of the model (launched, counted,
  // stopped).
  size_t startupSyncs(PowerLossDisk& disk);
  // launch, and asserts that the daemon logged its start and listens.
  void start(const std::string& extra = "");
  // SIGTERM; asserts that the daemon exits within 20 s.
  void stop();

  TestCluster cluster;
  std::unique_ptr<FakePeer> negotiator;
  std::unique_ptr<DaemonProcess> daemon;
  std::string spool, admin, conf;
  std::string debug = "D_SCHEDD D_SPOOL D_HIERARCHICAL";
  int port = 0;
  int runs = 0;  // daemons started; run n writes its output to schedd<n>.out

 private:
  bool launchOnce(const std::string& extra);
  std::vector<std::string> classes_;
};

}  // namespace zqtest
