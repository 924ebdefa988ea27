#pragma once
// Host name forms. Names are looked up only through the local resolver (getaddrinfo); a name
// the resolver does not know keeps its written form (completed with the local domain where
// noted). Tests and the configuration may install a resolver of their own.
#include "lib/util/String.h"

enum { ZQ_HOSTNAME_LEN = 256 };
// The local machine's official host name. Tools store the process's host name here; while it
// is empty, localOfficialHostname() fills it from the local host name.
extern char OfficialHostname[ZQ_HOSTNAME_LEN];
// Stores name in OfficialHostname, cut to fit.
void setOfficialHostname(const char* name);
// OfficialHostname, filled first from the local host name when it is empty.
const char* localOfficialHostname();

// A resolver gives the canonical (fully qualified) form of name and answers 1, or answers 0
// when it does not know the name.
using HostResolver = int (*)(const char* name, string& canonical);
// Installs a resolver (null restores getaddrinfo). Clears the remembered local domain.
void setHostResolver(HostResolver resolver);

// 1 for an IPv4 or IPv6 address literal.
int isAddressLiteral(const char* name);
// Shortens name in place to its first component ("node1.example.com" -> "node1"). With
// local_only nonzero, only when the rest is the local domain. Address literals stay whole.
char* trim_domain(char* name, int local_only);
// Completes name in place to its fully qualified form: the resolver's canonical name; else,
// for a name without a dot, the name followed by "." and the local domain when there is one.
void formFullHostname(string& name);
// The cluster's canonical form of a host name, in place: fully qualified, in lower case.
void adjustHostName(string& name);
// The local domain (the official local host name after its first dot) into buf, cut to
// size - 1 characters. Returns its length; 0 and an empty text when there is none.
int getDomain(char* buf, int size);
