/*
 * Records the outcome of a page migration as two counts with a mode and a reason, and, in a second
 * event, the task, target node and page count of a rate-limited migration. Modes and reasons are
 * stored as numbers and become words only when the record is printed. The task's name is copied in
 * full into the record, so printing does not need the task to exist still.
 */
#pragma once
// Page migration's events: the result of a run, and the rate limit of
// migration between memory nodes.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM migrate
#include <tovra/trace_events.h>
#include <tovra/fs_mapping.h>
#include <tovra/sched.h>

// The two tables repeat enum values as bare numbers, so a change in the order of the modes or
// reasons must be made here too, or old names will label new values. Reason 5 has no entry: the
// table goes from 4, "mempolicy_mbind", to 6, "cma".
TRACE_EVENT(mm_migrate_pages,
    TP_PROTO(unsigned long succeeded, unsigned long failed, enum migrate_mode mode, int reason),
    TP_ARGS(succeeded, failed, mode, reason),
    TP_FIELDS(__field(unsigned long, succeeded) __field(unsigned long, failed)
              __field(enum migrate_mode, mode) __field(int, reason)),
    TP_ASSIGN(REC->succeeded = succeeded; REC->failed = failed; REC->mode = mode;
              REC->reason = reason;),
    "nr_succeeded=%lu nr_failed=%lu mode=%s reason=%s", REC->succeeded, REC->failed,
    __print_symbols(REC->mode, { 0, "MIGRATE_ASYNC" }, { 1, "MIGRATE_SYNC_LIGHT" },
                    { 2, "MIGRATE_SYNC" }),
    __print_symbols(REC->reason, { 0, "compaction" }, { 1, "memory_failure" },
                    { 2, "memory_hotplug" }, { 3, "syscall_or_cpuset" }, { 4, "mempolicy_mbind" },
                    { 6, "cma" }))

// Nothing fires it: this kernel has one memory node.
TRACE_EVENT(mm_numa_migrate_ratelimit,
    TP_PROTO(struct task_struct *p, int dst_nid, unsigned long nr_pages),
    TP_ARGS(p, dst_nid, nr_pages),
    TP_FIELDS(__array(char, comm, TASK_COMM_LEN) __field(pid_t, pid) __field(int, dst_nid)
              __field(unsigned long, nr_pages)),
    TP_ASSIGN(memcpy(REC->comm, p->comm, TASK_COMM_LEN); REC->pid = p->pid;
              REC->dst_nid = dst_nid; REC->nr_pages = nr_pages;),
    "comm=%s pid=%d dst_nid=%d nr_pages=%lu", REC->comm, REC->pid, REC->dst_nid, REC->nr_pages)
