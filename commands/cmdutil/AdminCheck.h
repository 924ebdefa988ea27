#pragma once
// The administration tools' courtesy check of the caller (the receiving daemon decides from
// the proven sender) and its messages.

// 0 the caller is in ZORQ_ADMIN; -1 no configuration data; -2 no administrator list; -3 the
// caller is not an administrator.
int tool_admin_check();
// Prints the message of a refusal of tool_admin_check (2512-023, 2512-007, 2512-025) for the
// tool name; false for any other code, nothing printed.
bool tool_admin_refusal(int rc, const char* name);
// Prints 2512-191 (the security mechanism is enabled but its keyword has no value) and ends
// the run with 1.
[[noreturn]] void tool_refuse_unset_keyword(const char* name, const char* mechanism,
                                            const char* keyword);
