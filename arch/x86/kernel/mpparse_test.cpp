// The table parser against the bytes QEMU's firmware really provides (the
// pointer at 0xf5ba0 and the table at 0xf5bb0 of a 128 MiB machine) and
// copies of them damaged one way each. The first MiB of physical memory is a
// host mapping whose end is followed by an inaccessible page, so that a
// read past what the parser was allowed to map faults the test.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <string>
#include <vector>

#include <x86/mpspec.h>
#include <x86/apic.h>
#include <x86/io_apic.h>
#include <x86/x86_init.h>
#include <x86/processor.h>
#include <tovra/memblock.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include "host_doubles.h"
#include "host_log.h"

// What the reader registered, through doubles of the local APIC, APIC
// driver and IO-APIC calls it makes.
namespace recorded {
struct cpu_rec {
    int apicid, version;
};
struct ioapic_rec {
    int id;
    u32 address;
    u32 gsi_base;
};
cpu_rec reg_cpus[64];
int nr_reg_cpus;
ioapic_rec reg_ioapics[MAX_IO_APICS];
int nr_reg_ioapics;
unsigned long reg_lapic_address;

void reset()
{
    nr_reg_cpus = nr_reg_ioapics = 0;
    reg_lapic_address = 0;
}
} // namespace recorded

extern "C" {
unsigned int num_processors;
unsigned int disabled_cpus;
int acpi_lapic, acpi_ioapic;
int smp_found_config;
int pic_mode;
unsigned long mp_lapic_addr;
unsigned int boot_cpu_physical_apicid = -1U;
int apic_verbosity;
struct ioapic ioapics[MAX_IO_APICS];
int nr_ioapics;
u32 gsi_top;
u8 host_mp_elcr[2];

int generic_processor_info(int apicid, int version)
{
    using namespace recorded;
    if (nr_reg_cpus < 64)
        reg_cpus[nr_reg_cpus++] = { apicid, version };
    num_processors++;
    return 0;
}

void register_lapic_address(unsigned long address)
{
    mp_lapic_addr = address;
    recorded::reg_lapic_address = address;
}

int generic_mps_oem_check(struct mpc_table *, char *, char *)
{
    return 0;
}

// Records the IO-APIC as the real registration would, 24 pins each.
void mp_register_ioapic(int id, u32 address, u32 gsi_base)
{
    using namespace recorded;
    if (nr_reg_ioapics < MAX_IO_APICS)
        reg_ioapics[nr_reg_ioapics++] = { id, address, gsi_base };
    if (nr_ioapics < MAX_IO_APICS) {
        ioapics[nr_ioapics].mp_config.apicid = id;
        ioapics[nr_ioapics].mp_config.apicaddr = address;
        nr_ioapics++;
        gsi_top = gsi_base + 24;
    }
}

static void record_noop(unsigned int) {}
static void ids_noop(void) {}

struct x86_init_ops host_mp_x86_init = {
    .mpparse = {
        .mpc_record = record_noop,
        .setup_ioapic_ids = ids_noop,
        .mpc_apic_id = default_mpc_apic_id,
        .smp_read_mpc_oem = default_smp_read_mpc_oem,
        .mpc_oem_pci_bus = nullptr,
        .mpc_oem_bus_info = default_mpc_oem_bus_info,
        .find_smp_config = default_find_smp_config,
        .get_smp_config = default_get_smp_config,
    },
};
}

