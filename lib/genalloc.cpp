// Special-memory pools with lock-free allocation (see include/tovra/genalloc.h).
#include <tovra/genalloc.h>
#include <tovra/bitmap.h>
#include <tovra/bitops.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/export.h>

namespace {

// Claims the bits of mask in one word; -EBUSY if any is already set.
int set_bits_ll(unsigned long *addr, unsigned long mask)
{
    // cmpxchg returns the value it found. If another CPU changed the word, the loop tests the mask
    // again on that fresh value, so changes to unrelated bits cause a retry and not a failure.
    unsigned long val = READ_ONCE(*addr), old;
    do {
        old = val;
        if (val & mask)
            return -EBUSY;
        cpu_relax();
    } while ((val = cmpxchg(addr, old, old | mask)) != old);
    return 0;
}

// Releases the bits of mask in one word; -EBUSY unless all are set.
int clear_bits_ll(unsigned long *addr, unsigned long mask)
{
    unsigned long val = READ_ONCE(*addr), old;
    do {
        old = val;
        // Every bit must still be set before any is cleared, which is how gen_pool_free notices a
        // range that is not fully allocated.
        if ((val & mask) != mask)
            return -EBUSY;
        cpu_relax();
    } while ((val = cmpxchg(addr, old, old & ~mask)) != old);
    return 0;
}

// Both return the number of bits NOT changed (0 on success).
template <int (*op)(unsigned long *, unsigned long)>
unsigned long bitmap_op_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
    // The range is handled word by word, each word atomically but the range as a whole not. With
    // 32-bit words, start 30 and nr 5 give bits 30 and 31 of the first word, then the low 3 bits
    // of the next. On failure the words before the failing one stay changed, and the returned
    // count lets the caller undo exactly those.
    unsigned long *p = map + BIT_WORD(start);
    const unsigned long size = start + nr;
    unsigned long bits = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

    while (nr >= bits) {
        if (op(p, mask))
            return nr;
        nr -= bits;
        bits = BITS_PER_LONG;
        mask = ~0UL;
        p++;
    }
    if (nr) {
        // Still combined with the first-word mask when the range starts and ends in the same word.
        // A range ending on a word boundary has nr 0 here and does not touch the next word.
        mask &= BITMAP_LAST_WORD_MASK(size);
        if (op(p, mask))
            return nr;
    }
    return 0;
}

constexpr auto bitmap_set_ll = bitmap_op_ll<set_bits_ll>;
constexpr auto bitmap_clear_ll = bitmap_op_ll<clear_bits_ll>;

size_t chunk_size(const struct gen_pool_chunk *chunk)
{
    // end_addr is the last byte of the chunk, not one past it, hence the + 1.
    return chunk->end_addr - chunk->start_addr + 1;
}

// Units of 2^order bytes that hold size bytes, without overflowing.
unsigned long size_to_units(size_t size, int order)
{
    // 33 bytes at order 5 give 1 whole unit plus 1 for the remainder, so 2. Adding the unit size
    // before shifting could wrap for a huge size.
    return (size >> order) + ((size & ((1UL << order) - 1)) != 0);
}

} // namespace

extern "C" struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
    // The order is used as a shift count on unsigned long, so it must stay below the word width.
    if (min_alloc_order < 0 || min_alloc_order >= BITS_PER_LONG)
        return nullptr;
    auto *pool = (struct gen_pool *)kmalloc(sizeof(struct gen_pool), GFP_KERNEL);
    if (!pool)
        return nullptr;
    spin_lock_init(&pool->lock);
    INIT_LIST_HEAD(&pool->chunks);
    pool->min_alloc_order = min_alloc_order;
    pool->algo = gen_pool_first_fit;
    pool->data = nullptr;
    return pool;
}
EXPORT_SYMBOL(gen_pool_create);

