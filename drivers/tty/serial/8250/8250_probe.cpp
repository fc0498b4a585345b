// Which member of the 8250 family answers at a port: a fixed sequence of
// register experiments, then, when asked, which interrupt line it raises.
#include "8250.h"
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/delay.h>
#include <tovra/interrupt.h>
#include <uapi/tovra/serial.h>
#include <x86/io.h>

// Probe-mask bit: the RSA window could be claimed.
#define PROBE_RSA 0x1
#define PROBE_ANY (~0u)

// With the divisor latch open, some chips answer a zero divisor with an identity. DLM lands in
// bits 15-8 and DLL in bits 7-0, so 0x02 and 0x01 give 0x0201; an ordinary chip reads back 0.
// Divisor and LCR are put back, so a probe can call this between its own steps.
extern "C" unsigned int autoconfig_read_divisor_id(struct uart_8250_port *p)
{
    unsigned int old_lcr = serial_in(p, UART_LCR);
    serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);
    unsigned int old_dll = serial_in(p, UART_DLL);
    unsigned int old_dlm = serial_in(p, UART_DLM);
    serial_out(p, UART_DLL, 0);
    serial_out(p, UART_DLM, 0);
    unsigned int id = serial_in(p, UART_DLL) | serial_in(p, UART_DLM) << 8;
    serial_out(p, UART_DLL, (int)old_dll);
    serial_out(p, UART_DLM, (int)old_dlm);
    serial_out(p, UART_LCR, (int)old_lcr);
    return id;
}

// Characters the receive FIFO holds in loop-back at the highest rate.
extern "C" int size_fifo(struct uart_8250_port *up)
{
    unsigned int old_lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, 0);
    unsigned int old_fcr = serial_in(up, UART_FCR);
    unsigned int old_mcr = serial_in(up, UART_MCR);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial_out(up, UART_MCR, UART_MCR_LOOP);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    int old_dl = serial_dl_read(up);
    // Divisor 1 is the fastest rate and keeps the wait short: with a 1.8432 MHz clock it means
    // 115200 baud, where 64 characters of ten bits take about 5.6 ms.
    serial_dl_write(up, 1);
    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    for (int i = 0; i < 256; i++)
        serial_out(up, UART_TX, i);
    // A busy wait, because autoconfig gets here with the port lock held and must not sleep.
    mdelay(20);
    int count = 0;
    // Characters beyond the FIFO's depth are lost, so those still readable give its size. The
    // limit of 256 ends the loop on a port whose data-ready bit stays set.
    while ((serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256) {
        (void)serial_in(up, UART_RX);
        count++;
    }
    serial_out(up, UART_FCR, (int)old_fcr);
    serial_out(up, UART_MCR, (int)old_mcr);
    // The divisor can be reached only through LCR, so it is restored before the old LCR value is.
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_dl_write(up, old_dl);
    serial_out(up, UART_LCR, (int)old_lcr);
    return count;
}

namespace {

// A chip with an EFR: the 16C950/954, the XR16850, or the ST16654/650V2.
void autoconfig_has_efr(struct uart_8250_port *up)
{
    up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;

    up->acr = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0);
    unsigned int id1 = serial_icr_read(up, UART_ID1);
    unsigned int id2 = serial_icr_read(up, UART_ID2);
    unsigned int id3 = serial_icr_read(up, UART_ID3);
    unsigned int rev = serial_icr_read(up, UART_REV);
    if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
        up->port.type = PORT_16C950;
        // Revision B of the 952 loses a divisor whose low byte is 0.
        if (id3 == 0x52 && rev == 0x01)
            up->bugs |= UART_BUG_QUOT;
        return;
    }

    // Just the high byte counts: a reading of 0x1005 becomes 0x10 and matches.
    unsigned int id = autoconfig_read_divisor_id(up) >> 8;
    if (id == 0x10 || id == 0x12 || id == 0x14) {
        up->port.type = PORT_16850;
        return;
    }
    up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

// Picks out a chip that passes the EFR test but must not go to autoconfig_has_efr. The ID is
// compared first, so the 20 ms FIFO count runs only after a match.
bool broken_efr(struct uart_8250_port *up)
{
    return autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16;
}

