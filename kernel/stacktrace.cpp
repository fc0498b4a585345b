// Printing a saved stack trace.
#include <tovra/stacktrace.h>
#include <tovra/kernel.h>
#include <tovra/export.h>

// Prints one saved address per line, raw and as a symbol, after 1 + spaces blanks; a null entries
// array only draws a warning.
extern "C" void print_stack_trace(struct stack_trace *trace, int spaces)
{
    if (WARN_ON(!trace->entries))
        return;
    for (unsigned int i = 0; i < trace->nr_entries; i++)
        printk("%*c[<%p>] %pS\n", 1 + spaces, ' ', (void *)trace->entries[i],
               (void *)trace->entries[i]);
}
EXPORT_SYMBOL_GPL(print_stack_trace);
