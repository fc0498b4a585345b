#pragma once
// The process-events connector: one fixed 40-byte record per event, sent to
// the connector group CN_IDX_PROC; listeners announce themselves with a
// 4-byte operation. Host byte order.
#include <tovra/types.h>

enum proc_cn_mcast_op {
    PROC_CN_MCAST_LISTEN = 1,
    PROC_CN_MCAST_IGNORE = 2,
};

enum what : __u32 {
    PROC_EVENT_NONE = 0x00000000,       // acknowledgement
    PROC_EVENT_FORK = 0x00000001,
    PROC_EVENT_EXEC = 0x00000002,
    PROC_EVENT_UID = 0x00000004,
    PROC_EVENT_GID = 0x00000040,
    PROC_EVENT_SID = 0x00000080,
    PROC_EVENT_PTRACE = 0x00000100,
    PROC_EVENT_COMM = 0x00000200,
    PROC_EVENT_COREDUMP = 0x40000000,
    PROC_EVENT_EXIT = 0x80000000,
};

struct proc_event {
    enum what what;
    __u32 cpu;
    __u64 __attribute__((aligned(8))) timestamp_ns;
    union {
        struct {
            __u32 err;
        } ack;
        struct fork_proc_event {
            __u32 parent_pid;
            __u32 parent_tgid;
            __u32 child_pid;
            __u32 child_tgid;
        } fork;
        struct exec_proc_event {
            __u32 process_pid;
            __u32 process_tgid;
        } exec;
        struct id_proc_event {
            __u32 process_pid;
            __u32 process_tgid;
            union {
                __u32 ruid;
                __u32 rgid;
            } r;
            union {
                __u32 euid;
                __u32 egid;
            } e;
        } id;
        struct sid_proc_event {
            __u32 process_pid;
            __u32 process_tgid;
        } sid;
        struct ptrace_proc_event {
            __u32 process_pid;
            __u32 process_tgid;
            __u32 tracer_pid;
            __u32 tracer_tgid;
        } ptrace;
        struct comm_proc_event {
            __u32 process_pid;
            __u32 process_tgid;
            char comm[16];
        } comm;
        struct coredump_proc_event {
            __u32 process_pid;
            __u32 process_tgid;
        } coredump;
        struct exit_proc_event {
            __u32 process_pid;
            __u32 process_tgid;
            __u32 exit_code;
            __u32 exit_signal;
        } exit;
    } event_data;
};

static_assert(sizeof(struct proc_event) == 40);
static_assert(__builtin_offsetof(struct proc_event, cpu) == 4);
static_assert(__builtin_offsetof(struct proc_event, timestamp_ns) == 8);
static_assert(__builtin_offsetof(struct proc_event, event_data) == 16);
static_assert(__builtin_offsetof(struct proc_event, event_data.exit.exit_signal) == 28);
static_assert(__builtin_offsetof(struct proc_event, event_data.comm.comm) == 24);
