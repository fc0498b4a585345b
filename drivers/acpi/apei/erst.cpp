// The firmware's error-record store: its action table interpreted with the
// store's instruction set, record write, read, clear and enumeration
// through one exchange window, and its use as the persistent-store backend
// "erst".
#define pr_fmt(fmt) "ERST: " fmt
#include <acpi/apei.h>
#include <acpi/cper.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <x86/io.h>
#include <x86/iomap.h>
#include <x86/pgtable.h>
#include <tovra/string.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/pstore.h>
#include <tovra/ratelimit.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/vmalloc.h>
#include <tovra/watchdog.h>
#include "apei_internal.h"

extern "C" {

// The busy-wait budget of one operation and its polling step (ns).
constexpr u64 FIRMWARE_TIMEOUT = 1000000;
constexpr u64 SPIN_UNIT = 100;
// The longest stall an instruction may ask for (us).
constexpr u64 FIRMWARE_MAX_STALL = 50;

constexpr u32 ERST_RANGE_NVRAM = 0x0002;

// Command status codes of the get-command-status action.
enum : u64 {
    ERST_STATUS_SUCCESS = 0x0,
    ERST_STATUS_NOT_ENOUGH_SPACE = 0x1,
    ERST_STATUS_HARDWARE_NOT_AVAILABLE = 0x2,
    ERST_STATUS_FAILED = 0x3,
    ERST_STATUS_RECORD_STORE_EMPTY = 0x4,
    ERST_STATUS_RECORD_NOT_FOUND = 0x5,
};

constexpr int ERST_RECORD_ID_CACHE_SIZE_MIN = 16;
constexpr int ERST_RECORD_ID_CACHE_SIZE_MAX = 1024;

static int erst_errno(u64 command_status)
{
    switch (command_status) {
    case ERST_STATUS_SUCCESS: return 0;
    case ERST_STATUS_HARDWARE_NOT_AVAILABLE: return -ENODEV;
    case ERST_STATUS_NOT_ENOUGH_SPACE: return -ENOSPC;
    case ERST_STATUS_RECORD_STORE_EMPTY:
    case ERST_STATUS_RECORD_NOT_FOUND: return -ENOENT;
    default: return -EINVAL;
    }
}

struct erst_erange {
    u64 base;
    u64 size;
    void *vaddr;
    u32 attr;
};

static struct acpi_table_erst *erst_tab;
static struct erst_erange erst_erange;

// Serialises every firmware action sequence: the action table and the
// exchange window are single resources. Taken with interrupts off; writes
// only try it, so that a machine check in NMI or panic context never waits.
DEFINE_RAW_SPINLOCK(erst_lock);

static struct acpi_whea_header *erst_tab_entries(void)
{
    return (struct acpi_whea_header *)(erst_tab + 1);
}

// Takes spin_unit ns off the budget and waits that long; false once the
// budget is spent (reported).
static bool erst_timedout(u64 *t, u64 spin_unit)
{
    if (*t < spin_unit) {
        pr_warn("[Firmware Warn]: Firmware does not respond in time.\n");
        return true;
    }
    *t -= spin_unit;
    ndelay(spin_unit);
    touch_nmi_watchdog();
    return false;
}

static int erst_exec_load_var1(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    return __apei_exec_read_register(entry, &ctx->var1);
}

static int erst_exec_load_var2(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    return __apei_exec_read_register(entry, &ctx->var2);
}

static int erst_exec_store_var1(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    return __apei_exec_write_register(entry, ctx->var1);
}

static int erst_exec_add(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    ctx->var1 += ctx->var2;
    return 0;
}

static int erst_exec_subtract(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    ctx->var1 -= ctx->var2;
    return 0;
}

static int erst_exec_add_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    u64 val;
    if (int rc = __apei_exec_read_register(entry, &val); rc)
        return rc;
    val += ctx->value;
    return __apei_exec_write_register(entry, val);
}

static int erst_exec_subtract_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    u64 val;
    if (int rc = __apei_exec_read_register(entry, &val); rc)
        return rc;
    val -= ctx->value;
    return __apei_exec_write_register(entry, val);
}

