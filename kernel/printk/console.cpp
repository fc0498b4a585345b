// The console list: which registered consoles are enabled, which one is the
// preferred device behind /dev/console, boot consoles and their hand-over to
// the first real one, and the "console=" options that choose among them.
#define MODULE_PARAM_PREFIX "printk."
#include <tovra/kernel.h>
#include <tovra/moduleparam.h>
#include <tovra/printk.h>
#include <tovra/braille.h>
#include <tovra/console.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/kstrtox.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/semaphore.h>
#include <tovra/mutex.h>
#include <tovra/pause_point.h>
#include "internal.h"

extern "C" {
// Guarded by the console lock once start-up parsing is over.
struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int selected_console = -1;
int preferred_console = -1;
int console_set_on_cmdline;
bool console_suspend_enabled = true;
int keep_bootcon;
}

// --- "console=" options ----------------------------------------------------------

extern "C" int __add_preferred_console(const char *name, int idx, char *options,
                                       char *brl_options)
{
    struct console_cmdline *c;
    int i;

    // The same console again only moves the preference to it.
    for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (strcmp(c->name, name) == 0 && c->index == idx) {
            if (!brl_options)
                selected_console = i;
            return 0;
        }
    }
    if (i == MAX_CMDLINECONSOLES)
        return -E2BIG;
    if (!brl_options)
        selected_console = i;
    strlcpy(c->name, name, sizeof(c->name));
    c->options = options;
    c->brl_options = brl_options;
    c->index = idx;
    return 0;
}

extern "C" int add_preferred_console(const char *name, int idx, char *options)
{
    return __add_preferred_console(name, idx, options, nullptr);
}
EXPORT_SYMBOL(add_preferred_console);

extern "C" int update_console_cmdline(const char *name, int idx, const char *name_new,
                                      int idx_new, char *options)
{
    struct console_cmdline *c = console_cmdline;

    for (int i = 0; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (strcmp(c->name, name) == 0 && c->index == idx) {
            strlcpy(c->name, name_new, sizeof(c->name));
            c->options = options;
            c->index = idx_new;
            return i;
        }
    }
    return -1;
}

// "console=ttyS0,115200n8", "console=tty0", "console=brl,ttyS0",
// "console=0,9600" (a serial port by number). The options stay in the
// command line, which outlives start-up. The option is always consumed.
extern "C" int __init console_setup(char *str)
{
    char buf[sizeof(console_cmdline[0].name) + 4];     // "ttyS" + 7 + NUL
    char *brl_options = nullptr;

    if (!strncmp(str, "brl,", 4)) {
        brl_options = str + 3;          // the empty text before the ','
        *brl_options = '\0';
        str += 4;
    } else if (!strncmp(str, "brl=", 4)) {
        brl_options = str + 4;
        str = strchr(brl_options, ',');
        if (!str) {
            printk(KERN_ERR "braille: need port name after brl=\n");
            return 1;
        }
        *str++ = '\0';
    }

    if (isdigit(str[0])) {
        strcpy(buf, "ttyS");
        strlcpy(buf + 4, str, sizeof(buf) - 4);
    } else {
        strlcpy(buf, str, sizeof(buf));
    }
    char *options = strchr(str, ',');
    if (options)
        *options++ = '\0';

    char *s = buf;
    while (*s && !isdigit(*s) && *s != ',')
        s++;
    // Indexes past what a console holds match no console.
    unsigned long idx = isdigit(*s) ? simple_strtoul(s, nullptr, 10) : 0;
    *s = '\0';
    __add_preferred_console(buf, idx > 0x7fff ? 0x7fff : (int)idx, options, brl_options);
    console_set_on_cmdline = 1;
    return 1;
}
__setup("console=", console_setup);