namespace {

constexpr unsigned long PHYS_SIZE = 0x100000;
u8 *phys_mem;

u8 *phys_area()
{
    if (!phys_mem) {
        void *p = mmap(nullptr, PHYS_SIZE + 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        mprotect(static_cast<u8 *>(p) + PHYS_SIZE, 4096, PROT_NONE);
        phys_mem = static_cast<u8 *>(p);
    }
    return phys_mem;
}

} // namespace

extern "C" void *host_mp_map(phys_addr_t phys, unsigned long size)
{
    if (phys > PHYS_SIZE || size > PHYS_SIZE - phys)
        return nullptr;
    return phys_area() + phys;
}

namespace {

const u8 qemu_mpf[16] = {
    0x5f, 0x4d, 0x50, 0x5f, 0xb0, 0x5b, 0x0f, 0x00, 0x01, 0x04, 0x86, 0x00,
    0x00, 0x00, 0x00, 0x00,
};

const u8 qemu_mpc[208] = {
    0x50, 0x43, 0x4d, 0x50, 0xd0, 0x00, 0x04, 0xf9, 0x42, 0x4f, 0x43, 0x48,
    0x53, 0x43, 0x50, 0x55, 0x30, 0x2e, 0x31, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00,
    0x00, 0x00, 0xe0, 0xfe, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x03,
    0x63, 0x06, 0x00, 0x00, 0xfd, 0xab, 0x81, 0x07, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x50, 0x43, 0x49, 0x20, 0x20, 0x20,
    0x01, 0x01, 0x49, 0x53, 0x41, 0x20, 0x20, 0x20, 0x02, 0x00, 0x11, 0x01,
    0x00, 0x00, 0xc0, 0xfe, 0x03, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x09,
    0x03, 0x00, 0x01, 0x00, 0x00, 0x0c, 0x00, 0x0b, 0x03, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01,
    0x03, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x03, 0x03, 0x00, 0x00, 0x00,
    0x01, 0x04, 0x00, 0x04, 0x03, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x06,
    0x03, 0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x07, 0x03, 0x00, 0x00, 0x00,
    0x01, 0x08, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0c, 0x00, 0x0c,
    0x03, 0x00, 0x00, 0x00, 0x01, 0x0d, 0x00, 0x0d, 0x03, 0x00, 0x00, 0x00,
    0x01, 0x0e, 0x00, 0x0e, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0f, 0x00, 0x0f,
    0x04, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00,
    0x01, 0x00, 0xff, 0x01,
};


constexpr u32 MPF_PHYS = 0xf5ba0, MPC_PHYS = 0xf5bb0;
// Offsets of entries in the real table.
constexpr unsigned FIRST_INTSRC = 88, FIRST_LINTSRC = 192;

std::vector<u8> table() { return std::vector<u8>(qemu_mpc, qemu_mpc + sizeof(qemu_mpc)); }

void fix_checksum(std::vector<u8> &t)
{
    t[7] = 0;
    u8 sum = 0;
    u16 len = t[4] | t[5] << 8;
    for (unsigned i = 0; i < len && i < t.size(); i++)
        sum += t[i];
    t[7] = -sum;
}

void set_length(std::vector<u8> &t, u16 len)
{
    t[4] = len;
    t[5] = len >> 8;
}

std::vector<u8> pointer(u32 physptr, u8 feature1 = 0)
{
    std::vector<u8> p(qemu_mpf, qemu_mpf + 16);
    memcpy(&p[4], &physptr, 4);
    p[11] = feature1;
    p[10] = 0;
    u8 sum = 0;
    for (u8 b : p)
        sum += b;
    p[10] = -sum;
    return p;
}

void put(u32 phys, const std::vector<u8> &bytes)
{
    memcpy(phys_area() + phys, bytes.data(), bytes.size());
}

class MpParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(phys_area(), 0, PHYS_SIZE);
        memset(host_mp_elcr, 0, sizeof(host_mp_elcr));
        smp_found_config = 0;
        mpf_found = nullptr;
        pic_mode = -1;
        mp_lapic_addr = 0;
        boot_cpu_physical_apicid = -1U;
        mp_irq_entries = 0;
        memset(mp_irqs, 0, sizeof(mp_irqs));
        memset(mp_bus_not_pci, 0, sizeof(mp_bus_not_pci));
        num_processors = disabled_cpus = 0;
        acpi_lapic = acpi_ioapic = 0;
        recorded::reset();
        nr_ioapics = 0;
        gsi_top = 0;
        memset(ioapics, 0, sizeof(ioapics));
        apic_verbosity = APIC_VERBOSE;
        memblock_detail::reset();
        printk("\n");
        seq_ = log_next_seq;
    }
    void TearDown() override { memblock_detail::reset(); }

    // Everything logged since SetUp, one record a line.
    std::string log() const { return host_log_since(seq_); }
    bool logged(const std::string &s) const { return log().find(s) != std::string::npos; }

    // The real pointer in the BIOS area naming the given table bytes.
    void install(const std::vector<u8> &mpc, u32 mpc_phys = MPC_PHYS)
    {
        put(MPF_PHYS, pointer(mpc_phys));
        put(mpc_phys, mpc);
    }

    void expect_nothing_registered()
    {
        EXPECT_EQ(recorded::nr_reg_cpus, 0);
        EXPECT_EQ(recorded::nr_reg_ioapics, 0);
        EXPECT_EQ(mp_irq_entries, 0);
    }

private:
    u64 seq_ = 0;
};

