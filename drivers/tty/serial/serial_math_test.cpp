#include <gtest/gtest.h>
#include "host_doubles.h"
#include <tovra/serial_core.h>
#include <tovra/termios.h>
#include "serial_internal.h"

namespace {

struct uart_port make_port(unsigned int uartclk, upf_t flags = 0, unsigned int custom = 0)
{
    struct uart_port p = {};
    p.uartclk = uartclk;
    p.flags = flags;
    p.custom_divisor = custom;
    return p;
}

} // namespace

TEST(serial_math, divisor_rounds_and_honours_custom_speed)
{
    struct {
        unsigned int uartclk;
        upf_t flags;
        unsigned int custom, baud, divisor;
    } const cases[] = {
        {1843200, 0, 0, 115200, 1},
        {1843200, 0, 0, 9600, 12},
        {1843200, 0, 0, 38400, 3},
        {1843200, 0, 0, 50, 2304},
        // 1843200 / (16 * 7000) = 16.46: rounds down; 1843200 / (16 * 6800) = 16.94: up.
        {1843200, 0, 0, 7000, 16},
        {1843200, 0, 0, 6800, 17},
        // Custom field: 38400 means the custom divisor, other rates do not.
        {1843200, UPF_SPD_CUST, 7, 38400, 7},
        {1843200, UPF_SPD_CUST, 7, 9600, 12},
        // Another speed field never selects the custom divisor.
        {1843200, UPF_SPD_VHI, 7, 38400, 3},
        {1843200, UPF_SPD_WARP, 7, 38400, 3},
        // A failed rate selection hands 0 on; the largest clocks do not wrap.
        {1843200, 0, 0, 0, 0},
        {0xFFFFFFF0u, 0, 0, 0xFFFFFFF0u / 16, 1},
        {0xFFFFFFF0u, 0, 0, 300, 894785},
    };
    for (const auto &c : cases) {
        struct uart_port p = make_port(c.uartclk, c.flags, c.custom);
        EXPECT_EQ(uart_get_divisor(&p, c.baud), c.divisor)
            << "clock " << c.uartclk << " flags " << c.flags << " baud " << c.baud;
    }
}

TEST(serial_math, timeout_counts_frame_bits)
{
    struct {
        unsigned int cflag, baud, fifosize, timeout;
    } const cases[] = {
        {CS8, 115200, 16, 5},                       // 250*10*16/115200 = 0, + 5
        {CS8, 9600, 16, 9},                         // 40000/9600 = 4
        {CS8, 300, 16, 138},                        // 40000/300 = 133
        {CS5, 300, 16, 98},                         // 7 bits: 28000/300 = 93
        {CS6, 300, 16, 111},                        // 8 bits
        {CS7, 300, 16, 125},                        // 9 bits
        {CS8 | CSTOPB, 300, 16, 151},               // 11 bits: 44000/300 = 146
        {CS8 | CSTOPB | PARENB, 300, 16, 165},      // 12 bits: 48000/300 = 160
        {CS7 | PARENB, 1200, 1, 7},                 // 10 bits, one-byte FIFO: 2500/1200 = 2
        {CS8, 0, 16, 5},                            // no rate: only the slack
        {CS8, 50, 0x7FFFFFFF, 0x7FFFFFFF},          // huge FIFO: clamped, not wrapped
    };
    for (const auto &c : cases) {
        struct uart_port p = {};
        p.fifosize = c.fifosize;
        uart_update_timeout(&p, c.cflag, c.baud);
        EXPECT_EQ(p.timeout, c.timeout) << "cflag " << c.cflag << " baud " << c.baud;
    }
}

// The waits follow the line's speed and FIFO size; the whole wait is twice
// the transmit timeout or the caller's shorter one, and stays a forward
// offset however large a FIFO a privileged caller set.
TEST(serial_math, wait_until_sent_bounds_follow_fifo_and_speed)
{
    constexpr unsigned long max_offset = 0x3ffffffeUL;
    struct {
        unsigned int fifosize, baud;    // baud 0: no line settings yet (timeout 0)
        int timeout;                    // the caller's; 0 or less: none
        unsigned long char_time, limit;
    } const cases[] = {
        {16, 115200, 0, 1, 10},                 // timeout 5: a tick between looks
        {16, 9600, 0, 1, 18},                   // timeout 9
        {1, 300, 0, 1, 26},                     // timeout 13: (13 - 5) / 1 / 5 = 1
        {64, 50, 0, 10, 6410},                  // timeout 3205: 3200 / 64 / 5 = 10
        {64, 50, 3, 3, 3},                      // the caller's shorter wait bounds both
        {64, 50, 10000, 10, 6410},              // a longer one is cut to twice the timeout
        {64, 50, -1, 10, 6410},
        {16, 0, 0, 1, 0},                       // one look, then the (past) deadline
        {0x01000000, 115200, 0, 1, 728186},     // timeout 364093
        {0x7FFFFFFF, 19200, 0, 1, 559240542},   // timeout 279620271: doubled past no int
        {0x7FFFFFFF, 4800, 0, 1, max_offset},   // timeout 1118481071: doubled past INT_MAX
        {0x7FFFFFFF, 50, 0, 1, max_offset},     // timeout clamped at 0x7FFFFFFF
        {0x7FFFFFFF, 50, 0x7FFFFFFF, 1, max_offset},
    };
    for (const auto &c : cases) {
        struct uart_port p = {};
        p.fifosize = c.fifosize;
        if (c.baud)
            uart_update_timeout(&p, CS8, c.baud);
        serial_internal::send_wait w =
            serial_internal::wait_until_sent_bounds(p.timeout, p.fifosize, c.timeout);
        EXPECT_EQ(w.char_time, c.char_time)
            << "fifo " << c.fifosize << " baud " << c.baud << " timeout " << c.timeout;
        EXPECT_EQ(w.limit, c.limit)
            << "fifo " << c.fifosize << " baud " << c.baud << " timeout " << c.timeout;
    }
}

