#pragma once
// The message catalogue: glibc catopen/catgets over a catalogue built by gencat.
//
// A catalogue is searched for in this order: the C library's own search (NLSPATH and the
// locale), the directory named by the environment variable ZORQ_NLSPATH (ignored in set-id
// processes), the build tree's catalogue directory, and the installed one. Catalogues stay
// open for the life of the process, so texts taken from them never dangle.
#include <nl_types.h>

class MsgCatalog {
 public:
  // The descriptor of the named catalogue, opening it on first use; (nl_catd)-1 when it is
  // found nowhere.
  static nl_catd open(const char* name);
  // The first catalogue that open() found, or (nl_catd)-1.
  static nl_catd processDefault();
  // The catalogue's text for (set, number) when catd holds one whose conversions take the same
  // arguments as dflt; dflt otherwise (no catalogue, no entry, or a text that does not fit).
  static const char* text(nl_catd catd, int set, int number, const char* dflt);
};

// True when the printf formats a and b read the same arguments: the same count, each of the
// same kind, in the same positions. Formats with %n, unknown conversions or a mix of numbered
// and plain conversions fit nothing.
bool formats_compatible(const char* a, const char* b);