TEST_F(MpParse, qemu_table_is_found_reserved_and_read)
{
    install(table());
    default_find_smp_config();
    ASSERT_EQ(smp_found_config, 1);
    EXPECT_EQ((void *)mpf_found, phys_area() + MPF_PHYS);
    EXPECT_TRUE(memblock_is_region_reserved(MPF_PHYS, 16));
    EXPECT_TRUE(memblock_is_region_reserved(MPC_PHYS, sizeof(qemu_mpc)));
    EXPECT_FALSE(memblock_is_region_reserved(MPC_PHYS + sizeof(qemu_mpc), 16));
    EXPECT_TRUE(logged("found SMP MP-table at [mem 0x000f5ba0-0x000f5baf]"));

    default_get_smp_config(0);
    EXPECT_EQ(smp_found_config, 1);
    EXPECT_EQ(pic_mode, 0);
    EXPECT_EQ(mp_lapic_addr, 0xfee00000ul);
    ASSERT_EQ(recorded::nr_reg_cpus, 1);
    EXPECT_EQ(recorded::reg_cpus[0].apicid, 0);
    EXPECT_EQ(recorded::reg_cpus[0].version, 0x14);
    EXPECT_EQ(boot_cpu_physical_apicid, 0u);
    EXPECT_EQ(num_processors, 1u);
    ASSERT_EQ(recorded::nr_reg_ioapics, 1);
    EXPECT_EQ(recorded::reg_ioapics[0].id, 0);
    EXPECT_EQ(recorded::reg_ioapics[0].address, 0xfec00000u);
    // Bus 0 is PCI, bus 1 ISA.
    EXPECT_FALSE(test_bit(0, mp_bus_not_pci));
    EXPECT_TRUE(test_bit(1, mp_bus_not_pci));
    // Two PCI lines and eleven ISA ones; the timer goes to pin 2.
    ASSERT_EQ(mp_irq_entries, 13);
    EXPECT_EQ(mp_irqs[0].srcbus, 0);
    EXPECT_EQ(mp_irqs[0].srcbusirq, 4);
    EXPECT_EQ(mp_irqs[0].dstirq, 9);
    EXPECT_EQ(mp_irqs[2].srcbus, 1);
    EXPECT_EQ(mp_irqs[2].srcbusirq, 0);
    EXPECT_EQ(mp_irqs[2].dstirq, 2);
    EXPECT_EQ(mp_irqs[12].srcbusirq, 15);
    for (const char *line : { "Intel MultiProcessor Specification v1.4\n",
                              "    Virtual Wire compatibility mode.\n",
                              "MPTABLE: OEM ID: BOCHSCPU\n", "MPTABLE: Product ID: 0.1         \n",
                              "MPTABLE: APIC at: 0xFEE00000\n", "Processor #0 (Bootup-CPU)\n",
                              "Bus #0 is PCI   \n", "Bus #1 is ISA   \n",
                              "Int: type 0, pol 1, trig 0, bus 00, IRQ 04, APIC ID 0, APIC INT 09\n",
                              "Lint: type 3, pol 0, trig 0, bus 01, IRQ 00, APIC ID 0, APIC LINT 00\n",
                              "Lint: type 1, pol 0, trig 0, bus 01, IRQ 00, APIC ID ff, APIC LINT 01\n",
                              "Processors: 1\n" })
        EXPECT_TRUE(logged(line)) << line << "in:\n" << log();
    EXPECT_FALSE(logged("BIOS bug"));
}

TEST_F(MpParse, pointer_search_order_and_rejected_pointers)
{
    struct {
        const char *what;
        u32 at;             // where the pointer is put
        int field, value;   // a byte changed after the checksum is made (-1: none)
        bool fix_sum;       // the checksum is made again after the change
        bool found;
    } cases[] = {
        { "first KiB", 0x3f0, -1, 0, false, true },
        { "last KiB of base memory", 0x9fc00, -1, 0, false, true },
        { "BIOS ROM end", 0xffff0, -1, 0, false, true },
        { "extended BIOS data area", 0x9a000, -1, 0, false, true },
        { "not on a 16-byte step", 0xf0008, -1, 0, false, false },
        { "length 2", 0xf0000, 8, 2, true, false },
        { "version 2", 0xf0000, 9, 2, true, false },
        { "version 1", 0xf0000, 9, 1, true, true },
        { "bad checksum", 0xf0000, 10, 0x55, false, false },
        { "bad signature", 0xf0000, 3, 'X', true, false },
    };
    for (const auto &c : cases) {
        SetUp();
        std::vector<u8> p = pointer(0);
        if (c.field >= 0) {
            p[c.field] = c.value;
            if (c.fix_sum) {
                p[10] = 0;
                u8 sum = 0;
                for (u8 b : p)
                    sum += b;
                p[10] = -sum;
            }
        }
        put(c.at, p);
        // The data area's word names the segment of the extended area.
        u16 seg = 0x9a00;
        memcpy(phys_area() + 0x40e, &seg, 2);
        default_find_smp_config();
        EXPECT_EQ(smp_found_config, c.found ? 1 : 0) << c.what;
        EXPECT_EQ((void *)mpf_found, c.found ? phys_area() + c.at : nullptr) << c.what;
    }
}

