#pragma once
// The messages several reservation tools print, each under its catalogue id; "%1$s" is the
// tool's name.
namespace resmsg {
void e039(const char* option, const char* others);            // 2512-039
void e250();                                                   // 2512-250 no hostlist
void e262();                                                   // 2512-262 host names
void e263();                                                   // 2512-263 user names
void e848(const char* what, bool withA, const char* option);   // 2512-848 no value
void e849();                                                   // 2512-849 group names
void e877();                                                   // 2512-877 no base partitions
void e878();                                                   // 2512-878 base partition names
void e891(int set, int number);                                // 2512-891 time format
void e846();                                                   // 2512-846 start time
void e872(const char* option);                                 // 2512-872 missing argument
void e776();                                                   // 2512-776 expiration
void e874(const char* call, int rc, const char* tool);         // 2512-874 unconfirmed
void e867(const char* call, int rc);                           // 2512-867 refused
void e895(bool dots);                                          // 2512-895 binding method
}  // namespace resmsg