static int erst_exec_stall(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    u64 stall_time = ctx->value;
    if (stall_time > FIRMWARE_MAX_STALL) {
        if (!in_nmi())
            pr_warn("[Firmware Warn]: Too long stall time for stall instruction: 0x%llx.\n",
                    ctx->value);
        stall_time = FIRMWARE_MAX_STALL;
    }
    udelay((unsigned long)stall_time);
    return 0;
}

static int erst_exec_stall_while_true(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    u64 timeout = FIRMWARE_TIMEOUT;
    u64 stall_time = ctx->var1;
    if (stall_time > FIRMWARE_MAX_STALL) {
        if (!in_nmi())
            pr_warn("[Firmware Warn]: Too long stall time for stall while true instruction: "
                    "0x%llx.\n",
                    ctx->var1);
        stall_time = FIRMWARE_MAX_STALL;
    }
    for (;;) {
        u64 val;
        if (int rc = __apei_exec_read_register(entry, &val); rc)
            return rc;
        if (val != ctx->value)
            return 0;
        // A zero step still spends the budget.
        if (erst_timedout(&timeout, stall_time ? stall_time * 1000 : SPIN_UNIT))
            return -EIO;
    }
}

static int erst_exec_skip_next_instruction_if_true(struct apei_exec_context *ctx,
                                            struct acpi_whea_header *entry)
{
    u64 val;
    if (int rc = __apei_exec_read_register(entry, &val); rc)
        return rc;
    if (val == ctx->value) {
        ctx->ip += 2;
        return APEI_EXEC_SET_IP;
    }
    return 0;
}

static int erst_exec_goto(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    // A target past the action's entries ends it.
    ctx->ip = ctx->value > 0xffffffffULL ? 0xffffffffu : (u32)ctx->value;
    return APEI_EXEC_SET_IP;
}

static int erst_exec_set_src_address_base(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    return __apei_exec_read_register(entry, &ctx->src_base);
}

static int erst_exec_set_dst_address_base(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    return __apei_exec_read_register(entry, &ctx->dst_base);
}

static int erst_exec_move_data(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    if (in_interrupt()) {
        pr_warn("MOVE_DATA can not be used in interrupt context.\n");
        return -EBUSY;
    }
    u64 offset;
    if (int rc = __apei_exec_read_register(entry, &offset); rc)
        return rc;
    u64 len = ctx->var2, src_pa = ctx->src_base + offset, dst_pa = ctx->dst_base + offset;
    if (!len)
        return 0;
    if (len > 0x10000000 || src_pa + len > (1ULL << 32) || dst_pa + len > (1ULL << 32))
        return -EINVAL;
    // Every action runs under erst_lock with interrupts off, where an
    // ioremap (which allocates and takes sleeping locks) must not be
    // called: copy piece by piece through this CPU's atomic map slots,
    // neither piece crossing a page of either side.
    while (len) {
        u32 src_off = (u32)(src_pa & ~PAGE_MASK), dst_off = (u32)(dst_pa & ~PAGE_MASK);
        u32 chunk = (u32)min_t(u64, len, PAGE_SIZE - max(src_off, dst_off));
        void *src = iomap_atomic_prot_pfn((unsigned long)(src_pa >> PAGE_SHIFT), PAGE_KERNEL_UC_MINUS);
        void *dst = iomap_atomic_prot_pfn((unsigned long)(dst_pa >> PAGE_SHIFT), PAGE_KERNEL_UC_MINUS);
        memmove((char *)dst + dst_off, (char *)src + src_off, chunk);
        iounmap_atomic(dst);
        iounmap_atomic(src);
        src_pa += chunk;
        dst_pa += chunk;
        len -= chunk;
    }
    return 0;
}

