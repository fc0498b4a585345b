// Byte, element and record FIFOs. See include/tovra/kfifo.h for the locking
// rule: the producer writes only `in`, the consumer only `out`.
#include <tovra/kfifo.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/scatterlist.h>
#include <tovra/export.h>

namespace {

constexpr bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

// 0 when the result does not fit in 32 bits.
constexpr unsigned int roundup_pow_of_two(unsigned int n)
{
    if (n <= 1)
        return n;
    // For larger n the shift below would be by 32, which is undefined for a 32-bit value.
    if (n > 0x80000000u)
        return 0;
    // Using n - 1 keeps exact powers as they are: 8 gives clz(7) = 29 and 1 << 3 = 8, and 5 also
    // gives 8.
    return 1u << (32 - __builtin_clz(n - 1));
}

constexpr unsigned int rounddown_pow_of_two(unsigned int n)
{
    // __builtin_clz(0) is undefined, hence the test. 100 has 25 leading zeros, so the result is 1
    // << 6 = 64.
    return n ? 1u << (31 - __builtin_clz(n)) : 0;
}

// The counters run freely and are masked on access, so their unsigned difference is the fill level
// even after a wrap: in = 2 and out = 0xfffffffe mean 4 elements in use. This relies on a
// power-of-two slot count.
unsigned int kfifo_unused(const struct __kfifo *fifo)
{
    return (fifo->mask + 1) - (fifo->in - fifo->out);
}

// A byte range of the ring: the part up to the end of the buffer and the
// part from its start, for `len` elements starting at counter `off`.
struct ring_span {
    unsigned int off;       // byte offset of the first part
    unsigned int first;     // bytes in the first part
    unsigned int second;    // bytes in the second part
};

ring_span kfifo_span(const struct __kfifo *fifo, unsigned int len, unsigned int off)
{
    unsigned int size = fifo->mask + 1;
    unsigned int esize = fifo->esize;
    // The counter is masked while it still counts elements; scaling to bytes comes after. With 64
    // slots of 4 bytes, counter 60 and 10 elements, off becomes 240 of 256 bytes, first is 16 and
    // second 24.
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    unsigned int l = min(len, size - off);
    return { off, l, len - l };
}

// Does not check len: callers clamp it or compare it with the free space first, as a longer range
// would overwrite unread elements. When the range does not wrap, second is 0 and the second memcpy
// copies nothing.
void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
    ring_span s = kfifo_span(fifo, len, off);
    memcpy((char *)fifo->data + s.off, src, s.first);
    memcpy(fifo->data, (const char *)src + s.first, s.second);
    // The data must be visible before the producer moves `in`.
    smp_wmb();
}

void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
    ring_span s = kfifo_span(fifo, len, off);
    memcpy(dst, (const char *)fifo->data + s.off, s.first);
    memcpy((char *)dst + s.first, fifo->data, s.second);
    // The data must be read before the consumer moves `out`.
    smp_wmb();
}

// Returns the elements NOT copied, counting a partly copied element as not
// copied.
unsigned long kfifo_copy_from_user(struct __kfifo *fifo, user_ptr<const void> from,
                                   unsigned int len, unsigned int off)
{
    ring_span s = kfifo_span(fifo, len, off);
    unsigned long left = copy_from_user((char *)fifo->data + s.off, from, s.first);
    // A fault in the first part means the second was not tried, so its bytes count as left too.
    if (left)
        left += s.second;
    else
        left = copy_from_user(fifo->data, from + s.first, s.second);
    smp_wmb();
    return DIV_ROUND_UP(left, fifo->esize);
}

unsigned long kfifo_copy_to_user(struct __kfifo *fifo, user_ptr<void> to, unsigned int len,
                                 unsigned int off)
{
    ring_span s = kfifo_span(fifo, len, off);
    unsigned long left = copy_to_user(to, (const char *)fifo->data + s.off, s.first);
    if (left)
        left += s.second;
    else
        left = copy_to_user(to + s.first, fifo->data, s.second);
    smp_wmb();
    return DIV_ROUND_UP(left, fifo->esize);
}