// The chip has a working FIFO: tell the 16550A from its relatives.
void autoconfig_16550a(struct uart_8250_port *up)
{
    // The plain type is set first and later tests replace it, so a chip that none of them
    // recognises stays a 16550A. Some paths return with LCR changed; autoconfig restores it.
    up->port.type = PORT_16550A;
    up->capabilities |= UART_CAP_FIFO;

    if (up->port.flags & UPF_EXAR_EFR) {
        unsigned int id = serial_in(up, UART_EXAR_DVID);
        if (id == 0x82 || id == 0x84 || id == 0x88) {
            up->port.type = PORT_XR17V35X;
            up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
            return;
        }
    }

    // ST16C650V1: EFR reachable with LCR 0x80.
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    // On a plain 16550A this offset still reads IIR, whose top bits are set since autoconfig
    // enabled the FIFO. A zero therefore hints at an EFR.
    if (serial_in(up, UART_EFR) == 0) {
        serial_out(up, UART_EFR, 0xa8);
        // A value that can be written shows that the register is real. If nothing sticks, the type
        // stays 16550A, and the search ends here either way.
        if (serial_in(up, UART_EFR) != 0) {
            up->port.type = PORT_16650;
            up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
        }
        serial_out(up, UART_EFR, 0);
        return;
    }

    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    if (serial_in(up, UART_EFR) == 0 && !broken_efr(up)) {
        autoconfig_has_efr(up);
        return;
    }

    // NatSemi SuperIO: MCR's loop bit shows through EXCR1 in bank 2.
    serial_out(up, UART_LCR, 0);
    unsigned int status1 = serial_in(up, UART_MCR);
    serial_out(up, UART_LCR, UART_LCR_NS_BANK2);
    unsigned int status2 = serial_in(up, UART_EXCR1);
    // The two loop bits must first agree, then MCR's is flipped and EXCR1 read again. With MCR at
    // 0x08, bit 4 is 0 in both; after 0x18 is written, a NatSemi part shows bit 4 set in EXCR1,
    // which now differs from the saved 0x08.
    if (!((status2 ^ status1) & UART_MCR_LOOP)) {
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, (int)(status1 ^ UART_MCR_LOOP));
        serial_out(up, UART_LCR, UART_LCR_NS_BANK2);
        status2 = serial_in(up, UART_EXCR1);
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, (int)status1);
        if ((status2 ^ status1) & UART_MCR_LOOP) {
            serial_out(up, UART_LCR, UART_LCR_NS_BANK2);
            unsigned int quot = (unsigned int)serial_dl_read(up);
            unsigned int excr2 = serial_in(up, UART_EXCR2);
            if ((excr2 & (UART_EXCR2_PRESL0 | UART_EXCR2_PRESL1)) != UART_EXCR2_PRESL0) {
                // Prescaler for a base of 921600, lock bit cleared; the
                // divisor grows to keep the rate.
                serial_out(up, UART_EXCR2, (int)((excr2 & 0x4f) | UART_EXCR2_PRESL0));
                // Eight times the base needs eight times the divisor: 12 for 9600 baud at a base
                // of 115200 becomes 96 at 921600. The mask keeps the result within the 16-bit
                // latch.
                serial_dl_write(up, (int)((quot << 3) & 0xffff));
            }
            serial_out(up, UART_LCR, 0);
            up->port.uartclk = 921600 * 16;
            up->port.type = PORT_NS16550A;
            up->capabilities |= UART_NATSEMI;
            return;
        }
    }

    // TI16750: 64-byte mode is visible in IIR only with LCR bit 7 set.
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    // Bits 7 and 6 of IIR report the FIFO and bit 5 the 64-byte mode, so a TI16750 gives 6 (binary
    // 110) here and 7 (111) once LCR bit 7 is set.
    unsigned int a = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    unsigned int b = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, 0);
    if (a == 6 && b == 7) {
        up->port.type = PORT_16750;
        up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
        return;
    }

    // XScale: the unit-enable bit of IER sticks.
    unsigned int iersave = serial_in(up, UART_IER);
    // The bit is cleared, then set, and read after both writes, so one stuck at either level
    // fails. On success the unit stays enabled; otherwise the saved IER goes back.
    serial_out(up, UART_IER, (int)(iersave & ~UART_IER_UUE));
    if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
        serial_out(up, UART_IER, (int)(iersave | UART_IER_UUE));
        if (serial_in(up, UART_IER) & UART_IER_UUE) {
            up->port.type = PORT_XSCALE;
            up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
            return;
        }
    }
    serial_out(up, UART_IER, (int)iersave);

    if (up->port.flags & UPF_EXAR_EFR) {
        up->port.type = PORT_XR17D15X;
        up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
        return;
    }

    if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
        up->port.type = PORT_U6_16550A;
        up->capabilities |= UART_CAP_AFE;
    }
}

