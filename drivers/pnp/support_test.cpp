// Plug-and-play IDs, resource lists and the text of the sysfs files,
// without the device model.
#include <gtest/gtest.h>
#include <string>

#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <tovra/pnp.h>
#include <tovra/string.h>
#include "../../drivers/pnp/base.h"

// Assignment and the PCI router are kernel-only: recorded here.
namespace {
// Tests ID matching, resource lists, option text and the text commands by calling the driver
// functions directly on a hand-built device. The functions that would touch hardware are replaced
// by stubs that count calls or record IRQs in these variables. Each test makes a Dev, adds IDs,
// resources or options, and compares the formatted text or return values with literals.
// Constructing a Dev resets the call counters, so counts must be read before another one is made.
int activate_calls, disable_calls, auto_calls;
// Bit n is set once IRQ n has been penalized. The Dev constructor does not reset it, so a test
// that reads it has to clear it first.
unsigned int penalised;
} // namespace

extern "C" {
DEFINE_MUTEX(pnp_res_mutex);
// Sets active as well as counting, because the state line and the handling of later commands
// depend on that field.
int pnp_activate_dev(struct pnp_dev *dev) { activate_calls++; dev->active = 1; return 0; }
int pnp_disable_dev(struct pnp_dev *dev) { disable_calls++; dev->active = 0; return 0; }
// Adds no resources, so whatever the auto command does to the list beforehand stays visible.
int pnp_auto_config_dev(struct pnp_dev *dev) { auto_calls++; return 0; }
void pcibios_penalize_isa_irq(int irq, int active) { penalised |= 1u << irq; }
}

namespace {

// A device that lives on the stack with just the fields these tests need. The ID, resource and
// option entries come from the kernel allocator, so the destructor frees all three lists.
struct Dev {
    struct pnp_protocol proto = {};
    struct pnp_dev dev = {};
    explicit Dev(const char *first = "PNP0501")
    {
        proto.name = "test";
        dev.protocol = &proto;
        dev.dev.init_name = "00:01";
        // Both list heads must be initialised before anything is appended, and the destructor
        // walks them even if a test added nothing.
        INIT_LIST_HEAD(&dev.resources);
        INIT_LIST_HEAD(&dev.options);
        pnp_add_id(&dev, first);
        activate_calls = disable_calls = auto_calls = 0;
    }
    ~Dev()
    {
        pnp_free_ids(dev.id);
        pnp_free_resources(&dev);
        pnp_free_options(&dev);
    }
    std::string resources()
    {
        static char page[4096];
        ssize_t n = pnp_format_resources(&dev, page);
        return std::string(page, n);
    }
    // Also checks that the text stays below the 4096-byte page and that the terminator sits right
    // at the returned length.
    std::string options()
    {
        static char page[4096];
        ssize_t n = pnp_format_options(&dev, page);
        EXPECT_LT(n, 4096);
        EXPECT_EQ(strlen(page), (size_t)n);
        return std::string(page, n);
    }
    // Passes the length without the terminator, so the command parser has to work from the count.
    ssize_t write(const char *cmd) { return pnp_resources_command(&dev, cmd, strlen(cmd)); }
};

TEST(PnpId, MatchTable)
{
    struct Case {
        // A case with one ID leaves the second pointer null, which the loop below tests before
        // adding it.
        const char *dev_ids[2];
        const char *drv_id;
        bool match;
    } cases[] = {
        { { "PNP0c01" }, "PNP0cXX", true },
        { { "PNP0C02" }, "PNP0cXX", true },
        { { "PNP0c01" }, "pnp0c01", false },        // the letters are compared exactly
        { { "PNP0c01" }, "PNP0C01", true },         // the digits are not
        { { "PNP0c01" }, "PNP0c0", false },         // six characters
        { { "PNP0c01" }, "PNP0c011", false },       // eight
        { { "PNP0c01" }, "ANYDEVS", true },
        { { "ABC1234" }, "ABCX2X4", true },
        { { "ABC1234" }, "ABCX2X5", false },
        { { "ABD1234" }, "ABCXXXX", false },
        { { "CTL0031", "PNPb02f" }, "PNPB02F", true }, // a later ID of the device
        { { "CTL0031", "PNPb02f" }, "PNPB020", false },
    };
    for (const Case &c : cases) {
        // A fresh device for each case, so IDs from earlier rows cannot cause a match.
        Dev d(c.dev_ids[0]);
        if (c.dev_ids[1])
            pnp_add_id(&d.dev, c.dev_ids[1]);
        EXPECT_EQ(compare_pnp_id(d.dev.id, c.drv_id), c.match) << c.dev_ids[0] << " " << c.drv_id;
    }
    EXPECT_FALSE(compare_pnp_id(nullptr, "PNP0501"));
}

TEST(PnpId, DriverTableTakesFirstMatchingEntry)
{
    Dev d("PNP0c02");
    // Both the second and third entries fit PNP0c02. The expected driver_data of 2 shows that the
    // earlier wildcard beats the later exact ID.
    struct pnp_device_id table[] = { { "PNP0b00", 1 }, { "PNP0cXX", 2 }, { "PNP0c02", 3 }, { "", 0 } };
    struct pnp_driver drv = {};
    drv.id_table = table;
    const struct pnp_device_id *id = match_device(&drv, &d.dev);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->driver_data, 2u);
    // Clearing the first character turns this entry into the terminator, so the exact match behind
    // it is no longer reached.
    table[1].id[0] = '\0';                      // the table now ends before it
    EXPECT_EQ(match_device(&drv, &d.dev), nullptr);
}

