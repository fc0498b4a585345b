// The action-table interpreter shared by the platform-error tables, register
// access by generic address, and the register ranges that those tables
// reserve once against other drivers.
#include <acpi/apei.h>
#include "apei_internal.h"
#include <tovra/acpi_nvs.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

static bool apei_ins_valid(struct apei_exec_context *ctx, u8 ins)
{
    if (ins < ctx->instructions && ctx->ins_table[ins].run)
        return true;
    pr_warn("[Firmware Warn]: APEI: Invalid action table, unknown instruction type: %d\n", ins);
    return false;
}

// Checks a generic address and gives its address and the width to access
// it with (bits), mending the common firmware fault of an access width
// narrower than a whole aligned register.
static int apei_check_gar(struct acpi_generic_address *reg, u64 *paddr, u32 *access_bit_width)
{
    u8 bit_width = reg->bit_width, bit_offset = reg->bit_offset;
    u8 code = reg->access_width, space_id = reg->space_id;
    u64 addr;
    memcpy(&addr, &reg->address, sizeof(addr));
    *paddr = addr;
    if (!addr) {
        pr_warn("[Firmware Bug]: APEI: Invalid physical address in GAR [0x%llx/%u/%u/%u/%u]\n",
                addr, bit_width, bit_offset, code, space_id);
        return -EINVAL;
    }
    if (code < 1 || code > 4) {
        pr_warn("[Firmware Bug]: APEI: Invalid access size code in GAR [0x%llx/%u/%u/%u/%u]\n",
                addr, bit_width, bit_offset, code, space_id);
        return -EINVAL;
    }
    *access_bit_width = 1u << (code + 2);
    if (bit_width == 32 && bit_offset == 0 && (addr & 3) == 0 && *access_bit_width < 32)
        *access_bit_width = 32;
    else if (bit_width == 64 && bit_offset == 0 && (addr & 7) == 0 && *access_bit_width < 64)
        *access_bit_width = 64;
    if ((u32)bit_width + bit_offset > *access_bit_width) {
        pr_warn("[Firmware Bug]: APEI: Invalid bit width + offset in GAR [0x%llx/%u/%u/%u/%u]\n",
                addr, bit_width, bit_offset, code, space_id);
        return -EINVAL;
    }
    if (space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && space_id != ACPI_ADR_SPACE_SYSTEM_IO) {
        pr_warn("[Firmware Bug]: APEI: Invalid address space type in GAR [0x%llx/%u/%u/%u/%u]\n",
                addr, bit_width, bit_offset, code, space_id);
        return -EINVAL;
    }
    return 0;
}

}  // extern "C"

namespace {

// Calls fn for each entry whose instruction accesses its register, in table
// order; stops at the first error and reports where through *end.
template <typename Fn>
int apei_exec_for_each_entry(struct apei_exec_context *ctx, Fn fn, u32 *end)
{
    for (u32 i = 0; i < ctx->entries; i++) {
        struct acpi_whea_header *entry = &ctx->action_table[i];
        if (end)
            *end = i;
        if (!apei_ins_valid(ctx, entry->instruction))
            return -EINVAL;
        if (!(ctx->ins_table[entry->instruction].flags & APEI_EXEC_INS_ACCESS_REGISTER))
            continue;
        if (int rc = fn(entry); rc)
            return rc;
    }
    if (end)
        *end = ctx->entries;
    return 0;
}

}  // namespace