// Fills in type, clock, FIFO size and capabilities. A failed presence test returns with port->type
// as the caller left it, which is why uart_configure_port sets PORT_UNKNOWN beforehand. The
// register accessors must already suit port->iotype.
void autoconfig(struct uart_8250_port *up, unsigned int probeflags)
{
    struct uart_port *port = &up->port;

    if (!port->iobase && !port->mapbase && !port->membase)
        return;

    unsigned int old_capabilities;
    {
        // The tests change LCR and with it the register an offset reaches, so the lock is held
        // until the old LCR is back.
        port_lock_guard g(port);
        up->capabilities = 0;
        up->bugs = 0;

        if (!(port->flags & UPF_BUGGY_UART)) {
            // Bits 3-0 of IER must hold what is written; port 0x80 is
            // written between to drain a floating bus.
            unsigned int scratch = serial_in(up, UART_IER);
            // An empty floating bus reads 0xff: after a write of 0 the low nibble is 0x0f, and the
            // port is rejected. The upper bits are masked off because some chips use them, such as
            // the XScale unit-enable bit.
            serial_out(up, UART_IER, 0);
            outb(0xff, 0x80);
            unsigned int scratch2 = serial_in(up, UART_IER) & 0x0f;
            serial_out(up, UART_IER, 0x0f);
            outb(0, 0x80);
            unsigned int scratch3 = serial_in(up, UART_IER) & 0x0f;
            serial_out(up, UART_IER, (int)scratch);
            if (scratch2 != 0 || scratch3 != 0x0f)
                return;
        }

        unsigned int save_mcr = serial_in(up, UART_MCR);
        unsigned int save_lcr = serial_in(up, UART_LCR);

        if (!(port->flags & UPF_SKIP_TEST)) {
            // 0x0a raises RTS and OUT2. Loop-back returns them as CTS (0x10) and DCD (0x80), so
            // the top nibble of MSR must read 0x90.
            serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0a);
            unsigned int status1 = serial_in(up, UART_MSR) & 0xf0;
            serial_out(up, UART_MCR, (int)save_mcr);
            if (status1 != 0x90)
                return;
        }

        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, 0);
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        // Bits 7-6 of IIR after the FIFO was requested. A reading of 0xc1 shifts to 3, a working
        // FIFO; 0 means there is none.
        unsigned int scratch = serial_in(up, UART_IIR) >> 6;

        switch (scratch) {
        case 0: {
            // 8250 or 16450: the latter has a scratch register.
            unsigned int save = serial_in(up, UART_SCR);
            serial_out(up, UART_SCR, 0xa5);
            unsigned int s1 = serial_in(up, UART_SCR);
            serial_out(up, UART_SCR, 0x5a);
            unsigned int s2 = serial_in(up, UART_SCR);
            serial_out(up, UART_SCR, (int)save);
            port->type = (s1 == 0xa5 && s2 == 0x5a) ? PORT_16450 : PORT_8250;
            break;
        }
        case 1:
            port->type = PORT_UNKNOWN;
            break;
        case 2:
            port->type = PORT_16550;
            break;
        case 3:
            autoconfig_16550a(up);
            break;
        }

        if (port->type == PORT_16550A && (probeflags & PROBE_RSA)) {
            for (unsigned int i = 0; i < probe_rsa_count; i++) {
                if (probe_rsa[i] != port->iobase)
                    continue;
                unsigned int mode = serial_in(up, UART_RSA_MSR);
                if (!(mode & UART_RSA_MSR_FIFO)) {
                    // The mode bit has to stick; if it reads back clear, the port remains a
                    // 16550A.
                    serial_out(up, UART_RSA_MSR, (int)(mode | UART_RSA_MSR_FIFO));
                    mode = serial_in(up, UART_RSA_MSR);
                }
                if (mode & UART_RSA_MSR_FIFO) {
                    port->uartclk = 921600 * 16;
                    port->type = PORT_RSA;
                }
                break;
            }
        }

        serial_out(up, UART_LCR, (int)save_lcr);
        // What the tests collected is kept for the comparison at the end; the driver goes on with
        // the table entry for the type.
        old_capabilities = up->capabilities;
        port->fifosize = uart_config[port->type].fifo_size;
        up->capabilities = (u16)uart_config[port->type].flags;
        up->tx_loadsz = uart_config[port->type].tx_loadsz;

        // An identified chip is left quiet, with empty FIFOs and its interrupts off. One with
        // UART_CAP_UUE keeps that bit, as a zero IER would switch the unit off.
        if (port->type != PORT_UNKNOWN) {
            if (port->type == PORT_RSA)
                serial_out(up, UART_RSA_FRR, 0);
            serial_out(up, UART_MCR, (int)save_mcr);
            serial8250_clear_fifos(up);
            (void)serial_in(up, UART_RX);
            serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
        }
    }
    // Printed after the lock is dropped, since the message may go out through this very port.
    if (up->capabilities != old_capabilities)
        printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", serial_index(port),
               old_capabilities, up->capabilities);
}