struct apei_exec_ins_type erst_ins_type[] = {
    [ACPI_ERST_READ_REGISTER] = {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register},
    [ACPI_ERST_READ_REGISTER_VALUE] = {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register_value},
    [ACPI_ERST_WRITE_REGISTER] = {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_write_register},
    [ACPI_ERST_WRITE_REGISTER_VALUE] = {APEI_EXEC_INS_ACCESS_REGISTER,
                                        apei_exec_write_register_value},
    [ACPI_ERST_NOOP] = {0, apei_exec_noop},
    [ACPI_ERST_LOAD_VAR1] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_load_var1},
    [ACPI_ERST_LOAD_VAR2] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_load_var2},
    [ACPI_ERST_STORE_VAR1] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_store_var1},
    [ACPI_ERST_ADD] = {0, erst_exec_add},
    [ACPI_ERST_SUBTRACT] = {0, erst_exec_subtract},
    [ACPI_ERST_ADD_VALUE] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_add_value},
    [ACPI_ERST_SUBTRACT_VALUE] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_subtract_value},
    [ACPI_ERST_STALL] = {0, erst_exec_stall},
    [ACPI_ERST_STALL_WHILE_TRUE] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_stall_while_true},
    [ACPI_ERST_SKIP_NEXT_IF_TRUE] = {APEI_EXEC_INS_ACCESS_REGISTER,
                                     erst_exec_skip_next_instruction_if_true},
    [ACPI_ERST_GOTO] = {0, erst_exec_goto},
    [ACPI_ERST_SET_SRC_ADDRESS_BASE] = {APEI_EXEC_INS_ACCESS_REGISTER,
                                        erst_exec_set_src_address_base},
    [ACPI_ERST_SET_DST_ADDRESS_BASE] = {APEI_EXEC_INS_ACCESS_REGISTER,
                                        erst_exec_set_dst_address_base},
    [ACPI_ERST_MOVE_DATA] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_move_data},
};
static_assert(ARRAY_SIZE(erst_ins_type) == ACPI_ERST_INSTRUCTION_RESERVED);

static void erst_exec_ctx_init(struct apei_exec_context *ctx)
{
    apei_exec_ctx_init(ctx, erst_ins_type, ARRAY_SIZE(erst_ins_type), erst_tab_entries(),
                       erst_tab->entries);
}

static int erst_run(struct apei_exec_context *ctx, u8 action, u64 *out = nullptr)
{
    int rc = __apei_exec_run(ctx, action, false);
    if (!rc && out)
        *out = ctx->value;
    return rc;
}

static int erst_run_optional(struct apei_exec_context *ctx, u8 action)
{
    return __apei_exec_run(ctx, action, true);
}

static int erst_get_erange(struct erst_erange *range)
{
    struct apei_exec_context ctx;
    erst_exec_ctx_init(&ctx);
    u64 attr;
    if (int rc = erst_run(&ctx, ACPI_ERST_GET_ERROR_RANGE, &range->base); rc)
        return rc;
    if (int rc = erst_run(&ctx, ACPI_ERST_GET_ERROR_LENGTH, &range->size); rc)
        return rc;
    if (int rc = erst_run(&ctx, ACPI_ERST_GET_ERROR_ATTRIBUTES, &attr); rc)
        return rc;
    range->attr = (u32)attr;
    return 0;
}

// Under erst_lock.
static ssize_t __erst_get_record_count(void)
{
    struct apei_exec_context ctx;
    erst_exec_ctx_init(&ctx);
    u64 count;
    if (int rc = erst_run(&ctx, ACPI_ERST_GET_RECORD_COUNT, &count); rc)
        return rc;
    return (ssize_t)count;
}

// Under erst_lock.
static int __erst_get_next_record_id(u64 *record_id)
{
    struct apei_exec_context ctx;
    erst_exec_ctx_init(&ctx);
    return erst_run(&ctx, ACPI_ERST_GET_RECORD_ID, record_id);
}

// Runs the operation started so far to its end: execute, wait while busy,
// read its status, end. Under erst_lock.
static int erst_finish_operation(struct apei_exec_context *ctx)
{
    u64 timeout = FIRMWARE_TIMEOUT, val;
    if (int rc = erst_run(ctx, ACPI_ERST_EXECUTE_OPERATION); rc)
        return rc;
    for (;;) {
        if (int rc = erst_run(ctx, ACPI_ERST_CHECK_BUSY_STATUS, &val); rc)
            return rc;
        if (!val)
            break;
        if (erst_timedout(&timeout, SPIN_UNIT))
            return -EIO;
    }
    if (int rc = erst_run(ctx, ACPI_ERST_GET_COMMAND_STATUS, &val); rc)
        return rc;
    if (int rc = erst_run_optional(ctx, ACPI_ERST_END); rc)
        return rc;
    return erst_errno(val);
}

