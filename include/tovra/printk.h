#pragma once
#include <tovra/types.h>

// Log levels: the byte 0x01 followed by a digit or 'd' (default) or 'c'
// (continuation).
#define KERN_SOH        "\001"
#define KERN_SOH_ASCII  '\001'
#define KERN_EMERG      KERN_SOH "0"
#define KERN_ALERT      KERN_SOH "1"
#define KERN_CRIT       KERN_SOH "2"
#define KERN_ERR        KERN_SOH "3"
#define KERN_WARNING    KERN_SOH "4"
#define KERN_NOTICE     KERN_SOH "5"
#define KERN_INFO       KERN_SOH "6"
#define KERN_DEBUG      KERN_SOH "7"
#define KERN_DEFAULT    KERN_SOH "d"
#define KERN_CONT       ""

#define LOGLEVEL_SCHED  -2
#define LOGLEVEL_DEFAULT -1

extern "C" {
__printf(1, 2) __cold int printk(const char *fmt, ...);
int vprintk(const char *fmt, va_list args);
__printf(5, 6) __cold int printk_emit(int facility, int level, const char *dict,
                                      size_t dictlen, const char *fmt, ...);
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen,
                 const char *fmt, va_list args);
__printf(1, 2) int printk_sched(const char *fmt, ...);
// Moves into the log what NMIs printed while it was locked (they never wait
// for its lock). Not from NMI context.
void printk_nmi_flush(void);
// Wakes the log readers soon; any context.
void wake_up_klogd(void);
__printf(1, 2) void early_printk(const char *fmt, ...);
int printk_get_level(const char *buffer);
// Non-zero while messages may still be printed: at most 10 every 5 s.
int __printk_ratelimit(const char *func);
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);
void early_vprintk(const char *fmt, va_list ap);
// From now on messages go only to the early console (hard lockups).
void printk_kill(void);
// Start-up: moves the log ring to the size "log_buf_len=" asked for.
void setup_log_buf(int early);
extern int console_printk[4];
// The "CPU: ... PID: ... Comm: ..." line (and "Hardware name:") that opens a
// stack dump; show_regs_print_info adds the task and stack pointers.
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
// Start-up: the machine's name for those lines, at most 127 characters.
__printf(1, 2) void dump_stack_set_arch_desc(const char *fmt, ...);
}

#define console_loglevel         (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

#define printk_ratelimit() __printk_ratelimit(__func__)

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_emerg(fmt, ...)   printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...)   printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...)    printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...)     printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...)    printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning pr_warn
#define pr_notice(fmt, ...)  printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...)    printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...)    printk(KERN_CONT fmt, ##__VA_ARGS__)
// Debug messages are dynamic-debug messages, off until a query enables them.
// Host tests have no descriptor section: there they are only type-checked.
#ifdef TOVRA_HOST
#define pr_debug(fmt, ...)   do { if (0) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__); } while (0)
#else
#include <tovra/dynamic_debug.h>
#define pr_debug(fmt, ...)   dynamic_pr_debug(fmt, ##__VA_ARGS__)
#endif
