#pragma once
// The master's look at the checkpoint product: whether its library is installed at the one
// path the checkpoint helpers load it from, with the entry point the master's orders need.

class Vantrel {
 public:
  // Where the product's library lies; fixed when the program is built, never taken from the
  // environment or the configuration.
  static const char* libraryPath();
  // 0 when the library loads and has vesk_checkpoint; -1 when it cannot be loaded, -2 when
  // the entry point is missing (a library without it is no product the orders can use).
  int checkDrovane();
};