TEST(PnpId, ListKeepsOrderAndLowersTheDigits)
{
    // The first three characters are stored as given and the other four in lower case: abcDEFG
    // becomes abcdefg, while the X in @X@0001 is kept.
    Dev d("PNP0C0F");
    pnp_add_id(&d.dev, "@X@0001");
    pnp_add_id(&d.dev, "abcDEFG");
    static char page[4096];
    // The arguments are evaluated before the string is constructed, so page is already filled when
    // it is read.
    EXPECT_EQ(std::string(page, pnp_format_ids(&d.dev, page)), "PNP0c0f\n@X@0001\nabcdefg\n");
}

TEST(PnpId, EisaCompressedForm)
{
    struct {
        u32 raw;
        const char *text;
    } cases[] = {
        { 0x0105d041, "PNP0501" },  // bytes 41 d0 05 01
        { 0x030ad041, "PNP0a03" },
        { 0x01008c0e, "CTL0001" },
        { 0x0100d905, "ANY0001" },
        { 0x01000080, "`@@0001" },   // a six-bit first letter above 'Z'
    };
    for (auto &c : cases) {
        char s[8];
        // Filling the buffer with x makes a missing terminator show up, because the string would
        // not end after seven characters.
        memset(s, 'x', sizeof(s));
        pnp_eisa_id_to_string(c.raw, s);
        EXPECT_STREQ(s, c.text);
    }
}

TEST(PnpResources, SetCommandsAndTheirText)
{
    // The rows cover a lone number as a one-address range, spaces around the dash, and octal
    // input, where 010 gives IRQ 8. An unknown word ends the parsing but keeps what was read
    // before it: after frob, the io range stays and irq 5 is not added.
    struct {
        const char *cmd;
        const char *text;
    } cases[] = {
        { "set io 0x3f8-0x3ff irq 4", "state = disabled\nio 0x3f8-0x3ff\nirq 4\n" },
        { "  SET mem 0xd0000\n", "state = disabled\nmem 0xd0000-0xd0000\n" },
        { "set io 0x100 - 0x107 dma 3 bus 0-0xff irq 010",
          "state = disabled\nio 0x100-0x107\ndma 3\nbus 0x0-0xff\nirq 8\n" },
        { "set io 0x220 frob irq 5", "state = disabled\nio 0x220-0x220\n" },
        { "set", "state = disabled\n" },
    };
    for (auto &c : cases) {
        Dev d;
        // IRQ 7 appears in no expected text, so it would give away a set command that kept the old
        // list.
        pnp_add_irq_resource(&d.dev, 7, 0);     // emptied by set
        EXPECT_EQ(d.write(c.cmd), (ssize_t)strlen(c.cmd));
        EXPECT_EQ(d.resources(), c.text) << c.cmd;
    }
}

