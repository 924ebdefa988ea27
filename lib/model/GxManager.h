#pragma once
// Loads the Grallix control system's bridge library at run time and fills the operation
// table of lib/model/GxBridge.h. The negotiator's cmGxManager builds on it.
#include "lib/model/GxBridge.h"
#include "lib/util/String.h"

class GxMachine;
class ZqCluster;

class GxManager {
 public:
  enum return_codes {
    GX_SUCCESS = 0,
    GX_FAILURE = 1,
    GX_NOT_SUPPORTED = 2,
    GX_LOAD_FAILED = 3,
    GX_INCONSISTENT = 4,
    GX_CHANGED = 5,
  };

  // The cluster whose flags say whether Grallix is configured and whether the bridge is
  // loaded; null answers "not configured".
  explicit GxManager(ZqCluster* cluster = nullptr) : cluster_(cluster) {}
  virtual ~GxManager() = default;
  GxManager(const GxManager&) = delete;
  GxManager& operator=(const GxManager&) = delete;

  // Reads the bridge configuration file (GRALLIX_BRIDGE_CONFIG) into the machine, loads the
  // library the cluster configuration names (GRALLIX_BRIDGE_LIBRARY) and takes its 29
  // operations. 0, or GX_LOAD_FAILED with the table left empty and Grallix inactive.
  // A library loaded before is let go first, so a reload picks up a fresh copy.
  int initializeGx(GxMachine* machine);
  // Fills the machine's nine default boot images and its name from the bridge configuration
  // file ("Key = value" lines, # comments): 0, or 1 when the file can not be read (the
  // texts left as they were).
  static int readBridgeConfig(const char* path, GxMachine* machine);
  // Empties the table and lets the library go.
  static void unloadGx();

  bool gxSupported() const;
  bool gxActive() const;
  void setGxActive(bool active);
  ZqCluster* cluster() const { return cluster_; }

 private:
  ZqCluster* cluster_;
};