// Describes [buf, buf + len) in entries from sgl on, one per run of
// physically contiguous pages. Stops short when nents entries are used or
// the list ends. *last gets the last entry used.
unsigned int setup_sgl_buf(struct scatterlist *sgl, char *buf, int nents, unsigned int len,
                           struct scatterlist **last)
{
    // The null test matters to setup_sgl, which passes on sg_next() of the last entry used.
    if (nents <= 0 || !len || !sgl)
        return 0;

    struct scatterlist *sg = sgl;
    int used = 1;
    unsigned int entry_start = 0;
    unsigned long prev_pfn = page_to_pfn(virt_to_page(buf));
    sg_set_page(sg, virt_to_page(buf), 0, offset_in_page(buf));

    // off is the distance from buf to the start of each further page. With 4096-byte pages, a
    // buffer 100 bytes into a page with len 8197 gives 3996 and 8092, so three pages are looked
    // at.
    for (unsigned int off = PAGE_SIZE - offset_in_page(buf); off < len; off += PAGE_SIZE) {
        struct page *page = virt_to_page(buf + off);
        unsigned long pfn = page_to_pfn(page);
        if (pfn != prev_pfn + 1) {
            // The run ends just before this page. Setting the length before looking for a next
            // entry keeps the entries valid when the function stops short here.
            sg->length = off - entry_start;
            struct scatterlist *next = used < nents ? sg_next(sg) : nullptr;
            if (!next) {
                *last = sg;
                return used;
            }
            sg = next;
            used++;
            sg_set_page(sg, page, 0, 0);
            entry_start = off;
        }
        prev_pfn = pfn;
    }
    sg->length = len - entry_start;
    *last = sg;
    return used;
}

unsigned int setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
                       unsigned int len, unsigned int off)
{
    ring_span s = kfifo_span(fifo, len, off);
    struct scatterlist *last = nullptr;
    char *data = (char *)fifo->data;

    unsigned int n = setup_sgl_buf(sgl, data + s.off, nents, s.first, &last);
    // The wrapped part continues in the entry after the last one used. If the first part took all
    // nents entries the second is left out, so the entries may cover less than len.
    if (s.second && (int)n < nents) {
        struct scatterlist *next = n ? sg_next(last) : sgl;
        n += setup_sgl_buf(next, data, nents - n, s.second, &last);
    }
    return n;
}

constexpr unsigned int max_record(size_t recsize)
{
    // A recsize of 1 gives 255 and 2 gives 65535, the largest length the header can hold.
    return (1u << (recsize << 3)) - 1;
}

// Reads the length header of the record at out, low byte first. The two bytes are masked
// separately because a 2-byte header can straddle the end of the buffer. On an empty FIFO this
// would take stale bytes as a length, so the functions that move out by it test for that first.
unsigned int kfifo_peek_n(const struct __kfifo *fifo, size_t recsize)
{
    const unsigned char *data = (const unsigned char *)fifo->data;
    unsigned int l = data[fifo->out & fifo->mask];
    if (recsize > 1)
        l |= (unsigned int)data[(fifo->out + 1) & fifo->mask] << 8;
    return l;
}

// Writes the header without moving in, so a record abandoned after this leaves nothing visible to
// the consumer. 300 with recsize 2 is stored as 0x2c, then 0x01.
void kfifo_poke_n(struct __kfifo *fifo, unsigned int n, size_t recsize)
{
    unsigned char *data = (unsigned char *)fifo->data;
    data[fifo->in & fifo->mask] = (unsigned char)n;
    if (recsize > 1)
        data[(fifo->in + 1) & fifo->mask] = (unsigned char)(n >> 8);
}

// Copies at most the record's length and hands back the full length in *n, which __kfifo_out_r
// needs to step over bytes that did not fit in buf.
unsigned int kfifo_out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len,
                              size_t recsize, unsigned int *n)
{
    *n = kfifo_peek_n(fifo, recsize);
    if (len > *n)
        len = *n;
    kfifo_copy_out(fifo, buf, len, fifo->out + recsize);
    return len;
}

} // namespace