extern "C" {

void apei_exec_ctx_init(struct apei_exec_context *ctx, struct apei_exec_ins_type *ins_table,
                        u32 instructions, struct acpi_whea_header *action_table, u32 entries)
{
    ctx->ip = 0;
    ctx->value = ctx->var1 = ctx->var2 = ctx->src_base = ctx->dst_base = 0;
    ctx->ins_table = ins_table;
    ctx->instructions = instructions;
    ctx->action_table = action_table;
    ctx->entries = entries;
}
EXPORT_SYMBOL_GPL(apei_exec_ctx_init);


int __apei_exec_run(struct apei_exec_context *ctx, u8 action, bool optional)
{
    int rc = -ENOENT;
    u32 steps = 0;
    ctx->ip = 0;
rewind:
    u32 ip = 0;
    for (u32 i = 0; i < ctx->entries; i++) {
        struct acpi_whea_header *entry = &ctx->action_table[i];
        if (entry->action != action)
            continue;
        if (ip == ctx->ip) {
            if (!apei_ins_valid(ctx, entry->instruction))
                return -EINVAL;
            if (++steps > APEI_EXEC_MAX_STEPS) {
                pr_warn("[Firmware Warn]: APEI: Action table loops in action %d\n", action);
                return -EINVAL;
            }
            rc = ctx->ins_table[entry->instruction].run(ctx, entry);
            if (rc < 0)
                return rc;
            if (rc != APEI_EXEC_SET_IP)
                ctx->ip++;
        }
        ip++;
        if (ctx->ip < ip)
            goto rewind;
    }
    return !optional && rc < 0 ? rc : 0;
}
EXPORT_SYMBOL_GPL(__apei_exec_run);


static void apei_exec_unmap_first(struct apei_exec_context *ctx, u32 end)
{
    for (u32 i = 0; i < end; i++) {
        struct acpi_whea_header *entry = &ctx->action_table[i];
        u8 ins = entry->instruction;
        if (ins < ctx->instructions && ctx->ins_table[ins].run &&
            (ctx->ins_table[ins].flags & APEI_EXEC_INS_ACCESS_REGISTER))
            apei_unmap_generic_address(&entry->register_region);
    }
}

int apei_exec_pre_map_gars(struct apei_exec_context *ctx)
{
    u32 end = 0;
    int rc = apei_exec_for_each_entry(
        ctx, [](struct acpi_whea_header *e) { return apei_map_generic_address(&e->register_region); },
        &end);
    if (rc)
        apei_exec_unmap_first(ctx, end);
    return rc;
}
EXPORT_SYMBOL_GPL(apei_exec_pre_map_gars);

int apei_exec_post_unmap_gars(struct apei_exec_context *ctx)
{
    apei_exec_unmap_first(ctx, ctx->entries);
    return 0;
}
EXPORT_SYMBOL_GPL(apei_exec_post_unmap_gars);


int apei_map_generic_address(struct acpi_generic_address *reg)
{
    u64 address;
    u32 access_bit_width;
    if (int rc = apei_check_gar(reg, &address, &access_bit_width); rc)
        return rc;
    if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_IO)
        return 0;
    return acpi_os_map_generic_address(reg);
}
EXPORT_SYMBOL_GPL(apei_map_generic_address);

void apei_unmap_generic_address(struct acpi_generic_address *reg)
{
    u64 address;
    u32 access_bit_width;
    if (apei_check_gar(reg, &address, &access_bit_width))
        return;
    acpi_os_unmap_generic_address(reg);
}
EXPORT_SYMBOL_GPL(apei_unmap_generic_address);

// Memory beyond 4 GiB and ports beyond 64 KiB are out of the OS layer's
// reach: such registers fail to access.
static bool apei_gar_reachable(const struct acpi_generic_address *reg, u64 address, u32 width)
{
    const u64 limit = reg->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY ? 1ULL << 32 : 0x10000;
    return address + width / 8 <= limit;
}

int apei_read(u64 *val, struct acpi_generic_address *reg)
{
    u64 address;
    u32 width;
    if (int rc = apei_check_gar(reg, &address, &width); rc)
        return rc;
    *val = 0;
    if (!apei_gar_reachable(reg, address, width))
        return -EIO;
    if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
        return acpi_os_read_memory((acpi_physical_address)address, val, width) == AE_OK ? 0 : -EIO;
    u32 v = 0;
    if (acpi_os_read_port((acpi_io_address)address, &v, width) != AE_OK)
        return -EIO;
    *val = v;
    return 0;
}
EXPORT_SYMBOL_GPL(apei_read);

int apei_write(u64 val, struct acpi_generic_address *reg)
{
    u64 address;
    u32 width;
    if (int rc = apei_check_gar(reg, &address, &width); rc)
        return rc;
    if (!apei_gar_reachable(reg, address, width))
        return -EIO;
    if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
        return acpi_os_write_memory((acpi_physical_address)address, val, width) == AE_OK ? 0 : -EIO;
    return acpi_os_write_port((acpi_io_address)address, (u32)val, width) == AE_OK ? 0 : -EIO;
}
EXPORT_SYMBOL_GPL(apei_write);

int __apei_exec_read_register(struct acpi_whea_header *entry, u64 *val)
{
    if (int rc = apei_read(val, &entry->register_region); rc)
        return rc;
    *val >>= entry->register_region.bit_offset;
    *val &= entry->mask;
    return 0;
}

int apei_exec_read_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    u64 val = 0;
    if (int rc = __apei_exec_read_register(entry, &val); rc)
        return rc;
    ctx->value = val;
    return 0;
}
EXPORT_SYMBOL_GPL(apei_exec_read_register);

int apei_exec_read_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    if (int rc = apei_exec_read_register(ctx, entry); rc)
        return rc;
    ctx->value = ctx->value == entry->value;
    return 0;
}
EXPORT_SYMBOL_GPL(apei_exec_read_register_value);

