// The platform-error table parsers over hand-made and hostile tables: the
// action-table interpreter, register access by generic address, the
// reserved register ranges, the error-source table walker with its start-up
// rules, the store's table check, and the common platform error records'
// checks and printing. Registers live in a simulated register file.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <acpi/apei.h>
#include <acpi/cper.h>
#include <tovra/errno.h>
#include <tovra/ioport.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include "apei_internal.h"
#include "host_log.h"
#include "time_doubles.h"

namespace {

// The simulated registers: physical address -> value, with the width of
// each access seen.
std::map<u64, u64> regs;
// One entry per simulated access, from the memory and the port handlers alike, so its size counts
// the accesses made since it was last cleared.
std::vector<u32> widths;
// Map calls minus unmap calls: 0 after a failed pre-mapping means that each mapping made was also
// undone.
int maps;

// The log from the case's start on.
u64 log_start;
// Moving log_start forward inside a case narrows what logged() can find, which keeps a message
// from an earlier step from satisfying a later check.
std::string log_now() { return host_log_since(log_start); }
bool logged(const std::string &s) { return log_now().find(s) != std::string::npos; }

// Platform devices created by the source-table start-up.
std::vector<int> ghes_ids;
std::vector<int> disabled_banks;

} // namespace

extern "C" {
int acpi_disable_cmcff;

acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width)
{
    // The width is recorded as requested by the caller, before any masking, so a case can tell a
    // widened access from one made as coded.
    widths.push_back(width);
    // Indexing creates a missing register with value 0. A read therefore leaves an entry behind
    // too, and regs.count() can show that an address was neither read nor written. The 64-bit case
    // is kept apart below because shifting a 64-bit one by 64 is undefined.
    u64 v = regs[phys];
    *value = width == 64 ? v : v & ((1ULL << width) - 1);
    return AE_OK;
}
acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width)
{
    widths.push_back(width);
    // A narrow write replaces the whole simulated register instead of merging into it: writing
    // 0x1ff with width 8 leaves 0xff and clears all higher bits.
    regs[phys] = width == 64 ? value : value & ((1ULL << width) - 1);
    return AE_OK;
}
acpi_status acpi_os_read_port(acpi_io_address port, u32 *value, u32 width)
{
    // Ports are at most 32 bits wide. The refusal comes before the width is recorded, so a refused
    // access leaves no trace in widths.
    if (width > 32)
        return AE_BAD_PARAMETER;
    widths.push_back(width);
    *value = (u32)regs[port];
    return AE_OK;
}
acpi_status acpi_os_write_port(acpi_io_address port, u32 value, u32 width)
{
    if (width > 32)
        return AE_BAD_PARAMETER;
    widths.push_back(width);
    // Ports and memory share one map, so port 0xb2 and memory address 0xb2 are the same cell;
    // cases must use distinct numbers for them.
    regs[port] = value;
    return AE_OK;
}
// Mapping succeeds for any address here, so a failure of the pre-mapping has to come from the
// checks made on the table.
int acpi_os_map_generic_address(struct acpi_generic_address *) { maps++; return 0; }
void acpi_os_unmap_generic_address(struct acpi_generic_address *) { maps--; }

struct platform_device *platform_device_register_full(const struct platform_device_info *info)
{
    // Only the ID is kept, in order of creation, which is what the start-up case compares with the
    // enabled sources.
    ghes_ids.push_back(info->id);
    // The zeroed device belongs to the caller until it is handed to platform_device_unregister(),
    // which frees it.
    return (struct platform_device *)calloc(1, sizeof(struct platform_device));
}
void platform_device_unregister(struct platform_device *pdev)
{
    // The newest ID is dropped whatever device is passed, so after an unregistration the list is
    // reliable for its length, and thus for being empty.
    ghes_ids.pop_back();
    free(pdev);
}
void mce_disable_bank(int bank) { disabled_banks.push_back(bank); }
}

namespace {

// The doubles keep their state in file-wide variables, so each case has to start by resetting
// them; otherwise the accesses, device IDs or switches of one case would leak into the next.
class Apei : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log itself is not emptied: the case just starts looking at the next sequence number.
        log_start = log_next_seq;
        regs.clear();
        widths.clear();
        ghes_ids.clear();
        disabled_banks.clear();
        maps = 0;
        // The switches are reset here and not by the case that sets them, so a case which ends
        // with hest_disable set does not affect the ones after it.
        hest_disable = false;
        ghes_disable = false;
        acpi_disable_cmcff = 0;
    }
    // The table lies in the bytes of a builder local to the test body, so the pointer must not
    // outlive the case.
    void TearDown() override { hest_tab = nullptr; }
};

// Arguments come in the order space, bit width, bit offset, access code, address. The message text
// uses another order: address, width, offset, code, space.
struct acpi_generic_address gar(u8 space, u8 bit_width, u8 bit_offset, u8 code, u64 addr)
{
    struct acpi_generic_address g = {space, bit_width, bit_offset, code, 0};
    // Copying by bytes works whatever alignment the address field has inside the structure.
    memcpy(&g.address, &addr, sizeof(addr));
    return g;
}

