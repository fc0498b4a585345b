#pragma once
// The 8259 pair's port sequences, apart from the locking and reporting
// around them, so that the host tests can run them against a recorder.
// Io supplies u8 in(u16 port), void out(u8 value, u16 port) and
// void delay_us(unsigned int usecs). The caller holds i8259A_lock.
#include <tovra/types.h>
#include <x86/i8259.h>

namespace i8259_detail {

// The lines whose ELCR bit is always clear: 0, 1, 2 (master) and 8, 13
// (slave) are edge triggered on every PC.
constexpr u8 ELCR1_KEEP = 0xf8;
constexpr u8 ELCR2_KEEP = 0xde;

constexpr u8 ICW1_INIT_CASCADE_ICW4 = 0x11;
constexpr u8 ICW4_8086 = 0x01;
constexpr u8 ICW4_AUTO_EOI = 0x02;
constexpr u8 MASTER_VECTOR = 0x30;
constexpr u8 SLAVE_VECTOR = 0x38;

enum class ack_kind : u8 {
    real,           // acknowledged a line that was raised
    spurious,       // masked and not in service: nobody raised it
};

inline bool is_slave(unsigned int irq) { return irq & 8; }

template <class Io>
void write_line_mask(Io &io, unsigned int cached, unsigned int irq)
{
    if (is_slave(irq))
        io.out((u8)(cached >> 8), PIC_SLAVE_IMR);
    else
        io.out((u8)cached, PIC_MASTER_IMR);
}

template <class Io>
void write_masks(Io &io, unsigned int cached)
{
    io.out((u8)cached, PIC_MASTER_IMR);
    io.out((u8)(cached >> 8), PIC_SLAVE_IMR);
}

// Both controllers, vectors 0x30 and 0x38, slave on input 2; all lines
// stay masked until the cached mask is written at the end.
template <class Io>
void init_seq(Io &io, int auto_eoi, unsigned int cached)
{
    io.out(0xff, PIC_MASTER_IMR);
    io.out(0xff, PIC_SLAVE_IMR);

    const struct { u8 value; u16 port; } icw[] = {
        { ICW1_INIT_CASCADE_ICW4, PIC_MASTER_CMD },
        { MASTER_VECTOR, PIC_MASTER_IMR },
        { 1u << PIC_CASCADE_IR, PIC_MASTER_IMR },
        { (u8)(auto_eoi ? ICW4_8086 | ICW4_AUTO_EOI : ICW4_8086), PIC_MASTER_IMR },
        { ICW1_INIT_CASCADE_ICW4, PIC_SLAVE_CMD },
        { SLAVE_VECTOR, PIC_SLAVE_IMR },
        { PIC_CASCADE_IR, PIC_SLAVE_IMR },
        { ICW4_8086, PIC_SLAVE_IMR },
    };
    for (const auto &w : icw) {
        io.out(w.value, w.port);
        io.delay_us(2);
    }
    io.delay_us(100);
    write_masks(io, cached);
}

// Whether the line is in service on its controller; leaves the command
// port reading the request register again.
template <class Io>
bool in_service(Io &io, unsigned int irq)
{
    u16 cmd = is_slave(irq) ? PIC_SLAVE_CMD : PIC_MASTER_CMD;
    io.out(PIC_OCW3_READ_ISR, cmd);
    u8 isr = io.in(cmd);
    io.out(PIC_OCW3_READ_IRR, cmd);
    return isr & (1u << (irq & 7));
}

// Masks the line and sends its specific end-of-interrupt (for a slave line
// the slave's first, then the cascade input's on the master). A line that
// was already masked is checked against the in-service register first.
template <class Io>
ack_kind mask_and_ack_seq(Io &io, unsigned int &cached, unsigned int irq)
{
    unsigned int m = 1u << irq;
    ack_kind kind = ack_kind::real;
    if (cached & m) {
        if (!in_service(io, irq))
            kind = ack_kind::spurious;
    } else {
        cached |= m;
    }
    if (is_slave(irq)) {
        (void)io.in(PIC_SLAVE_IMR);
        io.out((u8)(cached >> 8), PIC_SLAVE_IMR);
        io.out((u8)(PIC_SPECIFIC_EOI + (irq & 7)), PIC_SLAVE_CMD);
        io.out(PIC_SPECIFIC_EOI + PIC_CASCADE_IR, PIC_MASTER_CMD);
    } else {
        (void)io.in(PIC_MASTER_IMR);
        io.out((u8)cached, PIC_MASTER_IMR);
        io.out((u8)(PIC_SPECIFIC_EOI + irq), PIC_MASTER_CMD);
    }
    return kind;
}

template <class Io>
int irq_pending_seq(Io &io, unsigned int irq)
{
    u16 cmd = is_slave(irq) ? PIC_SLAVE_CMD : PIC_MASTER_CMD;
    return io.in(cmd) & (1u << (irq & 7));
}

template <class Io>
void save_elcr(Io &io, unsigned char trigger[2])
{
    trigger[0] = io.in(PIC_ELCR1) & ELCR1_KEEP;
    trigger[1] = io.in(PIC_ELCR2) & ELCR2_KEEP;
}

template <class Io>
void restore_elcr(Io &io, const unsigned char trigger[2])
{
    io.out(trigger[0], PIC_ELCR1);
    io.out(trigger[1], PIC_ELCR2);
}

} // namespace i8259_detail