int __apei_exec_write_register(struct acpi_whea_header *entry, u64 val)
{
    u8 shift = entry->register_region.bit_offset;
    val &= entry->mask;
    val = shift < 64 ? val << shift : 0;
    if (entry->flags & APEI_EXEC_PRESERVE_REGISTER) {
        u64 valr = 0;
        if (int rc = apei_read(&valr, &entry->register_region); rc)
            return rc;
        u64 keep = shift < 64 ? entry->mask << shift : 0;
        valr &= ~keep;
        val |= valr;
    }
    return apei_write(val, &entry->register_region);
}

int apei_exec_write_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    return __apei_exec_write_register(entry, ctx->value);
}
EXPORT_SYMBOL_GPL(apei_exec_write_register);

int apei_exec_write_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    ctx->value = entry->value;
    return apei_exec_write_register(ctx, entry);
}
EXPORT_SYMBOL_GPL(apei_exec_write_register_value);

int apei_exec_noop(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    return 0;
}
EXPORT_SYMBOL_GPL(apei_exec_noop);

// ---- Register ranges ----

struct apei_resources apei_resources_all = {
    .iomem = LIST_HEAD_INIT(apei_resources_all.iomem),
    .ioport = LIST_HEAD_INIT(apei_resources_all.ioport),
};

static int apei_res_add(struct list_head *res_list, unsigned long start, unsigned long size)
{
    unsigned long end = start + size;
    if (end <= start)
        return 0;
    struct apei_res *res, *tmp, *res_ins = nullptr;
repeat:
    list_for_each_entry_safe(res, tmp, res_list, list) {
        if (res->start > end || res->end < start)
            continue;
        if (res->start <= start && res->end >= end) {
            kfree(res_ins);
            return 0;
        }
        list_del(&res->list);
        res->start = start = min(res->start, start);
        res->end = end = max(res->end, end);
        kfree(res_ins);
        res_ins = res;
        goto repeat;
    }
    if (res_ins) {
        list_add(&res_ins->list, res_list);
    } else {
        res_ins = (struct apei_res *)kmalloc(sizeof(*res_ins), GFP_KERNEL);
        if (!res_ins)
            return -ENOMEM;
        res_ins->start = start;
        res_ins->end = end;
        list_add(&res_ins->list, res_list);
    }
    return 0;
}

static int apei_res_sub(struct list_head *res_list1, struct list_head *res_list2)
{
    struct apei_res *res1, *resn1, *res2, *res;
    res1 = list_entry(res_list1->next, struct apei_res, list);
    resn1 = list_entry(res1->list.next, struct apei_res, list);
    while (&res1->list != res_list1) {
        list_for_each_entry(res2, res_list2, list) {
            if (res1->start >= res2->end || res1->end <= res2->start)
                continue;
            if (res1->start >= res2->start && res1->end <= res2->end) {
                list_del(&res1->list);
                kfree(res1);
                goto next;
            }
            if (res1->start < res2->start && res1->end > res2->end) {
                res = (struct apei_res *)kmalloc(sizeof(*res), GFP_KERNEL);
                if (!res)
                    return -ENOMEM;
                res->start = res2->end;
                res->end = res1->end;
                res1->end = res2->start;
                list_add(&res->list, &res1->list);
                resn1 = res;
            } else if (res1->start < res2->start) {
                res1->end = res2->start;
            } else {
                res1->start = res2->end;
            }
        }
    next:
        res1 = resn1;
        resn1 = list_entry(resn1->list.next, struct apei_res, list);
    }
    return 0;
}

static void apei_res_clean(struct list_head *res_list)
{
    struct apei_res *res, *next;
    list_for_each_entry_safe(res, next, res_list, list) {
        list_del(&res->list);
        kfree(res);
    }
}

void apei_resources_fini(struct apei_resources *resources)
{
    apei_res_clean(&resources->iomem);
    apei_res_clean(&resources->ioport);
}
EXPORT_SYMBOL_GPL(apei_resources_fini);

int apei_resources_add(struct apei_resources *resources, unsigned long start, unsigned long size,
                       bool iomem)
{
    return apei_res_add(iomem ? &resources->iomem : &resources->ioport, start, size);
}
EXPORT_SYMBOL_GPL(apei_resources_add);

int apei_resources_sub(struct apei_resources *resources1, struct apei_resources *resources2)
{
    if (int rc = apei_res_sub(&resources1->iomem, &resources2->iomem); rc)
        return rc;
    return apei_res_sub(&resources1->ioport, &resources2->ioport);
}
EXPORT_SYMBOL_GPL(apei_resources_sub);