// Register checks and the width each access really uses.
TEST_F(Apei, RegistersAreCheckedAndAccessedWithTheMendedWidth)
{
    struct Case {
        const char *what;
        struct acpi_generic_address reg;
        int rc;
        u32 width;           // of the access, when rc is 0
        const char *message;
    };
    // Access codes 1 to 4 stand for 8, 16, 32 and 64 bits. A 32-bit register with code 1 is
    // widened to 32 bits at 0x1000, but at 0x1002, which is not a multiple of 4, it stays at 8
    // bits and cannot hold the field. A byte at bit 4 ends at bit 12 and so fits the 16 bits of
    // code 2. Malformed registers give -EINVAL; well-formed ones that cannot be reached give -EIO.
    const Case cases[] = {
        {"dword register, byte code, aligned: 32 bits", gar(0, 32, 0, 1, 0x1000), 0, 32, nullptr},
        {"qword register, dword code, aligned: 64 bits", gar(0, 64, 0, 3, 0x1008), 0, 64, nullptr},
        {"dword register, misaligned: as coded, too narrow", gar(0, 32, 0, 1, 0x1002), -EINVAL, 0,
         "Invalid bit width + offset in GAR [0x1002/32/0/1/0]"},
        {"byte field at bit 4 of a word", gar(0, 8, 4, 2, 0x1010), 0, 16, nullptr},
        {"address 0", gar(0, 32, 0, 3, 0), -EINVAL, 0, "Invalid physical address in GAR"},
        {"access code 0", gar(0, 32, 0, 0, 0x1000), -EINVAL, 0, "Invalid access size code in GAR"},
        {"access code 5", gar(0, 32, 0, 5, 0x1000), -EINVAL, 0, "Invalid access size code in GAR"},
        {"PCI configuration space", gar(2, 32, 0, 3, 0x1000), -EINVAL, 0,
         "Invalid address space type in GAR [0x1000/32/0/3/2]"},
        {"port, word", gar(1, 16, 0, 2, 0xb2), 0, 16, nullptr},
        {"port, qword: out of reach", gar(1, 64, 0, 4, 0xb0), -EIO, 0, nullptr},
        {"port past 64 KiB", gar(1, 32, 0, 3, 0x10000), -EIO, 0, nullptr},
        {"memory past 4 GiB", gar(0, 32, 0, 3, 0x100000000ULL), -EIO, 0, nullptr},
    };
    for (const Case &c : cases) {
        // Several rows expect the same message, so each row searches only its own part of the log.
        log_start = log_next_seq;
        widths.clear();
        u64 v = 0x55;
        struct acpi_generic_address reg = c.reg;
        EXPECT_EQ(apei_read(&v, &reg), c.rc) << c.what;
        if (!c.rc) {
            // Exactly one access per read. This has to be an ASSERT because the next line indexes
            // the vector, which would be out of bounds if no access was made.
            ASSERT_EQ(widths.size(), 1u) << c.what;
            EXPECT_EQ(widths[0], c.width) << c.what;
        }
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.what << ": " << log_now();
        }
        // The write must come to the same verdict as the read. It adds a second entry to widths,
        // which is why the widths are compared before it.
        EXPECT_EQ(apei_write(1, &reg), c.rc) << c.what;
    }
}

// A tiny instruction set over the simulated registers: the standard ones,
// plus a skip and a goto as the store's table uses them.
int ins_skip_next_if_true(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    u64 val;
    if (int rc = __apei_exec_read_register(entry, &val); rc)
        return rc;
    if (val == ctx->value) {
        // ip counts the entries of the running action only, so adding 2 passes this entry and the
        // next one of that action. APEI_EXEC_SET_IP tells the interpreter that ip is already set
        // and must not be advanced again.
        ctx->ip += 2;
        return APEI_EXEC_SET_IP;
    }
    return 0;
}
int ins_goto(struct apei_exec_context *ctx, struct acpi_whea_header *) 
{
    // The target is an index among the entries of the running action and is taken unchecked from
    // the value left by an earlier entry. Backward jumps and jumps past the end are thus left to
    // the interpreter, which is what the hostile-table case relies on.
    ctx->ip = (u32)ctx->value;
    return APEI_EXEC_SET_IP;
}
// A register that starts at 0 ends up holding the number of times this entry ran, which makes
// skipped entries visible. A failed read is passed on and nothing is written.
int ins_add_one(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    u64 val;
    if (int rc = __apei_exec_read_register(entry, &val); rc)
        return rc;
    return __apei_exec_write_register(entry, val + 1);
}