TEST_F(MpParse, earlier_region_wins)
{
    put(0xf0000, pointer(0, 1));
    put(0x9fc00, pointer(0, 5));
    default_find_smp_config();
    ASSERT_NE(mpf_found, nullptr);
    EXPECT_EQ(mpf_found->feature1, 5);
    EXPECT_TRUE(logged("Scan for SMP in [mem 0x00000000-0x000003ff]"));
    EXPECT_TRUE(logged("Scan for SMP in [mem 0x0009fc00-0x0009ffff]"));
    EXPECT_FALSE(logged("Scan for SMP in [mem 0x000f0000-0x000fffff]"));
}

TEST_F(MpParse, damaged_table_disables_smp)
{
    struct {
        const char *what;
        void (*damage)(std::vector<u8> &);
        const char *message;
    } cases[] = {
        { "checksum", [](std::vector<u8> &t) { t[7] ^= 1; }, "MPTABLE: checksum error!\n" },
        { "signature", [](std::vector<u8> &t) { t[3] = 'Q'; fix_checksum(t); },
          "MPTABLE: bad signature [PCMQ]!\n" },
        { "version", [](std::vector<u8> &t) { t[6] = 2; fix_checksum(t); },
          "MPTABLE: bad table version (2)!!\n" },
        { "local APIC", [](std::vector<u8> &t) { memset(&t[36], 0, 4); fix_checksum(t); },
          "MPTABLE: null local APIC address!\n" },
    };
    for (const auto &c : cases) {
        SetUp();
        std::vector<u8> t = table();
        c.damage(t);
        install(t);
        default_find_smp_config();
        ASSERT_EQ(smp_found_config, 1) << c.what;
        default_get_smp_config(0);
        EXPECT_EQ(smp_found_config, 0) << c.what;
        EXPECT_TRUE(logged(c.message)) << c.what << ":\n" << log();
        EXPECT_TRUE(logged("BIOS bug, MP table errors detected!...\n"
                           "... disabling SMP support. (tell your hw vendor)\n")) << c.what;
        EXPECT_FALSE(logged("Processors:")) << c.what;
        expect_nothing_registered();
    }
}

TEST_F(MpParse, length_beyond_the_mapping_is_rejected)
{
    // The table sits at the very end of mapped memory and claims more.
    std::vector<u8> t = table();
    set_length(t, 0x400);
    u32 at = PHYS_SIZE - sizeof(qemu_mpc);
    install(t, at);
    default_find_smp_config();
    ASSERT_EQ(smp_found_config, 1);
    default_get_smp_config(0);
    EXPECT_EQ(smp_found_config, 0);
    EXPECT_TRUE(logged("BIOS bug, MP table errors detected!"));
    expect_nothing_registered();

    // A pointer into nowhere: found, nothing reserved or read beyond it.
    SetUp();
    install(table(), 0);
    put(MPF_PHYS, pointer(0xfff00000u));
    default_find_smp_config();
    ASSERT_EQ(smp_found_config, 1);
    default_get_smp_config(0);
    EXPECT_EQ(smp_found_config, 0);
    expect_nothing_registered();
}

