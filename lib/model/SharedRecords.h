#pragma once
// Registers every record class of the shared data model with the context factory, so that
// decoders make them by kind. A program registers its own subclasses after this call.
void register_shared_records();
