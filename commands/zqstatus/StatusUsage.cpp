// zqstatus's short usage (-?, and after a refused command line) and extended help (-H).
#include <cstdlib>
#include <string>

#include "commands/zqstatus/MachStatus.h"
#include "zqapi/log/Debug.h"

namespace {

// The %1$s stays open here and is filled with MyName when the text is printed. usage() prints this
// text as it stands and extended_usage() puts it at the head of the help, so a change to the
// option line shows up in both.
const char* const kUsage =
    "%1$s: Usage: zqstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B "
    "{base_partition_list | all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f "
    "category_list] [-r category_list] [-h hostlist | hostlist]\n";

}  // namespace

// Prints the short usage and ends the process with status, so code after a call is not reached.
// Callers that refuse a command line pass 1.
[[noreturn]] void usage(int status) {
  dprintfx(0x83, 15, 104, kUsage, MyName);
  exit(status);
}

// Gathers the whole help in one string and prints it with a single call. That string is itself the
// format, which is how the %1$s from kUsage gets its value; a bare percent sign in an added
// paragraph would be read as a conversion, which is why the text below spells out "a percent
// sign".
void extended_usage() {
  const std::string pad(16, ' ');
  std::string text = kUsage;
  text += "\n" + pad + "Options:\n\n";
  // Indents each line by the 16 blanks of pad and closes the paragraph with an empty line.
  auto para = [&](std::initializer_list<const char*> lines) {
    for (const char* l : lines) text += pad + l + "\n";
    text += "\n";
  };
  para({"-?  Provides a short usage message."});
  para({"-H  Provides extended help information."});
  para({"-v  Outputs the name of the command, release number, service level,",
        "service level date, and operating system used to build the command."});
  para({"-W  Specifies that the width of columns in tabular output will be",
        "increased to fit widest entry."});
  para({"-R  Displays status of consumable resources associated with", "selected machines."});
  para({"-F  Displays status of floating consumable resources associated with",
        "the Zorqen cluster."});
  para({"-M  Displays status of MCMs associated with the selected machines."});
  para({"-l  Specifies that a long listing be generated for each machine for",
        "which status is requested."});
  para({"-a  Displays status of the the actual physical adapters on each machine."});
  para({"-C  Displays cluster information defined in the administration file."});
  para({"-b  Displays status information for the Grallix system."});
  para({"-B  Displays status information for the specified base partitions in the Grallix system."});
  para({"-P  Displays status information for the specified partitions in the Grallix system."});
  para({"-X  List of clusters (or all) where zqstatus is to be executed."});
  // Built without para, because para would put an empty line between this introduction and the
  // categories that belong to it.
  text += pad + "-f category_list\n";
  for (const char* l : {"Specifies that a short listing consisting of fields specified in",
                        "category list be generated for each machine for which status is",
                        "requested. Each category that you specify must be preceded by",
                        "a percent sign. This flag allows you to create a customized",
                        "version of the standard zqstatus listing. The category list is a",
                        "blank delimited list and can be any combinations and permutations",
                        "of the following categories:"})
    text += pad + l + "\n";
  // The table ends at a null pointer. An empty entry is a spacer and becomes an empty line without
  // the padding.
  for (const char* const* c = kCategoryHelp; *c; ++c)
    text += (**c ? pad + *c : std::string()) + "\n";
  text += "\n";
  para({"-r category_list", "Specifies that a short raw listing consisting of fields",
        "specified in category list be generated for each machine for which",
        "status is requested. The supported categories of -r option are the",
        "same as those associated with the -f option."});
  para({"hostlist", "Is a blank-delimited list of machine names."});
  para({"NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -M, -a options.",
        "NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive."});
  dprintfx(0x83, 15, 105, text.c_str(), MyName);
  // Help that was asked for counts as success, unlike the usage text after a refused command line.
  exit(0);
}
