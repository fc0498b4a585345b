// A test module: parameters (a number, a string, an array), an export that
// modtest_b imports, a kernel export of its own use (current_is_async), a
// jump-label site on a key of its own (the "branch" parameter switches the
// key and reads the site), and an access that faults and continues through
// the module's own exception table.
#include <tovra/module.h>
#include <tovra/async.h>
#include <tovra/moduleparam.h>
#include <tovra/printk.h>
#include <tovra/jump_label.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <x86/extable.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("module loader test: exports, parameters, jump labels, fix-ups");
MODULE_VERSION("1.0");
MODULE_ALIAS("modtest-alias");
// Asked for by a socket of family 31, which nothing registers.
MODULE_ALIAS("net-pf-31");

static int count = 3;
module_param(count, int, 0644);
MODULE_PARM_DESC(count, "what modtest_a_value adds");

// Strings and arrays from the insmod arguments and from sysfs writes.
static char *greeting = (char *)"hello";
module_param(greeting, charp, 0644);
static int levels[4];
static unsigned int nr_levels;
module_param_array(levels, int, &nr_levels, 0644);

extern "C" int modtest_a_value(int x)
{
    return x + count;
}
EXPORT_SYMBOL(modtest_a_value);

static struct static_key modtest_key = STATIC_KEY_INIT_FALSE;

static int branch_set(const char *val, const struct kernel_param *kp)
{
    bool on;
    if (strtobool(val, &on))
        return -EINVAL;
    if (on != static_key_enabled(&modtest_key)) {
        if (on)
            static_key_slow_inc(&modtest_key);
        else
            static_key_slow_dec(&modtest_key);
    }
    return 0;
}

// What the patched site does, not what the count says.
static int branch_get(char *buffer, const struct kernel_param *kp)
{
    return sprintf(buffer, "%c", static_key_false(&modtest_key) ? 'Y' : 'N');
}

static const struct kernel_param_ops branch_ops = {
    .flags = 0, .set = branch_set, .get = branch_get, .free = nullptr,
};
__module_param_call(MODULE_PARAM_PREFIX, branch, &branch_ops, nullptr, 0644, -1);

// Reads an unmapped address; the fix-up in this module's table answers.
static int probe_unmapped(void)
{
    int err = 0;
    unsigned long v;
    asm volatile("1: movl (%2), %1\n"
                 "2:\n"
                 ".pushsection .fixup, \"ax\"\n"
                 "3: movl %3, %0\n"
                 "   jmp 2b\n"
                 ".popsection\n"
                 _ASM_EXTABLE(1b, 3b)
                 : "+r"(err), "=r"(v)
                 : "r"(16UL), "i"(-EFAULT));
    return err;
}

static int __init modtest_a_init(void)
{
    int err = probe_unmapped();
    // Off unless the module is loaded with "dyndbg".
    pr_debug("modtest_a: count %d\n", count);
    // insmod's own task, not an asynchronous call's worker.
    printk(KERN_INFO "modtest_a: loaded, count=%d, fault fixed up: %s, from an async call: %s\n",
           count, err == -EFAULT ? "yes" : "no", current_is_async() ? "yes" : "no");
    printk(KERN_INFO "modtest_a: greeting '%s', %u levels, last %d\n", greeting, nr_levels,
           nr_levels ? levels[nr_levels - 1] : 0);
    return err == -EFAULT ? 0 : -EINVAL;
}

static void __exit modtest_a_exit(void)
{
    printk(KERN_INFO "modtest_a: unloaded\n");
}

module_init(modtest_a_init);
module_exit(modtest_a_exit);
