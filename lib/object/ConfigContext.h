#pragma once
// The record that carries a name: the base of the configuration records. Configuration
// records are not sent field by field and store nothing through insert; a configuration class
// that is asked for its defaults must supply init_default.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "lib/object/Context.h"

class ConfigContext : public Context {
 public:
  ~ConfigContext() override {}

  int encode(ZqStream&) override { return 0; }
  Element* fetch(ZQ_Specification) override { return nullptr; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  // Stores nothing; the value is still consumed.
  int insert(ZQ_Specification, Element* value) override {
    if (value) value->deallocate();
    return 0;
  }
  int do_insert(ZQ_Specification, Element*) override { return 1; }
  void do_init() override {}
  Element* fetch_reference(NameRef*) override { return nullptr; }

  virtual int append(ZQ_Specification, Element*) { return 0; }
  virtual void init(const string& name) { myName = name; }
  virtual int verify() { return 0; }
  // Fails as an assertion of "0" at the configuration reader's line would, in every build
  // type (the C library's assert is compiled out with NDEBUG).
  virtual void init_default() {
    fprintf(stderr, "%s: lib/config/ZqConfig:107: virtual void ConfigContext::init_default(): "
            "Assertion `0' failed.\n", program_invocation_short_name);
    fflush(stderr);
    abort();
  }
  virtual int default_is_initialized() { return 0; }
  virtual string getMyName() { return myName; }
  // A new string element holding the name.
  virtual Element* key() { return Element::allocate_string(myName); }
  virtual int matches(Element*) { return 0; }
  virtual int enableRoute() { return 1; }

 protected:
  string myName;
};