int apei_exec_collect_resources(struct apei_exec_context *ctx, struct apei_resources *resources)
{
    return apei_exec_for_each_entry(
        ctx,
        [resources](struct acpi_whea_header *e) {
            u64 paddr;
            u32 width;
            if (int rc = apei_check_gar(&e->register_region, &paddr, &width); rc)
                return rc;
            // Ranges are kept in unsigned long: a register past it is unreachable.
            if (paddr + width / 8 > (1ULL << 32)) {
                pr_warn("[Firmware Bug]: APEI: Register beyond 4 GiB in GAR [0x%llx]\n", paddr);
                return -EINVAL;
            }
            return apei_resources_add(resources, (unsigned long)paddr, width / 8,
                                      e->register_region.space_id ==
                                          ACPI_ADR_SPACE_SYSTEM_MEMORY);
        },
        nullptr);
}
EXPORT_SYMBOL_GPL(apei_exec_collect_resources);

// Firmware may place registers in its NVS memory, which is already busy.
static int apei_get_nvs_resources(struct apei_resources *resources)
{
    return acpi_nvs_for_each_region(
        [](__u64 start, __u64 size, void *data) {
            return apei_res_add(&((struct apei_resources *)data)->iomem, (unsigned long)start,
                                (unsigned long)size);
        },
        resources);
}

// Releases the ranges of one list before `stop` (all of them for nullptr).
static void apei_res_release_until(struct list_head *list, struct apei_res *stop, bool iomem)
{
    struct apei_res *res;
    list_for_each_entry(res, list, list) {
        if (res == stop)
            break;
        if (iomem)
            release_mem_region(res->start, res->end - res->start);
        else
            release_region(res->start, res->end - res->start);
    }
}

static int apei_resources_request_locked(struct apei_resources *resources, const char *desc)
{
    struct apei_res *res;
    list_for_each_entry(res, &resources->iomem, list) {
        if (!request_mem_region(res->start, res->end - res->start, desc)) {
            pr_err("APEI: Can not request [mem %#010llx-%#010llx] for %s registers\n",
                   (unsigned long long)res->start, (unsigned long long)res->end - 1, desc);
            apei_res_release_until(&resources->iomem, res, true);
            return -EINVAL;
        }
    }
    list_for_each_entry(res, &resources->ioport, list) {
        if (!request_region(res->start, res->end - res->start, desc)) {
            pr_err("APEI: Can not request [io  %#06llx-%#06llx] for %s registers\n",
                   (unsigned long long)res->start, (unsigned long long)res->end - 1, desc);
            apei_res_release_until(&resources->ioport, res, false);
            apei_res_release_until(&resources->iomem, nullptr, true);
            return -EINVAL;
        }
    }
    int rc = 0;
    list_for_each_entry(res, &resources->iomem, list)
        if ((rc = apei_res_add(&apei_resources_all.iomem, res->start, res->end - res->start)))
            break;
    if (!rc)
        list_for_each_entry(res, &resources->ioport, list)
            if ((rc = apei_res_add(&apei_resources_all.ioport, res->start, res->end - res->start)))
                break;
    if (rc) {
        pr_err("APEI: Fail to merge resources!\n");
        apei_res_release_until(&resources->ioport, nullptr, false);
        apei_res_release_until(&resources->iomem, nullptr, true);
    }
    return rc;
}

// Start-up only (apei_resources_all is not locked).
int apei_resources_request(struct apei_resources *resources, const char *desc)
{
    if (int rc = apei_resources_sub(resources, &apei_resources_all); rc)
        return rc;
    struct apei_resources nvs_resources;
    apei_resources_init(&nvs_resources);
    int rc = apei_get_nvs_resources(&nvs_resources);
    if (!rc)
        rc = apei_resources_sub(resources, &nvs_resources);
    if (!rc)
        rc = apei_resources_request_locked(resources, desc);
    apei_resources_fini(&nvs_resources);
    return rc;
}
EXPORT_SYMBOL_GPL(apei_resources_request);

void apei_resources_release(struct apei_resources *resources)
{
    struct apei_res *res;
    list_for_each_entry(res, &resources->iomem, list)
        release_mem_region(res->start, res->end - res->start);
    list_for_each_entry(res, &resources->ioport, list)
        release_region(res->start, res->end - res->start);
    if (apei_resources_sub(&apei_resources_all, resources))
        pr_err("APEI: Fail to sub resources!\n");
}
EXPORT_SYMBOL_GPL(apei_resources_release);

}  // extern "C"