// A chunk smaller than one unit, or one that would wrap past the end of the
// address space, is refused.
extern "C" int gen_pool_add_virt(struct gen_pool *pool, unsigned long virt, phys_addr_t phys,
                                 size_t size, int nid)
{
    // Rounds down: 100 bytes at order 3 make 12 units, and the last 4 bytes are never handed out.
    // The !nbits test also stops a zero size before size - 1 can matter.
    unsigned long nbits = size >> pool->min_alloc_order;
    if (!nbits || virt + (size - 1) < virt)
        return -EINVAL;
    // Header and bitmap share one allocation, so one kfree releases both. It has to be zeroed
    // because a clear bit means a free unit.
    size_t nbytes = sizeof(struct gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
    auto *chunk = (struct gen_pool_chunk *)kzalloc(nbytes, GFP_KERNEL);
    if (!chunk)
        return -ENOMEM;
    chunk->phys_addr = phys;
    chunk->start_addr = virt;
    chunk->end_addr = virt + size - 1;
    atomic_set(&chunk->avail, (int)size);

    // The lock keeps concurrent adders apart; readers walk the list under RCU without it. The
    // chunk must therefore be filled in before it is linked. It goes to the head, so the newest
    // chunk is searched first.
    spin_guard g(&pool->lock);
    list_add_rcu(&chunk->next_chunk, &pool->chunks);
    return 0;
}
EXPORT_SYMBOL(gen_pool_add_virt);

extern "C" phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
    struct gen_pool_chunk *chunk;
    // All ones is the answer for an address that lies in no chunk.
    phys_addr_t paddr = (phys_addr_t)-1;
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
        if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
            paddr = chunk->phys_addr + (addr - chunk->start_addr);
            break;
        }
    }
    rcu_read_unlock();
    return paddr;
}
EXPORT_SYMBOL(gen_pool_virt_to_phys);

extern "C" void gen_pool_destroy(struct gen_pool *pool)
{
    struct list_head *p, *n;
    // The safe form of the walk is needed because each chunk is freed inside the loop. Nothing
    // here waits for RCU readers, so callers must have stopped using the pool.
    list_for_each_safe(p, n, &pool->chunks) {
        auto *chunk = list_entry(p, struct gen_pool_chunk, next_chunk);
        list_del(&chunk->next_chunk);
        unsigned long end_bit = chunk_size(chunk) >> pool->min_alloc_order;
        // A bit still set means memory from this pool is still in use. find_next_bit returns
        // end_bit when there is none.
        BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit);
        kfree(chunk);
    }
    kfree(pool);
}
EXPORT_SYMBOL(gen_pool_destroy);

extern "C" unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size)
{
    const int order = pool->min_alloc_order;
    if (size == 0)
        return 0;
    unsigned long nbits = size_to_units(size, order);
    // The search function takes the count as unsigned int, so a larger one would be cut short.
    if (nbits > UINT_MAX)
        return 0;

    struct gen_pool_chunk *chunk;
    unsigned long addr = 0;
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
        // A cheap filter only: enough free bytes need not be adjacent, and the counter may lag
        // behind the bitmap. The bitmap decides.
        if (size > (size_t)atomic_read(&chunk->avail))
            continue;
        unsigned long end_bit = chunk_size(chunk) >> order;
        unsigned long start_bit;
        for (;;) {
            // The search only proposes a place and reserves nothing. Another CPU can take it
            // before bitmap_set_ll claims the bits, which is why the search repeats in the same
            // chunk until it either claims a run or finds none.
            start_bit = pool->algo(chunk->bits, end_bit, 0, nbits, pool->data);
            if (start_bit >= end_bit)
                break;
            unsigned long remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
            if (!remain)
                break;
            // Lost a race for some word: give back what was claimed, look again.
            remain = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
            BUG_ON(remain);
        }
        if (start_bit >= end_bit)
            continue;
        // Bit 2 at order 5 is start_addr + 64.
        addr = chunk->start_addr + (start_bit << order);
        // Whole units are charged: 10 bytes at order 5 cost 32. gen_pool_free rounds in the same
        // way, so it must be given a size that comes to the same number of units.
        atomic_sub((int)(nbits << order), &chunk->avail);
        break;
    }
    rcu_read_unlock();
    return addr;
}
EXPORT_SYMBOL(gen_pool_alloc);

