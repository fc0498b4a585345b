#pragma once
// First-in first-out rings of fixed-size elements in a power-of-two buffer.
// One producer and one consumer need no lock: the producer only writes `in`,
// the consumer only writes `out`, and the data is copied before the counter
// moves. More producers or consumers serialise among themselves (see
// kfifo_in_spinlocked). Record FIFOs (element size 1) prefix every record
// with a 1- or 2-byte length, low byte first.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/gfp.h>
#include <tovra/spinlock.h>

struct scatterlist;

struct __kfifo {
    unsigned int in;            // elements ever put in (wraps at 2^32)
    unsigned int out;           // elements ever taken out
    unsigned int mask;          // slots - 1; slots is a power of two >= 2
    unsigned int esize;         // element size in bytes
    void *data;
};
static_assert(sizeof(struct __kfifo) == 20);

extern "C" {
// size is in elements and is rounded up to a power of two; -EINVAL when that
// is below 2, -ENOMEM.
int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp);
// Uses the largest power-of-two number of elements that fits in the caller's
// buffer of size bytes; -EINVAL when that is below 2.
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);
void __kfifo_free(struct __kfifo *fifo);

// Lengths in elements; return the elements copied.
unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
// len in bytes; *copied gets the bytes of whole elements moved; 0 or -EFAULT.
int __kfifo_from_user(struct __kfifo *fifo, user_ptr<const void> from, unsigned long len,
                      unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, user_ptr<void> to, unsigned long len,
                    unsigned int *copied);
// Describe free space (in) or data (out) in at most nents entries; return
// the entries used. The caller moves the counter after the transfer.
unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
                                    unsigned int len);
unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
                                     unsigned int len);

// Record FIFOs: lengths in bytes, recsize 1 or 2.
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
int __kfifo_from_user_r(struct __kfifo *fifo, user_ptr<const void> from, unsigned long len,
                        unsigned int *copied, size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, user_ptr<void> to, unsigned long len,
                      unsigned int *copied, size_t recsize);
// nents must not be 0.
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
                                      unsigned int len, size_t recsize);
void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
                                       unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize);
}

// The typed layer. A FIFO type carries its element type and record-header
// size, so that putting an element of the wrong type does not compile.
//
//   struct kfifo_ptr<u32> q;             kfifo_alloc(&q, 64, GFP_KERNEL);
//   DEFINE_KFIFO(events, u16, 32);       kfifo_put(&events, ev);
//   struct kfifo_rec_ptr_1 recs;         kfifo_in(&recs, msg, msglen);
template <typename T, unsigned int RecSize = 0>
struct kfifo_ptr {
    using value_type = T;
    static constexpr unsigned int recsize = RecSize;
    static_assert(RecSize == 0 || (RecSize <= 2 && sizeof(T) == 1),
                  "record FIFOs hold bytes with 1- or 2-byte headers");
    struct __kfifo kfifo;
    // The typed wrappers go through these: in `struct kfifo` the name kfifo
    // means the class itself.
    struct __kfifo *raw() { return &kfifo; }
    const struct __kfifo *raw() const { return &kfifo; }
    T *buffer() const { return (T *)kfifo.data; }
};

// A FIFO with its buffer inside: N elements, a power of two.
template <typename T, unsigned int N, unsigned int RecSize = 0>
struct kfifo_array : kfifo_ptr<T, RecSize> {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "the slot count is a power of two >= 2");
    T buf[N];
};

struct kfifo : kfifo_ptr<unsigned char> {};
struct kfifo_rec_ptr_1 : kfifo_ptr<unsigned char, 1> {};
struct kfifo_rec_ptr_2 : kfifo_ptr<unsigned char, 2> {};

#define DECLARE_KFIFO_PTR(fifo, type) struct kfifo_ptr<type> fifo
#define DECLARE_KFIFO(fifo, type, size) struct kfifo_array<type, size> fifo
// Constant initialisation of a FIFO with its buffer inside (no constructor).
#define DEFINE_KFIFO(fifo, type, size)                                       \
    DECLARE_KFIFO(fifo, type, size) = { { { 0, 0, (size) - 1, sizeof(type), \
                                            (void *)(fifo).buf } }, {} }
#define INIT_KFIFO(fifo) kfifo_init_array(&(fifo))

template <typename T, unsigned int N, unsigned int R>
static inline void kfifo_init_array(kfifo_array<T, N, R> *fifo)
{
    *fifo->raw() = { 0, 0, N - 1, sizeof(T), fifo->buf };
}

template <typename F>
static inline int kfifo_alloc(F *fifo, unsigned int size, gfp_t gfp)
{
    return __kfifo_alloc(fifo->raw(), size, sizeof(typename F::value_type), gfp);
}
template <typename F> static inline void kfifo_free(F *fifo) { __kfifo_free(fifo->raw()); }
// size in bytes.
template <typename F>
static inline int kfifo_init(F *fifo, void *buffer, unsigned int size)
{
    return __kfifo_init(fifo->raw(), buffer, size, sizeof(typename F::value_type));
}

