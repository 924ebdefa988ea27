#pragma once
// Where the list code learns the protocol version of the peer of the calling thread's
// transaction (peer_protocol_version, lib/object/ListSupport.h). The transaction layer
// installs the reader that asks the transaction's machine for its last known version; until
// one is installed, and for a thread that runs no transaction, the version is unknown (-1).
class TransAction;

typedef int (*PeerVersionReader)(TransAction* transaction);

// Installs (null removes) the reader; answers the one it replaces.
PeerVersionReader set_peer_version_reader(PeerVersionReader reader);
