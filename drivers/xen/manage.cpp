// The tool stack's control nodes: "control/shutdown" (power off, halt,
// reboot, suspend) and "control/sysrq" (a magic system-request key).
#include "manage_internal.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/reboot.h>
#include <tovra/sysrq.h>
#include <tovra/freezer.h>
#include <tovra/pm.h>
#include <tovra/stop_machine.h>
#include <tovra/syscore_ops.h>
#include <x86/irqflags.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/events.h>
#include <tovra/xen/grant_table.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/hvc-console.h>
#include <x86/xen/suspend.h>

namespace {

struct suspend_info {
    int cancelled;
    unsigned long arg;
    void (*pre)(void);
    void (*post)(int cancelled);
};

// The grant table is mapped again by do_suspend once the other CPUs run:
// its mapping flushes their TLBs, which they cannot do while held here
// with interrupts off.
void xen_hvm_post_suspend(int cancelled)
{
    xen_arch_hvm_post_suspend(cancelled);
}

} // namespace

namespace xen_manage {
void prepare_suspend(suspend_hooks *h)
{
    if (xen_hvm_domain()) {
        *h = { nullptr, xen_hvm_post_suspend, 0 };
        return;
    }
    pv_suspend_hooks(h);
}
} // namespace xen_manage

extern "C" {
static int xen_suspend(void *data)
{
    auto *si = (suspend_info *)data;
    BUG_ON(!irqs_disabled());
    if (int err = syscore_suspend(); err) {
        pr_err("xen:manage: %s: system core suspend failed: %d\n", __func__, err);
        return err;
    }
    if (si->pre)
        si->pre();
    si->cancelled = HYPERVISOR_suspend(si->arg);
    if (si->post)
        si->post(si->cancelled);
    // The console's rebinding takes the event mapping's mutex and waits for
    // its handler: it comes after the machine runs again (do_suspend).
    if (!si->cancelled) {
        xen_irq_resume();
        xen_timer_resume();
    }
    syscore_resume();
    return 0;
}

static void do_suspend()
{
    shutting_down = 2;
    int err = freeze_processes();
    if (err) {
        pr_err("xen:manage: %s: freeze failed %d\n", __func__, err);
        shutting_down = -1;
        return;
    }
    suspend_info si = {};
    if ((err = dpm_suspend_start(PMSG_FREEZE))) {
        pr_err("xen:manage: %s: dpm_suspend_start %d\n", __func__, err);
        goto out_thaw;
    }
    pr_debug("suspending xenstore...\n");
    xs_suspend();
    if ((err = dpm_suspend_end(PMSG_FREEZE))) {
        pr_err("xen:manage: dpm_suspend_end failed: %d\n", err);
        si.cancelled = 0;
        xen_arch_resume();
        xs_resume();
        goto out_resume;
    }
    si.cancelled = 1;
    {
        xen_manage::suspend_hooks h;
        xen_manage::prepare_suspend(&h);
        si.pre = h.pre;
        si.post = h.post;
        si.arg = h.arg;
    }
    err = stop_machine(xen_suspend, &si, cpumask_of(0));
    // The suspend step ran its post hook: the grant frames come back now.
    if (!err)
        gnttab_resume();
    dpm_resume_start(si.cancelled ? PMSG_THAW : PMSG_RESTORE);
    if (err) {
        pr_err("xen:manage: failed to start xen_suspend: %d\n", err);
        si.cancelled = 1;
    }
    if (si.cancelled) {
        xs_suspend_cancel();
    } else {
        xen_console_resume();
        xen_arch_resume();
        xs_resume();
    }
out_resume:
    dpm_resume_end(si.cancelled ? PMSG_THAW : PMSG_RESTORE);
out_thaw:
    thaw_processes();
    shutting_down = -1;
}
}