TEST_F(MpParse, walk_stops_at_an_unknown_or_cut_entry)
{
    // Type 7 in place of the third interrupt source: what came before stays.
    std::vector<u8> t = table();
    t[FIRST_INTSRC + 16] = 7;
    fix_checksum(t);
    install(t);
    default_find_smp_config();
    default_get_smp_config(0);
    EXPECT_TRUE(logged("Your mptable is wrong, contact your HW vendor!\ntype 7\n")) << log();
    // The dump shows the whole table with its text.
    EXPECT_TRUE(logged("PCMP")) << log();
    EXPECT_EQ(recorded::nr_reg_cpus, 1);
    EXPECT_EQ(recorded::nr_reg_ioapics, 1);
    EXPECT_EQ(mp_irq_entries, 2);
    EXPECT_FALSE(logged("Lint:"));

    // The table ends inside an entry, at the end of mapped memory: the walk
    // must not read the missing bytes.
    SetUp();
    t = table();
    unsigned cut = FIRST_LINTSRC + 4;
    t.resize(cut);
    set_length(t, cut);
    fix_checksum(t);
    install(t, PHYS_SIZE - cut);
    default_find_smp_config();
    default_get_smp_config(0);
    EXPECT_EQ(smp_found_config, 1);
    EXPECT_EQ(mp_irq_entries, 13);
    EXPECT_TRUE(logged("Your mptable is wrong")) << log();
}

TEST_F(MpParse, entry_count_is_not_trusted)
{
    std::vector<u8> t = table();
    t[34] = 0xff;
    t[35] = 0xff;
    fix_checksum(t);
    // At the end of mapped memory: a walk by count would fault.
    install(t, PHYS_SIZE - t.size());
    default_find_smp_config();
    default_get_smp_config(0);
    EXPECT_EQ(smp_found_config, 1);
    EXPECT_EQ(recorded::nr_reg_cpus, 1);
    EXPECT_EQ(mp_irq_entries, 13);
    EXPECT_FALSE(logged("Your mptable is wrong"));
}

TEST_F(MpParse, table_without_sources_gets_isa_defaults)
{
    std::vector<u8> t = table();
    // Drop the interrupt sources, keep the local ones.
    t.erase(t.begin() + FIRST_INTSRC, t.begin() + FIRST_LINTSRC);
    set_length(t, t.size());
    fix_checksum(t);
    install(t);
    default_find_smp_config();
    default_get_smp_config(0);
    EXPECT_TRUE(logged("BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n"));
    // ISA IRQs but 2, then the 8259's output.
    ASSERT_EQ(mp_irq_entries, 16);
    EXPECT_EQ(mp_irqs[0].dstirq, 2);
    EXPECT_EQ(mp_irqs[15].irqtype, mp_ExtINT);
    EXPECT_TRUE(test_bit(0, mp_bus_not_pci));
}

TEST_F(MpParse, early_pass_reads_only_the_header)
{
    install(table());
    default_find_smp_config();
    default_get_smp_config(1);
    EXPECT_EQ(recorded::reg_lapic_address, 0xfee00000ul);
    expect_nothing_registered();
    EXPECT_FALSE(logged("Processors:"));
}

// Which ISA IRQs got a vectored source, and the flags of each.
std::vector<int> vectored_irqs()
{
    std::vector<int> v;
    for (int i = 0; i < mp_irq_entries; i++)
        if (mp_irqs[i].irqtype == mp_INT)
            v.push_back(mp_irqs[i].srcbusirq);
    return v;
}

TEST_F(MpParse, acpi_tables_take_precedence)
{
    install(table());
    default_find_smp_config();
    acpi_lapic = acpi_ioapic = 1;
    default_get_smp_config(0);
    EXPECT_EQ(smp_found_config, 1);
    expect_nothing_registered();
    EXPECT_FALSE(logged("Intel MultiProcessor Specification v1."));
    // With ACPI local APICs only, processors come from ACPI: the rest is read.
    SetUp();
    install(table());
    default_find_smp_config();
    acpi_lapic = 1;
    num_processors = 2;     // as the ACPI tables registered them
    default_get_smp_config(0);
    EXPECT_EQ(smp_found_config, 1);
    EXPECT_FALSE(logged("BIOS bug"));
    EXPECT_EQ(recorded::nr_reg_cpus, 0);
    EXPECT_EQ(recorded::nr_reg_ioapics, 1);
    EXPECT_EQ(mp_irq_entries, 13);
    // So with a default configuration: its two processors are not added
    // to the ones ACPI listed, its IO-APIC and sources are used.
    SetUp();
    put(MPF_PHYS, pointer(0, 5));
    default_find_smp_config();
    acpi_lapic = 1;
    num_processors = 2;
    default_get_smp_config(0);
    EXPECT_EQ(recorded::nr_reg_cpus, 0);
    EXPECT_EQ(num_processors, 2u);
    EXPECT_EQ(recorded::nr_reg_ioapics, 1);
    EXPECT_EQ(vectored_irqs().size(), 15u);
}

