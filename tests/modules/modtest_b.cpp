// A test module that imports modtest_a's export: while it is loaded,
// modtest_a cannot be unloaded.
#include <tovra/module.h>
#include <tovra/printk.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("module loader test: imports from modtest_a");

extern "C" int modtest_a_value(int x);

static int __init modtest_b_init(void)
{
    printk(KERN_INFO "modtest_b: modtest_a_value(1) = %d\n", modtest_a_value(1));
    return 0;
}

static void __exit modtest_b_exit(void)
{
    printk(KERN_INFO "modtest_b: unloaded\n");
}

module_init(modtest_b_init);
module_exit(modtest_b_exit);
