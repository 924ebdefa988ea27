// zqclass's short usage (-?, and after a refused command line) and extended help (-H).
#include <cstdlib>
#include <string>

#include "commands/zqclass/ClassListing.h"
#include "zqapi/log/Debug.h"

namespace {

const char* const kUsage =
    "%1$s: Usage: zqclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | "
    "classlist]\n";

}  // namespace

[[noreturn]] void usage(int status) {
  dprintfx(0x83, 7, 1, kUsage, MyName);
  exit(status);
}

[[noreturn]] void extended_usage() {
  const std::string pad = "\t        ";
  std::string text = kUsage;
  text += "\n" + pad + "Options:\n\n";
  bool first = true;
  auto para = [&](std::initializer_list<const char*> lines) {
    if (!first) text += "\n";
    first = false;
    for (const char* l : lines) text += pad + l + "\n";
  };
  para({"-?  Provides a short usage message."});
  para({"-H  Provides extended help information."});
  para({"-v  Outputs the name of the command, release number, service level,",
        "service level date, and operating system used to build the command."});
  para({"-W  Specifies that the width of columns in tabular output will be",
        "increased to fit widest entry."});
  para({"-l  Specifies that a long listing be generated for each class for",
        "which status is requested. If -l is not specified, then the standard",
        "listing is generated."});
  para({"-X  {cluster_list | all}", "List of clusters (or all) where zqclass is to be executed."});
  para({"-c  classlist | classlist",
        "Is a blank-delimited list of classes for which you are requesting",
        "status. If no classlist is specified, all classes are queried.",
        "The -c classlist flag is used to distinguish a classlist when",
        "specified in combination with the -X flag."});
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  dprintfx(0x83, 7, 2, text.c_str(), MyName);
#pragma GCC diagnostic pop
  exit(0);
}