// Arms the interrupt lines, provokes the chip and asks which line fired. It runs without the port
// lock, after the type is known, and puts MCR and IER back.
void autoconfig_irq(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    unsigned int icp = 0, save_icp = 0;

    if (port->flags & UPF_FOURPORT) {
        // For a base of 0x1a8, masking gives 0x1a0 and the OR gives 0x1bf.
        icp = (port->iobase & 0xfe0) | 0x1f;
        save_icp = inb_p((u16)icp);
        outb_p(0x80, (u16)icp);
        (void)inb_p((u16)icp);
    }

    // Forget lines that were pending before.
    (void)probe_irq_off(probe_irq_on());
    unsigned int save_mcr = serial_in(up, UART_MCR);
    unsigned int save_ier = serial_in(up, UART_IER);
    serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);

    unsigned long irqs = probe_irq_on();
    serial_out(up, UART_MCR, 0);
    udelay(10);
    // OUT2 gates the interrupt line on ordinary PC ports, so it is raised except on a four-port
    // board.
    if (port->flags & UPF_FOURPORT)
        serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    else
        serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    // The four sources are enabled, then the status reads clear what is pending, so that the
    // character sent next causes a fresh interrupt.
    serial_out(up, UART_IER, 0x0f);
    (void)serial_in(up, UART_LSR);
    (void)serial_in(up, UART_RX);
    (void)serial_in(up, UART_IIR);
    (void)serial_in(up, UART_MSR);
    serial_out(up, UART_TX, 0xff);
    udelay(20);
    int irq = probe_irq_off(irqs);

    serial_out(up, UART_MCR, (int)save_mcr);
    serial_out(up, UART_IER, (int)save_ier);
    if (port->flags & UPF_FOURPORT)
        outb_p((u8)save_icp, (u16)icp);
    port->irq = irq > 0 ? (unsigned int)irq : 0;
}

} // namespace

// Claims the registers, picks the accessors, probes the type and then the interrupt line, and
// gives back what the result does not need. Without UART_CONFIG_TYPE the type the caller set is
// kept.
extern "C" void serial8250_config_port(struct uart_port *port, int flags)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    unsigned int probeflags = PROBE_ANY;

    if (port->type == PORT_8250_CIR)
        return;
    if (serial8250_request_std_resource(up) < 0)
        return;
    // Dropping the bit both skips the RSA test and prevents the release below of a window that is
    // not held.
    if (serial8250_request_rsa_resource(up) < 0)
        probeflags &= ~PROBE_RSA;
    if (port->iotype != up->cur_iotype)
        set_io_from_upio(up);

    if (flags & UART_CONFIG_TYPE)
        autoconfig(up, probeflags);
    // Has to follow autoconfig, which clears the bugs field.
    if ((port->type == PORT_16550A && port->iotype == UPIO_MEM4K) || port->type == PORT_TEGRA)
        up->bugs |= UART_BUG_NOMSR;
    if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
        autoconfig_irq(up);

    if (port->type != PORT_RSA && (probeflags & PROBE_RSA))
        serial8250_release_rsa_resource(up);
    // With no chip found the addresses are given back here. uart_remove_one_port skips its release
    // for PORT_UNKNOWN, so this does not happen twice.
    if (port->type == PORT_UNKNOWN)
        serial8250_release_std_resource(up);
    if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X)
        port->handle_irq = exar_handle_irq;
}
