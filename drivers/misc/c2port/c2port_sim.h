#pragma once
// A C2 target simulated behind the two lines of a test board: it decodes
// the host's frames (the host taking the data line starts one), answers
// with a known device and revision ID, and keeps a small flash that the
// programming commands read, write and erase; and the board operations
// that reach a target through the port's board data. Used by the test
// board module and the in-kernel cases.
#include <tovra/c2port.h>
#include <tovra/string.h>

namespace c2sim {

constexpr u8 DEVICE_ID = 0x0c;
constexpr u8 REVISION_ID = 0x01;
constexpr unsigned int BLOCK_SIZE = 64, BLOCKS = 4, FLASH = BLOCK_SIZE * BLOCKS;

struct target {
    // Lines and frame decoding.
    int ck = 1, host_drives = 0, host_level = 0, line = 0;
    int connected = 0;
    enum { IDLE, HOST_BITS, WAIT, OUT, STOP } phase = IDLE;
    u32 bits = 0;
    int nbits = 0;
    u8 out = 0;
    int out_left = 0;
    bool reading_data = false;
    int wait_strobes = 0;
    // Faults a case asks for: the target never ends a data transfer's
    // wait, or answers commands with another status.
    bool never_ready = false;
    u8 reply = 0x0d;

    // The device.
    u8 ar = 0;
    u8 fpctl_seq = 0;
    bool programming = false;
    int in_busy = 0;
    u8 outq[256 + 4] = {};
    int outq_head = 0, outq_len = 0;
    enum { CMD, ADDR_HI, ADDR_LO, COUNT, WRITE_DATA, ERASE_KEY } fp = CMD;
    u8 cmd = 0;
    unsigned int addr = 0, count = 0, key = 0;
    u8 flash[FLASH] = {};
    unsigned int strobes = 0;

    void push(u8 b)
    {
        if (outq_len < (int)sizeof(outq))
            outq[(outq_head + outq_len++) % sizeof(outq)] = b;
    }
    u8 pop()
    {
        if (!outq_len)
            return 0;
        u8 b = outq[outq_head];
        outq_head = (outq_head + 1) % (int)sizeof(outq);
        outq_len--;
        return b;
    }
    u8 status() const
    {
        return (u8)((in_busy ? 0x02 : 0) | (outq_len ? 0x01 : 0));
    }

    // A byte written to the programming data register.
    void fpdat(u8 b)
    {
        in_busy = 1;
        switch (fp) {
        case CMD:
            outq_len = 0;
            cmd = b;
            if (!programming || (b != 0x06 && b != 0x07 && b != 0x03)) {
                push(0x00);
                return;
            }
            push(reply);
            // A refused command starts nothing.
            if (reply == 0x0d)
                fp = b == 0x03 ? ERASE_KEY : ADDR_HI;
            key = 0;
            return;
        case ADDR_HI:
            addr = (unsigned int)b << 8;
            fp = ADDR_LO;
            return;
        case ADDR_LO:
            addr |= b;
            fp = COUNT;
            return;
        case COUNT:
            count = b ? b : 256;
            push(addr + count <= FLASH ? reply : 0x00);
            if (addr + count > FLASH) {
                fp = CMD;
            } else if (cmd == 0x06) {
                for (unsigned int i = 0; i < count; i++)
                    push(flash[addr + i]);
                fp = CMD;
            } else {
                fp = WRITE_DATA;
            }
            return;
        case WRITE_DATA:
            flash[addr++] = b;
            if (--count == 0) {
                push(reply);
                fp = CMD;
            }
            return;
        case ERASE_KEY: {
            static const u8 seq[3] = { 0xde, 0xad, 0xa5 };
            if (b != seq[key]) {
                fp = CMD;
                return;
            }
            if (++key == 3) {
                memset(flash, 0xff, sizeof(flash));
                push(reply);
                fp = CMD;
            }
            return;
        }
        }
    }

    void data_written(u8 b)
    {
        if (ar == 0xb4) {
            fpdat(b);
        } else if (ar == 0x02) {
            fpctl_seq = (u8)(fpctl_seq << 4 | b);
            programming = fpctl_seq == 0x21;
        }
    }

    u8 data_read()
    {
        switch (ar) {
        case 0x00:
            return DEVICE_ID;
        case 0x01:
            return REVISION_ID;
        case 0xb4:
            return pop();
        default:
            return 0;
        }
    }

    // The host released the line: its bits name the frame.
    void frame_bits_done()
    {
        int ins = (int)(bits & 3);
        switch (ins) {
        case 3:                 // address write: INS and eight bits
            if (nbits == 10)
                ar = (u8)(bits >> 2);
            phase = STOP;
            return;
        case 2:                 // address read
            out = status();
            if (in_busy)
                in_busy--;
            out_left = 8;
            phase = OUT;
            return;
        default:                // data write (INS 1) or read (INS 0)
            reading_data = ins == 0;
            if (!reading_data && nbits == 12)
                data_written((u8)(bits >> 4));
            wait_strobes = 0;
            phase = WAIT;
            line = 0;
            return;
        }
    }

    // A rising clock edge.
    void strobe()
    {
        strobes++;
        switch (phase) {
        case IDLE:
        case STOP:
            phase = IDLE;
            return;
        case HOST_BITS:
            if (nbits < 32)
                bits |= (u32)(host_level & 1) << nbits;
            nbits++;
            return;
        case WAIT:
            if (never_ready || ++wait_strobes < 2) {
                line = 0;
                return;
            }
            line = 1;
            if (reading_data) {
                out = data_read();
                out_left = 8;
                phase = OUT;
                // The first data bit comes with the next edge.
                return;
            }
            phase = STOP;
            return;
        case OUT:
            if (out_left) {
                line = out & 1;
                out >>= 1;
                out_left--;
                return;
            }
            phase = IDLE;
            return;
        }
    }

    void reset_target()
    {
        *this = target();
        memset(flash, 0x5a, sizeof(flash));
    }

    // The board's line operations.
    void ck_set(int level)
    {
        if (connected && !ck && level)
            strobe();
        ck = level;
    }
    void dir(int d)
    {
        host_drives = d == 0;
        if (host_drives) {
            phase = HOST_BITS;
            bits = 0;
            nbits = 0;
        } else if (phase == HOST_BITS) {
            frame_bits_done();
        }
    }
    int get() const { return host_drives ? host_level : line; }
};

// A board's line operations on the target registered as the port's board
// data.
inline target *of(struct c2port_device *dev) { return (target *)dev->private_data; }
inline void board_access(struct c2port_device *dev, int status) { of(dev)->connected = status; }
inline void board_c2d_dir(struct c2port_device *dev, int dir) { of(dev)->dir(dir); }
inline int board_c2d_get(struct c2port_device *dev) { return of(dev)->get(); }
inline void board_c2d_set(struct c2port_device *dev, int level) { of(dev)->host_level = level; }
inline void board_c2ck_set(struct c2port_device *dev, int level) { of(dev)->ck_set(level); }

inline struct c2port_ops board_ops = {
    .block_size = BLOCK_SIZE,
    .blocks_num = BLOCKS,
    .access = board_access,
    .c2d_dir = board_c2d_dir,
    .c2d_get = board_c2d_get,
    .c2d_set = board_c2d_set,
    .c2ck_set = board_c2ck_set,
};

} // namespace c2sim
