#pragma once
// The audit netlink protocol as programs see it: control message and record
// types, the status, feature, signal-info and terminal blocks, and the wire
// form of rules with their lists, fields and operators.
// The architecture code of the i386 system-call interface (secure-computing
// data and SIGSYS records carry it).
#define AUDIT_ARCH_I386 0x40000003

// Control messages (nlmsg_type of a request).
#define AUMSG_STATUS_GET    1000
#define AUMSG_STATUS_SET    1001
#define AUMSG_OLD_LIST      1002    // retired: -EOPNOTSUPP
#define AUMSG_OLD_ADD       1003
#define AUMSG_OLD_DEL       1004
#define AUMSG_USER          1005
#define AUMSG_SIGNAL_INFO   1010
#define AUMSG_RULE_ADD      1011
#define AUMSG_RULE_DEL      1012
#define AUMSG_RULE_LIST     1013
#define AUMSG_TREE_TRIM     1014
#define AUMSG_TREE_EQUIV    1015
#define AUMSG_TTY_GET       1016
#define AUMSG_TTY_SET       1017
#define AUMSG_FEATURE_SET   1018
#define AUMSG_FEATURE_GET   1019
#define AUMSG_USER_FIRST    1100
#define AUMSG_USER_AVC      1107    // logged even while auditing is off
#define AUMSG_USER_TTY      1124
#define AUMSG_USER_LAST     1199
#define AUMSG_USER2_FIRST   2100
#define AUMSG_USER2_LAST    2999

// Records the kernel sends (nlmsg_type; nlmsg_len is the text length only).
#define AUREC_LOGIN             1006
#define AUREC_FEATURE_CHANGE    1020
#define AUREC_SYSCALL           1300
#define AUREC_PATH              1302
#define AUREC_IPC               1303
#define AUREC_SOCKETCALL        1304
#define AUREC_CONFIG_CHANGE     1305
#define AUREC_SOCKADDR          1306
#define AUREC_CWD               1307
#define AUREC_EXECVE            1309
#define AUREC_IPC_SET_PERM      1311
#define AUREC_MQ_OPEN           1312
#define AUREC_MQ_SENDRECV       1313
#define AUREC_MQ_NOTIFY         1314
#define AUREC_MQ_GETSETATTR     1315
#define AUREC_FD_PAIR           1317
#define AUREC_TARGET_PID        1318
#define AUREC_END_OF_EVENT      1320
#define AUREC_EXEC_FCAPS        1321
#define AUREC_CAPSET            1322
#define AUREC_MMAP              1323
#define AUREC_SECCOMP           1326
#define AUREC_PROMISCUOUS       1700    // a device entered or left promiscuous mode
#define AUREC_ABNORMAL_END      1701
#define AUREC_LINK_DENIED       1702
#define AUREC_KERNEL_START      2000

// Status-set mask bits.
#define AUDIT_STATUS_ENABLED            0x01
#define AUDIT_STATUS_FAILURE            0x02
#define AUDIT_STATUS_PID                0x04
#define AUDIT_STATUS_RATE_LIMIT         0x08
#define AUDIT_STATUS_BACKLOG_LIMIT      0x10
#define AUDIT_STATUS_BACKLOG_WAIT_TIME  0x20

#define AUDIT_FAIL_SILENT   0
#define AUDIT_FAIL_PRINTK   1
#define AUDIT_FAIL_PANIC    2

#define AUDIT_VERSION_LATEST 2

#ifndef __ASSEMBLER__
#include <tovra/types.h>

struct audit_status {
    u32 mask;
    u32 enabled;            // 0 off, 1 on, 2 on and locked
    u32 failure;
    u32 pid;
    u32 rate_limit;
    u32 backlog_limit;
    u32 lost;
    u32 backlog;
    u32 version;
    u32 backlog_wait_time;  // ticks of 4 ms
};
static_assert(sizeof(struct audit_status) == 40);
static_assert(__builtin_offsetof(struct audit_status, backlog_wait_time) == 36);

#define AUDIT_FEATURE_VERSION               1
#define AUDIT_FEATURE_ONLY_UNSET_LOGINUID   0
#define AUDIT_FEATURE_LOGINUID_IMMUTABLE    1
#define AUDIT_LAST_FEATURE                  AUDIT_FEATURE_LOGINUID_IMMUTABLE
#define AUDIT_FEATURE_TO_MASK(x)            (1u << ((x) & 31))

struct audit_features {
    u32 vers;
    u32 mask;
    u32 features;
    u32 lock;
};
static_assert(sizeof(struct audit_features) == 16);

// The context text follows, when a security id was recorded.
struct audit_sig_info {
    u32 uid;
    s32 pid;
    char ctx[];
};
static_assert(sizeof(struct audit_sig_info) == 8);

struct audit_tty_status {
    u32 enabled;
    u32 log_passwd;
};
static_assert(sizeof(struct audit_tty_status) == 8);

