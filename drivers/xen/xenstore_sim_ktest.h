#pragma once
// A store daemon of domain 0 for the test image's Xen mode: it serves the
// guest's store ring (read, write, mkdir, rm, directory, transactions that
// fail with EAGAIN when the store changed meanwhile, watches and their
// events) and lets tests act as the tool stack or as a misbehaving daemon.
#include <tovra/types.h>

namespace xs_sim {

// Whether the store was set up (the boot runs in the simulator's Xen mode).
bool active();

// The tool stack's view: changes fire the guest's watches. 0 or -errno.
int write(const char *path, const char *value);
int rm(const char *path);
// Copies the value with a NUL; -ENOENT when absent.
int read(const char *path, char *buf, size_t size);

// Requests of each type served so far.
unsigned long requests(unsigned int type);
// The token the guest gave with its newest XS_WATCH (empty: none yet).
void last_watch_token(char *buf, size_t size);
// A daemon that stops reading: requests stay in the ring until released;
// the bytes the guest has put there and the daemon not yet read.
void hold_requests(bool on);
u32 unread_request_bytes();
// Drops every transaction the daemon has open, ended by nobody (a test
// whose start was answered out of turn).
void abort_transactions();
// Watches the guest holds on `path` now.
int watches_on(const char *path);

// A misbehaving daemon: raw bytes put into the response ring as they are.
void inject(const void *bytes, size_t n);
// The same, sent just before the reply to the next request (while the
// guest waits for that reply), or instead of it; at most 64 bytes.
void inject_before_next_reply(const void *bytes, size_t n, bool instead = false);
// Instead of the next reply, the producer index runs a ring ahead.
void corrupt_next_reply();
// The same for the next reply to a request of this type.
void corrupt_next_reply_to(u32 type);
// Answers every write to `path` with err from now on (0: as usual again).
void refuse_writes_to(const char *path, int err);
// Answers every watch on `path` with err from now on (0: as usual again).
void refuse_watches_on(const char *path, int err);
// Puts the response ring's producer `ahead` bytes past its consumer.
void corrupt_rsp_prod(u32 ahead);

// Watch callbacks run one at a time in arrival order: once a change made
// now has reached a watch of its own, every event before it was handled.
bool watch_barrier();

// The guest's side, acting as a suspend would: runs xs_suspend in a thread
// (which waits for every counted transaction) and cancels it once it went
// ahead. False when it did not within a hang guard; `unstick`, when given,
// is then called to let it go on, else the thread is left waiting.
bool suspend_goes_ahead(void (*unstick)());

// Waits until the daemon has answered everything queued so far.
void drain();

// A front end announced to the bus: device/TYPE/ID Initialising, with its
// back end backend/TYPE/1/ID Initialising.
void make_node_pair(const char *type, const char *id);

} // namespace xs_sim