static int __init keep_bootcon_setup(char *str)
{
    keep_bootcon = 1;
    pr_info("debug: skip boot console de-registration.\n");
    return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int __init console_suspend_disable(char *str)
{
    console_suspend_enabled = false;
    return 1;
}
__setup("no_console_suspend", console_suspend_disable);
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

// --- Registration ------------------------------------------------------------------

// Tests only: a registration that found its console not yet in the list.
pause_point_of<struct console *> console_register_checked_pause;

namespace {

// One registration or removal at a time: a registration looks at the list,
// the command line and the preference, and sets the console up, before the
// console lock links it; a second one in between would link a console twice
// or judge by a list that is about to change. Taken before the console lock.
DEFINE_MUTEX(console_list_mutex);

// Matches the console against the "console=" entries; the first match
// decides. Returns whether an entry matched.
bool console_match_cmdline(struct console *newcon)
{
    struct console_cmdline *c = console_cmdline;

    for (int i = 0; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (strcmp(c->name, newcon->name) != 0)
            continue;
        if (newcon->index >= 0 && newcon->index != c->index)
            continue;
        if (newcon->index < 0)
            newcon->index = (short)c->index;
        if (c->brl_options) {
            // The braille display's, not a console for kernel messages.
            newcon->flags |= CON_BRL;
            braille_register_console(newcon, c->index, c->options, c->brl_options);
            return true;
        }
        if (newcon->setup && newcon->setup(newcon, c->options) != 0)
            return true;
        newcon->flags |= CON_ENABLED;
        newcon->index = (short)c->index;
        if (i == selected_console) {
            newcon->flags |= CON_CONSDEV;
            preferred_console = selected_console;
        }
        return true;
    }
    return false;
}

bool is_boot_handover(const struct console *newcon, const struct console *bcon)
{
    return bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV;
}

void console_list_changed()
{
    console_sysfs_notify();
}

} // namespace

extern "C" void register_console(struct console *newcon)
{
    struct console *bcon = nullptr;
    unsigned long flags;
    mutex_guard list(&console_list_mutex);

    for (struct console *con = console_drivers; con; con = con->next) {
        if (con == newcon) {
            WARN_ONCE(1, "console '%s%d' already registered\n", newcon->name, newcon->index);
            return;
        }
    }
    console_register_checked_pause.reached(newcon);

    if (newcon->flags & CON_BOOT) {
        for (struct console *con = console_drivers; con; con = con->next) {
            if (!(con->flags & CON_BOOT)) {
                pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
                return;
            }
        }
    }

    if (console_drivers && (console_drivers->flags & CON_BOOT))
        bcon = console_drivers;
    if (preferred_console < 0 || bcon || !console_drivers)
        preferred_console = selected_console;

    if (newcon->early_setup)
        newcon->early_setup();

    // Without any "console=" option the first console with a device is
    // preferred.
    if (preferred_console < 0) {
        if (newcon->index < 0)
            newcon->index = 0;
        if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
            newcon->flags |= CON_ENABLED;
            if (newcon->device) {
                newcon->flags |= CON_CONSDEV;
                preferred_console = 0;
            }
        }
    }
    console_match_cmdline(newcon);
    if (!(newcon->flags & CON_ENABLED) || (newcon->flags & CON_BRL))
        return;

    // The boot console already showed the early messages.
    if (is_boot_handover(newcon, bcon))
        newcon->flags &= ~CON_PRINTBUFFER;

    console_lock();
    if ((newcon->flags & CON_CONSDEV) || !console_drivers) {
        newcon->next = console_drivers;
        console_drivers = newcon;
        if (newcon->next)
            newcon->next->flags &= ~CON_CONSDEV;
    } else {
        newcon->next = console_drivers->next;
        console_drivers->next = newcon;
    }
    // The boot consoles leave before the records still pending go out:
    // one on the same wire as the new console would print them twice.
    struct console *gone = nullptr;
    if (is_boot_handover(newcon, bcon) && !keep_bootcon) {
        for (struct console **pp = &console_drivers; *pp;) {
            struct console *con = *pp;
            if (!(con->flags & CON_BOOT)) {
                pp = &con->next;
                continue;
            }
            *pp = con->next;
            con->flags &= ~CON_ENABLED;
            con->next = gone;
            gone = con;
        }
    }
    if (newcon->flags & CON_PRINTBUFFER) {
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        console_seq = syslog_seq;
        console_idx = syslog_idx;
        console_prev = syslog_prev;
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        // Only the new console replays what the others printed already.
        exclusive_console = newcon;
    }
    console_unlock();
    console_list_changed();
    pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "",
            newcon->name, newcon->index);

    for (struct console *con = gone, *next; con; con = next) {
        next = con->next;
        con->next = nullptr;
        pr_info("bootconsole [%s%d] disabled\n", con->name, con->index);
    }
}
EXPORT_SYMBOL(register_console);

