// The SysRq keys: the action table and its mask, the callers' entry points,
// /proc/sysrq-trigger, the keyboard filter with its Alt + SysRq mode and the
// key sequence that resets the machine.
#define MODULE_PARAM_PREFIX "sysrq."
#include <tovra/sysrq.h>
#include "sysrq_internal.h"
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/ftrace.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_super.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/input.h>
#include <tovra/kbd_kern.h>
#include <tovra/jiffies.h>
#include <tovra/kstrtox.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/oom.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/reboot.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/timer.h>
#include <tovra/uaccess.h>
#include <tovra/vt_kern.h>
#include <tovra/workqueue.h>
#include <tovra/writeback.h>
#include <x86/apic.h>
#include <x86/irq_regs.h>
#include <x86/kdebug.h>
#include <x86/perf_event.h>

extern "C" {

int sysrq_enabled = SYSRQ_DEFAULT_ENABLE;
bool sysrq_always_enabled;
DEFINE_SPINLOCK(sysrq_key_table_lock);

bool sysrq_on(void)
{
    return READ_ONCE(sysrq_enabled) || READ_ONCE(sysrq_always_enabled);
}

bool sysrq_on_mask(int mask)
{
    if (READ_ONCE(sysrq_always_enabled))
        return true;
    int enabled = READ_ONCE(sysrq_enabled);
    return enabled == 1 || (enabled & mask);
}

} // extern "C"

