#pragma once
// Replacing the process by a program that runs with a user's environment.

// The marker entry of an environment list that asks for the user's login environment.
#define ZQ_USER_ENVIRONMENT "USRENVIRON:"

// Executes argv[0] with argv in place of the calling process, with an environment made of the
// entries of env (null-terminated; "NAME=value" each): the marker ZQ_USER_ENVIRONMENT stands
// for the user's login environment from the user database (HOME, USER, LOGNAME, SHELL and a
// PATH of the system directories); the calling process's own environment is not passed on.
// The caller has taken on the user's identity already. flags: none defined beyond what the
// callers pass, which asks for this whole form. Returns only on failure: -1 with errno set.
int zqsetpenv(const char* user, int flags, char* const* env, char* const* argv);
