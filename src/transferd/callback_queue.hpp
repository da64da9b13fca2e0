#pragma once
// gRPC runs the callbacks of every callback-style call of the process on one shared completion
// queue, which it tears down when the last channel that used it goes and makes again for the next
// one; a restart racing calls in flight aborts the library. keep_callback_queue_up() brings the
// queue up once with a call whose channel is never released, so it stays up for the life of the
// process. The client does this before its first channel; a test program may do it at start.
namespace transferd {

void keep_callback_queue_up();

// The kept-up call, for a leak check to find it reachable.
extern void* kept_up_call_root;

}  // namespace transferd
