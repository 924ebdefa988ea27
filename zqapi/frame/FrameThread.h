#pragma once
// Set on the frame's own threads (listeners and connections): a shutdown run on one of them
// does not wait for itself.
extern thread_local bool tls_frame_thread;