TEST(PnpResources, CommandsOnActiveAttachedAndGarbage)
{
    Dev d;
    pnp_add_io_resource(&d.dev, 0x3f8, 0x3ff, 0);
    // A disabled entry prints the word disabled instead of its number, and the window flag is
    // appended after the range.
    pnp_add_irq_resource(&d.dev, 4, IORESOURCE_DISABLED);
    pnp_add_mem_resource(&d.dev, 0xa0000, 0xbffff, IORESOURCE_WINDOW);
    d.dev.active = 1;
    const std::string before = "state = active\nio 0x3f8-0x3ff\nirq disabled\nmem 0xa0000-0xbffff window\n";
    EXPECT_EQ(d.resources(), before);
    // On an active device these commands change nothing, yet the full length is returned, so the
    // writer sees success even for garbage.
    for (const char *cmd : { "auto", "clear", "fill", "set io 0x100", "frobnicate", "", "\xff\xfe", "io 1" }) {
        EXPECT_EQ(d.write(cmd), (ssize_t)strlen(cmd)) << cmd;
        EXPECT_EQ(d.resources(), before) << cmd;
    }
    EXPECT_EQ(auto_calls, 0);
    // Command words are matched without regard to case. The stub clears active, which lets the
    // activate below go through.
    EXPECT_EQ(d.write("DISABLE"), 7);
    EXPECT_EQ(disable_calls, 1);
    EXPECT_EQ(d.write("activate"), 8);
    EXPECT_EQ(activate_calls, 1);
    // An attached device refuses any command here, even an unknown word, so the busy check comes
    // before the word is looked at.
    d.dev.status = PNP_ATTACHED;
    EXPECT_EQ(d.write("disable"), -EBUSY);
    EXPECT_EQ(d.write("junk"), -EBUSY);
    EXPECT_EQ(disable_calls, 1);
    // The auto command needs a device that is neither attached nor active, so both fields are put
    // back.
    d.dev.status = PNP_READY;
    d.dev.active = 0;
    EXPECT_EQ(d.write("auto"), 4);
    EXPECT_EQ(auto_calls, 1);
    EXPECT_EQ(d.resources(), "state = disabled\n");     // auto empties the list first
}

TEST(PnpResources, GetByTypeAndIndex)
{
    Dev d;
    pnp_add_io_resource(&d.dev, 0x60, 0x60, 0);
    pnp_add_irq_resource(&d.dev, 1, 0);
    pnp_add_io_resource(&d.dev, 0x64, 0x64, 0);
    // Index 1 counts only I/O entries: the IRQ between them is skipped and 0x64 is found.
    struct resource *r = pnp_get_resource(&d.dev, IORESOURCE_IO, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0x64u);
    EXPECT_STREQ(r->name, "00:01");
    EXPECT_EQ(pnp_get_resource(&d.dev, IORESOURCE_IO, 2), nullptr);
    EXPECT_EQ(pnp_get_resource(&d.dev, IORESOURCE_DMA, 0), nullptr);
    EXPECT_TRUE(pnp_is_active(&d.dev));

    // Ranges of 0-0 do not make a device active, but DMA channel 0 does, because for DMA only the
    // presence of an entry counts.
    Dev off;
    pnp_add_io_resource(&off.dev, 0, 0, 0);
    pnp_add_mem_resource(&off.dev, 0, 0, 0);
    EXPECT_FALSE(pnp_is_active(&off.dev));
    pnp_add_dma_resource(&off.dev, 0, 0);
    EXPECT_TRUE(pnp_is_active(&off.dev));
}

