// A test module that probes real kernel functions: a probe and a jump probe
// on the open call, a return probe on the getpid call, and a probe on
// another module's function found by name (which may go away before this
// module does). Hits are read-only parameters.
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/kprobes.h>
#include <tovra/kallsyms.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/user_ptr.h>
#include <tovra/types.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kernel probes from a module");

static int open_hits;
module_param(open_hits, int, 0444);
static int jopen_hits;
module_param(jopen_hits, int, 0444);
static int getpid_returns;
module_param(getpid_returns, int, 0444);
static int other_hits;
module_param(other_hits, int, 0444);

static int open_pre(struct kprobe *p, struct pt_regs *regs)
{
    open_hits++;
    return 0;
}

static long jopen(int dfd, user_ptr<const char> filename, int flags, umode_t mode)
{
    jopen_hits++;
    jprobe_return();
    return 0;
}

static int getpid_ret(struct kretprobe_instance *ri, struct pt_regs *regs)
{
    if ((long)regs->ax > 0)
        getpid_returns++;
    return 0;
}

static int other_pre(struct kprobe *p, struct pt_regs *regs)
{
    other_hits++;
    return 0;
}

static struct kprobe open_kp;
static struct jprobe open_jp;
static struct kretprobe getpid_rp;
static struct kprobe other_kp;
static bool other_registered;

static int __init kprobe_ktestmod_init(void)
{
    open_kp.symbol_name = "do_sys_open";
    open_kp.pre_handler = open_pre;
    open_jp.kp.symbol_name = "do_sys_open";
    open_jp.entry = (void *)jopen;
    getpid_rp.kp.symbol_name = "sys_getpid";
    getpid_rp.handler = getpid_ret;
    int err = register_kprobe(&open_kp);
    if (err)
        return err;
    if ((err = register_jprobe(&open_jp))) {
        unregister_kprobe(&open_kp);
        return err;
    }
    if ((err = register_kretprobe(&getpid_rp))) {
        unregister_jprobe(&open_jp);
        unregister_kprobe(&open_kp);
        return err;
    }
    // Found by name: no dependency holds the other module here.
    unsigned long other = kallsyms_lookup_name("modtest_a_value");
    if (other) {
        other_kp.addr = (kprobe_opcode_t *)other;
        other_kp.pre_handler = other_pre;
        other_registered = register_kprobe(&other_kp) == 0;
    }
    pr_info("kprobe_ktestmod: probes registered, other %s\n", other_registered ? "yes" : "no");
    return 0;
}

static void __exit kprobe_ktestmod_exit(void)
{
    if (other_registered)
        unregister_kprobe(&other_kp);
    unregister_kretprobe(&getpid_rp);
    unregister_jprobe(&open_jp);
    unregister_kprobe(&open_kp);
}

module_init(kprobe_ktestmod_init);
module_exit(kprobe_ktestmod_exit);
