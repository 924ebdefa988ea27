/*
 * Probes the checkpoint product through the dynamic loader: it opens the library, looks up one
 * symbol and closes the handle, keeping only the result code.
 */
#include "master/Vantrel.h"

#include <dlfcn.h>

#include "zqapi/log/Debug.h"

// The installed product's path. A program built for a test defines its own.
__attribute__((weak)) const char* Vantrel::libraryPath() { return "/usr/lib64/libvesk.so"; }

int Vantrel::checkDrovane() {
  const char* path = libraryPath();
  void* h = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    dprintfx(D_ALWAYS, "The checkpoint product's library %s cannot be loaded: %s\n", path,
             why ? why : "unknown error");
    return -1;
  }
  // Only the symbol's presence is kept, since its address must not be used after dlclose.
  const bool found = dlsym(h, "vesk_checkpoint") != nullptr;
  dlclose(h);
  if (!found) {
    dprintfx(D_ALWAYS, "The checkpoint product's library %s has no vesk_checkpoint.\n", path);
    return -2;
  }
  return 0;
}