static int __init sysrq_always_enabled_setup(char *)
{
    sysrq_always_enabled = true;
    pr_info("sysrq: sysrq always enabled.\n");
    return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

// The level at which SysRq's own lines are shown.
constexpr int SYSRQ_CONSOLE_LOGLEVEL = 7;

// ---- The actions ------------------------------------------------------------

static void sysrq_handle_loglevel(int key)
{
    int level = key - '0';
    console_loglevel = SYSRQ_CONSOLE_LOGLEVEL;
    pr_info("Loglevel set to %d\n", level);
    console_loglevel = level;
}
static struct sysrq_key_op sysrq_loglevel_op = {
    sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel", SYSRQ_ENABLE_LOG,
};

static void sysrq_handle_reboot(int)
{
    local_irq_enable();
    emergency_restart();
}
static struct sysrq_key_op sysrq_reboot_op = {
    sysrq_handle_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT,
};

static void sysrq_handle_crash(int)
{
    panic_on_oops = 1;
    smp_mb();
    *(volatile char *)nullptr = 1;
}
static struct sysrq_key_op sysrq_crash_op = {
    sysrq_handle_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP,
};

// Every process but kernel threads and the first gets the signal, forced.
static void send_sig_all(int sig)
{
    struct task_struct *p;
    read_lock(&tasklist_lock);
    for_each_process(p) {
        if (p->flags & PF_KTHREAD)
            continue;
        if (is_global_init(p))
            continue;
        do_send_sig_info(sig, SEND_SIG_FORCED, p, true);
    }
    read_unlock(&tasklist_lock);
}

static void sysrq_handle_term(int)
{
    send_sig_all(SIGTERM);
    console_loglevel = 8;
}
static struct sysrq_key_op sysrq_term_op = {
    sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks", SYSRQ_ENABLE_SIGNAL,
};

static void moom_callback(struct work_struct *)
{
    struct zonelist *zonelist = node_zonelist(first_online_node, GFP_KERNEL);
    if (try_set_zonelist_oom(zonelist, GFP_KERNEL)) {
        out_of_memory(zonelist, GFP_KERNEL, 0, nullptr, true);
        clear_zonelist_oom(zonelist, GFP_KERNEL);
    }
}
static DECLARE_WORK(moom_work, moom_callback);

static void sysrq_handle_moom(int)
{
    schedule_work(&moom_work);
}
static struct sysrq_key_op sysrq_moom_op = {
    sysrq_handle_moom, "memory-full-oom-kill(f)", "Manual OOM execution", SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_kill(int)
{
    send_sig_all(SIGKILL);
    console_loglevel = 8;
}
static struct sysrq_key_op sysrq_kill_op = {
    sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks", SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_thaw(int)
{
    emergency_thaw_all();
}
static struct sysrq_key_op sysrq_thaw_op = {
    sysrq_handle_thaw, "thaw-filesystems(j)", "Emergency Thaw of all frozen filesystems",
    SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_SAK(int)
{
    schedule_work(&vc_cons[fg_console].SAK_work);
}
static struct sysrq_key_op sysrq_SAK_op = {
    sysrq_handle_SAK, "sak(k)", "SAK", SYSRQ_ENABLE_KEYBOARD,
};

static void sysrq_handle_showallcpus(int)
{
    arch_trigger_all_cpu_backtrace();
}
static struct sysrq_key_op sysrq_showallcpus_op = {
    sysrq_handle_showallcpus, "show-backtrace-all-active-cpus(l)",
    "Show backtrace of all active CPUs", SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_showmem(int)
{
    show_mem(0);
}
static struct sysrq_key_op sysrq_showmem_op = {
    sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory", SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_unrt(int)
{
    normalize_rt_tasks();
}
static struct sysrq_key_op sysrq_unrt_op = {
    sysrq_handle_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks", SYSRQ_ENABLE_RTNICE,
};

static void sysrq_handle_showregs(int)
{
    if (struct pt_regs *regs = get_irq_regs())
        show_regs(regs);
    perf_event_print_debug();
}
static struct sysrq_key_op sysrq_showregs_op = {
    sysrq_handle_showregs, "show-registers(p)", "Show Regs", SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_show_timers(int)
{
    sysrq_timer_list_show();
}
static struct sysrq_key_op sysrq_show_timers_op = {
    sysrq_handle_show_timers, "show-all-timers(q)",
    "Show clockevent devices & pending hrtimers (no others)", 0,
};

static void sysrq_handle_unraw(int)
{
    vt_reset_unicode(fg_console);
}
static struct sysrq_key_op sysrq_unraw_op = {
    sysrq_handle_unraw, "unraw(r)", "Keyboard mode set to system default",
    SYSRQ_ENABLE_KEYBOARD,
};

static void sysrq_handle_sync(int)
{
    emergency_sync();
}
static struct sysrq_key_op sysrq_sync_op = {
    sysrq_handle_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC,
};

static void sysrq_handle_showstate(int)
{
    show_state_filter(0);
}
static struct sysrq_key_op sysrq_showstate_op = {
    sysrq_handle_showstate, "show-task-states(t)", "Show State", SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_mountro(int)
{
    emergency_remount();
}
static struct sysrq_key_op sysrq_mountro_op = {
    sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O", SYSRQ_ENABLE_REMOUNT,
};

static void sysrq_handle_showstate_blocked(int)
{
    show_state_filter(TASK_UNINTERRUPTIBLE);
}
static struct sysrq_key_op sysrq_showstate_blocked_op = {
    sysrq_handle_showstate_blocked, "show-blocked-tasks(w)", "Show Blocked State",
    SYSRQ_ENABLE_DUMP,
};

static void sysrq_ftrace_dump(int)
{
    ftrace_dump(DUMP_ALL);
}
extern "C" {

struct sysrq_key_op sysrq_ftrace_dump_op = {
    sysrq_ftrace_dump, "dump-ftrace-buffer(z)", "Dump ftrace buffer", SYSRQ_ENABLE_DUMP,
};

} // extern "C"

// ---- The table --------------------------------------------------------------

extern "C" {

struct sysrq_key_op *sysrq_key_table[SYSRQ_KEY_TABLE_SIZE] = {
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    &sysrq_loglevel_op, &sysrq_loglevel_op,
    nullptr,                        // a
    &sysrq_reboot_op,               // b
    &sysrq_crash_op,                // c
    nullptr,                        // d
    &sysrq_term_op,                 // e
    &sysrq_moom_op,                 // f
    nullptr,                        // g
    nullptr,                        // h: the help line
    &sysrq_kill_op,                 // i
    &sysrq_thaw_op,                 // j
    &sysrq_SAK_op,                  // k
    &sysrq_showallcpus_op,          // l
    &sysrq_showmem_op,              // m
    &sysrq_unrt_op,                 // n
    nullptr,                        // o: power management's
    &sysrq_showregs_op,             // p
    &sysrq_show_timers_op,          // q
    &sysrq_unraw_op,                // r
    &sysrq_sync_op,                 // s
    &sysrq_showstate_op,            // t
    &sysrq_mountro_op,              // u
    nullptr,                        // v
    &sysrq_showstate_blocked_op,    // w
    nullptr,                        // x
    nullptr,                        // y
    &sysrq_ftrace_dump_op,          // z
};

} // extern "C"

static int sysrq_key_table_key2index(int key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key >= 'a' && key <= 'z')
        return key - 'a' + 10;
    return -1;
}

extern "C" struct sysrq_key_op *__sysrq_get_key_op(int key)
{
    int i = sysrq_key_table_key2index(key);
    return i < 0 ? nullptr : sysrq_key_table[i];
}

extern "C" void __handle_sysrq(int key, bool check_mask)
{
    unsigned long flags;
    spin_lock_irqsave(&sysrq_key_table_lock, flags);
    // The header and the action text show whatever the level was.
    int orig_log_level = console_loglevel;
    console_loglevel = SYSRQ_CONSOLE_LOGLEVEL;

    // Each line goes out in one piece: the lock does not keep other tasks
    // from printing, and a line printed in parts could be split by theirs.
    struct sysrq_key_op *op = __sysrq_get_key_op(key);
    if (op && (!check_mask || sysrq_on_mask(op->enable_mask))) {
        pr_info("SysRq : %s\n", op->action_msg);
        // The action may set a level of its own.
        console_loglevel = orig_log_level;
        op->handler(key);
    } else {
        if (op) {
            pr_info("SysRq : This sysrq operation is disabled.\n");
        } else {
            static char help[1024];     // under the table's lock
            size_t n = 0;
            for (int i = 0; i < SYSRQ_KEY_TABLE_SIZE; i++) {
                struct sysrq_key_op *entry = sysrq_key_table[i];
                if (!entry)
                    continue;
                // An entry of several slots is named at its first.
                int j = 0;
                while (sysrq_key_table[j] != entry)
                    j++;
                if (j == i && n < sizeof(help))
                    n += (size_t)scnprintf(help + n, sizeof(help) - n, "%s ", entry->help_msg);
            }
            help[n < sizeof(help) ? n : sizeof(help) - 1] = 0;
            pr_info("SysRq : HELP : %s\n", help);
        }
        console_loglevel = orig_log_level;
    }
    spin_unlock_irqrestore(&sysrq_key_table_lock, flags);
}

extern "C" void handle_sysrq(int key)
{
    if (sysrq_on())
        __handle_sysrq(key, true);
}
EXPORT_SYMBOL(handle_sysrq);

static int __sysrq_swap_key_ops(int key, struct sysrq_key_op *insert_op,
                                struct sysrq_key_op *remove_op)
{
    int i = sysrq_key_table_key2index(key);
    if (i < 0)
        return -1;
    unsigned long flags;
    spin_lock_irqsave(&sysrq_key_table_lock, flags);
    int retval = -1;
    if (sysrq_key_table[i] == remove_op) {
        sysrq_key_table[i] = insert_op;
        retval = 0;
    }
    spin_unlock_irqrestore(&sysrq_key_table_lock, flags);
    return retval;
}

extern "C" int register_sysrq_key(int key, struct sysrq_key_op *op)
{
    return __sysrq_swap_key_ops(key, op, nullptr);
}
EXPORT_SYMBOL(register_sysrq_key);

extern "C" int unregister_sysrq_key(int key, struct sysrq_key_op *op)
{
    // Unregistering nothing would be a registration of nothing: refuse.
    if (!op)
        return -1;
    return __sysrq_swap_key_ops(key, nullptr, op);
}
EXPORT_SYMBOL(unregister_sysrq_key);

// ---- The keyboard filter ----------------------------------------------------

extern "C" const unsigned char sysrq_xlate[256] = {
    0, 033, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', 0177, '\t',   // 0-15
    'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', '\r', 0, 'a', 's',    // 16-31
    'd', 'f', 'g', 'h', 'j', 'k', 'l', ';', '\'', '`', 0, '\\', 'z', 'x', 'c', 'v',   // 32-47
    'b', 'n', 'm', ',', '.', '/', 0, '*', 0, ' ', 0, 0x81, 0x82, 0x83, 0x84, 0x85,    // 48-63
    0x86, 0x87, 0x88, 0x89, 0x8a, 0, 0, '7', '8', '9', '-', '4', '5', '6', '+', '1',  // 64-79
    '2', '3', '0', 0177, 0, 0, 0x8b, 0x8c, 0, 0, 0, 0, 0, 0, 0, 0,                    // 80-95
    0, 0, '\r', 0, '/',                                                               // 96-100
};

extern "C" {
unsigned short sysrq_reset_seq[SYSRQ_RESET_SEQ_MAX];
unsigned int sysrq_reset_seq_len;
int sysrq_reset_seq_version = 1;
int sysrq_reset_downtime_ms;
}


static void sysrq_default_reset(void)
{
    sys_sync();
    kernel_restart(nullptr);
}
void (*sysrq_reset_fn)(void) = sysrq_default_reset;

static void sysrq_do_reset(struct sysrq_state *state)
{
    state->reset_requested = true;
    sysrq_reset_fn();
}

// The timer cannot sync (that sleeps): its work item resets.
static void sysrq_reset_work_fn(struct work_struct *work)
{
    sysrq_do_reset(container_of(work, struct sysrq_state, reset_work));
}

static void sysrq_reset_timer_fn(unsigned long data)
{
    schedule_work(&((struct sysrq_state *)data)->reset_work);
}

static void sysrq_parse_reset_sequence(struct sysrq_state *state)
{
    state->reset_seq_version = READ_ONCE(sysrq_reset_seq_version);
    state->reset_seq_len = 0;
    state->reset_seq_cnt = 0;
    bitmap_zero(state->reset_keybit, KEY_CNT);
    unsigned int len = min(READ_ONCE(sysrq_reset_seq_len), (unsigned int)SYSRQ_RESET_SEQ_MAX);
    for (unsigned int i = 0; i < len; i++) {
        unsigned int key = READ_ONCE(sysrq_reset_seq[i]);
        if (key == KEY_RESERVED || key > KEY_MAX)
            break;
        // A code given twice is one key of the sequence.
        if (__test_and_set_bit(key, state->reset_keybit))
            continue;
        state->reset_seq_len++;
        if (test_bit(key, state->key_down))
            state->reset_seq_cnt++;
    }
    state->reset_canceled = state->reset_seq_cnt != 0;
}

// was_down: the key was recorded as held before this event.
static void sysrq_detect_reset_sequence(struct sysrq_state *state, unsigned int code, int value,
                                        bool was_down)
{
    if (!test_bit(code, state->reset_keybit)) {
        if (value && state->reset_seq_cnt) {
            state->reset_canceled = true;
            del_timer(&state->keyreset_timer);
        }
    } else if (value == 0) {
        del_timer(&state->keyreset_timer);
        // A key pressed in SysRq mode was never counted: its release must
        // not take the count of a key still held.
        if (was_down && state->reset_seq_cnt > 0 && --state->reset_seq_cnt == 0)
            state->reset_canceled = false;
    } else if (value == 1) {
        if (++state->reset_seq_cnt == state->reset_seq_len && !state->reset_canceled) {
            if (state->reset_requested)
                __handle_sysrq(sysrq_xlate[KEY_B], false);
            int ms = READ_ONCE(sysrq_reset_downtime_ms);
            if (ms > 0)
                mod_timer(&state->keyreset_timer, jiffies + msecs_to_jiffies((unsigned int)ms));
            else
                sysrq_do_reset(state);
        }
    }
}

extern "C" {

// All under the keyboard's event lock, from the check to the last event: the
// filter lets through exactly the injected events, never one of the keyboard's
// own that came between them (its press would run no action). A report the
// keyboard has begun is closed first, through the filter, since what it holds
// (an Alt press) may end the need. Nothing is injected into a new mode: it
// ends with a reinjection of its own.
static void sysrq_reinject_alt_sysrq(struct work_struct *work)
{
    auto *sysrq = container_of(work, struct sysrq_state, reinject_work);
    struct input_handle *handle = &sysrq->handle;
    unsigned long flags;
    spin_lock_irqsave(&handle->dev->event_lock, flags);
    if (sysrq->need_reinject && !sysrq->active)
        input_inject_event_locked(handle, EV_SYN, SYN_REPORT, 1);
    if (sysrq->need_reinject && !sysrq->active) {
        unsigned int alt_code = sysrq->alt_use;
        sysrq->need_reinject = false;
        sysrq->reinjecting = true;
        input_inject_event_locked(handle, EV_KEY, alt_code, 1);
        input_inject_event_locked(handle, EV_KEY, KEY_SYSRQ, 1);
        input_inject_event_locked(handle, EV_SYN, SYN_REPORT, 1);
        input_inject_event_locked(handle, EV_KEY, KEY_SYSRQ, 0);
        input_inject_event_locked(handle, EV_KEY, alt_code, 0);
        input_inject_event_locked(handle, EV_SYN, SYN_REPORT, 1);
        sysrq->reinjecting = false;
    }
    spin_unlock_irqrestore(&handle->dev->event_lock, flags);
}

} // extern "C"

static bool sysrq_handle_keypress(struct sysrq_state *sysrq, unsigned int code, int value)
{
    if (code > KEY_MAX)
        return false;
    bool was_active = sysrq->active;
    switch (code) {
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
        if (!value) {
            if (sysrq->active && code == sysrq->alt_use)
                sysrq->active = false;
            sysrq->alt = KEY_RESERVED;
        } else if (value != 2) {
            sysrq->alt = code;
            sysrq->need_reinject = false;
        }
        break;
    case KEY_SYSRQ:
        if (value == 1 && sysrq->alt != KEY_RESERVED) {
            sysrq->active = true;
            sysrq->alt_use = sysrq->alt;
            sysrq->need_reinject = true;
        }
        // Nobody saw the press: nobody may later see a release.
        if (sysrq->active)
            clear_bit(KEY_SYSRQ, sysrq->handle.dev->key);
        break;
    default:
        if (sysrq->active && value == 1) {
            sysrq->need_reinject = false;
            __handle_sysrq(code < sizeof(sysrq_xlate) ? sysrq_xlate[code] : 0, true);
        }
        break;
    }

    bool suppress = sysrq->active;
    if (!sysrq->active) {
        if (sysrq->reset_seq_version != READ_ONCE(sysrq_reset_seq_version))
            sysrq_parse_reset_sequence(sysrq);
        bool was_down = value ? __test_and_set_bit(code, sysrq->key_down)
                              : __test_and_clear_bit(code, sysrq->key_down);
        if (was_active)
            schedule_work(&sysrq->reinject_work);
        sysrq_detect_reset_sequence(sysrq, code, value, was_down);
    } else if (value == 0 && __test_and_clear_bit(code, sysrq->key_down)) {
        // Its press went out before the mode began: so does its release.
        suppress = false;
    }
    return suppress;
}

extern "C" {

static bool sysrq_filter(struct input_handle *handle, unsigned int type, unsigned int code,
                         int value)
{
    auto *sysrq = (struct sysrq_state *)handle->private_;
    if (sysrq->reinjecting)
        return false;
    switch (type) {
    case EV_SYN:
        return false;
    case EV_KEY:
        return sysrq_handle_keypress(sysrq, code, value);
    default:
        return sysrq->active;
    }
}

static int sysrq_connect(struct input_handler *handler, struct input_dev *dev,
                         const struct input_device_id *)
{
    auto *sysrq = (struct sysrq_state *)kzalloc(sizeof(struct sysrq_state), GFP_KERNEL);
    if (!sysrq)
        return -ENOMEM;
    INIT_WORK(&sysrq->reinject_work, sysrq_reinject_alt_sysrq);
    INIT_WORK(&sysrq->reset_work, sysrq_reset_work_fn);
    setup_timer(&sysrq->keyreset_timer, sysrq_reset_timer_fn, (unsigned long)sysrq);
    // Parsed at the first key: the version never matches 0.
    sysrq->handle.dev = dev;
    sysrq->handle.handler = handler;
    sysrq->handle.name = "sysrq";
    sysrq->handle.private_ = sysrq;

    int error = input_register_handle(&sysrq->handle);
    if (error) {
        pr_err("sysrq: Failed to register input sysrq handler, error %d\n", error);
        kfree(sysrq);
        return error;
    }
    error = input_open_device(&sysrq->handle);
    if (error) {
        pr_err("sysrq: Failed to open input device, error %d\n", error);
        input_unregister_handle(&sysrq->handle);
        kfree(sysrq);
        return error;
    }
    return 0;
}

static void sysrq_disconnect(struct input_handle *handle)
{
    auto *sysrq = (struct sysrq_state *)handle->private_;
    input_close_device(handle);
    cancel_work_sync(&sysrq->reinject_work);
    del_timer_sync(&sysrq->keyreset_timer);
    cancel_work_sync(&sysrq->reset_work);
    input_unregister_handle(handle);
    kfree(sysrq);
}

} // extern "C"

static_assert(BIT_WORD(KEY_LEFTALT) == 1);
static const struct input_device_id sysrq_ids[] = {
    {
        .flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT,
        .evbit = { BIT_MASK(EV_KEY) },
        .keybit = { 0, BIT_MASK(KEY_LEFTALT) },
    },
    {},
};

extern "C" {

struct input_handler sysrq_handler = {
    .filter = sysrq_filter,
    .connect = sysrq_connect,
    .disconnect = sysrq_disconnect,
    .name = "sysrq",
    .id_table = sysrq_ids,
};

bool sysrq_handler_registered;

} // extern "C"

// Registering and unregistering the filter, one caller at a time.
static DEFINE_MUTEX(sysrq_toggle_mutex);

static void sysrq_register_handler(void)
{
    int error = input_register_handler(&sysrq_handler);
    if (error)
        pr_err("sysrq: Failed to register input handler, error %d", error);
    else
        sysrq_handler_registered = true;
}

static void sysrq_unregister_handler(void)
{
    if (sysrq_handler_registered) {
        input_unregister_handler(&sysrq_handler);
        sysrq_handler_registered = false;
    }
}

extern "C" int sysrq_toggle_support(int enable_mask)
{
    mutex_lock(&sysrq_toggle_mutex);
    WRITE_ONCE(sysrq_enabled, enable_mask);
    // Against the filter's state, not the old mask: a registration that
    // failed is tried again.
    if (sysrq_on() && !sysrq_handler_registered)
        sysrq_register_handler();
    else if (!sysrq_on() && sysrq_handler_registered)
        sysrq_unregister_handler();
    mutex_unlock(&sysrq_toggle_mutex);
    return 0;
}

// Each code of the sequence is a key code.
static int sysrq_reset_key_set(const char *buffer, const struct kernel_param *kp)
{
    unsigned long val;
    int error = kstrtoul(buffer, 0, &val);
    if (error < 0)
        return error;
    if (val > KEY_MAX)
        return -EINVAL;
    *((unsigned short *)kp->arg) = (unsigned short)val;
    return 0;
}

static const struct kernel_param_ops sysrq_reset_key_ops = {
    0, sysrq_reset_key_set, param_get_ushort, nullptr,
};

// A sequence is taken whole or not at all: a bad code in the middle must
// not leave a shorter sequence (one ordinary key that resets). A change
// makes every keyboard parse the sequence again at its next key.
static int sysrq_reset_seq_set(const char *val, const struct kernel_param *kp)
{
    unsigned short seq[SYSRQ_RESET_SEQ_MAX];
    unsigned int n = 0;
    const struct kparam_array tmp = { SYSRQ_RESET_SEQ_MAX, sizeof(seq[0]), &n,
                                      &sysrq_reset_key_ops, seq };
    struct kernel_param tkp = *kp;
    tkp.arr = &tmp;
    int error = param_array_set(val, &tkp);
    if (error)
        return error;
    for (unsigned int i = 0; i < SYSRQ_RESET_SEQ_MAX; i++)
        WRITE_ONCE(sysrq_reset_seq[i], i < n ? seq[i] : 0);
    WRITE_ONCE(sysrq_reset_seq_len, n);
    __atomic_add_fetch(&sysrq_reset_seq_version, 1, __ATOMIC_SEQ_CST);
    return 0;
}

static const struct kparam_array sysrq_reset_seq_arr = {
    SYSRQ_RESET_SEQ_MAX, sizeof(sysrq_reset_seq[0]), &sysrq_reset_seq_len, &sysrq_reset_key_ops,
    sysrq_reset_seq,
};

static const struct kernel_param_ops sysrq_reset_seq_ops = {
    0, sysrq_reset_seq_set, param_array_get, nullptr,
};

__module_param_call(MODULE_PARAM_PREFIX, reset_seq, &sysrq_reset_seq_ops,
                    (void *)&sysrq_reset_seq_arr, 0644, -1);
module_param_named(sysrq_downtime_ms, sysrq_reset_downtime_ms, int, 0644);

// ---- /proc/sysrq-trigger ----------------------------------------------------

static ssize_t write_sysrq_trigger(struct file *, user_ptr<const char> buf, size_t count,
                                   loff_t *)
{
    if (count) {
        char c;
        if (get_user(c, buf))
            return -EFAULT;
        __handle_sysrq(c, false);
    }
    return (ssize_t)count;
}

static const struct file_operations proc_sysrq_trigger_operations = {
    .llseek = noop_llseek,
    .write = write_sysrq_trigger,
};

extern "C" {

static int __init sysrq_init(void)
{
    if (!proc_create("sysrq-trigger", 0200, nullptr, &proc_sysrq_trigger_operations))
        pr_err("sysrq: Failed to register proc interface\n");
    mutex_lock(&sysrq_toggle_mutex);
    if (sysrq_on())
        sysrq_register_handler();
    mutex_unlock(&sysrq_toggle_mutex);
    return 0;
}

} // extern "C"
device_initcall(sysrq_init);
