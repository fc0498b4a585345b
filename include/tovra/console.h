#pragma once
// Consoles: drivers that print kernel messages. printk hands every record
// that is due to each enabled console's write operation, never while the log
// ring lock is held; writes run with interrupts enabled from preemptible
// context, or from the console-lock holder.
#include <tovra/types.h>

struct tty_driver;

#define CON_PRINTBUFFER 0x01    // replay the log ring when registered
#define CON_CONSDEV     0x02    // the preferred device (behind /dev/console)
#define CON_ENABLED     0x04
#define CON_BOOT        0x08    // temporary: replaced by the first real console
#define CON_ANYTIME     0x10    // may print on a CPU that is not online
#define CON_BRL         0x20    // braille device

struct console {
    char name[16];              // device name without index, e.g. "ttyS"
    void (*write)(struct console *con, const char *text, unsigned len);
    int (*read)(struct console *con, char *buf, unsigned len);
    struct tty_driver *(*device)(struct console *con, int *index);
    void (*unblank)(void);
    int (*setup)(struct console *con, char *options);   // non-zero refuses
    int (*early_setup)(void);
    short flags;
    short index;                // -1: taken from the command line
    int cflag;
    void *data;
    struct console *next;
};

// The consoles "console=" options ask for, in order.
#define MAX_CMDLINECONSOLES 8

struct console_cmdline {
    char name[8];               // without index, at most 7 characters
    int index;
    char *options;              // after the first ',', or NULL
    char *brl_options;          // braille options, or NULL
};

struct notifier_block;

extern "C" {
extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
extern int selected_console;    // entry of the last "console=" option, or -1
extern int preferred_console;   // entry behind /dev/console, -1 until decided
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;
// Set between suspend_console and resume_console.
extern int console_suspended;
extern int keep_bootcon;

// As a "console=" option would: 0, or -E2BIG when all entries are taken.
int add_preferred_console(const char *name, int idx, char *options);
int __add_preferred_console(const char *name, int idx, char *options, char *brl_options);
// Renames a command-line entry; its position, or -1 when none matches.
int update_console_cmdline(const char *name, int idx, const char *name_new, int idx_new,
                           char *options);

void console_conditional_schedule(void);
void console_stop(struct console *con);
void console_start(struct console *con);
// The terminal driver behind the first console that has one, or NULL.
struct tty_driver *console_device(int *index);
// The terminal layer: tells the terminal layer that the console list changed.
void console_sysfs_notify(void);
void console_unblank(void);
void suspend_console(void);
void resume_console(void);
int console_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);

// The boot-time console that early_printk writes to, once registered.
extern struct console *early_console;
extern struct console *console_drivers;

void register_console(struct console *con);
// 0 when removed, 1 when it was not registered.
int unregister_console(struct console *con);

// console_lock may wait; console_trylock never does and returns 1 when taken.
// console_unlock prints every record logged meanwhile, then releases.
void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
}

// Holds the console lock for a scope.
struct console_guard {
    console_guard() { console_lock(); }
    ~console_guard() { console_unlock(); }
    console_guard(const console_guard &) = delete;
    console_guard &operator=(const console_guard &) = delete;
};

// Prints the records that waited for the console lock, if the lock is free:
// for reports made with interrupts off (faults, panics, test results) that
// must reach the consoles before the machine stops.
static inline void console_flush_pending(void)
{
    if (console_trylock())
        console_unlock();
}

// Before the machine ends: a task preempted while it held the console lock
// may owe the consoles the last records. Waits for it where sleeping is
// allowed.
extern "C" void console_flush_before_machine_end(void);