// ---- Rules ----
#define AUDIT_MAX_FIELDS    64
#define AUDIT_MAX_KEY_LEN   256
#define AUDIT_BITMASK_SIZE  64
#define AUDIT_SYSCALL_CLASSES 16
#define AUDIT_WORD(nr)      ((u32)((nr) / 32))
#define AUDIT_BIT(nr)       (1u << ((nr) - AUDIT_WORD(nr) * 32))
#define AUDIT_CLASS_DIR_WRITE   0
#define AUDIT_CLASS_CHATTR      2
#define AUDIT_CLASS_READ        4
#define AUDIT_CLASS_WRITE       6
#define AUDIT_CLASS_SIGNAL      8

// Filter lists (low bits of a rule's flags).
#define AULIST_USER     0
#define AULIST_TASK     1
#define AULIST_ENTRY    2
#define AULIST_WATCH    3   // unused; refused
#define AULIST_EXIT     4
#define AULIST_EXCLUDE  5
#define AUDIT_NR_FILTERS 6
#define AULIST_PREPEND  0x10

#define AUACT_NEVER     0
#define AUACT_POSSIBLE  1   // retired; refused
#define AUACT_ALWAYS    2

// Field types.
#define AUFIELD_PID             0
#define AUFIELD_UID             1
#define AUFIELD_EUID            2
#define AUFIELD_SUID            3
#define AUFIELD_FSUID           4
#define AUFIELD_GID             5
#define AUFIELD_EGID            6
#define AUFIELD_SGID            7
#define AUFIELD_FSGID           8
#define AUFIELD_LOGINUID        9
#define AUFIELD_PERSONALITY     10
#define AUFIELD_ARCH            11
#define AUFIELD_MSGTYPE         12
#define AUFIELD_SUBJ_USER       13
#define AUFIELD_SUBJ_ROLE       14
#define AUFIELD_SUBJ_TYPE       15
#define AUFIELD_SUBJ_SEN        16
#define AUFIELD_SUBJ_CLR        17
#define AUFIELD_PPID            18
#define AUFIELD_OBJ_USER        19
#define AUFIELD_OBJ_ROLE        20
#define AUFIELD_OBJ_TYPE        21
#define AUFIELD_OBJ_LEV_LOW     22
#define AUFIELD_OBJ_LEV_HIGH    23
#define AUFIELD_LOGINUID_SET    24
#define AUFIELD_DEVMAJOR        100
#define AUFIELD_DEVMINOR        101
#define AUFIELD_INODE           102
#define AUFIELD_EXIT            103
#define AUFIELD_SUCCESS         104
#define AUFIELD_WATCH           105
#define AUFIELD_PERM            106
#define AUFIELD_DIR             107
#define AUFIELD_FILETYPE        108
#define AUFIELD_OBJ_UID         109
#define AUFIELD_OBJ_GID         110
#define AUFIELD_COMPARE         111
#define AUFIELD_ARG0            200
#define AUFIELD_ARG1            201
#define AUFIELD_ARG2            202
#define AUFIELD_ARG3            203
#define AUFIELD_FILTERKEY       210

// Permission bits of an AUFIELD_PERM value.
#define AUDIT_PERM_EXEC     1
#define AUDIT_PERM_WRITE    2
#define AUDIT_PERM_READ     4
#define AUDIT_PERM_ATTR     8

// Operator encodings of a field's fieldflags word.
#define AUDIT_BIT_MASK          0x08000000
#define AUDIT_LESS_THAN         0x10000000
#define AUDIT_GREATER_THAN      0x20000000
#define AUDIT_NOT_EQUAL         0x30000000
#define AUDIT_EQUAL             0x40000000
#define AUDIT_BIT_TEST          (AUDIT_BIT_MASK | AUDIT_EQUAL)
#define AUDIT_LESS_THAN_OR_EQUAL    (AUDIT_LESS_THAN | AUDIT_EQUAL)
#define AUDIT_GREATER_THAN_OR_EQUAL (AUDIT_GREATER_THAN | AUDIT_EQUAL)

// A rule on the wire; the strings of the string fields follow in field order,
// without NUL bytes, each as long as its field's value says.
struct audit_rule_data {
    u32 flags;
    u32 action;
    u32 field_count;
    u32 mask[AUDIT_BITMASK_SIZE];
    u32 fields[AUDIT_MAX_FIELDS];
    u32 values[AUDIT_MAX_FIELDS];
    u32 fieldflags[AUDIT_MAX_FIELDS];
    u32 buflen;
    char buf[];
};
static_assert(sizeof(struct audit_rule_data) == 1040);
static_assert(__builtin_offsetof(struct audit_rule_data, mask) == 12);
static_assert(__builtin_offsetof(struct audit_rule_data, fields) == 268);
static_assert(__builtin_offsetof(struct audit_rule_data, values) == 524);
static_assert(__builtin_offsetof(struct audit_rule_data, fieldflags) == 780);
static_assert(__builtin_offsetof(struct audit_rule_data, buflen) == 1036);
#endif