template <typename F> static inline bool kfifo_initialized(const F *f) { return f->raw()->mask != 0; }
template <typename F> static inline unsigned int kfifo_esize(const F *f) { return f->raw()->esize; }
template <typename F> static inline unsigned int kfifo_recsize(const F *) { return F::recsize; }
template <typename F> static inline unsigned int kfifo_size(const F *f) { return f->raw()->mask + 1; }
template <typename F> static inline unsigned int kfifo_len(const F *f)
{
    return READ_ONCE(f->raw()->in) - READ_ONCE(f->raw()->out);
}
template <typename F> static inline bool kfifo_is_empty(const F *f) { return kfifo_len(f) == 0; }
template <typename F> static inline bool kfifo_is_full(const F *f) { return kfifo_len(f) > f->raw()->mask; }
// Room for elements, or for the payload of one more record.
template <typename F> static inline unsigned int kfifo_avail(const F *f)
{
    unsigned int avail = kfifo_size(f) - kfifo_len(f);
    if (F::recsize)
        return avail > F::recsize ? __kfifo_max_r(avail - F::recsize, F::recsize) : 0;
    return avail;
}
// Only safe when nobody else touches the FIFO.
template <typename F> static inline void kfifo_reset(F *f) { f->raw()->in = f->raw()->out = 0; }
// Consumer side only.
template <typename F> static inline void kfifo_reset_out(F *f) { f->raw()->out = f->raw()->in; }

template <typename F> static inline void kfifo_skip(F *f)
{
    if (F::recsize)
        __kfifo_skip_r(f->raw(), F::recsize);
    else if (!kfifo_is_empty(f))
        f->raw()->out++;
}
// Length of the next record, or the number of elements.
template <typename F> static inline unsigned int kfifo_peek_len(F *f)
{
    return F::recsize ? __kfifo_len_r(f->raw(), F::recsize) : kfifo_len(f);
}

// Single elements of element FIFOs: 1 on success, 0 when full or empty.
template <typename F>
static inline unsigned int kfifo_put(F *f, const typename F::value_type &val)
{
    static_assert(F::recsize == 0, "use kfifo_in on record FIFOs");
    if (kfifo_is_full(f))
        return 0;
    f->buffer()[f->raw()->in & f->raw()->mask] = val;
    smp_wmb();
    f->raw()->in++;
    return 1;
}
template <typename F>
static inline unsigned int kfifo_peek(F *f, typename F::value_type *val)
{
    static_assert(F::recsize == 0, "use kfifo_out_peek on record FIFOs");
    if (kfifo_is_empty(f))
        return 0;
    smp_rmb();
    *val = f->buffer()[f->raw()->out & f->raw()->mask];
    return 1;
}
template <typename F>
static inline unsigned int kfifo_get(F *f, typename F::value_type *val)
{
    if (!kfifo_peek(f, val))
        return 0;
    smp_mb();
    f->raw()->out++;
    return 1;
}

// Element FIFOs count in elements, record FIFOs in bytes of one record.
template <typename F>
static inline unsigned int kfifo_in(F *f, const typename F::value_type *buf, unsigned int n)
{
    return F::recsize ? __kfifo_in_r(f->raw(), buf, n, F::recsize) : __kfifo_in(f->raw(), buf, n);
}
template <typename F>
static inline unsigned int kfifo_out(F *f, typename F::value_type *buf, unsigned int n)
{
    return F::recsize ? __kfifo_out_r(f->raw(), buf, n, F::recsize) : __kfifo_out(f->raw(), buf, n);
}
template <typename F>
static inline unsigned int kfifo_out_peek(F *f, typename F::value_type *buf, unsigned int n)
{
    return F::recsize ? __kfifo_out_peek_r(f->raw(), buf, n, F::recsize)
                      : __kfifo_out_peek(f->raw(), buf, n);
}
// For several producers or consumers sharing one lock.
template <typename F>
static inline unsigned int kfifo_in_spinlocked(F *f, const typename F::value_type *buf,
                                               unsigned int n, spinlock_t *lock)
{
    spin_guard g(lock);
    return kfifo_in(f, buf, n);
}
template <typename F>
static inline unsigned int kfifo_out_spinlocked(F *f, typename F::value_type *buf,
                                                unsigned int n, spinlock_t *lock)
{
    spin_guard g(lock);
    return kfifo_out(f, buf, n);
}

// len in bytes; 0 or -EFAULT.
template <typename F>
static inline int kfifo_from_user(F *f, user_ptr<const void> from, unsigned long len, unsigned int *copied)
{
    return F::recsize ? __kfifo_from_user_r(f->raw(), from, len, copied, F::recsize)
                      : __kfifo_from_user(f->raw(), from, len, copied);
}
template <typename F>
static inline int kfifo_to_user(F *f, user_ptr<void> to, unsigned long len, unsigned int *copied)
{
    return F::recsize ? __kfifo_to_user_r(f->raw(), to, len, copied, F::recsize)
                      : __kfifo_to_user(f->raw(), to, len, copied);
}

template <typename F>
static inline unsigned int kfifo_dma_in_prepare(F *f, struct scatterlist *sgl, int nents, unsigned int len)
{
    return F::recsize ? __kfifo_dma_in_prepare_r(f->raw(), sgl, nents, len, F::recsize)
                      : __kfifo_dma_in_prepare(f->raw(), sgl, nents, len);
}
template <typename F>
static inline void kfifo_dma_in_finish(F *f, unsigned int len)
{
    if (F::recsize)
        __kfifo_dma_in_finish_r(f->raw(), len, F::recsize);
    else
        f->raw()->in += len;
}
template <typename F>
static inline unsigned int kfifo_dma_out_prepare(F *f, struct scatterlist *sgl, int nents, unsigned int len)
{
    return F::recsize ? __kfifo_dma_out_prepare_r(f->raw(), sgl, nents, len, F::recsize)
                      : __kfifo_dma_out_prepare(f->raw(), sgl, nents, len);
}
template <typename F>
static inline void kfifo_dma_out_finish(F *f, unsigned int len)
{
    if (F::recsize)
        __kfifo_dma_out_finish_r(f->raw(), F::recsize);
    else
        f->raw()->out += len;
}