TEST_F(MpParse, default_configurations)
{
    const std::vector<int> all_but_2 = { 0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
    struct {
        int type;
        std::vector<int> irqs;
        bool bus0_eisa, pci_bus;
        int apicver;
    } cases[] = {
        { 1, all_but_2, false, false, 0x01 },
        { 2, { 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15 }, true, false, 0x01 },
        { 3, all_but_2, true, false, 0x01 },
        { 5, all_but_2, false, true, 0x10 },
        { 6, all_but_2, true, true, 0x10 },
    };
    boot_cpu_data.x86 = 6;
    boot_cpu_data.x86_model = 3;
    boot_cpu_data.x86_mask = 1;
    for (const auto &c : cases) {
        SetUp();
        put(MPF_PHYS, pointer(0, c.type));
        default_find_smp_config();
        default_get_smp_config(0);
        EXPECT_TRUE(logged("Default MP configuration #" + std::to_string(c.type) + "\n"));
        EXPECT_EQ(mp_lapic_addr, 0xfee00000ul);
        ASSERT_EQ(recorded::nr_reg_cpus, 2) << c.type;
        EXPECT_EQ(recorded::reg_cpus[0].apicid, 0);
        EXPECT_EQ(recorded::reg_cpus[1].apicid, 1);
        EXPECT_EQ(recorded::reg_cpus[0].version, c.apicver);
        EXPECT_FALSE(logged("Bootup-CPU"));
        ASSERT_EQ(recorded::nr_reg_ioapics, 1);
        EXPECT_EQ(recorded::reg_ioapics[0].id, 2);
        EXPECT_EQ(recorded::reg_ioapics[0].address, 0xfec00000u);
        EXPECT_EQ(vectored_irqs(), c.irqs) << c.type;
        EXPECT_EQ(mp_irqs[0].dstapic, 2);
        EXPECT_EQ(mp_irqs[mp_irq_entries - 1].irqtype, mp_ExtINT);
        EXPECT_EQ(mp_irqs[mp_irq_entries - 1].dstirq, 0);
        EXPECT_TRUE(logged(c.bus0_eisa ? "Bus #0 is EISA  " : "Bus #0 is ISA   "));
        EXPECT_TRUE(test_bit(0, mp_bus_not_pci));
        EXPECT_EQ(test_bit(1, mp_bus_not_pci), false);
        EXPECT_EQ(logged("Bus #1 is PCI   "), c.pci_bus);
        EXPECT_TRUE(logged("Processors: 2\n"));
    }
}

TEST_F(MpParse, unknown_default_configuration_uses_isa)
{
    put(MPF_PHYS, pointer(0, 7));
    default_find_smp_config();
    default_get_smp_config(0);
    EXPECT_TRUE(logged("???\nUnknown standard configuration 7\n"));
    EXPECT_TRUE(logged("Bus #0 is ISA   "));
    EXPECT_EQ(recorded::nr_reg_ioapics, 1);
}

TEST_F(MpParse, elcr_in_default_configuration_5)
{
    // IRQ 10 and 11 level-triggered: trusted.
    host_mp_elcr[1] = 0x0c;
    put(MPF_PHYS, pointer(0, 5));
    default_find_smp_config();
    default_get_smp_config(0);
    EXPECT_TRUE(logged("Using ELCR to identify PCI interrupts\n"));
    for (int i = 0; i < mp_irq_entries; i++) {
        if (mp_irqs[i].irqtype != mp_INT)
            continue;
        int irq = mp_irqs[i].srcbusirq;
        EXPECT_EQ(mp_irqs[i].irqflag, irq == 10 || irq == 11 ? 13 : 0) << irq;
    }
    // IRQ 13 marked too: the register is not believed.
    SetUp();
    host_mp_elcr[1] = 0x2c;
    put(MPF_PHYS, pointer(0, 5));
    default_find_smp_config();
    default_get_smp_config(0);
    EXPECT_TRUE(logged("ELCR contains invalid data... not using ELCR\n"));
    for (int i = 0; i < mp_irq_entries; i++)
        EXPECT_EQ(mp_irqs[i].irqflag, 0) << i;
}

TEST_F(MpParse, disabled_processor_and_unknown_bus)
{
    std::vector<u8> t = table();
    t[44 + 3] = 0;                      // processor not enabled
    memcpy(&t[72 + 2], "XYZ   ", 6);    // bus 1 of a kind nobody knows
    fix_checksum(t);
    install(t);
    default_find_smp_config();
    default_get_smp_config(0);
    EXPECT_EQ(disabled_cpus, 1u);
    EXPECT_EQ(recorded::nr_reg_cpus, 0);
    EXPECT_TRUE(logged("MPTABLE: no processors registered!\n"));
    EXPECT_TRUE(logged("Unknown bustype XYZ    - ignoring\n"));
    EXPECT_TRUE(test_bit(1, mp_bus_not_pci));
}

TEST_F(MpParse, duplicate_sources_are_stored_once_and_the_list_is_bounded)
{
    struct mpc_intsrc m = { MP_INTSRC, mp_INT, 0, 1, 5, 0, 5 };
    mp_save_irq(&m);
    mp_save_irq(&m);
    EXPECT_EQ(mp_irq_entries, 1);
    for (int i = 0; i < MAX_IRQ_SOURCES + 4; i++) {
        m.srcbus = i & 0xff;
        m.srcbusirq = i >> 8;
        mp_save_irq(&m);
    }
    EXPECT_EQ(mp_irq_entries, MAX_IRQ_SOURCES);
    EXPECT_TRUE(logged("Max # of irq sources exceeded!!\n"));
}

} // namespace

