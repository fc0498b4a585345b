// printk of a line the console filters out by its level ("quiet").
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/kbench.h>

KBENCH(printk_filtered_line)
{
    for (unsigned long i = 0; i < n; i++)
        printk(KERN_INFO "kbench: a short line\n");
}