// I_HOLE is 8, inside the set but without a handler; I_COUNT is 9, the first number outside it.
// Both have to be refused, for different reasons. New instructions belong before I_HOLE.
enum : u8 { I_READ, I_READ_VALUE, I_WRITE, I_WRITE_VALUE, I_NOOP, I_SKIP, I_GOTO, I_ADD, I_HOLE, I_COUNT };
// The flag marks instructions that use the entry's register. I_NOOP and I_GOTO do not carry it, so
// their entries may have address 0, which would be refused as a register.
struct apei_exec_ins_type ins_table[I_COUNT] = {
    [I_READ] = {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register},
    [I_READ_VALUE] = {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register_value},
    [I_WRITE] = {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_write_register},
    [I_WRITE_VALUE] = {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_write_register_value},
    [I_NOOP] = {0, apei_exec_noop},
    [I_SKIP] = {APEI_EXEC_INS_ACCESS_REGISTER, ins_skip_next_if_true},
    [I_GOTO] = {0, ins_goto},
    [I_ADD] = {APEI_EXEC_INS_ACCESS_REGISTER, ins_add_one},
    [I_HOLE] = {0, nullptr},
};

// The default is a whole 32-bit memory register with a mask covering all of it, so that values
// pass unchanged; cases that need a bit field replace register_region afterwards.
struct acpi_whea_header entry(u8 action, u8 ins, u64 addr, u64 value = 0, u64 mask = 0xffffffff,
                              u8 flags = 0)
{
    struct acpi_whea_header e = {};
    e.action = action;
    e.instruction = ins;
    e.flags = flags;
    e.register_region = gar(0, 32, 0, 3, addr);
    e.value = value;
    e.mask = mask;
    return e;
}

// Each run gets a new context, so only the registers carry over from one run to the next. The
// context points into t, which must stay unchanged while it runs.
u64 run(std::vector<acpi_whea_header> &t, u8 action, int *rc, bool optional = false)
{
    struct apei_exec_context ctx;
    apei_exec_ctx_init(&ctx, ins_table, I_COUNT, t.data(), (u32)t.size());
    *rc = __apei_exec_run(&ctx, action, optional);
    return ctx.value;
}

TEST_F(Apei, ActionsRunTheirOwnEntriesInOrder)
{
    // Action 1's entries interleave with action 2's, which must not run.
    std::vector<acpi_whea_header> t = {
        entry(1, I_WRITE_VALUE, 0x100, 7),
        entry(2, I_WRITE_VALUE, 0x200, 9),
        entry(1, I_ADD, 0x100),
        entry(1, I_READ, 0x100),
    };
    int rc;
    // 7 is written, raised to 8 by the add, and read back into the context's value, so 8 proves
    // both the order and that no entry was left out.
    EXPECT_EQ(run(t, 1, &rc), 8u);
    EXPECT_EQ(rc, 0);
    // count() is used because regs[0x200] would itself create the entry and could not tell an
    // untouched register from one holding 0.
    EXPECT_EQ(regs.count(0x200), 0u) << "another action's entry ran";
    // An action with no entries: -ENOENT unless optional.
    run(t, 3, &rc);
    EXPECT_EQ(rc, -ENOENT);
    run(t, 3, &rc, true);
    EXPECT_EQ(rc, 0);
}

