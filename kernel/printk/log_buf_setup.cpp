// Start-up sizing of the log ring: "log_buf_len=" asks for a larger ring,
// which replaces the static one as soon as the boot allocator can provide it.
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/memblock.h>
#include <tovra/bitops.h>
#include <x86/page.h>
#include <tovra/kexec.h>
#include "internal.h"

// Sizes the boot allocator could never provide are refused.
static constexpr u64 LOG_BUF_LEN_LIMIT = 1u << 30;

static int __init log_buf_len_setup(char *str)
{
    if (!str)
        return -EINVAL;
    char *end;
    u64 size = memparse(str, &end);
    if (end == str)
        return -EINVAL;
    if (size > LOG_BUF_LEN_LIMIT) {
        pr_warn("log_buf_len: %s is above the limit of %llu bytes, ignored\n", str,
                (unsigned long long)LOG_BUF_LEN_LIMIT);
        return 0;
    }
    if (size == 0)
        return 0;
    u32 len = 1u << fls((int)(size - 1));
    if (len > log_buf_len)
        new_log_buf_len = len;
    return 0;
}
early_param("log_buf_len", log_buf_len_setup);

// Called once from the architecture set-up (early: page-aligned, the boot
// stops without memory) and once from the start-up sequence.
extern "C" void __init setup_log_buf(int early)
{
    if (!new_log_buf_len)
        return;

    char *new_buf;
    if (early)
        new_buf = (char *)memblock_virt_alloc(new_log_buf_len, PAGE_SIZE);
    else
        new_buf = (char *)memblock_virt_alloc_nopanic(new_log_buf_len, 0);

    if (unlikely(!new_buf)) {
        pr_err("log_buf_len: %ld bytes not available\n", (long)new_log_buf_len);
        return;
    }
    log_buf_install(new_buf, new_log_buf_len);
}

// What a dump tool needs to read the ring out of a dead kernel's memory.
extern "C" void log_buf_kexec_setup(void)
{
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_buf", (unsigned long)&log_buf);
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_buf_len", (unsigned long)&log_buf_len);
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_first_idx", (unsigned long)&log_first_idx);
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_next_idx", (unsigned long)&log_next_idx);
    vmcoreinfo_append_str("SIZE(%s)=%lu\n", "printk_log",
                          (unsigned long)sizeof(struct printk_log));
#define LOG_OFFSET(f)                                                          \
    vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", #f,             \
                          (unsigned long)__builtin_offsetof(struct printk_log, f))
    LOG_OFFSET(ts_nsec);
    LOG_OFFSET(len);
    LOG_OFFSET(text_len);
    LOG_OFFSET(dict_len);
#undef LOG_OFFSET
}
