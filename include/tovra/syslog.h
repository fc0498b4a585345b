#pragma once
// The syslog actions (system call 103, /proc/kmsg) and the log's device file.
#include <tovra/types.h>
#include <tovra/user_ptr.h>

#define SYSLOG_ACTION_CLOSE          0
#define SYSLOG_ACTION_OPEN           1
#define SYSLOG_ACTION_READ           2  // consuming, waits for records
#define SYSLOG_ACTION_READ_ALL       3  // from the clear mark, not consuming
#define SYSLOG_ACTION_READ_CLEAR     4
#define SYSLOG_ACTION_CLEAR          5
#define SYSLOG_ACTION_CONSOLE_OFF    6
#define SYSLOG_ACTION_CONSOLE_ON     7
#define SYSLOG_ACTION_CONSOLE_LEVEL  8
#define SYSLOG_ACTION_SIZE_UNREAD    9
#define SYSLOG_ACTION_SIZE_BUFFER    10

// Where a request comes from: /proc/kmsg checked its caller at open.
#define SYSLOG_FROM_READER  0
#define SYSLOG_FROM_PROC    1

struct file_operations;
struct __wait_queue_head;

extern "C" {
// Non-zero: reading the log needs CAP_SYSLOG ("dmesg_restrict").
extern int dmesg_restrict;

int check_syslog_permissions(int type, bool from_file);
int do_syslog(int type, user_ptr<char> buf, int len, bool from_file);
// Readers of the log waiting for records.
extern struct __wait_queue_head log_wait;

// /dev/kmsg (character major 1, minor 11).
extern const struct file_operations kmsg_fops;
}