static int __erst_write_to_storage(u64 offset)
{
    struct apei_exec_context ctx;
    erst_exec_ctx_init(&ctx);
    if (int rc = erst_run_optional(&ctx, ACPI_ERST_BEGIN_WRITE); rc)
        return rc;
    ctx.value = offset;
    if (int rc = erst_run(&ctx, ACPI_ERST_SET_RECORD_OFFSET); rc)
        return rc;
    return erst_finish_operation(&ctx);
}

static int __erst_read_from_storage(u64 record_id, u64 offset)
{
    struct apei_exec_context ctx;
    erst_exec_ctx_init(&ctx);
    if (int rc = erst_run_optional(&ctx, ACPI_ERST_BEGIN_READ); rc)
        return rc;
    ctx.value = offset;
    if (int rc = erst_run(&ctx, ACPI_ERST_SET_RECORD_OFFSET); rc)
        return rc;
    ctx.value = record_id;
    if (int rc = erst_run(&ctx, ACPI_ERST_SET_RECORD_ID); rc)
        return rc;
    return erst_finish_operation(&ctx);
}

static int __erst_clear_from_storage(u64 record_id)
{
    struct apei_exec_context ctx;
    erst_exec_ctx_init(&ctx);
    if (int rc = erst_run_optional(&ctx, ACPI_ERST_BEGIN_CLEAR); rc)
        return rc;
    ctx.value = record_id;
    if (int rc = erst_run(&ctx, ACPI_ERST_SET_RECORD_ID); rc)
        return rc;
    return erst_finish_operation(&ctx);
}

