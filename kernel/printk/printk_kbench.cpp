// printk of a line the console filters out by its level ("quiet"), as it
// runs once start-up is over: the record is stored and passed over for the
// consoles, which neither format it nor need their lock for it.
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/kbench.h>

KBENCH(printk_filtered_line)
{
    bool was = early_boot_irqs_disabled;

    early_boot_irqs_disabled = false;
    for (unsigned long i = 0; i < n; i++)
        printk(KERN_INFO "kbench: a short line\n");
    early_boot_irqs_disabled = was;
}