// size counts elements and is rounded up, so 5 gives 8 slots; 0, 1 and values above 0x80000000
// fail with -EINVAL. On failure data is null and mask 0, and __kfifo_free may still be called.
extern "C" int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp)
{
    size = roundup_pow_of_two(size);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = esize;
    fifo->mask = 0;
    fifo->data = nullptr;
    if (size < 2 || esize == 0)
        return -EINVAL;
    fifo->data = kmalloc_array(size, esize, gfp);
    if (!fifo->data)
        return -ENOMEM;
    fifo->mask = size - 1;
    return 0;
}
EXPORT_SYMBOL(__kfifo_alloc);

// Hands data to kfree, so it belongs with __kfifo_alloc and not with a caller's buffer set by
// __kfifo_init.
extern "C" void __kfifo_free(struct __kfifo *fifo)
{
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}
EXPORT_SYMBOL(__kfifo_free);

// Rounds the element count down: rounding up would let the FIFO write past
// the end of the caller's buffer.
extern "C" int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = esize;
    fifo->data = buffer;
    fifo->mask = 0;
    if (esize == 0)
        return -EINVAL;
    // From bytes to whole elements: 100 bytes of 4-byte elements are 25, which then become 16
    // slots.
    size /= esize;
    if (!is_power_of_2(size))
        size = rounddown_pow_of_two(size);
    if (size < 2)
        return -EINVAL;
    fifo->mask = size - 1;
    return 0;
}
EXPORT_SYMBOL(__kfifo_init);

extern "C" unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
    unsigned int l = kfifo_unused(fifo);
    if (len > l)
        len = l;
    kfifo_copy_in(fifo, buf, len, fifo->in);
    // Moved after the copy and its barrier, so the consumer does not see elements that are still
    // being written.
    fifo->in += len;
    return len;
}
EXPORT_SYMBOL(__kfifo_in);

extern "C" unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
    unsigned int l = fifo->in - fifo->out;
    if (len > l)
        len = l;
    kfifo_copy_out(fifo, buf, len, fifo->out);
    return len;
}
EXPORT_SYMBOL(__kfifo_out_peek);

extern "C" unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    fifo->out += len;
    return len;
}
EXPORT_SYMBOL(__kfifo_out);

extern "C" int __kfifo_from_user(struct __kfifo *fifo, user_ptr<const void> from, unsigned long len,
                                 unsigned int *copied)
{
    // len is in bytes and a trailing part of an element is dropped: 27 bytes of 4-byte elements
    // are 6 elements.
    if (fifo->esize != 1)
        len /= fifo->esize;
    unsigned int n = min_t(unsigned long, len, kfifo_unused(fifo));
    unsigned long left = kfifo_copy_from_user(fifo, from, n, fifo->in);
    // Whole elements that arrived before a fault are kept, so *copied can be nonzero along with
    // -EFAULT.
    n -= left;
    fifo->in += n;
    *copied = n * fifo->esize;
    return left ? -EFAULT : 0;
}
EXPORT_SYMBOL(__kfifo_from_user);

extern "C" int __kfifo_to_user(struct __kfifo *fifo, user_ptr<void> to, unsigned long len,
                               unsigned int *copied)
{
    if (fifo->esize != 1)
        len /= fifo->esize;
    unsigned int n = min_t(unsigned long, len, fifo->in - fifo->out);
    unsigned long left = kfifo_copy_to_user(fifo, to, n, fifo->out);
    n -= left;
    fifo->out += n;
    *copied = n * fifo->esize;
    return left ? -EFAULT : 0;
}
EXPORT_SYMBOL(__kfifo_to_user);

// Describes free space to be filled and returns the number of entries. in is not moved, so the
// caller advances it once the data is there, by no more than the entries cover.
extern "C" unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl,
                                               int nents, unsigned int len)
{
    unsigned int l = kfifo_unused(fifo);
    if (len > l)
        len = l;
    return setup_sgl(fifo, sgl, nents, len, fifo->in);
}
EXPORT_SYMBOL(__kfifo_dma_in_prepare);

