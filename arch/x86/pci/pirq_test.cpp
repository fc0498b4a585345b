// The firmware's PCI interrupt wiring table as read from outside input:
// which tables are taken, how a device's entry is found, hard-wired links,
// and which ISA interrupt the penalties pick.
#include <gtest/gtest.h>
#include <vector>
#include <x86/pirq.h>

using namespace pirq_detail;

namespace {

// A table with n slot entries and a correct sum; fix() recomputes it.
struct table {
    std::vector<u8> bytes;
    explicit table(unsigned int n)
    {
        bytes.assign(32 + 16 * n, 0);
        rt()->signature = PIRQ_SIGNATURE;
        rt()->version = PIRQ_VERSION;
        rt()->size = (u16)bytes.size();
        fix();
    }
    struct irq_routing_table *rt() { return reinterpret_cast<struct irq_routing_table *>(bytes.data()); }
    void fix()
    {
        rt()->checksum = 0;
        u8 sum = 0;
        for (u8 b : bytes)
            sum = (u8)(sum + b);
        rt()->checksum = (u8)-sum;
    }
    bool valid() const { return table_valid(bytes.data(), bytes.size()); }
};

TEST(Pirq, TableChecks)
{
    struct {
        const char *what;
        void (*spoil)(table &t);
        bool fix_sum;
        bool valid;
    } const cases[] = {
        { "as built", [](table &) {}, true, true },
        { "wrong sum", [](table &t) { t.rt()->checksum++; }, false, false },
        { "version 2.0", [](table &t) { t.rt()->version = 0x0200; }, true, false },
        { "signature", [](table &t) { t.rt()->signature ^= 1; }, true, false },
        { "size not a multiple of 16", [](table &t) { t.rt()->size = 40; }, true, false },
        { "size below the header", [](table &t) { t.rt()->size = 16; }, true, false },
        { "size past the readable bytes", [](table &t) { t.rt()->size = 64; }, true, false },
        { "header alone", [](table &t) { t.rt()->size = 32; }, true, true },
    };
    for (const auto &c : cases) {
        table t(1);
        c.spoil(t);
        if (c.fix_sum)
            t.fix();
        EXPECT_EQ(t.valid(), c.valid) << c.what;
    }
    table t(1);
    EXPECT_FALSE(table_valid(t.bytes.data(), 31)) << "fewer bytes than a header";
}

TEST(Pirq, SlotByDeviceNumber)
{
    table t(3);
    t.rt()->slots[0] = { .bus = 0, .devfn = 0x08 };
    t.rt()->slots[1] = { .bus = 0, .devfn = 0x20 };
    t.rt()->slots[2] = { .bus = 1, .devfn = 0x20 };
    t.rt()->slots[1].irq[0].link = 0x61;
    t.rt()->slots[2].irq[0].link = 0x62;
    EXPECT_EQ(table_slots(t.rt()), 3u);
    const struct irq_info *e = find_slot(t.rt(), 0, 0x23);
    ASSERT_NE(e, nullptr) << "function 3 of device 4";
    EXPECT_EQ(e->irq[0].link, 0x61);
    e = find_slot(t.rt(), 1, 0x20);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->irq[0].link, 0x62);
    EXPECT_EQ(find_slot(t.rt(), 0, 0x28), nullptr);
    EXPECT_EQ(find_slot(t.rt(), 2, 0x08), nullptr);
}

TEST(Pirq, PinRecordsOfASlot)
{
    table t(2);
    for (int i = 0; i < 4; i++) {
        t.rt()->slots[0].irq[i].link = (u8)(0x60 + i);
        t.rt()->slots[0].irq[i].bitmap = (u16)(0x0100 << i);
    }
    // What follows the entry: a pin past INTD must not reach it.
    t.rt()->slots[1].bus = 0x5a;
    t.rt()->slots[1].irq[0].link = 0x77;
    struct {
        u8 pin;
        bool named;
        u8 link;
        u16 bitmap;
    } const cases[] = {
        { 0, false, 0, 0 },      { 1, true, 0x60, 0x0100 }, { 2, true, 0x61, 0x0200 },
        { 4, true, 0x63, 0x0800 }, { 5, false, 0, 0 },      { 6, false, 0, 0 },
        { 0xff, false, 0, 0 },
    };
    for (const auto &c : cases) {
        u8 link = 0xee;
        u16 bitmap = 0xeeee;
        EXPECT_EQ(slot_pin_link(&t.rt()->slots[0], c.pin, &link, &bitmap), c.named)
            << "pin " << (int)c.pin;
        if (c.named) {
            EXPECT_EQ(link, c.link) << "pin " << (int)c.pin;
            EXPECT_EQ(bitmap, c.bitmap) << "pin " << (int)c.pin;
        } else {
            EXPECT_EQ(link, 0xee) << "pin " << (int)c.pin << " left the outputs alone";
            EXPECT_EQ(bitmap, 0xeeee) << "pin " << (int)c.pin;
        }
    }
}

