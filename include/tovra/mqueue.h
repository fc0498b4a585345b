#pragma once
// POSIX message queues: files of the per-namespace "mqueue" file system.
#include <tovra/types.h>
#include <uapi/tovra/mqueue.h>

struct ipc_namespace;

extern "C" {
int mq_init_ns(struct ipc_namespace *ns);
void mq_clear_sbinfo(struct ipc_namespace *ns);
void mq_put_mnt(struct ipc_namespace *ns);
// Drops a reference; true for the last one, the queue file system already
// detached from the namespace.
bool ipc_ns_put_last(struct ipc_namespace *ns);
}
