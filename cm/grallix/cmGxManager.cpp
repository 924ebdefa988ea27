#include "cm/grallix/cmGxManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zqapi/log/Debug.h"

int cmGxManager::wipeResources(cmGxMachine* machine) {
  static const char* const where = "GxManager::return_codes cmGxManager::wipeResources(cmGxMachine*)";
  dprintfx(D_ALWAYS, "GX: %s: wipeResources() start\n", where);
  machine->wipeResources();
  dprintfx(D_ALWAYS, "GX: %s: wipeResources() end\n", where);
  return GX_SUCCESS;
}

int cmGxManager::free_GX(rm_GX_t* handle) {
  const int rc = rm_free_GX_p ? rm_free_GX_p(handle) : 1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - rm_free_GX failed (rc=%d)\n", rc);
    return GX_FAILURE;
  }
  return GX_SUCCESS;
}

int cmGxManager::initResources(rm_GX_t* handle, cmGxMachine* machine, int mode) {
  dprintfx(D_ALWAYS, "GX: cmGxManager::initResources() - starting initialization of GX resources\n");
  const char* ip = getenv("QTRS_SERVER_IP");
  dprintfx(D_FULLDEBUG, "GX: QTRS_SERVER_IP=%s\n", ip ? ip : "<NULL>");
  int rc = machine->initResources(handle, mode);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR initializing GX Machine resources (rc=%d)\n", rc);
    return rc;
  }
  rc = updateResources(handle, machine, mode);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR updating GX Machine resources (rc=%d)\n", rc);
    // Half loaded is not loaded: the next load initialises afresh.
    machine->wipeResources();
    return rc;
  }
  dprintfx(D_ALWAYS, "GX: cmGxManager::initResources() - initialization of GX resources completed successfully\n");
  return GX_SUCCESS;
}

int cmGxManager::updateResources(rm_GX_t* handle, cmGxMachine* machine, int mode) {
  dprintfx(D_FULLDEBUG, "GX: cmGxManager::updateResources() - start\n");
  const int rc = machine->updateResources(handle, mode);
  if (rc != 0)
    dprintfx(D_ALWAYS, "GX: ERROR updating GX Machine resources (rc=%d)\n", rc);
  else
    dprintfx(D_FULLDEBUG, "GX: cmGxManager::updateResources() - end successfully\n");
  return rc;
}

int cmGxManager::loadResources(cmGxMachine* machine, int mode) {
  dprintfx(D_FULLDEBUG, "GX: cmGxManager::loadResources() start\n");
  if (!gxSupported()) {
    dprintfx(D_FULLDEBUG, "GX: cmGxManager::loadResources() - exiting since gxSupported() returns false\n");
    return GX_NOT_SUPPORTED;
  }
  if (!gxActive()) {
    dprintfx(D_FULLDEBUG, "GX: cmGxManager::loadResources() - Grallix is not active\n");
    if (initializeGx(machine) != 0) return GX_LOAD_FAILED;
    dprintfx(D_FULLDEBUG, "GX: cmGxManager::loadResources() - successfully loaded Grallix libraries\n");
  }
  rm_GX_t* handle = nullptr;
  int rc = rm_get_GX_p(&handle);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - rm_get_GX failed (rc=%d)\n", rc);
    if (handle) free_GX(handle);
    setGxActive(false);
    return GX_FAILURE;
  }
  dprintfx(D_NEGOTIATE, "GX: BRIDGE API - read of GX data from DB completed. Now populating CM data.\n");
  if (machine->initialized()) {
    rc = updateResources(handle, machine, mode);
    if (rc == GX_CHANGED) {
      dprintfx(D_ALWAYS,
               "GX: cmGxManager::loadResources() - resources have changed. Must wipe old info and re-init!\n");
      wipeResources(machine);
      rc = initResources(handle, machine, mode);
    }
  } else {
    dprintfx(D_NEGOTIATE, "GX: cmGxManager::loadResources() - resources not initialized; invoking initResources()\n");
    rc = initResources(handle, machine, mode);
  }
  if (free_GX(handle) != 0) return GX_FAILURE;
  if (rc != 0) return rc;
  dprintfx(D_FULLDEBUG, "GX: cmGxManager::loadResources() - end successfully\n");
  return GX_SUCCESS;
}

int gxBridgeLogLoop(int fd) {
  char buffer[4096];
  int n = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer + n, 4095 - n);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return got == 0 ? 0 : errno;  // the end of the pipe counts as a failed read
    }
    n += static_cast<int>(got);
    buffer[n] = '\0';
    char* start = buffer;
    while (char* nl = static_cast<char*>(memchr(start, '\n', buffer + n - start))) {
      *nl = '\0';
      dprintfx(0x20002, "%s\n", start);
      start = nl + 1;
    }
    n = static_cast<int>(buffer + n - start);
    memmove(buffer, start, n);
    buffer[n] = '\0';
    // A full buffer without a line end goes out as one piece, never read with room 0.
    if (n == 4095) {
      dprintfx(0x20002, "%s\n", buffer);
      n = 0;
    }
  }
}