TEST(serial_math, parse_options_keeps_defaults_for_absent_parts)
{
    struct {
        const char *options;
        int baud, parity, bits, flow;
    } const cases[] = {
        {"115200n8r", 115200, 'n', 8, 'r'},
        {"9600e7", 9600, 'e', 7, -1},
        {"38400", 38400, -1, -1, -1},
        {"57600o", 57600, 'o', -1, -1},
        {"", 0, -1, -1, -1},
        {"n8", 0, 'n', 8, -1},
    };
    for (const auto &c : cases) {
        int baud = -1, parity = -1, bits = -1, flow = -1;
        uart_parse_options(c.options, &baud, &parity, &bits, &flow);
        EXPECT_EQ(baud, c.baud) << c.options;
        EXPECT_EQ(parity, c.parity) << c.options;
        EXPECT_EQ(bits, c.bits) << c.options;
        EXPECT_EQ(flow, c.flow) << c.options;
    }
}

TEST(serial_math, console_cflag_from_options)
{
    struct {
        int baud, parity, bits, flow;
        unsigned int cflag;
    } const cases[] = {
        {115200, 'n', 8, 'r', 0x80001CB2},
        {9600, 'e', 7, 'n', 0xDAD},
        {9600, 'E', 7, 'n', 0xDAD},
        {9600, 'o', 8, 'n', 0xCBD | PARENB | PARODD},
        {300, 'n', 8, 'n', 0xC80 | B38400 | CS8},       // below 1200: the last row
        {1200, 'n', 8, 'n', 0xC80 | B1200 | CS8},
        {100000, 'n', 8, 'n', 0xC80 | B57600 | CS8},    // first row not above the rate
        {921600, 'n', 8, 'n', 0xC80 | B921600 | CS8},
        {2000000, 'n', 5, 'n', 0xC80 | B921600 | CS8},  // only 7 bits selects CS7
    };
    for (const auto &c : cases)
        EXPECT_EQ(serial_internal::console_cflag(c.baud, c.parity, c.bits, c.flow), c.cflag)
            << "baud " << c.baud << " parity " << (char)c.parity << " bits " << c.bits;
}

TEST(serial_math, match_port_by_access_method)
{
    struct uart_port a = {}, b = {};
    struct {
        unsigned char iotype_a, iotype_b;
        unsigned long io_a, io_b;
        unsigned char hub_a, hub_b;
        phys_addr_t map_a, map_b;
        int match;
    } const cases[] = {
        {UPIO_PORT, UPIO_PORT, 0x3f8, 0x3f8, 0, 1, 0, 1, 1},   // hub6 and mapbase ignored
        {UPIO_PORT, UPIO_PORT, 0x3f8, 0x2f8, 0, 0, 0, 0, 0},
        {UPIO_PORT, UPIO_MEM, 0x3f8, 0x3f8, 0, 0, 0, 0, 0},
        {UPIO_HUB6, UPIO_HUB6, 0x300, 0x300, 1, 1, 0, 0, 1},
        {UPIO_HUB6, UPIO_HUB6, 0x300, 0x300, 1, 2, 0, 0, 0},
        {UPIO_MEM, UPIO_MEM, 1, 2, 0, 0, 0x1fe00000ULL, 0x1fe00000ULL, 1},
        {UPIO_MEM32, UPIO_MEM32, 0, 0, 0, 0, 0x100000000ULL, 0x200000000ULL, 0},
        {UPIO_MEMX, UPIO_MEMX, 0, 0, 0, 0, 0x1000, 0x1000, 1},
        {9, 9, 0, 0, 0, 0, 0, 0, 0},                           // unknown method
    };
    for (const auto &c : cases) {
        a.iotype = c.iotype_a; b.iotype = c.iotype_b;
        a.iobase = c.io_a;     b.iobase = c.io_b;
        a.hub6 = c.hub_a;      b.hub6 = c.hub_b;
        a.mapbase = c.map_a;   b.mapbase = c.map_b;
        EXPECT_EQ(uart_match_port(&a, &b), c.match) << "iotype " << (int)c.iotype_a;
    }
}