// The kernel's PCI routing written back into the table: a changed source
// replaces its entry, a source the table lacks takes an entry that names
// nothing the kernel knows, and further ones are appended while a reserved
// area holds them; otherwise they are dropped with a warning.
TEST_F(MpParse, routing_is_written_back)
{
    constexpr u32 AREA = 0x80000;
    struct {
        const char *what;
        unsigned long area_len;     // 0: no area reserved
        bool second_new_source;
        u16 length;                 // of the table that ends up named
        int warnings;
        const char *message;
    } cases[] = {
        { "in place, one spare", 0, false, 208, 0, "use in-position replacing\n" },
        { "in place, out of spares", 0, true, 208, 1, "use in-position replacing\n" },
        { "reserved area", 4096, true, 216, 0, "physptr new: 80000\n" },
        { "area too short", 100, false, 208, 0, "mpc_new_length is 100, please use alloc_mptable=8k\n" },
    };
    for (const auto &c : cases) {
        SetUp();
        std::vector<u8> t = table();
        auto entry = [&](std::vector<u8> &v, int n) {
            return reinterpret_cast<struct mpc_intsrc *>(&v[FIRST_INTSRC + 8 * n]);
        };
        entry(t, 0)->irqflag = 0x0f;
        entry(t, 1)->irqflag = 0x0f;
        // The last ISA line becomes a PCI line the kernel will not know.
        *entry(t, 12) = { MP_INTSRC, mp_INT, 0x0f, 0, 0x10, 0, 5 };
        fix_checksum(t);
        install(t);
        default_find_smp_config();
        default_get_smp_config(0);
        ASSERT_EQ(mp_irq_entries, 13) << c.what;

        // The kernel moved slot 3 INTA to pin 16 and knows a slot 5 line.
        mp_irqs[1].dstirq = 16;
        mp_irqs[12].srcbusirq = 0x14;
        if (c.second_new_source) {
            mp_irqs[13] = { MP_INTSRC, mp_INT, 0x0f, 0, 0x18, 0, 7 };
            mp_irq_entries = 14;
        }
        enable_update_mptable = 1;
        alloc_mptable = c.area_len != 0;
        mpc_new_length = c.area_len ? c.area_len : 4096;
        mpc_new_phys = c.area_len ? AREA : 0;
        int warns = host_warn_count;

        update_mp_table();

        EXPECT_TRUE(logged(c.message)) << c.what << "\n" << log();
        EXPECT_EQ(host_warn_count - warns, c.warnings) << c.what;
        auto *mpf = reinterpret_cast<struct mpf_intel *>(phys_area() + MPF_PHYS);
        u32 named = c.area_len == 4096 ? AREA : MPC_PHYS;
        EXPECT_EQ(mpf->physptr, named) << c.what;
        u8 sum = 0;
        for (int i = 0; i < 16; i++)
            sum += phys_area()[MPF_PHYS + i];
        EXPECT_EQ(sum, 0) << c.what;

        std::vector<u8> now(phys_area() + named, phys_area() + named + c.length);
        EXPECT_EQ(now[4] | now[5] << 8, c.length) << c.what;
        sum = 0;
        for (u8 b : now)
            sum += b;
        EXPECT_EQ(sum, 0) << c.what;
        EXPECT_EQ(entry(now, 0)->dstirq, 9) << c.what;
        EXPECT_EQ(entry(now, 1)->dstirq, 16) << c.what;
        // The kernel's first new source takes the spare entry.
        EXPECT_EQ(entry(now, 12)->srcbusirq, 0x14) << c.what;
        if (c.length > 208) {
            // Appended after the local sources, which stay where they were.
            EXPECT_EQ(now[FIRST_LINTSRC], MP_LINTSRC);
            const auto *added = reinterpret_cast<const struct mpc_intsrc *>(&now[208]);
            EXPECT_EQ(added->srcbusirq, 0x18) << c.what;
        }
    }
    enable_update_mptable = alloc_mptable = 0;
    mpc_new_phys = 0;
    mpc_new_length = 4096;
}

