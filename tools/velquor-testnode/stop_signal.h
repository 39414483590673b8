// Waiting for the request to stop (Ctrl-C, SIGTERM) on the main thread.
#pragma once

namespace testnode {

// Call before any thread starts: from then on a stop request is only noticed
// by wait_for_stop_request, never delivered to an arbitrary thread.
void prepare_stop_request();
void wait_for_stop_request();

}  // namespace testnode