extern "C" void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
    if (!pool)
        return nullptr;
    unsigned long vaddr = gen_pool_alloc(pool, size);
    // *dma is written only on success, and dma may be null if the caller does not need it.
    if (vaddr && dma)
        *dma = gen_pool_virt_to_phys(pool, vaddr);
    return (void *)vaddr;
}
EXPORT_SYMBOL(gen_pool_dma_alloc);

extern "C" void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size)
{
    const int order = pool->min_alloc_order;
    unsigned long nbits = size_to_units(size, order);
    struct gen_pool_chunk *chunk;

    if (!size)
        return;
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
        if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
            // Compared by subtraction so that addr + size cannot wrap; size is known to be
            // non-zero here.
            BUG_ON(size - 1 > chunk->end_addr - addr);
            unsigned long start_bit = (addr - chunk->start_addr) >> order;
            // Fatal if any unit in the range is already free. The counter is raised only after the
            // bits are clear.
            BUG_ON(bitmap_clear_ll(chunk->bits, start_bit, nbits));
            atomic_add((int)(nbits << order), &chunk->avail);
            rcu_read_unlock();
            return;
        }
    }
    rcu_read_unlock();
    // Reached only when no chunk contains addr.
    BUG();
}
EXPORT_SYMBOL(gen_pool_free);

extern "C" void gen_pool_for_each_chunk(struct gen_pool *pool,
                                        void (*func)(struct gen_pool *, struct gen_pool_chunk *, void *),
                                        void *data)
{
    struct gen_pool_chunk *chunk;
    rcu_read_lock();
    // func runs inside the RCU read section, so it must not sleep.
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
        func(pool, chunk, data);
    rcu_read_unlock();
}
EXPORT_SYMBOL(gen_pool_for_each_chunk);

extern "C" size_t gen_pool_avail(struct gen_pool *pool)
{
    struct gen_pool_chunk *chunk;
    // Allocations may go on during the walk, so the sum is only a momentary figure.
    size_t avail = 0;
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
        avail += atomic_read(&chunk->avail);
    rcu_read_unlock();
    return avail;
}
EXPORT_SYMBOL(gen_pool_avail);

extern "C" size_t gen_pool_size(struct gen_pool *pool)
{
    struct gen_pool_chunk *chunk;
    size_t size = 0;
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
        size += chunk_size(chunk);
    rcu_read_unlock();
    return size;
}
EXPORT_SYMBOL(gen_pool_size);

extern "C" void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
    rcu_read_lock();
    // Null selects first fit. Ranges already handed out stay valid, since the bitmap alone records
    // them and does not depend on the strategy.
    pool->algo = algo ? algo : gen_pool_first_fit;
    pool->data = data;
    rcu_read_unlock();
}
EXPORT_SYMBOL(gen_pool_set_algo);

extern "C" unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size,
                                            unsigned long start, unsigned int nr, void *data)
{
    // A result of size or more means no run was found, and callers must test for that. The final 0
    // asks for no alignment.
    return bitmap_find_next_zero_area(map, size, start, nr, 0);
}
EXPORT_SYMBOL(gen_pool_first_fit);

// The smallest free run that holds nr bits, the first of equal size.
extern "C" unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size,
                                           unsigned long start, unsigned int nr, void *data)
{
    // size as the result means nothing fits, and size + 1 is longer than any run, so the first
    // candidate is always taken.
    unsigned long start_bit = size;
    unsigned long len = size + 1;
    unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);

    while (index < size) {
        // The nr bits from index are known to be clear, so the search for the end of the run
        // starts after them. For runs of 3, 5 and 2 bits at 0, 4 and 10 with nr 2, the lengths
        // seen are 3, 5 and 2, and the result is 10.
        unsigned long next_bit = find_next_bit(map, size, index + nr);
        if (next_bit - index < len) {
            len = next_bit - index;
            start_bit = index;
            // An exact fit cannot be beaten, so the rest of the map is not searched.
            if (len == nr)
                return start_bit;
        }
        // next_bit is in use or is the end of the map, so the next run can start no earlier than
        // the bit after it.
        index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
    }
    return start_bit;
}
EXPORT_SYMBOL(gen_pool_best_fit);