// A table near the 16-bit length limit, rewritten into a 64 KiB area: an
// appended source must leave the length a 16-bit field can hold.
TEST_F(MpParse, rewritten_table_length_stays_within_16_bits)
{
    constexpr u32 BIG_PHYS = 0x20000, AREA = 0x80000;
    std::vector<u8> t = table();
    // Local sources only print: fill the table with them up to 0xfff0.
    const u8 lint[8] = { MP_LINTSRC, mp_ExtINT, 0, 0, 0, 0, 0xff, 0 };
    while (t.size() < 0xfff0)
        t.insert(t.end(), lint, lint + 8);
    set_length(t, 0xfff0);
    fix_checksum(t);
    install(t, BIG_PHYS);
    default_find_smp_config();
    // Two PCI lines the table does not name: the first fits, the second
    // would make the length 0x10000.
    mp_irqs[0] = { MP_INTSRC, mp_INT, 0x0f, 0, 0x10, 2, 16 };
    mp_irqs[1] = { MP_INTSRC, mp_INT, 0x0f, 0, 0x14, 2, 17 };
    mp_irq_entries = 2;
    enable_update_mptable = alloc_mptable = 1;
    mpc_new_length = 0x10000;
    mpc_new_phys = AREA;
    int warns = host_warn_count;

    update_mp_table();

    EXPECT_EQ(host_warn_count - warns, 1);
    const u8 *now = phys_area() + AREA;
    u16 len = now[4] | now[5] << 8;
    EXPECT_EQ(len, 0xfff8);
    u8 sum = 0;
    for (unsigned i = 0; i < len; i++)
        sum += now[i];
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(reinterpret_cast<const struct mpc_intsrc *>(now + 0xfff0)->srcbusirq, 0x10);
    enable_update_mptable = alloc_mptable = 0;
    mpc_new_phys = 0;
    mpc_new_length = 4096;
}

namespace hooks_seen {
std::vector<int> records;
int pci_buses, oem_reads;
}

// The reader goes through the platform's hooks: the record hook before the
// entries and after each, the processor id hook, the PCI-bus hook for PCI
// buses only, and the OEM hook only when the table names an OEM table.
TEST_F(MpParse, reader_calls_the_platform_hooks)
{
    struct x86_init_mpparse saved = host_mp_x86_init.mpparse;
    host_mp_x86_init.mpparse.mpc_record = [](unsigned int mode) { hooks_seen::records.push_back(mode); };
    host_mp_x86_init.mpparse.mpc_apic_id = [](struct mpc_cpu *m) { return m->apicid + 5; };
    host_mp_x86_init.mpparse.mpc_oem_pci_bus = [](struct mpc_bus *) { hooks_seen::pci_buses++; };
    host_mp_x86_init.mpparse.smp_read_mpc_oem = [](struct mpc_table *) { hooks_seen::oem_reads++; };

    for (u32 oemptr : { 0u, 0xf6000u }) {
        SetUp();
        hooks_seen::records.clear();
        hooks_seen::pci_buses = hooks_seen::oem_reads = 0;
        std::vector<u8> t = table();
        memcpy(&t[28], &oemptr, 4);
        fix_checksum(t);
        install(t);
        default_find_smp_config();
        default_get_smp_config(0);
        // 1 processor, 2 buses, 1 IO-APIC, 13 sources, 2 local sources.
        std::vector<int> want(1 + 19, 1);
        want[0] = 0;
        EXPECT_EQ(hooks_seen::records, want);
        ASSERT_EQ(recorded::nr_reg_cpus, 1);
        EXPECT_EQ(recorded::reg_cpus[0].apicid, 5);
        EXPECT_EQ(hooks_seen::pci_buses, 1);
        EXPECT_EQ(hooks_seen::oem_reads, oemptr ? 1 : 0);
    }
    host_mp_x86_init.mpparse = saved;
}
