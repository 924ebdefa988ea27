#pragma once
// What a program says when it has no configuration: 2512-023 and the file it looked for, so
// that the user sees which file (ZORQ_CONFIG, else the default) could not be read.
class ZqError;

// The configuration file a program reads: $ZORQ_CONFIG when set and not empty, else
// ZQ_DEFAULT_CONFIG_FILE.
const char* zq_config_file_sought();

// The two lines, for program, through the default printer (catalogued 2512-023, then the file).
void zq_print_no_config(const char* program);

// The same as an error chain (2512-023 first), ending in next.
ZqError* zq_no_config_error(const char* program, ZqError* next = nullptr);
