// A test module that imports modtest_a's export: while it is loaded,
// modtest_a cannot be unloaded. Its start also finds modtest_a's symbols
// through the kernel's lookup by name and its walk over every symbol.
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/kallsyms.h>
#include <tovra/string.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("module loader test: imports from modtest_a");

extern "C" int modtest_a_value(int x);

namespace {

struct walk {
    unsigned int symbols;   // modtest_a's
    bool found;             // modtest_a_value at the address this module imports
};

int count_symbol(void *data, const char *name, struct module *mod, unsigned long addr)
{
    auto *w = (walk *)data;
    if (!mod || strcmp(mod->name, "modtest_a"))
        return 0;
    w->symbols++;
    if (!strcmp(name, "modtest_a_value") && addr == (unsigned long)&modtest_a_value)
        w->found = true;
    return 0;
}

} // namespace

static int __init modtest_b_init(void)
{
    printk(KERN_INFO "modtest_b: modtest_a_value(1) = %d\n", modtest_a_value(1));
    unsigned long by_name = kallsyms_lookup_name("modtest_a:modtest_a_value");
    walk w = {};
    kallsyms_on_each_symbol(count_symbol, &w);
    printk(KERN_INFO "modtest_b: modtest_a_value by name: %s, in the walk: %s\n",
           by_name == (unsigned long)&modtest_a_value ? "yes" : "no",
           w.found && w.symbols > 1 ? "yes" : "no");
    return 0;
}

static void __exit modtest_b_exit(void)
{
    printk(KERN_INFO "modtest_b: unloaded\n");
}

module_init(modtest_b_init);
module_exit(modtest_b_exit);
