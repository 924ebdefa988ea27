/*
 * Formats a message, blanks its control characters and sends it to syslog as one entry.
 */
#include "zqapi/log/ErrorLog.h"

#include <syslog.h>

#include <cstdarg>

#include "zqapi/log/Printer.h"

void OndixErrorLog(uint32_t identifier, const char* source, int line, const char* revision,
                   const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string text = Printer::format(nl_catd(-1), false, 0, 0, fmt, ap);
  va_end(ap);
  string clean;
  for (int i = 0; i < text.length(); i++) {
    // The unsigned type keeps bytes from 0x80 up out of the < 0x20 test, so UTF-8 text survives;
    // "a\nb" becomes "a b".
    unsigned char c = static_cast<unsigned char>(text[i]);
    clean += (c < 0x20 || c == 0x7f) ? ' ' : char(c);
  }
  clean.strip();
  syslog(LOG_DAEMON | LOG_ERR, "0x%08X %s:%d %s: %s", identifier, source ? source : "", line,
         revision ? revision : "", clean.data());
}
