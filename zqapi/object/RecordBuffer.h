#pragma once
// A record carried as one opaque buffer inside a transaction (a daemon's machine report): the
// receiver takes the bytes whole, checks what they decode to, and only then applies them, so
// a report that does not decode never touches its record. The buffer holds a complete record
// stream: the record, then the end of the record.
#include "lib/stream/NetStream.h"

class Element;

// The buffer of record (bytes from new[]); null when the record cannot be encoded.
datum* record_buffer(Element* record);