static DEFINE_RATELIMIT_STATE(erst_nvram_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

static void pr_unimpl_nvram(void)
{
    if (__ratelimit(&erst_nvram_rs))
        pr_warn("NVRAM ERST Log Address Range not implemented yet.\n");
}

// The cache of record IDs seen, shared by every reader: firmware hands
// them out one at a time and may wrap around.
struct erst_record_id_cache {
    struct mutex lock;    // guards the fields below
    u64 *entries;
    int len;
    int size;
    int refcount;         // open readers
};
static struct erst_record_id_cache erst_record_id_cache = {
    .lock = __MUTEX_INITIALIZER(erst_record_id_cache.lock),
};

// The small-object allocator below a page, the virtually contiguous one
// from a page up; the size in bytes picks the matching free.
static u64 *erst_ids_alloc(int n)
{
    size_t bytes = (size_t)n * sizeof(u64);
    return (u64 *)(bytes < PAGE_SIZE ? kmalloc(bytes, GFP_KERNEL) : vmalloc(bytes));
}

static void erst_ids_free(u64 *p, int n)
{
    if ((size_t)n * sizeof(u64) < PAGE_SIZE)
        kfree(p);
    else
        vfree(p);
}

// Under the cache mutex: 1 if one more ID was added, 0 if there are no
// more, or a negative error.
static int __erst_record_id_cache_add_one(void)
{
    u64 id, prev_id, first_id;
    id = prev_id = first_id = APEI_ERST_INVALID_RECORD_ID;
    struct erst_record_id_cache &c = erst_record_id_cache;
    int i;
retry:
    {
        unsigned long flags;
        raw_spin_lock_irqsave(&erst_lock, flags);
        int rc = __erst_get_next_record_id(&id);
        raw_spin_unlock_irqrestore(&erst_lock, flags);
        if (rc == -ENOENT)
            return 0;
        if (rc)
            return rc;
    }
    if (id == APEI_ERST_INVALID_RECORD_ID)
        return 0;
    // Firmware that repeats itself or wraps around has no more.
    if (id == prev_id || id == first_id)
        return 0;
    if (first_id == APEI_ERST_INVALID_RECORD_ID)
        first_id = id;
    prev_id = id;
    for (i = 0; i < c.len; i++)
        if (c.entries[i] == id)
            break;
    if (i < c.len)
        goto retry;
    if (c.len >= c.size) {
        int new_size = clamp(c.size * 2, ERST_RECORD_ID_CACHE_SIZE_MIN, ERST_RECORD_ID_CACHE_SIZE_MAX);
        if (new_size <= c.size) {
            if (printk_ratelimit())
                pr_warn("[Firmware Warn]: too many record IDs!\n");
            return 0;
        }
        u64 *new_entries = erst_ids_alloc(new_size);
        if (!new_entries)
            return -ENOMEM;
        if (c.len)
            memcpy(new_entries, c.entries, c.len * sizeof(u64));
        if (c.entries)
            erst_ids_free(c.entries, c.size);
        c.entries = new_entries;
        c.size = new_size;
    }
    c.entries[i] = id;
    c.len++;
    return 1;
}

// Under the cache mutex; only with no reader open.
static void __erst_record_id_cache_compact(void)
{
    struct erst_record_id_cache &c = erst_record_id_cache;
    if (c.refcount)
        return;
    int wpos = 0;
    for (int i = 0; i < c.len; i++) {
        if (c.entries[i] == APEI_ERST_INVALID_RECORD_ID)
            continue;
        c.entries[wpos++] = c.entries[i];
    }
    c.len = wpos;
}





bool erst_disable;

static int __init setup_erst_disable(char *str)
{
    erst_disable = true;
    return 1;
}
__setup("erst_disable", setup_erst_disable);

ssize_t erst_get_record_count(void)
{
    if (erst_disable)
        return -ENODEV;
    unsigned long flags;
    raw_spin_lock_irqsave(&erst_lock, flags);
    ssize_t count = __erst_get_record_count();
    raw_spin_unlock_irqrestore(&erst_lock, flags);
    return count;
}
EXPORT_SYMBOL_GPL(erst_get_record_count);

int erst_get_record_id_begin(int *pos)
{
    if (erst_disable)
        return -ENODEV;
    if (int rc = mutex_lock_interruptible(&erst_record_id_cache.lock); rc)
        return rc;
    erst_record_id_cache.refcount++;
    mutex_unlock(&erst_record_id_cache.lock);
    *pos = 0;
    return 0;
}
EXPORT_SYMBOL_GPL(erst_get_record_id_begin);

// Between begin and end. A position past the end (-1) stays there.
int erst_get_record_id_next(int *pos, u64 *record_id)
{
    if (erst_disable)
        return -ENODEV;
    mutex_guard g(&erst_record_id_cache.lock);
    struct erst_record_id_cache &c = erst_record_id_cache;
    if (WARN_ON(!c.refcount) || *pos < 0 || *pos > c.len) {
        *pos = -1;
        *record_id = APEI_ERST_INVALID_RECORD_ID;
        return c.refcount ? 0 : -EINVAL;
    }
    for (; *pos < c.len; (*pos)++)
        if (c.entries[*pos] != APEI_ERST_INVALID_RECORD_ID)
            break;
    if (*pos < c.len) {
        *record_id = c.entries[(*pos)++];
        return 0;
    }
    int rc = __erst_record_id_cache_add_one();
    if (rc < 0)
        return rc;
    if (rc == 1) {
        *record_id = c.entries[(*pos)++];
        return 0;
    }
    *pos = -1;
    *record_id = APEI_ERST_INVALID_RECORD_ID;
    return 0;
}
EXPORT_SYMBOL_GPL(erst_get_record_id_next);

void erst_get_record_id_end(void)
{
    mutex_guard g(&erst_record_id_cache.lock);
    if (WARN_ON(erst_record_id_cache.refcount <= 0))
        return;
    erst_record_id_cache.refcount--;
    __erst_record_id_cache_compact();
}
EXPORT_SYMBOL_GPL(erst_get_record_id_end);

// Never waits for the lock: callable from NMI and panic context.
int erst_write(const struct cper_record_header *record)
{
    if (erst_disable)
        return -ENODEV;
    if (memcmp(record->signature, CPER_SIG_RECORD, CPER_SIG_SIZE))
        return -EINVAL;
    unsigned long flags;
    if (erst_erange.attr & ERST_RANGE_NVRAM) {
        if (!raw_spin_trylock_irqsave(&erst_lock, flags))
            return -EBUSY;
        raw_spin_unlock_irqrestore(&erst_lock, flags);
        return -ENOSYS;
    }
    if (record->record_length > erst_erange.size || record->record_length < sizeof(*record))
        return -EINVAL;
    if (!raw_spin_trylock_irqsave(&erst_lock, flags))
        return -EBUSY;
    memcpy(erst_erange.vaddr, record, record->record_length);
    auto *rcd_erange = (struct cper_record_header *)erst_erange.vaddr;
    memcpy(&rcd_erange->persistence_information, "ER", 2);
    int rc = __erst_write_to_storage(0);
    raw_spin_unlock_irqrestore(&erst_lock, flags);
    return rc;
}
EXPORT_SYMBOL_GPL(erst_write);

// The record's length, or a negative error; the record is copied only when
// it fits. A length the firmware claims beyond its window is refused.
ssize_t erst_read(u64 record_id, struct cper_record_header *record, size_t buflen)
{
    if (erst_disable)
        return -ENODEV;
    if (erst_erange.attr & ERST_RANGE_NVRAM) {
        pr_unimpl_nvram();
        return -ENOSYS;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&erst_lock, flags);
    ssize_t len = __erst_read_from_storage(record_id, 0);
    if (!len) {
        auto *rcd_tmp = (struct cper_record_header *)erst_erange.vaddr;
        u32 rlen = rcd_tmp->record_length;
        if (rlen > erst_erange.size) {
            len = -EIO;
        } else {
            len = rlen;
            if (rlen <= buflen)
                memcpy(record, rcd_tmp, rlen);
        }
    }
    raw_spin_unlock_irqrestore(&erst_lock, flags);
    return len;
}
EXPORT_SYMBOL_GPL(erst_read);

int erst_clear(u64 record_id)
{
    if (erst_disable)
        return -ENODEV;
    if (int rc = mutex_lock_interruptible(&erst_record_id_cache.lock); rc)
        return rc;
    int rc;
    if (erst_erange.attr & ERST_RANGE_NVRAM) {
        pr_unimpl_nvram();
        rc = -ENOSYS;
    } else {
        unsigned long flags;
        raw_spin_lock_irqsave(&erst_lock, flags);
        rc = __erst_clear_from_storage(record_id);
        raw_spin_unlock_irqrestore(&erst_lock, flags);
    }
    if (!rc) {
        struct erst_record_id_cache &c = erst_record_id_cache;
        for (int i = 0; i < c.len; i++)
            if (c.entries[i] == record_id)
                c.entries[i] = APEI_ERST_INVALID_RECORD_ID;
        __erst_record_id_cache_compact();
    }
    mutex_unlock(&erst_record_id_cache.lock);
    return rc;
}
EXPORT_SYMBOL_GPL(erst_clear);

// ---- The persistent-store backend ----

struct cper_pstore_record {
    struct cper_record_header hdr;
    struct cper_section_descriptor sec_hdr;
    char data[];
} __attribute__((packed));
static_assert(sizeof(struct cper_pstore_record) == 200);

#define CPER_CREATOR_PSTORE                                                                       \
    CPER_UUID_LE(0x75a574e3, 0x5052, 0x4b29, 0x8a, 0x8e, 0xbe, 0x2c, 0x64, 0x90, 0xb8, 0x9d)
#define CPER_SECTION_TYPE_DMESG                                                                   \
    CPER_UUID_LE(0xc197e04e, 0xd545, 0x4a70, 0x9c, 0x17, 0xa5, 0x54, 0x94, 0x19, 0xeb, 0x12)
#define CPER_SECTION_TYPE_DMESG_Z                                                                 \
    CPER_UUID_LE(0x4f118707, 0x04dd, 0x4055, 0xb5, 0xdd, 0x95, 0x6d, 0x34, 0xdd, 0xfa, 0xc6)
#define CPER_SECTION_TYPE_MCE                                                                     \
    CPER_UUID_LE(0xfe08ffbe, 0x95e4, 0x4be7, 0xbc, 0x73, 0x40, 0x96, 0x04, 0x4a, 0x38, 0xfc)

static int reader_pos;

static int erst_open_pstore(struct pstore_info *psi)
{
    if (erst_disable)
        return -ENODEV;
    return erst_get_record_id_begin(&reader_pos);
}

static int erst_close_pstore(struct pstore_info *psi)
{
    erst_get_record_id_end();
    return 0;
}

static ssize_t erst_reader(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time,
                           char **buf, bool *compressed, struct pstore_info *psi)
{
    if (erst_disable)
        return -ENODEV;
    size_t rcd_len = sizeof(struct cper_pstore_record) + psi->bufsize;
    auto *rcd = (struct cper_pstore_record *)kmalloc(rcd_len, GFP_KERNEL);
    if (!rcd)
        return -ENOMEM;
    ssize_t rc;
    for (;;) {
        u64 record_id;
        rc = erst_get_record_id_next(&reader_pos, &record_id);
        if (rc)
            break;
        if (record_id == APEI_ERST_INVALID_RECORD_ID) {
            rc = -EINVAL;
            break;
        }
        ssize_t len = erst_read(record_id, &rcd->hdr, rcd_len);
        if (len == -ENOENT)
            continue;
        if (len < (ssize_t)sizeof(*rcd)) {
            rc = -EIO;
            break;
        }
        // A record larger than the buffer was not copied.
        if ((size_t)len > rcd_len)
            continue;
        if (!cper_uuid_eq(rcd->hdr.creator_id.b, CPER_CREATOR_PSTORE))
            continue;
        *buf = (char *)kmalloc(len, GFP_KERNEL);
        if (!*buf) {
            rc = -ENOMEM;
            break;
        }
        size_t data_len = (size_t)len - sizeof(*rcd);
        memcpy(*buf, rcd->data, data_len);
        *id = record_id;
        *compressed = false;
        if (cper_uuid_eq(rcd->sec_hdr.section_type.b, CPER_SECTION_TYPE_DMESG_Z)) {
            *type = PSTORE_TYPE_DMESG;
            *compressed = true;
        } else if (cper_uuid_eq(rcd->sec_hdr.section_type.b, CPER_SECTION_TYPE_DMESG)) {
            *type = PSTORE_TYPE_DMESG;
        } else if (cper_uuid_eq(rcd->sec_hdr.section_type.b, CPER_SECTION_TYPE_MCE)) {
            *type = PSTORE_TYPE_MCE;
        } else {
            *type = PSTORE_TYPE_UNKNOWN;
        }
        time->tv_sec = (rcd->hdr.validation_bits & CPER_VALID_TIMESTAMP) ? (long)rcd->hdr.timestamp : 0;
        time->tv_nsec = 0;
        rc = (ssize_t)data_len;
        break;
    }
    kfree(rcd);
    return rc;
}

// The 200 bytes in front of psi->buf take the record's headers.
static int erst_writer(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
                       unsigned int part, int count, bool compressed, size_t size,
                       struct pstore_info *psi)
{
    if (erst_disable)
        return -ENODEV;
    // Only log dumps and machine-check records have a section type; a
    // compressed record of any other type is still refused.
    uuid_le section_type;
    if (type == PSTORE_TYPE_DMESG)
        section_type = compressed ? CPER_SECTION_TYPE_DMESG_Z : CPER_SECTION_TYPE_DMESG;
    else if (type == PSTORE_TYPE_MCE)
        section_type = CPER_SECTION_TYPE_MCE;
    else
        return -EINVAL;
    auto *rcd = (struct cper_pstore_record *)(psi->buf - sizeof(struct cper_pstore_record));
    memset(rcd, 0, sizeof(*rcd));
    memcpy(rcd->hdr.signature, CPER_SIG_RECORD, CPER_SIG_SIZE);
    rcd->hdr.revision = CPER_RECORD_REV;
    rcd->hdr.signature_end = CPER_SIG_END;
    rcd->hdr.section_count = 1;
    rcd->hdr.error_severity = CPER_SEV_FATAL;
    rcd->hdr.validation_bits = CPER_VALID_TIMESTAMP;
    rcd->hdr.timestamp = get_seconds();
    rcd->hdr.record_length = (u32)(sizeof(*rcd) + size);
    rcd->hdr.creator_id = CPER_CREATOR_PSTORE;
    rcd->hdr.notification_type = CPER_NOTIFY_MCE;
    rcd->hdr.record_id = cper_next_record_id();
    rcd->hdr.flags = CPER_HW_ERROR_FLAGS_PREVERR;
    rcd->sec_hdr.section_offset = sizeof(*rcd);
    rcd->sec_hdr.section_length = (u32)size;
    rcd->sec_hdr.revision = CPER_SEC_REV;
    rcd->sec_hdr.section_type = section_type;
    rcd->sec_hdr.flags = CPER_SEC_PRIMARY;
    rcd->sec_hdr.section_severity = CPER_SEV_FATAL;
    int ret = erst_write(&rcd->hdr);
    *id = rcd->hdr.record_id;
    return ret;
}

static int erst_clearer(enum pstore_type_id type, u64 id, int count, struct timespec time,
                        struct pstore_info *psi)
{
    return erst_clear(id);
}

struct pstore_info erst_info = {
    .name = "erst",
    .buf_lock = __RAW_SPIN_LOCK_UNLOCKED(erst_info.buf_lock),
    .flags = PSTORE_FLAGS_FRAGILE,
    .open = erst_open_pstore,
    .close = erst_close_pstore,
    .read = erst_reader,
    .write = erst_writer,
    .erase = erst_clearer,
};


static int __init erst_init(void)
{
    if (acpi_disabled) {
        erst_disable = true;
        return 0;
    }
    if (erst_disable) {
        pr_info("Error Record Serialization Table (ERST) support is disabled.\n");
        return 0;
    }
    struct acpi_table_header *table;
    acpi_status status = acpi_get_table(ACPI_SIG_ERST, 0, &table);
    if (status == AE_NOT_FOUND) {
        erst_disable = true;
        return 0;
    }
    if (ACPI_FAILURE(status)) {
        pr_err("Failed to get table, %s\n", acpi_format_exception(status));
        erst_disable = true;
        return -EINVAL;
    }
    erst_tab = (struct acpi_table_erst *)table;
    if (erst_check_table(erst_tab)) {
        pr_err("[Firmware Bug]: ERST table is invalid.\n");
        erst_tab = nullptr;
        erst_disable = true;
        return -EINVAL;
    }

    struct apei_resources erst_resources;
    apei_resources_init(&erst_resources);
    struct apei_exec_context ctx;
    erst_exec_ctx_init(&ctx);
    int rc = apei_exec_collect_resources(&ctx, &erst_resources);
    if (rc)
        goto err_fini;
    rc = apei_resources_request(&erst_resources, "APEI ERST");
    if (rc)
        goto err_fini;
    rc = apei_exec_pre_map_gars(&ctx);
    if (rc)
        goto err_release;
    rc = erst_get_erange(&erst_erange);
    // The window must hold at least one record's headers.
    if (!rc && (erst_erange.size < sizeof(struct cper_pstore_record) ||
                erst_erange.size > 0x10000000 ||
                erst_erange.base + erst_erange.size > (1ULL << 32)))
        rc = -EINVAL;
    if (rc) {
        if (rc == -ENODEV)
            pr_info("The corresponding hardware device or firmware implementation is not available.\n");
        else
            pr_err("Failed to get Error Log Address Range.\n");
        goto err_unmap_reg;
    }
    if (!request_mem_region(erst_erange.base, erst_erange.size, "APEI ERST")) {
        pr_err("Can not request [mem %#010llx-%#010llx] for ERST.\n", erst_erange.base,
               erst_erange.base + erst_erange.size - 1);
        rc = -EIO;
        goto err_unmap_reg;
    }
    erst_erange.vaddr = (void *)ioremap_cache((resource_size_t)erst_erange.base,
                                              (unsigned long)erst_erange.size);
    if (!erst_erange.vaddr) {
        rc = -ENOMEM;
        goto err_release_erange;
    }
    erst_disable = false;
    pr_info("Error Record Serialization Table (ERST) support is initialized.\n");

    {
        char *buf = (char *)kmalloc(erst_erange.size, GFP_KERNEL);
        if (buf) {
            erst_info.buf = buf + sizeof(struct cper_pstore_record);
            erst_info.bufsize = erst_erange.size - sizeof(struct cper_pstore_record);
            int prc = pstore_register(&erst_info);
            if (prc) {
                if (prc != -EPERM)
                    pr_info("Could not register with persistent store.\n");
                erst_info.buf = nullptr;
                erst_info.bufsize = 0;
                kfree(buf);
            }
        } else {
            pr_err("Failed to allocate %lld bytes for persistent store error log.\n",
                   (long long)erst_erange.size);
        }
    }
    apei_resources_fini(&erst_resources);
    return 0;

err_release_erange:
    release_mem_region(erst_erange.base, erst_erange.size);
err_unmap_reg:
    apei_exec_post_unmap_gars(&ctx);
err_release:
    apei_resources_release(&erst_resources);
err_fini:
    apei_resources_fini(&erst_resources);
    erst_tab = nullptr;
    erst_disable = true;
    return rc;
}

device_initcall(erst_init);

}  // extern "C"
