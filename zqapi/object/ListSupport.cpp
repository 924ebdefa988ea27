#include "lib/object/ListSupport.h"

#include <cxxabi.h>

#include <cstdlib>

std::string demangled_name(const std::type_info& type) {
  int status = 0;
  char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && text ? text : type.name();
  free(text);
  return name;
}
