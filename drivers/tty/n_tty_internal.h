#pragma once
// State shared by the two halves of the standard line discipline: input
// processing and echo (n_tty.cpp), reading, writing and control
// (n_tty_read.cpp). Nothing outside drivers/tty/n_tty*.cpp includes this.
#include <tovra/tty.h>
#include <tovra/mutex.h>
#include <tovra/pause_point.h>

namespace ntty {

constexpr unsigned int BUF_SIZE = 4096;             // read_buf and echo_buf
constexpr unsigned int BUF_MASK = BUF_SIZE - 1;
constexpr unsigned int THRESHOLD_THROTTLE = 128;    // room below this throttles
constexpr unsigned int THRESHOLD_UNTHROTTLE = 128;  // readers unthrottle at or below
constexpr unsigned int OPOST_BLOCK_LIMIT = 256;     // output queued before poll stops saying writable

struct n_tty_data {
    // Written by the receive path only; readers see them under termios_rwsem.
    size_t read_head;
    size_t canon_head;
    size_t echo_head;
    size_t echo_commit;
    size_t echo_mark;
    unsigned long char_map[256 / (8 * sizeof(unsigned long))];

    unsigned long overrun_time;
    int num_overrun;

    bool no_room;

    unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
    unsigned char push : 1;

    unsigned char read_buf[BUF_SIZE];
    unsigned long read_flags[BUF_SIZE / (8 * sizeof(unsigned long))];
    unsigned char echo_buf[BUF_SIZE];

    int minimum_to_wake;

    // Advanced by readers.
    size_t read_tail;
    size_t line_start;

    // Guarded by output_lock.
    unsigned int column;
    unsigned int canon_column;
    size_t echo_tail;

    struct mutex atomic_read_lock;  // one reader at a time
    struct mutex output_lock;       // output processing of echo and write
};

inline n_tty_data *ldata_of(struct tty_struct *tty)
{
    return static_cast<n_tty_data *>(tty->disc_data);
}

inline size_t read_cnt(const n_tty_data *ld) { return ld->read_head - ld->read_tail; }
inline unsigned char read_buf(const n_tty_data *ld, size_t i) { return ld->read_buf[i & BUF_MASK]; }
inline unsigned char *read_buf_addr(n_tty_data *ld, size_t i) { return &ld->read_buf[i & BUF_MASK]; }

// Termios bit tests on the terminal's current settings.
inline bool iflag(const struct tty_struct *tty, unsigned int bits) { return tty->termios.c_iflag & bits; }
inline bool oflag(const struct tty_struct *tty, unsigned int bits) { return tty->termios.c_oflag & bits; }
inline bool lflag(const struct tty_struct *tty, unsigned int bits) { return tty->termios.c_lflag & bits; }
inline unsigned char cc(const struct tty_struct *tty, int idx) { return tty->termios.c_cc[idx]; }

// Tests only: the task's next packet-mode read, between seeing the
// partner's status pending and taking it under the partner's ctrl_lock.
extern pause_point_of<struct tty_struct *> packet_status_pause;

// Zeroes the counters and line marks; caller holds termios_rwsem for
// writing or owns the state alone.
void reset_buffer_flags(n_tty_data *ld);

} // namespace ntty

extern "C" {
// Shared between the halves; callers hold termios_rwsem (read side or more).
void n_tty_set_room(struct tty_struct *tty);
void process_echoes(struct tty_struct *tty);
// Caller holds output_lock. Bytes of room used, or -1 when there is none.
int do_output_char(unsigned char c, struct tty_struct *tty, int space);
// The discipline's entry points, named for the operations table.
void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old);
void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);
int n_tty_receive_buf2(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);
}
