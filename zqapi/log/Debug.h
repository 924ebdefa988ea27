#pragma once
// Logging through the default printer with a 64-bit debug-category mask.
//
// dprintfx(mask, format, ...) prints one line when a category of the mask is enabled on the
// default printer (D_ALWAYS is enabled on every printer the library makes for logging). When
// the catalogued form is used (mask with D_CATALOG, 0x80), a catalogue set and message number
// precede the default text: dprintfx(0x83, 1, 9, "%1$s: 2512-010 ...", prog). The catalogue's
// text replaces the default only when its conversions take the same arguments.
//
// Bits that are no categories: D_NOHEADER (no time stamp and thread number before the text),
// D_TERMLOG (the line is copied to standard error too, see Silent and Terse) and D_CATALOG.
// 0x83 is a user message, 3 a plain user line, 1 a log line.
#include <cstdint>

#include "lib/util/String.h"

enum : uint64_t {
  D_ALWAYS = 0x1,
  D_NOHEADER = 0x2,
  D_TERMLOG = 0x4,
  D_DAEMON = 0x8,
  D_THREAD = 0x10,
  D_LOCKING = 0x20,
  D_STREAM = 0x40,
  D_CATALOG = 0x80,  // never a category: a set and number precede the text
  D_SYSCALLS = 0x100,
  D_CKPT = 0x200,
  D_XDR = 0x400,
  D_SDO = 0x400,
  D_MALLOC = 0x800,
  D_LOAD = 0x1000,
  D_EXPR = 0x2000,
  D_PROC = 0x4000,
  D_JOB = 0x8000,
  D_MACHINE = 0x10000,
  D_FULLDEBUG = 0x20000,
  D_FILES = 0x40000,
  D_STANZAS = 0x80000,
  D_NEGOTIATE = 0x100000,
  D_SCHEDD = 0x100000,
  D_STARTD = 0x100000,
  D_STARTER = 0x100000,
  D_GUI_DEBUG = 0x100000,
  D_HIERARCHICAL = 0x200000,
  D_DEVELOPMENT = 0x400000,
  D_SWITCH = 0x800000,
  D_SPOOL = 0x1000000,
  D_RESERVATION = 0x1000000,
  D_ADAPTER = 0x2000000,
  D_QUEUE = 0x4000000,
  D_KERNEL = 0x8000000,
  D_AFS = 0x10000000,
  D_ACCOUNT = 0x20000000,
  D_COUNTERS = 0x20000000,  // transaction and thread counters share the accounting bit
  D_DCE = 0x40000000,
  D_SECURITY = 0x40000000,
  D_SEVERE = 0x80000000,
  D_RES_TRACE = 0x100000000ULL,
  D_REFCOUNT = 0x200000000ULL,
  D_CONS = 0x400000000ULL,
  D_MUSTER = 0x800000000ULL,  // multicluster and scale-across
  D_FAIRSHARE = 0x2000000000ULL,
  D_ENTRY = 0x20000000000ULL,
  // The scheduler's own routines: their "Entered" and "Exiting" lines.
  D_SCHED_CALLS = 0x40000000000ULL,
  D_GX_SWITCH = 0x2000000000000000ULL,
};

// The bits of a mask that select categories (all but D_NOHEADER, D_TERMLOG and D_CATALOG).
constexpr uint64_t D_CATEGORIES = ~(uint64_t(D_NOHEADER) | D_TERMLOG | D_CATALOG);

#define ZQ_PRINTF(f, a) __attribute__((format(printf, f, a)))

void dprintfx(uint64_t mask, const char* fmt, ...) ZQ_PRINTF(2, 3);
void dprintfx(uint64_t mask, int set, int number, const char* fmt, ...) ZQ_PRINTF(4, 5);
// The same formatting into a text, whatever the categories (flags 3 plain, 0x82/0x83
// catalogued); out is replaced by the result.
void dprintfToBuf(string& out, uint64_t flags, const char* fmt, ...) ZQ_PRINTF(3, 4);
void dprintfToBuf(string& out, uint64_t flags, int set, int number, const char* fmt, ...)
    ZQ_PRINTF(5, 6);
// True when a category bit of mask is enabled on the default printer.
int dprintf_flag_is_set(uint64_t mask);
// The program name for messages ("zorq" until a program names itself; the first catalogue
// opened by Printer::catalog names it when nothing else did).
const char* dprintf_command();
void set_dprintf_command(const char* name);
// The number shown in the line header of the calling thread; the thread package sets it for
// the threads it starts, other threads show their kernel thread id.
void dprintf_set_thread_number(int n);
int dprintf_thread_number();

// Output switches, 0 at start. Silent = 1: lines with D_TERMLOG are no longer copied to
// standard error. Terse = 1: that copy carries the text without the line header. Daemons set
// both once their log file is in place.
extern int Silent;
extern int Terse;

// Fatal end of the process for an impossible internal state. The caller records its source
// file and line first (ZQEXCEPT does it); the message goes to the default printer and to
// standard error. With the exit flag 1 (the default) the process aborts, leaving a core;
// with 0 it exits with status 1.
[[noreturn]] void zqexcept(const char* fmt, ...) ZQ_PRINTF(1, 2);
#define ZQEXCEPT(...) (zqexcept_where(__FILE__, __LINE__), zqexcept(__VA_ARGS__))
void zqexcept_where(const char* file, int line, int exit_flag = 1);
