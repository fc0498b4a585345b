// The kernel's exception table and the predicates that tell kernel text and
// data from other addresses (stack unwinding, tracing, jump labels).
#include <tovra/extable.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/mutex.h>
#include <tovra/export.h>
#include <x86/extable.h>
#include <tovra/module.h>

extern "C" {
extern char _stext[], _etext[], _sinittext[], _einittext[], _sdata[], _edata[];

DEFINE_MUTEX(text_mutex);

// The image builder sorts the table after the link.
int main_extable_sort_needed;

void __init sort_main_extable(void)
{
    if (main_extable_sort_needed && __stop___ex_table - __start___ex_table) {
        printk(KERN_NOTICE "Sorting __ex_table...\n");
        sort_extable(const_cast<struct exception_table_entry *>(__start___ex_table),
                     const_cast<struct exception_table_entry *>(__stop___ex_table));
    }
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
    size_t n = __stop___ex_table - __start___ex_table;
    const struct exception_table_entry *e =
        n ? search_extable(__start___ex_table, &__start___ex_table[n - 1], addr) : nullptr;
    return e ? e : search_module_extables(addr);
}

static bool init_kernel_text(unsigned long addr)
{
    return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

int core_kernel_text(unsigned long addr)
{
    if (addr >= (unsigned long)_stext && addr < (unsigned long)_etext)
        return 1;
    return system_state == SYSTEM_BOOTING && init_kernel_text(addr);
}
EXPORT_SYMBOL_GPL(core_kernel_text);

int core_kernel_data(unsigned long addr)
{
    return addr >= (unsigned long)_sdata && addr < (unsigned long)_edata;
}

int __kernel_text_address(unsigned long addr)
{
    return core_kernel_text(addr) || is_module_text_address(addr) || init_kernel_text(addr);
}

int kernel_text_address(unsigned long addr)
{
    return core_kernel_text(addr) || is_module_text_address(addr);
}

// Some architectures' function pointers point at descriptors; here they are
// the code address.
int func_ptr_is_kernel_text(void *ptr)
{
    return kernel_text_address((unsigned long)ptr);
}

} // extern "C"