TEST(Pirq, HardwiredLinks)
{
    EXPECT_TRUE(link_hardwired(0xf9));
    EXPECT_EQ(0xf9 & 0xf, 9);
    EXPECT_FALSE(link_hardwired(0x60));
    EXPECT_FALSE(link_hardwired(0xe9));
}

TEST(Pirq, ChoiceByPenalty)
{
    const int initial[16] = {
        1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000,
        0, 0, 0, 0, 1000, 100000, 100000, 100000,
    };
    auto any = [](unsigned int) { return true; };
    struct {
        const char *what;
        u16 mask;
        unsigned int chosen;
    } const cases[] = {
        { "equal costs: the lowest", 0x0e20, 5 },
        { "the cheaper of two", 0x1008, 3 },
        { "IRQ 0-2 never while another is cheaper", 0x0007 | 0x8000, 15 },
        { "only the reserved ones: none", 0x0007, 0 },
        { "empty mask", 0x0000, 0 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(choose_irq(initial, c.mask, any), c.chosen) << c.what;

    int shared[16];
    for (int i = 0; i < 16; i++)
        shared[i] = initial[i];
    shared[9] = 1;
    EXPECT_EQ(choose_irq(shared, 0x0e00, any), 10u) << "a line in use costs more";
    EXPECT_EQ(choose_irq(initial, 0x0e00, [](unsigned int i) { return i != 9; }), 10u)
        << "a line that cannot be requested is passed over";
}

TEST(Pirq, IntelRouterIds)
{
    struct {
        u16 id;
        bool router;
    } const cases[] = {
        { 0x7000, true }, { 0x122e, true }, { 0x2917, true }, { 0x2918, false },
        { 0x1c41, true }, { 0x1c5f, true }, { 0x1c60, false }, { 0x3b1f, true },
        { 0x3b20, false }, { 0x2310, true }, { 0x1111, false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(intel_router_id(c.id), c.router) << std::hex << c.id;
}

TEST(Pirq, RouterRegisterArithmetic)
{
    for (unsigned int irq = 0; irq < 16; irq++) {
        u8 code = ali_irq_code[irq];
        if (code) {
            EXPECT_EQ(ali_code_irq[code], irq) << "code " << (int)code << " of IRQ " << irq;
        }
    }
    // Every code names an interrupt that has it as its code.
    for (unsigned int code = 1; code < 16; code++) {
        u8 irq = ali_code_irq[code];
        if (irq) {
            EXPECT_EQ(ali_irq_code[irq], code) << "IRQ " << (int)irq;
        }
    }
    EXPECT_EQ(nybble_reg(0x55, 5), 0x57u);
    EXPECT_EQ(nybble_get(0xa5, 0), 0x5u);
    EXPECT_EQ(nybble_get(0xa5, 3), 0xau);
    EXPECT_EQ(nybble_put(0xa5, 1, 0x13), 0x35) << "only the nybble changes";
    EXPECT_EQ(nybble_put(0xa5, 2, 0xfc), 0xac);
    EXPECT_EQ(sis_reg(1), 0x41u);
    EXPECT_EQ(sis_reg(4), 0x44u);
    EXPECT_EQ(sis_reg(5), 0x05u);
    EXPECT_EQ(sis_reg(0x62), 0x62u);
    // PicoPower: two links a byte from index 0x10.
    EXPECT_EQ(picopower_index(1), 0x10);
    EXPECT_EQ(picopower_index(2), 0x10);
    EXPECT_EQ(picopower_index(3), 0x11);
    EXPECT_EQ(picopower_index(8), 0x13);
}

} // namespace
