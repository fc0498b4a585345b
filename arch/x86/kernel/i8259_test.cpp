#include <gtest/gtest.h>
#include <vector>
#include <string>
#include "i8259_seq.h"

namespace {

std::string hex(unsigned int v);

// One port access or delay, printed as "out 11>20", "in 21", "delay 2".
struct recorder {
    std::vector<std::string> ops;
    u8 isr[2] = { 0, 0 };       // what an in-service read of master/slave gives
    u8 irr[2] = { 0, 0 };
    u8 elcr[2] = { 0, 0 };
    bool isr_selected[2] = { false, false };

    static int pic_of(u16 port) { return port == PIC_SLAVE_CMD ? 1 : 0; }

    u8 in(u16 port)
    {
        ops.push_back("in " + hex(port));
        if (port == PIC_MASTER_CMD || port == PIC_SLAVE_CMD)
            return isr_selected[pic_of(port)] ? isr[pic_of(port)] : irr[pic_of(port)];
        if (port == PIC_ELCR1)
            return elcr[0];
        if (port == PIC_ELCR2)
            return elcr[1];
        return 0;
    }
    void out(u8 v, u16 port)
    {
        ops.push_back("out " + hex(v) + ">" + hex(port));
        if ((port == PIC_MASTER_CMD || port == PIC_SLAVE_CMD) && (v == PIC_OCW3_READ_ISR || v == PIC_OCW3_READ_IRR))
            isr_selected[pic_of(port)] = v == PIC_OCW3_READ_ISR;
    }
    void delay_us(unsigned int us)
    {
        ops.push_back("delay " + std::to_string(us));
    }
};

std::string hex(unsigned int v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return s.size() < 2 ? "0" + s : s;
}

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &e : v)
        s += (s.empty() ? "" : ", ") + e;
    return s;
}

using i8259_detail::ack_kind;

TEST(i8259_seq, init_programs_both_controllers_then_restores_the_cached_mask)
{
    struct {
        int auto_eoi;
        const char *master_icw4;
    } cases[] = { { 0, "out 01>21" }, { 1, "out 03>21" } };
    for (const auto &c : cases) {
        recorder io;
        i8259_detail::init_seq(io, c.auto_eoi, 0xfefb);
        std::vector<std::string> want = {
            "out ff>21", "out ff>a1",
            "out 11>20", "delay 2", "out 30>21", "delay 2", "out 04>21", "delay 2",
            c.master_icw4, "delay 2",
            "out 11>a0", "delay 2", "out 38>a1", "delay 2", "out 02>a1", "delay 2",
            "out 01>a1", "delay 2",
            "delay 100",
            "out fb>21", "out fe>a1",
        };
        EXPECT_EQ(join(io.ops), join(want)) << "auto_eoi=" << c.auto_eoi;
    }
}

TEST(i8259_seq, mask_and_ack_masks_acknowledges_and_spots_spurious_lines)
{
    struct {
        const char *what;
        unsigned int irq;
        unsigned int cached;
        u8 master_isr, slave_isr;
        ack_kind kind;
        unsigned int cached_after;
        std::vector<std::string> ops;
    } cases[] = {
        { "master line, enabled", 3, 0xfff0, 0, 0, ack_kind::real, 0xfff8,
          { "in 21", "out f8>21", "out 63>20" } },
        { "slave line, enabled: slave EOI first, then the cascade's", 8, 0xfafb, 0, 0,
          ack_kind::real, 0xfbfb,
          { "in a1", "out fb>a1", "out 60>a0", "out 62>20" } },
        { "masked master line not in service", 7, 0x0080, 0, 0, ack_kind::spurious, 0x0080,
          { "out 0b>20", "in 20", "out 0a>20", "in 21", "out 80>21", "out 67>20" } },
        { "masked master line in service", 7, 0x0080, 0x80, 0, ack_kind::real, 0x0080,
          { "out 0b>20", "in 20", "out 0a>20", "in 21", "out 80>21", "out 67>20" } },
        { "masked slave line in service", 13, 0x2000, 0, 0x20, ack_kind::real, 0x2000,
          { "out 0b>a0", "in a0", "out 0a>a0", "in a1", "out 20>a1", "out 65>a0", "out 62>20" } },
        { "masked slave line, another slave line in service", 13, 0x2000, 0x20, 0x10,
          ack_kind::spurious, 0x2000,
          { "out 0b>a0", "in a0", "out 0a>a0", "in a1", "out 20>a1", "out 65>a0", "out 62>20" } },
    };
    for (const auto &c : cases) {
        recorder io;
        io.isr[0] = c.master_isr;
        io.isr[1] = c.slave_isr;
        unsigned int cached = c.cached;
        ack_kind kind = i8259_detail::mask_and_ack_seq(io, cached, c.irq);
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(cached, c.cached_after) << c.what;
        EXPECT_EQ(join(io.ops), join(c.ops)) << c.what;
        EXPECT_FALSE(io.isr_selected[0] || io.isr_selected[1]) << c.what << ": left reading the ISR";
    }
}

TEST(i8259_seq, masks_go_to_the_controller_of_the_line)
{
    struct {
        unsigned int irq;
        const char *op;
    } cases[] = { { 0, "out 34>21" }, { 7, "out 34>21" }, { 8, "out 12>a1" }, { 15, "out 12>a1" } };
    for (const auto &c : cases) {
        recorder io;
        i8259_detail::write_line_mask(io, 0x1234, c.irq);
        EXPECT_EQ(join(io.ops), c.op) << "irq " << c.irq;
    }
}

TEST(i8259_seq, pending_reads_the_request_register_of_the_line)
{
    recorder io;
    io.irr[0] = 0x01;
    io.irr[1] = 0x01;
    EXPECT_NE(i8259_detail::irq_pending_seq(io, 0), 0);
    EXPECT_EQ(i8259_detail::irq_pending_seq(io, 1), 0);
    EXPECT_NE(i8259_detail::irq_pending_seq(io, 8), 0);
    EXPECT_EQ(i8259_detail::irq_pending_seq(io, 9), 0);
    EXPECT_EQ(join(io.ops), "in 20, in 20, in a0, in a0");
}

TEST(i8259_seq, suspend_keeps_level_lines_but_the_always_edge_ones)
{
    struct {
        u8 elcr1, elcr2, saved1, saved2;
    } cases[] = {
        { 0xff, 0xff, 0xf8, 0xde },     // 0, 1, 2, 8 and 13 come back edge
        { 0x20, 0x0e, 0x20, 0x0e },     // level lines 5, 9, 10, 11 survive
        { 0x07, 0x21, 0x00, 0x00 },
    };
    for (const auto &c : cases) {
        recorder io;
        io.elcr[0] = c.elcr1;
        io.elcr[1] = c.elcr2;
        unsigned char trig[2];
        i8259_detail::save_elcr(io, trig);
        EXPECT_EQ(trig[0], c.saved1);
        EXPECT_EQ(trig[1], c.saved2);
        io.ops.clear();
        i8259_detail::restore_elcr(io, trig);
        EXPECT_EQ(join(io.ops), "out " + hex(c.saved1) + ">4d0, out " + hex(c.saved2) + ">4d1");
    }
}

} // namespace