extern "C" unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl,
                                                int nents, unsigned int len)
{
    unsigned int l = fifo->in - fifo->out;
    if (len > l)
        len = l;
    return setup_sgl(fifo, sgl, nents, len, fifo->out);
}
EXPORT_SYMBOL(__kfifo_dma_out_prepare);

extern "C" unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    unsigned int max = max_record(recsize);
    return len > max ? max : len;
}
EXPORT_SYMBOL(__kfifo_max_r);

extern "C" unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
    return kfifo_peek_n(fifo, recsize);
}
EXPORT_SYMBOL(__kfifo_len_r);

extern "C" unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len,
                                     size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    // A record goes in whole or not at all, unlike __kfifo_in, which shortens the copy. Its cost
    // is the header plus the data.
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    kfifo_poke_n(fifo, len, recsize);
    kfifo_copy_in(fifo, buf, len, fifo->in + recsize);
    fifo->in += len + recsize;
    return len;
}
EXPORT_SYMBOL(__kfifo_in_r);

extern "C" unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len,
                                           size_t recsize)
{
    if (fifo->in == fifo->out)
        return 0;
    unsigned int n;
    return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}
EXPORT_SYMBOL(__kfifo_out_peek_r);

extern "C" unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len,
                                      size_t recsize)
{
    if (fifo->in == fifo->out)
        return 0;
    unsigned int n;
    len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
    // n, not len: the whole record is consumed even if buf took just its start.
    fifo->out += n + recsize;
    return len;
}
EXPORT_SYMBOL(__kfifo_out_r);

// An empty FIFO has no record to drop: moving `out` past `in` would corrupt it.
extern "C" void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
    if (fifo->in == fifo->out)
        return;
    fifo->out += kfifo_peek_n(fifo, recsize) + recsize;
}
EXPORT_SYMBOL(__kfifo_skip_r);

extern "C" int __kfifo_from_user_r(struct __kfifo *fifo, user_ptr<const void> from,
                                   unsigned long len, unsigned int *copied, size_t recsize)
{
    unsigned int n = __kfifo_max_r(len, recsize);
    if (n + recsize > kfifo_unused(fifo)) {
        *copied = 0;
        return 0;
    }
    kfifo_poke_n(fifo, n, recsize);
    // The header is already in the buffer, but in has not moved, so the next record overwrites it.
    if (kfifo_copy_from_user(fifo, from, n, fifo->in + recsize)) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->in += n + recsize;
    *copied = n;
    return 0;
}
EXPORT_SYMBOL(__kfifo_from_user_r);

extern "C" int __kfifo_to_user_r(struct __kfifo *fifo, user_ptr<void> to, unsigned long len,
                                 unsigned int *copied, size_t recsize)
{
    if (fifo->in == fifo->out) {
        *copied = 0;
        return 0;
    }
    unsigned int n = kfifo_peek_n(fifo, recsize);
    unsigned int l = min_t(unsigned long, len, n);
    if (kfifo_copy_to_user(fifo, to, l, fifo->out + recsize)) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->out += n + recsize;
    *copied = l;
    return 0;
}
EXPORT_SYMBOL(__kfifo_to_user_r);

// Describes the space after the header but does not write the header; __kfifo_dma_in_finish_r does
// that once the length is known. Returns 0 when header and data do not fit together.
extern "C" unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl,
                                                 int nents, unsigned int len, size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->in + recsize);
}
EXPORT_SYMBOL(__kfifo_dma_in_prepare_r);

extern "C" void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    kfifo_poke_n(fifo, len, recsize);
    fifo->in += len + recsize;
}
EXPORT_SYMBOL(__kfifo_dma_in_finish_r);

extern "C" unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl,
                                                  int nents, unsigned int len, size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > fifo->in - fifo->out)
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->out + recsize);
}
EXPORT_SYMBOL(__kfifo_dma_out_prepare_r);

extern "C" void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize)
{
    if (fifo->in == fifo->out)
        return;
    // Reads the length from the header again, so the step covers the whole record whatever length
    // prepare was given.
    fifo->out += kfifo_peek_n(fifo, recsize) + recsize;
}
EXPORT_SYMBOL(__kfifo_dma_out_finish_r);