TEST_F(Apei, SkipNextIfTrueSkipsExactlyOneEntryOfTheSameAction)
{
    // The skip compares with ctx->value, which the first entry sets to 1
    // (register 0x300 holds 1): entries 2 and 3 of action 1 around an
    // entry of action 2 — only the next entry of action 1 is skipped.
    regs[0x300] = 1;
    // Within action 1 the entries are numbered 0 to 3, leaving out the one of action 2. The skip
    // is number 1, so it continues at number 3, the add on 0x600. Had the foreign entry been
    // counted, the add on 0x500 would have run.
    std::vector<acpi_whea_header> t = {
        entry(1, I_READ_VALUE, 0x300, 1),
        entry(1, I_SKIP, 0x300),
        entry(2, I_ADD, 0x400),
        entry(1, I_ADD, 0x500),       // skipped
        entry(1, I_ADD, 0x600),       // runs
    };
    int rc;
    run(t, 1, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(regs[0x500], 0u);
    EXPECT_EQ(regs[0x600], 1u);
    EXPECT_EQ(regs[0x400], 0u);
    // Not true: nothing skipped.
    regs[0x300] = 2;
    regs[0x500] = regs[0x600] = 0;
    // A plain read puts the register's own content into the value, so the skip then compares
    // register 0x300 with itself and is true for any content.
    t[0] = entry(1, I_READ, 0x300);
    t[0].value = 0;
    regs[0x300] = 3;
    run(t, 1, &rc);      // value = 3, register 3 == 3: skip again
    EXPECT_EQ(regs[0x500], 0u);
    regs[0x300] = 4;
    // The first entry now writes elsewhere and leaves 5 in the value while register 0x300 holds 4.
    // The add on 0x500 therefore runs for the first time and takes it from 0 to 1.
    t[0] = entry(1, I_WRITE_VALUE, 0x700, 5);    // value = 5, register 4: no skip
    run(t, 1, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(regs[0x500], 1u);
}

TEST_F(Apei, HostileActionTablesAreRefusedNotRun)
{
    int rc;
    // A goto back to itself forever: stopped with a report, never a hang.
    std::vector<acpi_whea_header> loop = {entry(1, I_WRITE_VALUE, 0x100, 0), entry(1, I_GOTO, 0)};
    loop[1].register_region = {};
    // The write sets the value to 0 and the goto jumps to entry 0, which is the write again. No
    // entry fails on its own, so the interpreter has to limit the run itself.
    run(loop, 1, &rc);
    EXPECT_EQ(rc, -EINVAL);
    EXPECT_TRUE(logged("APEI: Action table loops in action 1")) << log_now();
    // Instruction numbers past the set or without a handler.
    for (u8 bad : {(u8)I_HOLE, (u8)I_COUNT, (u8)0xff}) {
        log_start = log_next_seq;
        // A good entry stands first, so the refusal has to come from reaching the bad one and not
        // from a look at the first entry alone.
        std::vector<acpi_whea_header> t = {entry(1, I_NOOP, 0), entry(1, bad, 0x100)};
        run(t, 1, &rc);
        EXPECT_EQ(rc, -EINVAL) << (int)bad;
        // The expected text holds the number in decimal: 8, 9 and 255 for the three rounds.
        char msg[96];
        snprintf(msg, sizeof(msg),
                 "[Firmware Warn]: APEI: Invalid action table, unknown instruction type: %d\n", bad);
        EXPECT_TRUE(logged(msg)) << log_now();
        struct apei_exec_context ctx;
        // Running meets a bad instruction through its action, while collecting and pre-mapping
        // take no action number and go by the table. Each of them has to check the instruction
        // before using it as an index.
        apei_exec_ctx_init(&ctx, ins_table, I_COUNT, t.data(), (u32)t.size());
        struct apei_resources res;
        apei_resources_init(&res);
        EXPECT_EQ(apei_exec_collect_resources(&ctx, &res), -EINVAL);
        EXPECT_EQ(apei_exec_pre_map_gars(&ctx), -EINVAL);
        EXPECT_EQ(maps, 0) << "mappings undone";
        apei_resources_fini(&res);
    }
    // A forward jump past the last entry ends the action.
    std::vector<acpi_whea_header> fwd = {entry(1, I_WRITE_VALUE, 0x100, 40), entry(1, I_GOTO, 0),
                                         entry(1, I_ADD, 0x800)};
    fwd[0].value = 40;
    // The goto sets ip to 40 in an action of three entries. That counts as a normal end, so the
    // result is 0 and the add on 0x800 does not run.
    run(fwd, 1, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(regs[0x800], 0u);
}

TEST_F(Apei, WritesKeepTheBitsOutsideTheMaskWhenAsked)
{
    regs[0x100] = 0xffff0000;
    std::vector<acpi_whea_header> t = {
        entry(1, I_WRITE_VALUE, 0x100, 0x3, 0xf, APEI_EXEC_PRESERVE_REGISTER),
    };
    // The field is 4 bits wide at bit 4, so value 3 lands in the register as 0x30, and the mask
    // 0xf applies to the field before it is shifted.
    t[0].register_region = gar(0, 4, 4, 3, 0x100);
    int rc;
    run(t, 1, &rc);
    EXPECT_EQ(rc, 0);
    // Only bits 4 to 7 are replaced: 0xffff0000 keeps its upper half and gains 0x30.
    EXPECT_EQ(regs[0x100], 0xffff0030u);
    // Without the flag the register is not merged with its old content, so the upper half is lost
    // and 0x30 alone remains.
    t[0].flags = 0;
    run(t, 1, &rc);
    EXPECT_EQ(regs[0x100], 0x30u);
}

TEST_F(Apei, RangesMergeAndSplit)
{
    struct apei_resources a, b;
    apei_resources_init(&a);
    apei_resources_init(&b);
    // Reads a list as start and end pairs, where the end is the first address behind the range.
    auto ranges = [](struct list_head *l) {
        std::vector<std::pair<unsigned long, unsigned long>> v;
        struct apei_res *r;
        list_for_each_entry(r, l, list) v.push_back({r->start, r->end});
        // Sorting makes the comparison independent of the order in which the list keeps its
        // ranges.
        std::stable_sort(v.begin(), v.end());
        return v;
    };
    using V = std::vector<std::pair<unsigned long, unsigned long>>;
    // The last argument picks the list: true for memory, false for ports. The range covers 0x1000
    // up to but not including 0x1010, so the next one, starting at 0x1010, touches it without
    // overlapping.
    EXPECT_EQ(apei_resources_add(&a, 0x1000, 0x10, true), 0);
    EXPECT_EQ(apei_resources_add(&a, 0x1010, 0x10, true), 0);    // touches: merged
    EXPECT_EQ(apei_resources_add(&a, 0x1004, 4, true), 0);       // inside: nothing
    EXPECT_EQ(apei_resources_add(&a, 0x2000, 0, true), 0);       // empty: ignored
    EXPECT_EQ(apei_resources_add(&a, 0x3000, 8, true), 0);
    EXPECT_EQ(ranges(&a.iomem), (V{{0x1000, 0x1020}, {0x3000, 0x3008}}));
    // 0x0ff8 + 0x2010 is 0x3008, exactly the end of the second range, so this also covers a new
    // range that ends flush with an old one.
    EXPECT_EQ(apei_resources_add(&a, 0x0ff8, 0x2010, true), 0);  // swallows both
    EXPECT_EQ(ranges(&a.iomem), (V{{0x0ff8, 0x3008}}));
    EXPECT_EQ(apei_resources_add(&b, 0x1000, 0x10, true), 0);
    EXPECT_EQ(apei_resources_add(&b, 0x3000, 0x100, true), 0);
    // Taking 0x1000-0x1010 out of the middle splits the one range in two. The second range,
    // 0x3000-0x3100, reaches past the end at 0x3008 and only cuts off the tail.
    EXPECT_EQ(apei_resources_sub(&a, &b), 0);
    EXPECT_EQ(ranges(&a.iomem), (V{{0x0ff8, 0x1000}, {0x1010, 0x3000}}));
    apei_resources_fini(&a);
    apei_resources_fini(&b);
}

TEST_F(Apei, RangesAreRequestedOnceAndReleased)
{
    struct apei_resources a, b;
    apei_resources_init(&a);
    apei_resources_init(&b);
    EXPECT_EQ(apei_resources_add(&a, 0x7ff00000, 0x20, true), 0);
    EXPECT_EQ(apei_resources_add(&a, 0xb2, 2, false), 0);
    EXPECT_EQ(apei_resources_request(&a, "APEI test"), 0);
    // The same ranges again: already APEI's, so nothing more to request.
    EXPECT_EQ(apei_resources_add(&b, 0x7ff00000, 0x20, true), 0);
    EXPECT_EQ(apei_resources_request(&b, "APEI again"), 0);
    // The request takes ranges APEI already holds out of the list it was given, so b ends up empty
    // and has nothing of its own to release.
    EXPECT_TRUE(list_empty(&b.iomem));
    // A range another driver holds is refused and nothing stays requested.
    struct resource *busy = request_mem_region(0x7ff10000, 0x10, "other");
    ASSERT_TRUE(busy);
    struct apei_resources c;
    apei_resources_init(&c);
    EXPECT_EQ(apei_resources_add(&c, 0x7ff08000, 0x10, true), 0);
    // This range overlaps the held one while the range before it is free, so a request that
    // stopped at the conflict without undoing its work could leave the free one taken.
    EXPECT_EQ(apei_resources_add(&c, 0x7ff10008, 0x4, true), 0);
    EXPECT_EQ(apei_resources_request(&c, "APEI c"), -EINVAL);
    // The message prints the last address inside the range, 0x7ff10008 + 4 - 1, unlike the lists,
    // which store the address behind it.
    EXPECT_TRUE(logged("APEI: Can not request [mem 0x7ff10008-0x7ff1000b] for APEI c registers\n"))
        << log_now();
    // Getting the range again is the proof that it was given back. This new claim is the case's
    // own, so it has to be released below.
    EXPECT_TRUE(request_mem_region(0x7ff08000, 0x10, "free again")) << "released on failure";
    release_mem_region(0x7ff08000, 0x10);
    release_mem_region(0x7ff10000, 0x10);
    // The ranges have to be released while a still lists them, so this comes before
    // apei_resources_fini().
    apei_resources_release(&a);
    EXPECT_TRUE(list_empty(&apei_resources_all.iomem));
    apei_resources_fini(&a);
    apei_resources_fini(&b);
    apei_resources_fini(&c);
}

// ---- The error-source table ----

struct hest_builder {
    std::vector<u8> bytes;
    u32 count = 0;
    // The bytes begin with a zeroed table header. As long as the whole table stays within the
    // reserved 4096 bytes the vector does not reallocate, and pointers returned by add() stay
    // valid.
    hest_builder() : bytes(sizeof(struct acpi_table_hest), 0) { bytes.reserve(4096); }
    template <typename T>
    T *add(size_t extra = 0)
    {
        size_t at = bytes.size();
        // extra is room behind the entry for what belongs to it, such as bank structures. All of
        // it is zero, so fields a case does not set read as 0.
        bytes.resize(at + sizeof(T) + extra, 0);
        count++;
        return (T *)&bytes[at];
    }
    // An override of 0 means the true value, so a wrong count or length can be forced but not one
    // of 0. The result points into the builder, which must outlive its use.
    struct acpi_table_hest *finish(u32 count_override = 0, u32 len_override = 0)
    {
        auto *h = (struct acpi_table_hest *)bytes.data();
        memcpy(h->header.signature, "HEST", 4);
        h->header.length = len_override ? len_override : (u32)bytes.size();
        h->error_source_count = count_override ? count_override : count;
        return h;
    }
};

// The builder's bytes move as entries are added: headers are filled after.
void generic(hest_builder &b, u16 id, u8 enabled)
{
    auto *g = b.add<acpi_hest_generic>();
    g->header.type = ACPI_HEST_TYPE_GENERIC_ERROR;
    g->header.source_id = id;
    g->enabled = enabled;
    g->error_block_length = 0x1000;
}

std::vector<int> walked;
// Returning 0 lets the walk go on, so the list shows each source that was handed out, in table
// order.
int record(struct acpi_hest_header *h, void *) { walked.push_back(h->source_id); return 0; }

TEST_F(Apei, HestWalkStopsAtHostileEntries)
{
    struct Case {
        const char *what;
        int rc;
        std::vector<int> seen;
        const char *message;
    };
    auto build = [](int which, hest_builder &b) -> struct acpi_table_hest * {
        // Each table starts with a good source, so a result of {1} shows that the walk handed out
        // what came before the bad entry and then stopped.
        generic(b, 1, 1);
        switch (which) {
        case 0: {    // whole: an NMI source, machine checks with 2 banks, a generic one
            auto *n = b.add<acpi_hest_header>(16);
            n->type = ACPI_HEST_TYPE_IA32_NMI;
            n->source_id = 2;
            // A machine-check entry's length depends on its bank count. Two banks of 28 bytes take
            // 56 bytes, which puts source 4 exactly where the walk looks next; a wrong length
            // would miss it.
            auto *mc = b.add<acpi_hest_ia_machine_check>(2 * 28);
            mc->header.type = ACPI_HEST_TYPE_IA32_CHECK;
            mc->header.source_id = 3;
            mc->num_hardware_banks = 2;
            generic(b, 4, 1);
            return b.finish();
        }
        case 1: {    // type 3 before a good entry
            auto *u = b.add<acpi_hest_header>(60);
            u->type = ACPI_HEST_TYPE_NOT_USED3;
            u->source_id = 7;
            // Source 8 is good but must not be seen, because the walk ends at the entry it
            // refuses.
            generic(b, 8, 1);
            return b.finish();
        }
        case 2:      // a count past the entries
            generic(b, 2, 1);
            // Two entries are present and three are claimed, so the third would start right at the
            // end of the table.
            return b.finish(3);
        case 3: {    // banks past the end
            auto *cmc = b.add<acpi_hest_ia_corrected>(28);
            cmc->header.type = ACPI_HEST_TYPE_IA32_CORRECTED_CHECK;
            cmc->header.source_id = 5;
            // 200 banks of 28 bytes would need 5600 bytes where only 28 follow. The entry's header
            // is intact, so the message can still name source 5.
            cmc->num_hardware_banks = 200;
            return b.finish();
        }
        case 4:      // a type past the known ones
            b.add<acpi_hest_header>(60)->type = 10;
            return b.finish();
        case 5:      // a length shorter than the header of the first entry
            return b.finish(0, sizeof(struct acpi_table_hest) + 2);
        }
        return nullptr;
    };
    // The row number is handed to build(), so the rows have to stay in the order of its switch.
    const Case cases[] = {
        {"whole", 0, {1, 2, 3, 4}, nullptr},
        {"type 3", -EINVAL, {1},
         "[Firmware Warn]: HEST: Unknown or unused hardware error source type: 3 for hardware error "
         "source: 7.\n"},
        {"count past the entries", -EINVAL, {1, 2},
         "[Firmware Bug]: HEST: Table contents overflow for hardware error source"},
        {"banks past the end", -EINVAL, {1},
         "[Firmware Bug]: HEST: Table contents overflow for hardware error source: 5.\n"},
        {"unknown type", -EINVAL, {1}, "Unknown or unused hardware error source type: 10"},
        {"truncated", -EINVAL, {}, "Table contents overflow"},
    };
    for (int i = 0; i < (int)(sizeof(cases) / sizeof(cases[0])); i++) {
        const Case &c = cases[i];
        hest_builder b;
        hest_tab = build(i, b);
        walked.clear();
        log_start = log_next_seq;
        EXPECT_EQ(apei_hest_parse(record, nullptr), c.rc) << c.what;
        EXPECT_EQ(walked, c.seen) << c.what;
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.what << ": " << log_now();
        }
    }
    hest_disable = true;
    EXPECT_EQ(apei_hest_parse(record, nullptr), -EINVAL);
}

TEST_F(Apei, HestStartUpCreatesOneDevicePerEnabledGenericSource)
{
    {
        hest_builder b;
        auto *cmc = b.add<acpi_hest_ia_corrected>(2 * 28);
        generic(b, 1, 1);
        generic(b, 2, 0);
        generic(b, 3, 1);
        // The entry was added first, so it lies directly behind the table header; its address is
        // taken again now that the other entries have been added.
        cmc = (struct acpi_hest_ia_corrected *)&b.bytes[sizeof(struct acpi_table_hest)];
        cmc->header.type = ACPI_HEST_TYPE_IA32_CORRECTED_CHECK;
        cmc->flags = ACPI_HEST_FIRMWARE_FIRST;
        cmc->enabled = 1;
        cmc->num_hardware_banks = 2;
        // The bank structures follow the fixed part of the entry without a gap.
        auto *bank = (struct acpi_hest_ia_error_bank *)(cmc + 1);
        bank[0].bank_number = 4;
        bank[1].bank_number = 6;
        hest_tab = b.finish();
        EXPECT_EQ(hest_init_sources(), 0);
        EXPECT_EQ(ghes_ids, (std::vector<int>{1, 3}));
        EXPECT_EQ(disabled_banks, (std::vector<int>{4, 6}));
        EXPECT_TRUE(logged("HEST: Enabling Firmware First mode for corrected errors.\n"));
    }
    // Two enabled sources with one ID: none stays.
    ghes_ids.clear();
    hest_builder b;
    generic(b, 9, 1);
    // Source 5 has no part in the clash, so an empty list at the end shows that the failure
    // removes unrelated devices as well.
    generic(b, 5, 1);
    generic(b, 9, 1);
    hest_tab = b.finish();
    log_start = log_next_seq;
    EXPECT_EQ(hest_init_sources(), -EIO);
    EXPECT_TRUE(ghes_ids.empty());
    EXPECT_TRUE(logged("[Firmware Warn]: HEST: Duplicated hardware error source ID: 9.\n")) << log_now();
}

TEST_F(Apei, ErstTableCheck)
{
    struct Case {
        u32 header_length, length, entries;
        int rc;
    };
    // The table header takes 48 bytes and each entry 32, so three entries make 144. With 5 more
    // bytes, 101 / 32 is still 3. A length of 47 would go below zero when the header is
    // subtracted, and 0xffffffff entries of 32 bytes do not fit a 32-bit product, so both must be
    // refused before such arithmetic can wrap.
    const Case cases[] = {
        {48, 48 + 3 * 32, 3, 0},
        {12, 48 + 3 * 32, 3, 0},
        {12, 48 + 3 * 32 + 5, 3, 0},       // a torn tail is not an entry
        {36, 48 + 3 * 32, 3, -EINVAL},     // unknown header length
        {48, 48 + 3 * 32, 4, -EINVAL},     // a count past the length
        {48, 48 + 3 * 32, 2, -EINVAL},
        {48, 47, 0, -EINVAL},              // shorter than its header
        {48, 48, 0, 0},
        {48, 48, 0xffffffff, -EINVAL},
    };
    for (const Case &c : cases) {
        // Only the header exists in memory, with no entries behind it, so the check must decide
        // from the header's fields alone.
        struct acpi_table_erst t = {};
        t.header.length = c.length;
        t.header_length = c.header_length;
        t.entries = c.entries;
        EXPECT_EQ(erst_check_table(&t), c.rc)
            << c.header_length << " " << c.length << " " << c.entries;
    }
}

// ---- Common platform error records ----

struct block_builder {
    std::vector<u8> bytes;
    // Room for every entry, so that entry pointers stay valid.
    block_builder() : bytes(sizeof(struct acpi_generic_status), 0) { bytes.reserve(4096); }
    struct acpi_generic_data *add(const uuid_le &type, u32 len, u32 sev = CPER_SEV_CORRECTED)
    {
        size_t at = bytes.size();
        bytes.resize(at + sizeof(struct acpi_generic_data) + len, 0);
        auto *g = (struct acpi_generic_data *)&bytes[at];
        memcpy(g->section_type, type.b, 16);
        g->error_data_length = len;
        g->error_severity = sev;
        // The length covers entry headers and sections but not the status header, and is brought
        // up to date with each entry, so the block is consistent after every add().
        status()->data_length = (u32)(bytes.size() - sizeof(struct acpi_generic_status));
        return g;
    }
    struct acpi_generic_status *status() { return (struct acpi_generic_status *)bytes.data(); }
    void *section(struct acpi_generic_data *g) { return g + 1; }
};

TEST_F(Apei, CperChecksOfTheBlockStructure)
{
    struct acpi_generic_status st = {};
    st.block_status = 1;
    EXPECT_EQ(cper_estatus_check_header(&st), 0) << "no data, no raw data";
    EXPECT_EQ(cper_estatus_check(&st), 0);
    // 63 bytes is less than a single entry header, while 0 above is allowed as a block without
    // entries.
    st.data_length = 63;
    EXPECT_EQ(cper_estatus_check_header(&st), -EINVAL);
    EXPECT_EQ(cper_estatus_check(&st), -EINVAL);

    block_builder b;
    b.add(CPER_SEC_PLATFORM_MEM, 80);
    b.add(CPER_SEC_PROC_GENERIC, 192);
    EXPECT_EQ(cper_estatus_check(b.status()), 0);
    // The entries take (64 + 80) + (64 + 192) = 400 bytes. With 401 the header check finds nothing
    // wrong, and only the walk notices the byte left over.
    b.status()->data_length += 1;     // entries one byte short of the length
    EXPECT_EQ(cper_estatus_check_header(b.status()), 0);
    EXPECT_EQ(cper_estatus_check(b.status()), -EINVAL);
    // With 399, 255 bytes remain for the second entry. Less its header that is 191, too few for
    // the section's 192.
    b.status()->data_length -= 2;     // the last entry runs past it
    EXPECT_EQ(cper_estatus_check(b.status()), -EINVAL);
    b.status()->data_length += 1;
    b.status()->raw_data_length = 16;
    // The entries end at 20 + 400 = 420, so raw data at 419 overlaps their last byte and at 420 it
    // just fits.
    b.status()->raw_data_offset = 20 + b.status()->data_length - 1;
    EXPECT_EQ(cper_estatus_check_header(b.status()), -EINVAL) << "raw data inside the entries";
    b.status()->raw_data_offset += 1;
    EXPECT_EQ(cper_estatus_check_header(b.status()), 0);
    // An entry length that wraps around stays inside.
    block_builder w;
    // Added to the 64-byte header in 32 bits this length would wrap to 48 and seem to fit the 80
    // bytes present. Only the length field changes; data_length keeps the true size.
    w.add(CPER_SEC_PCIE, 16)->error_data_length = 0xfffffff0;
    EXPECT_EQ(cper_estatus_check(w.status()), -EINVAL);
}

TEST_F(Apei, CperPrintsSectionsInTheFixedForm)
{
    block_builder b;
    auto *g0 = b.add(CPER_SEC_PROC_GENERIC, 192);
    // One byte short of a memory section. The printer must report it without reading the section
    // and still go on to the next entry.
    auto *g1 = b.add(CPER_SEC_PLATFORM_MEM, 79);
    auto *g2 = b.add(CPER_SEC_PCIE, 208, CPER_SEV_RECOVERABLE);
    uuid_le other = CPER_NOTIFY_MCE;
    // Neither the type nor severity 7 is known to the printer, so both fallbacks are covered.
    b.add(other, 4, 7);
    auto *proc = (struct cper_sec_proc_generic *)b.section(g0);
    // Marks the error type, the processor type and the IP as valid. The other fields stay unmarked
    // and must not appear in the output.
    proc->validation_bits = 0x4 | 0x1 | 0x1000;
    proc->proc_error_type = 0x0f;
    proc->proc_type = 5;
    proc->ip = 0xc0101234;
    auto *pcie = (struct cper_sec_pcie *)b.section(g2);
    pcie->validation_bits = CPER_PCIE_VALID_DEVICE_ID | CPER_PCIE_VALID_PORT_TYPE;
    pcie->port_type = 4;
    pcie->device_id.segment = 0;
    pcie->device_id.bus = 3;
    pcie->device_id.device = 0x1f;
    pcie->device_id.function = 2;
    // The slot number sits above the three lowest bits, and the printer shifts it back down to 5.
    pcie->device_id.slot = 5 << 3;
    g1->validation_bits = CPER_SEC_VALID_FRU_TEXT;
    // No terminator is copied; the zeroed bytes behind it end the text.
    memcpy(g1->fru_text, "DIMM_A1", 7);
    b.status()->error_severity = CPER_SEV_CORRECTED;
    ASSERT_EQ(cper_estatus_check(b.status()), 0);
    cper_estatus_print("P:", b.status());
    // The text is in two parts because the lines between them, for the secondary bus, the vendor
    // and the class code, are not compared.
    const char *expect[] = {
        "P:It has been corrected by h/w and requires no further action\n"
        "P:event severity: corrected\n"
        "P: Error 0, type: corrected\n"
        "P:  section_type: general processor error\n"
        "P:  processor_type: 5, unknown\n"
        "P:  error_type: 0x0f\n"
        "P:  cache error, TLB error, bus error, micro-architectural error\n"
        "P:  IP: 0x00000000c0101234\n"
        "P: Error 1, type: corrected\n"
        "P: fru_text: DIMM_A1\n"
        "P:  section_type: memory error\n"
        "[Firmware Warn]: error section length is too small\n"
        "P: Error 2, type: recoverable\n"
        "P:  section_type: PCIe error\n"
        "P:  port_type: 4, root port\n"
        "P:  device_id: 0000:03:1f.2\n"
        "P:  slot: 5\n",
        "P: Error 3, type: unknown\n"
        "P:  section type: unknown, e8f56ffe-919c-4cc5-ba88-65abe14913bb\n",
    };
    for (const char *e : expect)
        EXPECT_TRUE(logged(e)) << "want:\n" << e << "\ngot:\n" << log_now();
}

TEST_F(Apei, CperBitNamesWrapAtEightyColumns)
{
    const char *names[] = {"a-name-of-thirty-characters-01", "a-name-of-thirty-characters-02",
                           nullptr, "a-name-of-thirty-characters-04"};
    // Each name has 30 characters and the prefix 4. The first line grows to 34 and then 66;
    // another name would make it 98, so it starts a new line. Bit 2 has no name, and bits 4 to 7
    // lie past the table.
    cper_print_bits("pfx ", 0xff, names, 4);
    EXPECT_EQ(log_now(), "pfx a-name-of-thirty-characters-01, a-name-of-thirty-characters-02\n"
                        "pfx a-name-of-thirty-characters-04\n");
}

TEST_F(Apei, RecordIdsStartAtTheBootTime)
{
    // The clock must be set before the first call in the process, because the counter takes its
    // seed only once.
    host_tk_now.tv_sec = 0x5f000000;
    u64 first = cper_next_record_id();
    EXPECT_EQ(first >> 32, 0x5f000000u);
    // The seed has a zero lower half and the counter is raised before it is returned, so the first
    // ID ends in 1.
    EXPECT_EQ(first & 0xffffffff, 1u);
    EXPECT_EQ(cper_next_record_id(), first + 1);
}

} // namespace
