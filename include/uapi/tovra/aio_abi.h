#pragma once
// Asynchronous I/O: the request block a program submits, the completion
// event it gets back, and the header of the completion ring mapped into the
// program (the context identifier is the ring's address). Little-endian.
#include <tovra/types.h>

typedef unsigned long aio_context_t;

enum {
    IOCB_CMD_PREAD = 0,
    IOCB_CMD_PWRITE = 1,
    IOCB_CMD_FSYNC = 2,
    IOCB_CMD_FDSYNC = 3,
    IOCB_CMD_NOOP = 6,      // refused
    IOCB_CMD_PREADV = 7,
    IOCB_CMD_PWRITEV = 8,
};

// aio_flags: signal the eventfd aio_resfd on completion.
#define IOCB_FLAG_RESFD (1 << 0)

struct io_event {
    u64 data;      // the request's aio_data
    u64 obj;       // user address of the request block
    s64 res;
    s64 res2;
};

struct iocb {
    u64 aio_data;
    u32 aio_key;           // set to 0 at submission
    u32 aio_reserved1;
    u16 aio_lio_opcode;
    s16 aio_reqprio;
    u32 aio_fildes;
    u64 aio_buf;           // buffer, or iovec array for the vector forms
    u64 aio_nbytes;        // bytes, or iovec count
    s64 aio_offset;
    u64 aio_reserved2;
    u32 aio_flags;
    u32 aio_resfd;
};

#define AIO_RING_MAGIC                  0xa10a10a1
#define AIO_RING_COMPAT_FEATURES        1
#define AIO_RING_INCOMPAT_FEATURES      0

// The first 32 bytes of the ring; event k follows at 32 + 32 * k.
struct aio_ring {
    u32 id;                // index in the address space's table
    u32 nr;                // event slots
    u32 head;              // next event to read (reader advances)
    u32 tail;              // one past the last event written
    u32 magic;
    u32 compat_features;
    u32 incompat_features;
    u32 header_length;
    struct io_event io_events[];
};

static_assert(sizeof(struct io_event) == 32);
static_assert(__builtin_offsetof(struct io_event, obj) == 8);
static_assert(__builtin_offsetof(struct io_event, res) == 16);
static_assert(__builtin_offsetof(struct io_event, res2) == 24);
static_assert(sizeof(struct iocb) == 64);
static_assert(__builtin_offsetof(struct iocb, aio_key) == 8);
static_assert(__builtin_offsetof(struct iocb, aio_reserved1) == 12);
static_assert(__builtin_offsetof(struct iocb, aio_lio_opcode) == 16);
static_assert(__builtin_offsetof(struct iocb, aio_reqprio) == 18);
static_assert(__builtin_offsetof(struct iocb, aio_fildes) == 20);
static_assert(__builtin_offsetof(struct iocb, aio_buf) == 24);
static_assert(__builtin_offsetof(struct iocb, aio_nbytes) == 32);
static_assert(__builtin_offsetof(struct iocb, aio_offset) == 40);
static_assert(__builtin_offsetof(struct iocb, aio_reserved2) == 48);
static_assert(__builtin_offsetof(struct iocb, aio_flags) == 56);
static_assert(__builtin_offsetof(struct iocb, aio_resfd) == 60);
static_assert(sizeof(struct aio_ring) == 32);
static_assert(__builtin_offsetof(struct aio_ring, head) == 8);
static_assert(__builtin_offsetof(struct aio_ring, tail) == 12);
static_assert(__builtin_offsetof(struct aio_ring, magic) == 16);
static_assert(__builtin_offsetof(struct aio_ring, header_length) == 28);
static_assert(__builtin_offsetof(struct aio_ring, io_events) == 32);