namespace {

void do_poweroff()
{
    shutting_down = 0;
    orderly_poweroff(false);
}

void do_reboot()
{
    shutting_down = 0;
    ctrl_alt_del();
}

struct shutdown_handler {
    const char *command;
    void (*cb)();
};

void call_poweroff() { xen_manage::shutdown_actions.poweroff(); }
void call_reboot() { xen_manage::shutdown_actions.reboot(); }
void call_suspend() { xen_manage::shutdown_actions.suspend(); }

constexpr shutdown_handler handlers[] = {
    { "poweroff", call_poweroff },
    { "halt", call_poweroff },
    { "reboot", call_reboot },
    { "suspend", call_suspend },
};

void shutdown_handler_cb(struct xenbus_watch *, const char **, unsigned int)
{
    if (shutting_down != -1)
        return;
    const shutdown_handler *handler = nullptr;
    char *str;
    for (;;) {
        struct xenbus_transaction xbt;
        if (xenbus_transaction_start(&xbt))
            return;
        str = (char *)xenbus_read(xbt, "control", "shutdown", nullptr);
        if (IS_ERR(str) || !str[0]) {
            if (!IS_ERR(str))
                kfree(str);
            xenbus_transaction_end(xbt, 1);
            return;
        }
        handler = nullptr;
        for (const auto &h : handlers)
            if (!strcmp(str, h.command))
                handler = &h;
        // Only a word we act on is acknowledged.
        if (handler)
            xenbus_write(xbt, "control", "shutdown", "");
        int err = xenbus_transaction_end(xbt, 0);
        if (err != -EAGAIN)
            break;
        kfree(str);
    }
    if (handler) {
        handler->cb();
    } else {
        pr_info("xen:manage: Ignoring shutdown request: %s\n", str);
        shutting_down = -1;
    }
    kfree(str);
}

void sysrq_handler(struct xenbus_watch *, const char **, unsigned int)
{
    char sysrq_key = '\0';
    for (;;) {
        struct xenbus_transaction xbt;
        if (xenbus_transaction_start(&xbt))
            return;
        if (xenbus_scanf(xbt, "control", "sysrq", "%c", &sysrq_key) < 0) {
            pr_err("xen:manage: Unable to read sysrq code in control/sysrq\n");
            xenbus_transaction_end(xbt, 1);
            return;
        }
        if (sysrq_key != '\0')
            xenbus_printf(xbt, "control", "sysrq", "%c", '\0');
        if (xenbus_transaction_end(xbt, 0) != -EAGAIN)
            break;
    }
    if (sysrq_key != '\0')
        handle_sysrq(sysrq_key);
}

} // namespace

extern "C" {
struct xenbus_watch shutdown_watch = {
    .list = LIST_HEAD_INIT(shutdown_watch.list),
    .node = "control/shutdown",
    .callback = shutdown_handler_cb,
    .token_id = 0,
};

struct xenbus_watch sysrq_watch = {
    .list = LIST_HEAD_INIT(sysrq_watch.list),
    .node = "control/sysrq",
    .callback = sysrq_handler,
    .token_id = 0,
};
}

namespace {

int shutdown_event(struct notifier_block *, unsigned long, void *)
{
    if (register_xenbus_watch(&shutdown_watch)) {
        pr_err("xen:manage: Failed to set shutdown watcher\n");
        return NOTIFY_DONE;
    }
    if (register_xenbus_watch(&sysrq_watch))
        pr_err("xen:manage: Failed to set sysrq watcher\n");
    return NOTIFY_DONE;
}

struct notifier_block xen_reboot_nb = { .notifier_call = shutdown_event };

} // namespace

namespace xen_manage {
actions shutdown_actions = { do_poweroff, do_reboot, do_suspend };
} // namespace xen_manage

extern "C" {
int shutting_down = -1;
}

extern "C" {

int xen_setup_shutdown_event(void)
{
    if (!xen_domain())
        return -ENODEV;
    register_xenstore_notifier(&xen_reboot_nb);
    return 0;
}
subsys_initcall(xen_setup_shutdown_event);

} // extern "C"