TEST(PnpOptions, TextOfEveryKind)
{
    Dev d;
    penalised = 0;
    struct pnp_irq_map map = {};
    __set_bit(9, map.bits);
    __set_bit(10, map.bits);
    ASSERT_EQ(pnp_register_irq_resource(&d.dev, 0, &map,
                                        IORESOURCE_IRQ_HIGHEDGE | IORESOURCE_IRQ_OPTIONAL), 0);
    // The returned value ties the following options to this set; options registered with 0 stay
    // outside any set and print without indentation.
    unsigned int set0 = pnp_new_dependent_set(&d.dev, PNP_RES_PRIORITY_PREFERRED);
    pnp_register_port_resource(&d.dev, set0, 0x220, 0x280, 0x20, 16, IORESOURCE_IO_16BIT_ADDR);
    pnp_register_dma_resource(&d.dev, set0, 0x0a, IORESOURCE_DMA_8AND16BIT | IORESOURCE_DMA_MASTER | IORESOURCE_DMA_TYPEB);
    // 5 is none of the known priorities, so the text says invalid.
    unsigned int set1 = pnp_new_dependent_set(&d.dev, 5);
    pnp_register_mem_resource(&d.dev, set1, 0xc8000, 0xdffff, 0x4000, 0x2000,
                              IORESOURCE_MEM_WRITEABLE | IORESOURCE_MEM_SHADOWABLE | IORESOURCE_MEM_32BIT);
    pnp_register_dma_resource(&d.dev, set1, 0, 0);
    struct pnp_irq_map none = {};
    pnp_register_irq_resource(&d.dev, set1, &none, IORESOURCE_IRQ_LOWLEVEL);
    unsigned int set2 = pnp_new_dependent_set(&d.dev, PNP_RES_PRIORITY_FUNCTIONAL);
    // Port text shows the alignment less one, so 0x20 above prints as 0x1f, but an alignment of 0
    // stays 0x0. Memory text shows the value unchanged.
    pnp_register_port_resource(&d.dev, set2, 0x3f8, 0x3f8, 0, 8, 0);

    EXPECT_EQ(d.options(),
              "irq 2/9,10 High-Edge (optional)\n"
              "Dependent: 00 - Priority preferred\n"
              "  port 0x220-0x280, align 0x1f, size 0x10, 16-bit address decoding\n"
              "  dma 1,3 8-bit&16-bit master type-B\n"
              "Dependent: 01 - Priority invalid\n"
              "  Memory 0xc8000-0xdffff, align 0x4000, size 0x2000, writeable, shadowable, 32-bit\n"
              "  dma <none> 8-bit compatible\n"
              "  irq <none> Low-Level\n"
              "Dependent: 02 - Priority functional\n"
              "  port 0x3f8-0x3f8, align 0x0, size 0x8, 10-bit address decoding\n");
    EXPECT_EQ(d.dev.num_dependent_sets, 3u);
    // Only 9 and 10 are recorded; the option with the empty map adds no bits.
    EXPECT_EQ(penalised, (1u << 9) | (1u << 10));
    EXPECT_TRUE(pnp_possible_config(&d.dev, IORESOURCE_IO, 0x220, 16));
    // 0x240 lies inside 0x220-0x280 but is not its minimum, so it is refused.
    EXPECT_FALSE(pnp_possible_config(&d.dev, IORESOURCE_IO, 0x240, 16));
    EXPECT_TRUE(pnp_possible_config(&d.dev, IORESOURCE_IRQ, 10, 1));
    EXPECT_FALSE(pnp_possible_config(&d.dev, IORESOURCE_IRQ, 300, 1));
    EXPECT_TRUE(pnp_possible_config(&d.dev, IORESOURCE_DMA, 3, 1));
    EXPECT_FALSE(pnp_possible_config(&d.dev, IORESOURCE_DMA, 2, 1));
}

TEST(PnpOptions, PageOverflowCutsBeforeTheFirstPieceThatDoesNotFit)
{
    Dev d;
    // Each line is 64 characters, so 100 of them need 6400 bytes and cannot fit in one page.
    for (int i = 0; i < 100; i++)
        pnp_register_port_resource(&d.dev, 0, 0x100, 0x200, 0x10, 16, IORESOURCE_IO_16BIT_ADDR);
    struct pnp_irq_map map = {};
    __set_bit(5, map.bits);
    pnp_register_irq_resource(&d.dev, 0, &map, 0);  // after the cut: never shown
    const std::string line = "port 0x100-0x200, align 0xf, size 0x10, 16-bit address decoding\n";
    std::string expect;
    // The strict comparison leaves room for the terminator: 63 lines take 4032 bytes, and a 64th
    // would reach exactly 4096. The IRQ line must stay out although 63 characters would still fit.
    while (expect.size() + line.size() < 4096)
        expect += line;
    EXPECT_EQ(d.options(), expect);
}

} // namespace
