#pragma once
// Producer side of a port's flip buffers: drivers insert received
// characters (never sleeping) and push them to the delivery work.
#include <tovra/tty_port.h>

extern "C" {
int tty_buffer_request_room(struct tty_port *port, size_t size);
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars,
                                 const char *flags, size_t size);
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars,
                                      char flag, size_t size);
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size);
void tty_schedule_flip(struct tty_port *port);
void tty_flip_buffer_push(struct tty_port *port);
}

static inline int tty_insert_flip_string(struct tty_port *port, const unsigned char *chars,
                                         size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}

// One character; the fast path writes into room already in the tail.
static inline int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
    struct tty_buffer *tb = port->buf.tail;
    int change = (tb->flags & TTYB_NORMAL) && flag != TTY_NORMAL;
    if (!change && tb->used < tb->size) {
        if (~tb->flags & TTYB_NORMAL)
            *flag_buf_ptr(tb, tb->used) = flag;
        *char_buf_ptr(tb, tb->used++) = ch;
        return 1;
    }
    return tty_insert_flip_string_flags(port, &ch, &flag, 1);
}