static int unregister_console_listed(struct console *console)
{
    int res = 1;

    pr_info("%sconsole [%s%d] disabled\n", (console->flags & CON_BOOT) ? "boot" : "",
            console->name, console->index);
    // A braille console is the braille display's, never in the list.
    if (console->flags & CON_BRL)
        return braille_unregister_console(console) > 0 ? 0 : 1;

    console_lock();
    for (struct console **pp = &console_drivers; *pp; pp = &(*pp)->next) {
        if (*pp == console) {
            *pp = console->next;
            res = 0;
            break;
        }
    }
    if (!res) {
        if (console_drivers && (console->flags & CON_CONSDEV))
            console_drivers->flags |= CON_CONSDEV;
        console->flags &= ~CON_ENABLED;
        console->next = nullptr;
    }
    console_unlock();
    console_list_changed();
    return res;
}

extern "C" int unregister_console(struct console *console)
{
    mutex_guard list(&console_list_mutex);
    return unregister_console_listed(console);
}
EXPORT_SYMBOL(unregister_console);

// --- Console state under the lock ----------------------------------------------

// For drivers printing long text: yields only when the holder may sleep.
extern "C" void console_conditional_schedule(void)
{
    if (console_may_schedule)
        cond_resched();
}
EXPORT_SYMBOL(console_conditional_schedule);

extern "C" void console_stop(struct console *con)
{
    console_lock();
    con->flags &= ~CON_ENABLED;
    console_unlock();
}
EXPORT_SYMBOL(console_stop);

extern "C" void console_start(struct console *con)
{
    console_lock();
    con->flags |= CON_ENABLED;
    console_unlock();
}
EXPORT_SYMBOL(console_start);

extern "C" struct tty_driver *console_device(int *index)
{
    struct tty_driver *driver = nullptr;

    console_lock();
    for (struct console *c = console_drivers; c; c = c->next) {
        if (!c->device)
            continue;
        driver = c->device(c, index);
        if (driver)
            break;
    }
    console_unlock();
    return driver;
}

// During an oops the lock is only try-locked: its holder may be the CPU
// that crashed.
extern "C" void console_unblank(void)
{
    if (oops_in_progress) {
        if (down_trylock(&console_sem) != 0)
            return;
    } else {
        console_lock();
    }
    console_locked = 1;
    console_may_schedule = 0;
    for (struct console *c = console_drivers; c; c = c->next)
        if ((c->flags & CON_ENABLED) && c->unblank)
            c->unblank();
    console_unlock();
}

// Records logged while suspended wait in the ring for resume_console.
extern "C" void suspend_console(void)
{
    if (!console_suspend_enabled)
        return;
    printk("Suspending console(s) (use no_console_suspend to debug)\n");
    console_lock();
    console_suspended = 1;
    console_locked = 0;         // the semaphore is released without printing
    up(&console_sem);
}

extern "C" void resume_console(void)
{
    if (!console_suspend_enabled)
        return;
    down(&console_sem);
    console_suspended = 0;
    console_unlock();
}

// Records held back while a CPU was offline get printed.
extern "C" int console_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    switch (action) {
    case CPU_ONLINE:
    case CPU_DEAD:
    case CPU_DOWN_FAILED:
    case CPU_UP_CANCELED:
        console_lock();
        console_unlock();
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block console_cpu_nb = {
    .notifier_call = console_cpu_notify,
};

// Boot consoles go unless "keep_bootcon" was given: their memory and
// ports belong to code that is gone or to a real console by now.
extern "C" int __init printk_late_init(void)
{
    if (!keep_bootcon) {
        mutex_guard list(&console_list_mutex);
        for (struct console *con = console_drivers, *next; con; con = next) {
            next = con->next;
            if (con->flags & CON_BOOT)
                unregister_console_listed(con);
        }
    }
    register_cpu_notifier(&console_cpu_nb);
    return 0;
}
late_initcall(printk_late_init);
