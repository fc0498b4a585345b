// Where the crashed kernel's ELF core header lies, when this kernel was
// started to capture it ("elfcorehdr=").
#include <tovra/crash_dump.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>

unsigned long long elfcorehdr_addr = ELFCORE_ADDR_MAX;
EXPORT_SYMBOL_GPL(elfcorehdr_addr);

// A physical address (with an optional K, M or G), nothing after it.
int __init setup_elfcorehdr(char *arg)
{
    if (!arg || !*arg)
        return -EINVAL;
    char *end;
    unsigned long long addr = memparse(arg, &end);
    if (end == arg || *end)
        return -EINVAL;
    elfcorehdr_addr = addr;
    return 0;
}
early_param("elfcorehdr", setup_elfcorehdr);
