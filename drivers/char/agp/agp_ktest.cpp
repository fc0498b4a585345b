// AGP over a crafted bridge in the fake PCI domain: an AGP 3.0 host bridge
// run by the generic operations with a one-level table, and an AGP card.
// Covers registration, the table as written, binding bounds, TLB flushes,
// memory accounting, mode negotiation and the device file's ioctls.
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/kdev_t.h>
#include <tovra/kthread.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/module.h>
#include <tovra/new.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/agpgart.h>
#include "agp.h"
#include "../../pci/fake_domain_ktest.h"
#include "../../../mm/borrowed_space_ktest.h"

namespace {

// Builds a fake PCI domain with a host bridge and a card, registers the bridge with the AGP core,
// and compares what the core writes to config space and to the table with expected values. The rig
// does the set-up and tear-down, while agp_open_file drives the device file by calling agp_fops
// directly, with ioctl arguments placed in a borrowed user address space. The tests share globals
// with the core, among them agp_bridge, agp_memory_reserved and agp_fe, so a test that changes the
// reservation sets it back to 0. A bridge is removed, then put, and only after that are its PCI
// device and the domain released.
constexpr u8 CAP = 0x40;
constexpr u16 BRIDGE_VENDOR = 0x1234, BRIDGE_DEVICE = 0xa9a0;
constexpr u64 APER_BASE = 0x80000000ull;

// Largest first; the first row's table is larger than any allocation can
// be, so creation falls back to the 8 MiB row.
const struct aper_size_info_16 test_sizes[] = {
    { 4096, 1048576, 12, 0x000 },
    { 8, 2048, 1, 0xF3E },
    { 4, 1024, 0, 0xF3F },
};
// Bit 0 is or-ed into each entry written, so a page at 0x12345000 is expected in the table as
// 0x12345001.
const struct gatt_mask test_masks[] = { { 0x1, 0 } };

// Counts calls of the driver's flush hook. The rig zeroes it before registration, so a count of 1
// after the first bind also shows that registration did not use the hook.
int tlb_flushes;
// Set by the latest rig and meant for use while that rig lives. Through them the tests read and
// alter config space behind the core's back.
struct fake_fn *bridge_fn, *vga_fn;

// Counts, then still does the generic flush, because the binding test also checks that the flush
// leaves the control register's enable bits set.
void count_flush(struct agp_memory *mem)
{
    tlb_flushes++;
    agp3_generic_tlbflush(mem);
}

// The two batch page hooks are null, so pages come and go through the single-page hooks. The
// memory test copies this driver and fills the batch hooks in to cover the other path. With
// needs_scratch_page set, unbound entries point at a scratch page, which counts as one page in
// current_memory_agp.
struct agp_bridge_driver test_driver = {
    .owner = nullptr,
    .aperture_sizes = test_sizes,
    .num_aperture_sizes = 3,
    .size_type = U16_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = true,
    .masks = test_masks,
    .fetch_size = agp3_generic_fetch_size,
    .configure = agp3_generic_configure,
    .agp_enable = agp_generic_enable,
    .cleanup = agp3_generic_cleanup,
    .tlb_flush = count_flush,
    .mask_memory = agp_generic_mask_memory,
    .cache_flush = global_cache_flush,
    .create_gatt_table = agp_generic_create_gatt_table,
    .free_gatt_table = agp_generic_free_gatt_table,
    .insert_memory = agp_generic_insert_memory,
    .remove_memory = agp_generic_remove_memory,
    .alloc_by_type = agp_generic_alloc_by_type,
    .free_by_type = agp_generic_free_by_type,
    .agp_alloc_page = agp_generic_alloc_page,
    .agp_alloc_pages = nullptr,
    .agp_destroy_page = agp_generic_destroy_page,
    .agp_destroy_pages = nullptr,
    .agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

// Reads the fake function's stored bytes directly instead of going through PCI config accessors.
// It takes four bytes, so a check of a 16-bit register such as AGPAPSIZE has to mask off its
// neighbour.
u32 cfg32(struct fake_fn *f, int where)
{
    u32 v;
    memcpy(&v, &f->cfg[where], 4);
    return v;
}

// A domain of the bridge and a card, scanned, with the bridge registered.
struct rig {
    struct pci_bus *bus = nullptr;
    struct pci_dev *dev = nullptr;
    struct agp_bridge_data *bridge = nullptr;
    // Stays -1 when set-up stops before agp_add_bridge is reached, which tells a broken fixture
    // from a refused registration in the failure message.
    int add_result = -1;

    // Each failed step returns early and leaves bridge null, so ok() is the one test a caller
    // needs. The members set so far stay set, and the destructor undoes just those.
    explicit rig(u32 bridge_stat = 0x1F000217, u32 vga_stat = 0x1F000217, u32 cap_header = 0x00200000)
    {
        if (!new_domain())
            return;
        bridge_fn = add_fn(0, 0, 0, BRIDGE_VENDOR, BRIDGE_DEVICE, 0x060000, 0);
        set_bar(bridge_fn, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, 8 << 20, APER_BASE);
        add_cap(bridge_fn, CAP, PCI_CAP_ID_AGP, 0);
        // Replaces the whole header that add_cap wrote. The low byte is the capability id, the
        // next pointer becomes 0 and ends the list, and 0x00200000 puts version 2.0 in the bits
        // above.
        put32(&bridge_fn->cfg[CAP], PCI_CAP_ID_AGP | cap_header);
        put32(&bridge_fn->cfg[CAP + AGPSTAT], bridge_stat);
        // 0x000 is the size value of the first row in test_sizes, so sizing starts at the 4096 MiB
        // row and the fallback to the 8 MiB row is exercised by every rig that registers.
        put16(&bridge_fn->cfg[CAP + AGPAPSIZE], 0x000);
        vga_fn = add_fn(0, 1, 0, 0x1234, 0xa9a1, 0x030000, 0);
        add_cap(vga_fn, CAP, PCI_CAP_ID_AGP, 0);
        put32(&vga_fn->cfg[CAP + AGPSTAT], vga_stat);
        bus = scan_fake_domain();
        if (!bus)
            return;
        dev = fake_dev(0, 0, 0);
        if (!dev)
            return;
        bridge = agp_alloc_bridge();
        if (!bridge)
            return;
        bridge->driver = &test_driver;
        bridge->dev = dev;
        bridge->capndx = CAP;
        bridge->mode = bridge_stat;
        // Has to come before agp_add_bridge, or flushes made during registration would go unseen.
        tlb_flushes = 0;
        add_result = agp_add_bridge(bridge);
        // After a failed registration the pointer is dropped, so the destructor neither removes
        // nor puts the record. The other failed registrations in these tests treat the record the
        // same way.
        if (add_result)
            bridge = nullptr;
    }
    // Undoes the constructor in reverse: the bridge goes while its PCI device still exists, the
    // device reference is given back before the bus is removed, and the domain's memory is freed
    // last. A test that removes the bridge itself must set bridge to null first, or it would be
    // removed twice.
    ~rig()
    {
        if (bridge) {
            agp_remove_bridge(bridge);
            agp_put_bridge(bridge);
        }
        if (dev)
            pci_dev_put(dev);
        if (bus)
            remove_fake_domain(bus);
        vfree(fd);
        fd = nullptr;
    }
    bool ok() const { return bridge != nullptr; }
    // Takes no bounds check: i must be below 2048 for the 8 MiB row, and the bridge must still be
    // registered, since removal frees the table.
    u32 entry(long i) const { return bridge->gatt_table[i]; }
};

} // namespace

KTEST(agp, registration_programs_the_bridge_and_falls_back_to_a_smaller_table)
{
    rig r;
    KASSERT(r.ok(), "agp_add_bridge gave %d", r.add_result);
    struct agp_bridge_data *b = r.bridge;
    KEXPECT(agp_bridge == b);
    KEXPECT_EQ(b->aperture_size_idx, 1, "the 4 GiB table cannot be had: the 8 MiB row");
    KEXPECT(b->current_size == &test_sizes[1]);
    // The register started as 0x000, so reading 0xF3E shows that the fallback row was also
    // programmed into the bridge, not just recorded in the bridge structure.
    KEXPECT_EQ(cfg32(bridge_fn, CAP + AGPAPSIZE) & 0xffff, 0xF3Eu);
    KEXPECT_EQ(cfg32(bridge_fn, CAP + AGPGARTLO), (u32)b->gatt_bus_addr);
    // The mask 0x180 covers two enable bits, one for the TLB and one for the aperture, and both
    // must be on.
    KEXPECT_EQ(cfg32(bridge_fn, CAP + AGPCTRL) & 0x180, 0x180u);
    KEXPECT_EQ(b->gart_bus_addr, (unsigned long)APER_BASE);
    KEXPECT_EQ(b->scratch_page, (unsigned long)b->scratch_page_dma | 1ul);
    // Holds the index of the first wrong entry, so a bad table gives one failure that names the
    // entry and not up to 2048 of them.
    int stray = -1;
    for (int i = 0; i < 2048 && stray < 0; i++)
        if (r.entry(i) != (u32)b->scratch_page)
            stray = i;
    KEXPECT_EQ(stray, -1, "every entry points at the scratch page");
    KEXPECT_EQ(agp_num_entries(), 2048);
    // The reservation is in bytes: 1 MiB is 256 pages of 4 KiB, which leaves 1792 of the 2048
    // entries. It stays set over agp_copy_info, so the reported aperture is 8 - 1 = 7 MiB.
    agp_memory_reserved = 1 << 20;
    KEXPECT_EQ(agp_num_entries(), 2048 - 256);
    struct agp_kern_info info;
    KEXPECT_EQ(agp_copy_info(b, &info), 0);
    KEXPECT_EQ(info.aper_size, (size_t)7);
    // This is a global of the core, so a value left here would shrink the aperture for the tests
    // that follow.
    agp_memory_reserved = 0;
    // The mask strips bits that callers should not see. None of them is set in 0x1F000217, so the
    // mode is expected to come back unchanged.
    KEXPECT_EQ(info.mode, 0x1F000217ul & ~0x00FFFCC8ul);

    // A second registration that cannot size its aperture leaves nothing.
    struct agp_bridge_data *other = agp_alloc_bridge();
    KASSERT(other);
    other->driver = &test_driver;
    other->dev = r.dev;
    other->capndx = CAP;
    // 0x123 is the size value of no row in test_sizes, so the size lookup finds nothing and
    // registration must fail before it touches the list of bridges.
    put16(&bridge_fn->cfg[CAP + AGPAPSIZE], 0x123);
    KEXPECT_EQ(agp_add_bridge(other), -EINVAL);
    KEXPECT(agp_bridge == b && list_is_singular(&agp_bridges));
    // Both records share one PCI function, so the first bridge's real size value has to be put
    // back before that bridge is used again.
    put16(&bridge_fn->cfg[CAP + AGPAPSIZE], 0xF3E);

    struct agp_bridge_data *noirq = agp_alloc_bridge();
    KASSERT(noirq);
    noirq->driver = &test_driver;
    KEXPECT_EQ(agp_add_bridge(noirq), -EINVAL, "no PCI function");

    // Removal switches the aperture off and frees the table and the key list, but the record
    // itself stays readable until agp_put_bridge. That is why b can still be inspected on the next
    // lines.
    agp_remove_bridge(b);
    KEXPECT_EQ(cfg32(bridge_fn, CAP + AGPCTRL) & AGPCTRL_APERENB, 0u);
    KEXPECT(b->gatt_table == nullptr && b->key_list == nullptr);
    agp_put_bridge(b);
    r.bridge = nullptr;
    KEXPECT(agp_bridge == nullptr);
}

KTEST(agp, binding_writes_entries_in_bounds_and_flushes)
{
    rig r;
    KASSERT(r.ok(), "agp_add_bridge gave %d", r.add_result);
    struct agp_bridge_data *b = r.bridge;
    struct agp_memory *a = agp_allocate_memory(b, 4, 0);
    struct agp_memory *c = agp_allocate_memory(b, 2, 0);
    KASSERT(a && c);
    KEXPECT_NE(a->key, c->key);
    // Four pages at 10 fill entries 10 to 13. Entries 9 and 14 are checked afterwards to catch a
    // write that is off by one at either end.
    KEXPECT_EQ(agp_bind_memory(a, 10), 0);
    KEXPECT_EQ(tlb_flushes, 1);
    KEXPECT_EQ(cfg32(bridge_fn, CAP + AGPCTRL) & 0x180, 0x180u, "TLB enable restored");
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(r.entry(10 + i), (u32)page_to_phys(a->pages[i]) | 1u, "entry %d", 10 + i);
    KEXPECT_EQ(r.entry(9), (u32)b->scratch_page);
    KEXPECT_EQ(r.entry(14), (u32)b->scratch_page);

    // The block c has two pages, so 12 covers entries 12 and 13, both taken, while 9 covers 9 and
    // 10 and clashes only at its last entry. Starting at 2047 would need entry 2048, one past the
    // table. The large positive and negative starts would go wrong if the range sum were allowed
    // to overflow.
    struct {
        long pg_start;
        int result;
    } bad[] = {
        { 12, -EBUSY },         // over a bound block
        { 9, -EBUSY },
        { 2047, -EINVAL },      // runs past the table
        { -1, -EINVAL },
        { 0x7fffffff, -EINVAL },
        { -0x7fffffff, -EINVAL },
    };
    for (auto &t : bad) {
        KEXPECT_EQ(agp_bind_memory(c, t.pg_start), t.result, "pg_start %ld", t.pg_start);
        KEXPECT(!c->is_bound);
    }
    KEXPECT_EQ(r.entry(2047), (u32)b->scratch_page, "nothing written past the range");
    // Still the one flush of the first bind: a refused bind must leave the hardware alone.
    KEXPECT_EQ(tlb_flushes, 1);
    KEXPECT_EQ(agp_bind_memory(a, 20), -EINVAL, "already bound");
    KEXPECT_EQ(agp_bind_memory(c, 2046), 0, "the last two entries");

    // Set only after c is bound at 2046, since that start lies inside the reserved part and would
    // now be refused.
    agp_memory_reserved = 1 << 20;
    struct agp_memory *d = agp_allocate_memory(b, 1, 0);
    KASSERT(d);
    // With 256 entries reserved the usable ones end at 1791. The one-page block is refused at 1792
    // and accepted at 1791.
    KEXPECT_EQ(agp_bind_memory(d, 2048 - 256), -EINVAL, "reserved entries");
    KEXPECT_EQ(agp_bind_memory(d, 2048 - 257), 0);
    agp_memory_reserved = 0;

    KEXPECT_EQ(agp_unbind_memory(a), 0);
    KEXPECT_EQ(agp_unbind_memory(a), -EINVAL, "not bound");
    for (int i = 10; i < 14; i++)
        KEXPECT_EQ(r.entry(i), (u32)b->scratch_page, "entry %d", i);
    KEXPECT_EQ(agp_unbind_memory(c), 0);
    // Entries that hold the scratch page count as free, so the place that the first block left can
    // be taken again.
    KEXPECT_EQ(agp_bind_memory(c, 12), 0, "over scratch entries");
    // Freeing bound blocks unbinds them first.
    int used = atomic_read(&b->current_memory_agp);
    agp_free_memory(c);
    agp_free_memory(d);
    agp_free_memory(a);
    KEXPECT_EQ(r.entry(12), (u32)b->scratch_page);
    KEXPECT_EQ(r.entry(2048 - 257), (u32)b->scratch_page);
    KEXPECT_EQ(atomic_read(&b->current_memory_agp), used - 7);
    KEXPECT(list_empty(&b->mapped_list));
}

KTEST(agp, memory_limits_keys_and_exclusive_use)
{
    // The limit is computed in pages, hence the factor 256 for MiB. The allowed share grows with
    // memory: 24 MiB allows 3, an eighth, while 4096 MiB allows 3932. At 8192 MiB the limit keeps
    // rising and does not stop at the 4096 MiB figure, and no memory gives a limit of zero.
    struct {
        unsigned long mib;
        int limit_mib;
    } limits[] = { { 24, 3 }, { 96, 62 }, { 768, 691 }, { 4096, 3932 }, { 8192, 7956 }, { 0, 0 } };
    for (auto &l : limits)
        KEXPECT_EQ(agp_memory_limit_pages(l.mib * 256), l.limit_mib * 256, "%lu MiB", l.mib);

    rig r;
    KASSERT(r.ok(), "agp_add_bridge gave %d", r.add_result);
    struct agp_bridge_data *b = r.bridge;
    int used = atomic_read(&b->current_memory_agp);
    KEXPECT_EQ(used, 1, "the scratch page");
    // With one page in use the limit becomes 4, so a request for 4 pages would reach 5 and fail,
    // while one for 3 lands exactly on the limit.
    b->max_memory_agp = used + 3;
    KEXPECT(agp_allocate_memory(b, 4, 0) == nullptr, "one page past the limit");
    // The largest size_t added to the one page in use would wrap to 0 and pass a plain sum check,
    // so the limit test must allow for overflow.
    KEXPECT(agp_allocate_memory(b, (size_t)-1, 0) == nullptr);
    struct agp_memory *m = agp_allocate_memory(b, 3, 0);
    KEXPECT(m != nullptr, "exactly at the limit");
    agp_free_memory(m);
    KEXPECT_EQ(atomic_read(&b->current_memory_agp), used);

    // A block of this type gets its page array but no pages, so page_count is 0. Binding it
    // succeeds without writing entries.
    struct agp_memory *u = agp_allocate_memory(b, 2, 0x10000);
    KASSERT(u);
    KEXPECT(u->pages != nullptr && u->page_count == 0 && u->type == 0x10000u);
    KEXPECT_EQ(agp_bind_memory(u, 0), 0, "no pages: nothing to write");
    agp_free_memory(u);
    KEXPECT(agp_allocate_memory(b, 2, 0x8000) == nullptr, "the driver has no such type");

    // Every key taken: no block.
    memset(b->key_list, 0xff, AGP_MAX_KEYS / 8);
    KEXPECT(agp_allocate_memory(b, 1, 0) == nullptr);
    KEXPECT(agp_allocate_memory(b, 1, 0x10000) == nullptr);
    KEXPECT_EQ(atomic_read(&b->current_memory_agp), used);
    // Frees only the highest key, to check that the search reaches the last bit of the bitmap and
    // that the key is AGP_MAX_KEYS - 1.
    clear_bit(AGP_MAX_KEYS - 1, b->key_list);
    m = agp_allocate_memory(b, 1, 0);
    KASSERT(m);
    KEXPECT_EQ(m->key, AGP_MAX_KEYS - 1);
    agp_free_memory(m);
    // One past the end and a negative key must be ignored, as neither has a bit in the bitmap.
    agp_free_key(AGP_MAX_KEYS);
    agp_free_key(-1);
    // Clears the bits set by hand above. Without this the later allocations in this test would
    // find no key, and the first block would not get key 0.
    memset(b->key_list, 0, AGP_MAX_KEYS / 8);

    // A block of a second bridge gives its key back to that bridge.
    struct agp_bridge_driver second_driver = test_driver;
    second_driver.agp_alloc_pages = agp_generic_alloc_pages;
    second_driver.agp_destroy_pages = agp_generic_destroy_pages;
    // Never registered: it carries just what allocating and freeing need, namely a driver, a limit
    // and a key list. Its block is not bound, so the record needs no table.
    struct agp_bridge_data second = {};
    second.driver = &second_driver;
    second.max_memory_agp = 4;
    second.key_list = (unsigned long *)vzalloc(AGP_MAX_KEYS / 8);
    KASSERT(second.key_list);
    struct agp_memory *first_block = agp_allocate_memory(b, 1, 0);
    struct agp_memory *second_block = agp_allocate_memory(&second, 1, 0);
    KEXPECT(first_block && second_block);
    if (first_block && second_block) {
        // Each bridge numbers its blocks from its own bitmap, so both get key 0. That makes the
        // next checks meaningful: clearing bit 0 in the wrong bitmap would be seen on both sides.
        KEXPECT(first_block->key == 0 && second_block->key == 0);
        agp_free_memory(second_block);
        KEXPECT(!test_bit(0, second.key_list), "the second bridge's key given back");
        KEXPECT(test_bit(0, b->key_list), "the first bridge's block keeps its key");
        KEXPECT_EQ(atomic_read(&second.current_memory_agp), 0);
    }
    agp_free_memory(first_block);
    vfree(second.key_list);
    KEXPECT_EQ(atomic_read(&b->current_memory_agp), used);

    // A null device yields the registered bridge. Holding it is exclusive, so the second call
    // gives null until agp_backend_release.
    KEXPECT(agp_backend_acquire(nullptr) == b);
    KEXPECT(agp_backend_acquire(nullptr) == nullptr, "already held");
    agp_backend_release(b);
    KEXPECT(agp_backend_acquire(nullptr) == b);
    agp_backend_release(b);
}

namespace {
constexpr int ROUNDS = 20000;

// Shared by the acquirer threads and the test that starts them. It lives on the test's stack, so
// the test may not return before done has reached the number of threads.
struct race {
    atomic_t go;
    // Holders at this moment, as the threads count them. Exclusive use means that an increment
    // always gives 1.
    atomic_t holders;
    atomic_t overlaps;
    atomic_t wins;
    atomic_t done;
};

// Takes and gives back the bridge over and over: never two holders at once.
int acquirer(void *p)
{
    auto *rc = (struct race *)p;
    // Spins until the test has started every thread, so that they contend with each other from the
    // first round.
    while (!atomic_read(&rc->go))
        cpu_relax();
    for (int i = 0; i < ROUNDS; i++) {
        struct agp_bridge_data *b = agp_backend_acquire(nullptr);
        // A lost attempt uses up a round too, so a thread ends after ROUNDS tries even if it never
        // gets the bridge.
        if (!b)
            continue;
        if (atomic_inc_return(&rc->holders) != 1)
            atomic_inc(&rc->overlaps);
        atomic_inc(&rc->wins);
        // Must come before the release. The other way round, the next holder could raise the count
        // to 2 before this thread lowered it, and a proper handover would be reported as an
        // overlap.
        atomic_dec(&rc->holders);
        agp_backend_release(b);
    }
    // The last access to the shared record, since the test may leave its stack frame once all
    // threads have done this.
    atomic_inc(&rc->done);
    return 0;
}
} // namespace

KTEST(agp, one_cpu_at_a_time_holds_the_bridge)
{
    rig r;
    KASSERT(r.ok(), "agp_add_bridge gave %d", r.add_result);
    struct race rc;
    memset(&rc, 0, sizeof rc);
    int n = 0;
    int cpu;
    for_each_online_cpu(cpu) {
        struct task_struct *t = kthread_create(acquirer, &rc, "agp-acq/%d", cpu);
        KASSERT(!IS_ERR(t));
        // Binding has to happen before the thread is woken. With one thread on each online CPU the
        // attempts can run truly in parallel.
        kthread_bind(t, (unsigned int)cpu);
        wake_up_process(t);
        n++;
    }
    atomic_set(&rc.go, 1);
    // Gives up the CPU while waiting, because the acquirer bound to this same CPU needs it to
    // finish.
    while (atomic_read(&rc.done) < n)
        schedule();
    KEXPECT_EQ(atomic_read(&rc.overlaps), 0, "of %d CPUs", n);
    // Zero overlaps would also result if nobody ever got the bridge, so at least one success is
    // required.
    KEXPECT(atomic_read(&rc.wins) > 0);
    KEXPECT_EQ(atomic_read(&r.bridge->agp_in_use), 0);
}

KTEST(agp, mode_negotiation_table)
{
    // Each row gives the bridge's status, the card's status, the mode asked for, the errata flags
    // and the mode expected, with a console message where one is due. In the first row all sides
    // offer rates 0x7 and the highest, 0x4, is kept, while 0x200 is dropped because the request
    // lacks it. In the third, the card's 0x07 in the top byte wins as the smaller, and 0x10 goes
    // because the card does not have it.
    struct {
        u32 bridge, vga, request;
        int errata;
        u32 want;
        const char *message;
    } cases[] = {
        // AGP 2: the highest common rate, fast writes only where all have them.
        { 0x1F000217, 0x1F000217, 0x1F000017, 0, 0x1F000014, nullptr },
        { 0x1F000217, 0x1F000217, 0x1F000017, AGP_ERRATA_1X, 0x1F000001, nullptr },
        { 0x1F000217, 0x07000207, 0x1F000217, 0, 0x07000204, nullptr },
        { 0x1F000217, 0x1F000213, 0x1F000213, AGP_ERRATA_FASTWRITES | AGP_ERRATA_SBA,
          0x1F000002, nullptr },
        // Asking for 4x only of a card without it leaves no rate.
        { 0x1F000217, 0x1F000213, 0x1F000217, 0, 0x1F000210, nullptr },
        { 0x1F000204, 0x1F000203, 0x1F000003, 0, 0x1F000002, "claims to only support x4" },
        { 0x1F000207, 0x1F000207, 0x1F000000, 0, 0x1F000001, "tried to set rate=x0" },
        { 0x1F000207, 0x1F000207, 0x1F010207, 0, 0x1F000204, "reserved bits set (10000)" },
        // AGP 3 mode: 0x1 is 4x and 0x2 is 8x.
        { 0x1F00020B, 0x1F00020B, 0x1F00000A, 0, 0x1F00020A, nullptr },
        { 0x1F00020B, 0x1F000209, 0x1F00000A, 0, 0x1F000209, "graphic card not capable" },
        { 0x1F000209, 0x1F00020B, 0x1F00000A, 0, 0x1F000209, "bridge not capable" },
        { 0x1F00020B, 0x1F00020B, 0x1F000002, 0, 0x1F000209, "broken AGP2 flags" },
        // The larger request size, the shorter calibration, side-band always.
        { 0x1F00600B, 0x1F00A80B, 0x1F000009, 0, 0x1F00A209, nullptr },
    };
    for (auto &c : cases) {
        // A new domain for each row, since both status values are written to config space when the
        // rig is built.
        rig r(c.bridge, c.vga);
        KASSERT(r.ok(), "agp_add_bridge gave %d", r.add_result);
        r.bridge->flags = c.errata;
        // Starts after registration, so messages printed while the rig was built cannot satisfy
        // the check.
        ktest_console_capture cap;
        u32 got = agp_collect_device_status(r.bridge, c.request, c.bridge);
        KEXPECT_EQ(got, c.want, "bridge %x card %x request %x", c.bridge, c.vga, c.request);
        if (c.message)
            KEXPECT(cap.contains(c.message), "request %x: \"%s\"", c.request, c.message);
        cap.finish();
    }
}

KTEST(agp, enabling_commands_every_agp_device)
{
    rig r(0x1F000217, 0x1F000217, 0x00200000);
    KASSERT(r.ok(), "agp_add_bridge gave %d", r.add_result);
    agp_enable(r.bridge, 0x1F000017);
    // The request negotiates to 0x1F000014, as in the first row of the table above, and the
    // command adds the enable bit 0x100. Card and bridge must get the same value.
    KEXPECT_EQ(cfg32(vga_fn, CAP + AGPCMD), 0x1F000114u);
    KEXPECT_EQ(cfg32(bridge_fn, CAP + AGPCMD), 0x1F000114u);
    KEXPECT_EQ(r.bridge->major_version, 2);

    // No card with an AGP capability: nothing is commanded.
    put32(&vga_fn->cfg[CAP + AGPCMD], 0);
    put32(&bridge_fn->cfg[CAP + AGPCMD], 0);
    // Empties the card's capability list, so a search for its AGP capability fails. The command
    // registers were zeroed first, which makes any write show up.
    vga_fn->cfg[PCI_CAPABILITY_LIST] = 0;
    agp_enable(r.bridge, 0x1F000017);
    KEXPECT_EQ(cfg32(bridge_fn, CAP + AGPCMD), 0u);
    vga_fn->cfg[PCI_CAPABILITY_LIST] = CAP;

    // An AGP 3.0 bridge that runs in legacy mode.
    r.bridge->major_version = 3;
    r.bridge->minor_version = 0;
    put32(&bridge_fn->cfg[CAP + AGPSTAT], 0x1F001C17);
    put32(&vga_fn->cfg[CAP + AGPSTAT], 0x1F001C17);
    agp_enable(r.bridge, 0x1F000017);
    KEXPECT_EQ(cfg32(vga_fn, CAP + AGPCMD), 0x1F000114u, "calibration cleared");
    KEXPECT(cfg32(bridge_fn, CAP + AGPCTRL) & AGPCTRL_LEGACY);
}

namespace {

// An open file of /dev/agpgart of the calling thread.
struct agp_open_file {
    struct inode inode;
    struct file file;
    int open_result;
    agp_open_file()
    {
        memset(&inode, 0, sizeof inode);
        memset(&file, 0, sizeof file);
        // Major 10 is the misc character devices, and the minor selects the AGP device within it.
        inode.i_rdev = MKDEV(10, AGPGART_MINOR);
        open_result = agp_fops.open(&inode, &file);
    }
    ~agp_open_file()
    {
        // A file whose open failed must not be released, as nothing was set up for it.
        if (!open_result)
            agp_fops.release(&inode, &file);
    }
    long ioctl(unsigned int cmd, unsigned long arg = 0)
    {
        return agp_fops.unlocked_ioctl(&file, cmd, arg);
    }
};

} // namespace

KTEST(agp, device_file_ioctls_and_bad_input)
{
    rig r;
    KASSERT(r.ok(), "agp_add_bridge gave %d", r.add_result);
    struct agp_bridge_data *b = r.bridge;
    mm_ktest::borrowed_space s;
    KASSERT(s.mm);
    unsigned long ua = vm_mmap(nullptr, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, 0);
    // vm_mmap reports failure as an error code cast to a very large address, so a result below
    // TASK_SIZE means success.
    KASSERT(ua < TASK_SIZE);
    int baseline = atomic_read(&b->current_memory_agp);

    {
        auto *f = (agp_open_file *)kzalloc(sizeof(agp_open_file), GFP_KERNEL);
        auto *g = (agp_open_file *)kzalloc(sizeof(agp_open_file), GFP_KERNEL);
        KASSERT(f && g);
        new (f) agp_open_file();
        new (g) agp_open_file();
        KASSERT(f->open_result == 0 && g->open_result == 0);
        KEXPECT_EQ(f->ioctl(AGPIOC_INFO, ua), (long)-EINVAL, "before an acquire");
        KEXPECT_EQ(f->ioctl(AGPIOC_ACQUIRE), 0L);
        KEXPECT_EQ(g->ioctl(AGPIOC_ACQUIRE), (long)-EBUSY);
        KEXPECT_EQ(g->ioctl(AGPIOC_INFO, ua), (long)-EPERM, "not the controller's file");
        KEXPECT(agp_backend_acquire(nullptr) == nullptr, "held through the device");

        KEXPECT_EQ(f->ioctl(AGPIOC_INFO, ua), 0L);
        struct agp_info info;
        KASSERT(!copy_from_user(&info, user_ptr<const void>(ua), sizeof info));
        // The vendor sits in the low half and the device in the high half: 0xa9a01234.
        KEXPECT_EQ(info.bridge_id, (u32)BRIDGE_VENDOR | (u32)BRIDGE_DEVICE << 16);
        KEXPECT_EQ(info.aper_size, 8u);
        KEXPECT_EQ(info.aper_base, (u32)APER_BASE);
        KEXPECT_EQ(info.version.minor, 103);
        KEXPECT_EQ(info.pg_used, (u32)baseline);

        // The core grants type 0x10000 to kernel callers, as the memory test shows, but the ioctl
        // must refuse it.
        struct agp_allocate al = { 0, 4, 0x10000, 0 };
        KASSERT(!copy_to_user(user_ptr<void>(ua), &al, sizeof al));
        KEXPECT_EQ(f->ioctl(AGPIOC_ALLOCATE, ua), (long)-EINVAL, "user type");
        al.type = 0;
        KASSERT(!copy_to_user(user_ptr<void>(ua), &al, sizeof al));
        KEXPECT_EQ(f->ioctl(AGPIOC_ALLOCATE, ua), 0L);
        KASSERT(!copy_from_user(&al, user_ptr<const void>(ua), sizeof al));
        int key1 = al.key;
        // The request in user memory still asks for 4 pages but now carries the first key. The
        // call must overwrite that with a new key.
        KEXPECT_EQ(f->ioctl(AGPIOC_ALLOCATE, ua), 0L);
        KASSERT(!copy_from_user(&al, user_ptr<const void>(ua), sizeof al));
        int key2 = al.key;
        KEXPECT_NE(key1, key2);
        // The structure starts 8 bytes below the end of user space and runs past it, so the copy
        // has to fail.
        KEXPECT_EQ(f->ioctl(AGPIOC_ALLOCATE, TASK_SIZE - 8), (long)-EFAULT);

        // The rows build on each other. The first binds key1 to entries 0 to 3, which the next two
        // need. The refusals must leave key2 unbound, or the last row would fail. Starting at 2045
        // needs an entry past 2047, while 2044 ends exactly there.
        struct {
            int key, pg_start;
            long result;
        } binds[] = {
            { key1, 0, 0 },
            { key1, 100, -EINVAL },     // already bound
            { key2, 2, -EBUSY },        // overlaps
            { key2, 2045, -EINVAL },    // past the aperture
            { key2, -4, -EINVAL },
            { 77777, 8, -EINVAL },      // unknown key
            { key2, 2044, 0 },
        };
        for (auto &t : binds) {
            struct agp_bind bd = { t.key, t.pg_start };
            KASSERT(!copy_to_user(user_ptr<void>(ua), &bd, sizeof bd));
            KEXPECT_EQ(f->ioctl(AGPIOC_BIND, ua), t.result, "key %d at %d", t.key, t.pg_start);
        }
        KEXPECT_NE(r.entry(0), (u32)b->scratch_page);
        KEXPECT_NE(r.entry(2047), (u32)b->scratch_page);
        KEXPECT_EQ(f->ioctl(AGPIOC_BIND, TASK_SIZE - 4), (long)-EFAULT);

        struct agp_region rg = { 4242, 16384, (u32)(ua + PAGE_SIZE) };
        KASSERT(!copy_to_user(user_ptr<void>(ua), &rg, sizeof rg));
        KEXPECT_EQ(f->ioctl(AGPIOC_RESERVE, ua), (long)-EINVAL);
        // A second oversized count, this time refused with -EFAULT where 16384 gave -EINVAL. The
        // test pins both error codes.
        rg.seg_count = 357913941;
        KASSERT(!copy_to_user(user_ptr<void>(ua), &rg, sizeof rg));
        KEXPECT_EQ(f->ioctl(AGPIOC_RESERVE, ua), (long)-EFAULT);
        struct agp_segment seg = { 0, 4, 3 };
        KASSERT(!copy_to_user(user_ptr<void>(ua + PAGE_SIZE), &seg, sizeof seg));
        // One valid segment registers process 4242 as a client. The same call with a count of 0
        // drops that client, as num_clients shows.
        rg.seg_count = 1;
        KASSERT(!copy_to_user(user_ptr<void>(ua), &rg, sizeof rg));
        KEXPECT_EQ(f->ioctl(AGPIOC_RESERVE, ua), 0L);
        KEXPECT_EQ(agp_fe.current_controller->num_clients, 1);
        rg.seg_count = 0;
        KASSERT(!copy_to_user(user_ptr<void>(ua), &rg, sizeof rg));
        KEXPECT_EQ(f->ioctl(AGPIOC_RESERVE, ua), 0L);
        KEXPECT_EQ(agp_fe.current_controller->num_clients, 0);

        KEXPECT_EQ(f->ioctl(AGPIOC_PROTECT, ua), (long)-EINVAL);
        KEXPECT_EQ(f->ioctl(0x4120), (long)-ENOTTY);
        KEXPECT_EQ(f->ioctl(AGPIOC_DEALLOCATE, 99999), (long)-EINVAL);

        struct agp_unbind ub = { key1, 0 };
        KASSERT(!copy_to_user(user_ptr<void>(ua), &ub, sizeof ub));
        KEXPECT_EQ(f->ioctl(AGPIOC_UNBIND, ua), 0L);
        KEXPECT_EQ(f->ioctl(AGPIOC_UNBIND, ua), (long)-EINVAL, "not bound");
        KEXPECT_EQ(r.entry(0), (u32)b->scratch_page);
        KEXPECT_EQ(f->ioctl(AGPIOC_DEALLOCATE, (unsigned long)key1), 0L);
        KEXPECT_EQ(f->ioctl(AGPIOC_DEALLOCATE, (unsigned long)key1), (long)-EINVAL);

        // Released and taken again: the pool stays with the controller.
        KEXPECT_EQ(f->ioctl(AGPIOC_RELEASE), 0L);
        KEXPECT_EQ(f->ioctl(AGPIOC_INFO, ua), (long)-EINVAL);
        KEXPECT_EQ(atomic_read(&b->agp_in_use), 0);
        KEXPECT_EQ(f->ioctl(AGPIOC_ACQUIRE), 0L);
        KEXPECT(agp_fe.current_controller->pool != nullptr);

        // The plain file goes first, so that the clean-up checked below is the work of closing the
        // controller's file alone.
        g->~agp_open_file();
        // Closing the controller's file frees its blocks, the bound one too.
        f->~agp_open_file();
        kfree(g);
        kfree(f);
    }
    // key2 covered entries 2044 to 2047 and was neither unbound nor freed by hand, so the scratch
    // page here comes from the release of the file.
    KEXPECT_EQ(r.entry(2047), (u32)b->scratch_page);
    KEXPECT_EQ(atomic_read(&b->current_memory_agp), baseline);
    KEXPECT_EQ(atomic_read(&b->agp_in_use), 0);
    KEXPECT(agp_fe.controllers == nullptr && agp_fe.file_priv_list == nullptr);
    KEXPECT(list_empty(&b->mapped_list));
}

// A second bridge whose driver has nothing to program.
int idle_size() { return 4; }
int idle_ok() { return 0; }
void idle_cleanup() {}
int idle_table(struct agp_bridge_data *) { return 0; }
const struct agp_bridge_driver idle_driver = {
    .owner = nullptr,
    .fetch_size = idle_size,
    .configure = idle_ok,
    .cleanup = idle_cleanup,
    .create_gatt_table = idle_table,
    .free_gatt_table = idle_table,
};

namespace {

// What a file's calls gave inside the removal window.
struct removal_window {
    agp_open_file *file;
    unsigned long ua;
    long acquire, allocate, bind;
};
removal_window window;

// Runs in the middle of agp_remove_bridge and tries what a client would do at that moment. If a
// user copy fails it returns early, and the results not yet reached keep their starting value of
// 1.
void calls_in_removal_window(struct agp_bridge_data *)
{
    removal_window &w = window;
    w.acquire = w.file->ioctl(AGPIOC_ACQUIRE);
    struct agp_allocate al = { 0, 4, 0, 0 };
    if (copy_to_user(user_ptr<void>(w.ua), &al, sizeof al))
        return;
    w.allocate = w.file->ioctl(AGPIOC_ALLOCATE, w.ua);
    if (copy_from_user(&al, user_ptr<const void>(w.ua), sizeof al))
        return;
    struct agp_bind bd = { al.key, 16 };
    if (copy_to_user(user_ptr<void>(w.ua), &bd, sizeof bd))
        return;
    w.bind = w.file->ioctl(AGPIOC_BIND, w.ua);
}

} // namespace

// A bridge removed under open files: their blocks are unbound and freed
// with it, the files' calls then fail cleanly, and a file still open when
// the next bridge starts the device again is neither lost nor broken.
KTEST(agp, removal_with_open_files)
{
    mm_ktest::borrowed_space s;
    KASSERT(s.mm);
    unsigned long ua = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KASSERT(ua < TASK_SIZE);
    // On the heap with explicit construction, because this test destroys the rig and builds a new
    // one in the same storage while g stays open.
    auto *r = (rig *)kzalloc(sizeof(rig), GFP_KERNEL);
    auto *f = (agp_open_file *)kzalloc(sizeof(agp_open_file), GFP_KERNEL);
    auto *g = (agp_open_file *)kzalloc(sizeof(agp_open_file), GFP_KERNEL);
    KASSERT(r && f && g);
    new (r) rig();
    KASSERT(r->ok(), "agp_add_bridge gave %d", r->add_result);
    struct agp_bridge_data *b = r->bridge;
    const int baseline = atomic_read(&b->current_memory_agp);
    new (f) agp_open_file();
    new (g) agp_open_file();
    KASSERT(f->open_result == 0 && g->open_result == 0);
    KASSERT(f->ioctl(AGPIOC_ACQUIRE) == 0);
    // Two blocks, of which only the first is bound, so removal has to free both a bound and an
    // unbound one.
    int keys[2];
    for (int &key : keys) {
        struct agp_allocate al = { 0, 4, 0, 0 };
        KASSERT(!copy_to_user(user_ptr<void>(ua), &al, sizeof al));
        KASSERT(f->ioctl(AGPIOC_ALLOCATE, ua) == 0);
        KASSERT(!copy_from_user(&al, user_ptr<const void>(ua), sizeof al));
        key = al.key;
    }
    struct agp_bind bd = { keys[0], 8 };
    KASSERT(!copy_to_user(user_ptr<void>(ua), &bd, sizeof bd));
    KASSERT(f->ioctl(AGPIOC_BIND, ua) == 0);
    KASSERT(r->entry(8) != (u32)b->scratch_page);

    // g, open but no controller, tries to take the bridge once the device
    // file has let go of it and before its table is freed.
    window = { g, ua, 1, 1, 1 };
    {
        // The arm is scoped to this block, so the hook is gone again before the results are
        // examined.
        pause_point_arm arm(agp_remove_pause, calls_in_removal_window, current);
        agp_remove_bridge(b);
        KEXPECT(arm.reached(), "the removal window was reached");
    }
    KEXPECT_EQ(window.acquire, (long)-ENODEV);
    KEXPECT_EQ(window.allocate, (long)-EINVAL);
    KEXPECT_EQ(window.bind, (long)-EINVAL);
    // The record is still there until the driver frees it.
    KEXPECT_EQ(atomic_read(&b->current_memory_agp), 0, "blocks and scratch page freed");
    KEXPECT(list_empty(&b->mapped_list), "nothing left bound");
    KEXPECT_EQ(atomic_read(&b->agp_in_use), 0, "the device's hold given back");
    KEXPECT(agp_fe.controllers == nullptr && agp_fe.current_controller == nullptr);
    // Until the record is freed, the device file's bridge is not it.
    static struct agp_bridge_data *seen;
    // Starts as the record's own address, so the later null check fails if the hook never runs.
    seen = b;
    {
        pause_point_arm arm(agp_put_pause, [](struct agp_bridge_data *) {
            seen = READ_ONCE(agp_bridge);
        }, current);
        agp_put_bridge(b);
        KEXPECT(arm.reached(), "the record was freed");
    }
    KEXPECT(seen == nullptr, "agp_bridge was %p before its record went", seen);
    r->bridge = nullptr;
    // The bridge is already gone and its pointer null, so this gives back only the device, the bus
    // and the domain's memory.
    r->~rig();
    KEXPECT(agp_bridge == nullptr);

    // The file that was the controller has lost that role, so its calls get -EINVAL. Acquiring
    // gives -ENODEV instead, as no bridge is registered.
    const struct {
        unsigned int cmd;
        unsigned long arg;
        long result;
    } calls[] = {
        { AGPIOC_INFO, ua, -EINVAL },     { AGPIOC_BIND, ua, -EINVAL },
        { AGPIOC_DEALLOCATE, (unsigned long)keys[1], -EINVAL },
        { AGPIOC_RELEASE, 0, -EINVAL },   { AGPIOC_ACQUIRE, 0, -ENODEV },
    };
    for (const auto &c : calls)
        KEXPECT_EQ(f->ioctl(c.cmd, c.arg), c.result, "ioctl %#x", c.cmd);
    struct vm_area_struct vma;
    memset(&vma, 0, sizeof vma);
    vma.vm_start = 0x40000000;
    // The region spans the full 8 MiB aperture, so the refusal cannot come from its size.
    vma.vm_end = vma.vm_start + (8 << 20);
    vma.vm_page_prot = vm_get_page_prot(VM_SHARED | VM_READ | VM_WRITE);
    KEXPECT_EQ(agp_fops.mmap(&f->file, &vma), -EPERM);
    f->~agp_open_file();

    // g stays open while the next bridge starts the device file.
    auto *gp = (struct agp_file_private *)g->file.private_data;
    new (r) rig();
    KASSERT(r->ok(), "agp_add_bridge gave %d", r->add_result);
    // f was closed and g was not, so g's record must be the only one in the list after the device
    // file has been started again.
    KEXPECT(agp_fe.file_priv_list == gp && gp->next == nullptr, "the open file kept");
    KEXPECT_EQ(g->ioctl(AGPIOC_ACQUIRE), 0L);
    struct agp_allocate al = { 0, 4, 0, 0 };
    KASSERT(!copy_to_user(user_ptr<void>(ua), &al, sizeof al));
    KEXPECT_EQ(g->ioctl(AGPIOC_ALLOCATE, ua), 0L);
    g->~agp_open_file();
    KEXPECT_EQ(atomic_read(&r->bridge->current_memory_agp), baseline);
    KEXPECT(agp_fe.file_priv_list == nullptr);

    // The device file's bridge removed while another stays: it moves on.
    struct agp_bridge_data *b2 = agp_alloc_bridge();
    KASSERT(b2);
    b2->driver = &idle_driver;
    b2->dev = r->dev;
    KASSERT(agp_add_bridge(b2) == 0);
    b = r->bridge;
    // The bridge registered first stays the device file's bridge until it is removed. Only then
    // does b2 take its place.
    KASSERT(agp_bridge == b);
    agp_remove_bridge(b);
    agp_put_bridge(b);
    r->bridge = nullptr;
    KEXPECT(agp_bridge == b2);
    agp_remove_bridge(b2);
    agp_put_bridge(b2);
    KEXPECT(agp_bridge == nullptr);
    r->~rig();
    kfree(g);
    kfree(f);
    kfree(r);
}

KTEST(agp, mapping_takes_a_reserved_segment_or_the_whole_aperture)
{
    rig r;
    KASSERT(r.ok(), "agp_add_bridge gave %d", r.add_result);
    mm_ktest::borrowed_space s;
    KASSERT(s.mm);
    unsigned long ua = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KASSERT(ua < TASK_SIZE);
    auto *f = (agp_open_file *)kzalloc(sizeof(agp_open_file), GFP_KERNEL);
    auto *g = (agp_open_file *)kzalloc(sizeof(agp_open_file), GFP_KERNEL);
    KASSERT(f && g);
    new (f) agp_open_file();
    new (g) agp_open_file();
    KASSERT(f->open_result == 0 && g->open_result == 0);
    // f stands for another process, the controller; g is this one's, the
    // client's (a mapping is checked against the caller's own pid).
    auto *fp = (struct agp_file_private *)f->file.private_data;
    auto *gp = (struct agp_file_private *)g->file.private_data;
    const pid_t me = current->tgid;
    // Both files were opened by this process and would carry the same pid. Changing the
    // controller's leaves g as the only file that a reservation for this process can match.
    fp->my_pid = 4243;
    // Overwrites all flags of the file and leaves just the permission to become a client. The
    // reservation below must add the client and valid bits.
    gp->access_flags = 1ul << AGP_FF_ALLOW_CLIENT;

    struct vm_area_struct vma;
    memset(&vma, 0, sizeof vma);
    vma.vm_start = 0x40000000;
    vma.vm_end = vma.vm_start + 4 * PAGE_SIZE;
    vma.vm_pgoff = 16;
    pgprot_t rw = vm_get_page_prot(VM_SHARED | VM_READ | VM_WRITE);
    vma.vm_page_prot = rw;
    KEXPECT_EQ(agp_fops.mmap(&g->file, &vma), -EPERM, "bridge not held");

    KEXPECT_EQ(f->ioctl(AGPIOC_ACQUIRE), 0L);
    // Four pages from page 16 with protection 3, which is PROT_READ | PROT_WRITE. The list lies 64
    // bytes into the page, clear of the region structure at its start.
    struct agp_segment seg = { 16, 4, 3 };
    struct agp_region rg = { me, 1, (u32)(ua + 64) };
    KASSERT(!copy_to_user(user_ptr<void>(ua + 64), &seg, sizeof seg));
    KASSERT(!copy_to_user(user_ptr<void>(ua), &rg, sizeof rg));
    KEXPECT_EQ(f->ioctl(AGPIOC_RESERVE, ua), 0L);
    KEXPECT(test_bit(AGP_FF_IS_CLIENT, &gp->access_flags) &&
            test_bit(AGP_FF_IS_VALID, &gp->access_flags));

    // Every refusal returns before anything is mapped.
    struct {
        unsigned long pgoff, pages;
        bool readonly;
        int result;
    } client[] = {
        { 16, 5, false, -EINVAL },      // one page more
        { 17, 4, false, -EINVAL },
        { 16, 4, true, -EINVAL },       // another protection
        { 2046, 4, false, -EINVAL },    // past the aperture
        { 0xfffff, 4, false, -EINVAL },
    };
    for (auto &c : client) {
        vma.vm_pgoff = c.pgoff;
        vma.vm_end = vma.vm_start + c.pages * PAGE_SIZE;
        vma.vm_page_prot = c.readonly ? vm_get_page_prot(VM_SHARED | VM_READ) : rw;
        KEXPECT_EQ(agp_fops.mmap(&g->file, &vma), c.result, "pgoff %lu, %lu pages", c.pgoff,
                   c.pages);
    }
    vma.vm_pgoff = 0;
    // The controller may map only the aperture as a whole, so one page less than 8 MiB is refused.
    vma.vm_end = vma.vm_start + (8 << 20) - PAGE_SIZE;
    KEXPECT_EQ(agp_fops.mmap(&f->file, &vma), -EINVAL, "less than the whole aperture");

    // The exact segment, into a real region of the borrowed space.
    unsigned long at = vm_mmap(nullptr, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, 0);
    KASSERT(at < TASK_SIZE);
    struct vm_area_struct *real = find_vma(s.mm, at);
    KASSERT(real && real->vm_start == at);
    // The region is an anonymous shared one that is dressed up as a mapping of the device file.
    // Its own offset and protection are kept so that they can be put back before it is unmapped.
    unsigned long saved_pgoff = real->vm_pgoff;
    pgprot_t saved_prot = real->vm_page_prot;
    real->vm_pgoff = 16;
    real->vm_page_prot = rw;
    KEXPECT_EQ(agp_fops.mmap(&g->file, real), 0);

    // A client's descriptor handed to a process the controller never
    // reserved for (passed over a socket, or inherited) maps nothing.
    struct agp_region other = { 4242, 1, (u32)(ua + 64) }, none = { me, 0, 0 };
    KASSERT(!copy_to_user(user_ptr<void>(ua), &other, sizeof other));
    KEXPECT_EQ(f->ioctl(AGPIOC_RESERVE, ua), 0L);
    KASSERT(!copy_to_user(user_ptr<void>(ua), &none, sizeof none));
    KEXPECT_EQ(f->ioctl(AGPIOC_RESERVE, ua), 0L);
    // The file now carries a pid that does have a reservation, while the calling process has none.
    // The refusal therefore shows that the caller's pid is checked, not just the file's.
    gp->my_pid = 4242;
    KEXPECT_EQ(agp_fops.mmap(&g->file, real), -EPERM);
    real->vm_pgoff = saved_pgoff;
    real->vm_page_prot = saved_prot;
    KEXPECT_EQ(vm_munmap(at, 4 * PAGE_SIZE), 0);

    g->~agp_open_file();
    f->~agp_open_file();
    kfree(g);
    kfree(f);
}

// Chipset drivers built as modules link against the generic operations:
// each is in the kernel's symbol table under its own name and address.
KTEST(agp, generic_operations_are_exported)
{
// Turns one identifier into both the name to look up and the address to expect, so the two cannot
// drift apart. For variables such as agp_bridge it is the address of the variable itself, not the
// value in it.
#define AGP_EXPORT(sym) { #sym, (unsigned long)&sym }
    static const struct {
        const char *name;
        unsigned long addr;
    } exports[] = {
        AGP_EXPORT(agp_generic_create_gatt_table), AGP_EXPORT(agp_generic_free_gatt_table),
        AGP_EXPORT(agp_generic_insert_memory),     AGP_EXPORT(agp_generic_remove_memory),
        AGP_EXPORT(agp_generic_alloc_by_type),     AGP_EXPORT(agp_generic_free_by_type),
        AGP_EXPORT(agp_generic_alloc_page),        AGP_EXPORT(agp_generic_alloc_pages),
        AGP_EXPORT(agp_generic_destroy_page),      AGP_EXPORT(agp_generic_destroy_pages),
        AGP_EXPORT(agp_generic_mask_memory),       AGP_EXPORT(agp_generic_type_to_mask_type),
        AGP_EXPORT(agp_generic_enable),            AGP_EXPORT(global_cache_flush),
        AGP_EXPORT(agp3_generic_fetch_size),       AGP_EXPORT(agp3_generic_configure),
        AGP_EXPORT(agp3_generic_tlbflush),         AGP_EXPORT(agp3_generic_cleanup),
        AGP_EXPORT(agp3_generic_sizes),            AGP_EXPORT(get_agp_version),
        AGP_EXPORT(agp_collect_device_status),     AGP_EXPORT(agp_device_command),
        AGP_EXPORT(agp_generic_alloc_user),
        // The core's interface to graphics and chipset drivers.
        AGP_EXPORT(agp_backend_acquire),           AGP_EXPORT(agp_backend_release),
        AGP_EXPORT(agp_alloc_bridge),              AGP_EXPORT(agp_put_bridge),
        AGP_EXPORT(agp_add_bridge),                AGP_EXPORT(agp_remove_bridge),
        AGP_EXPORT(agp_allocate_memory),           AGP_EXPORT(agp_free_memory),
        AGP_EXPORT(agp_bind_memory),               AGP_EXPORT(agp_unbind_memory),
        AGP_EXPORT(agp_copy_info),                 AGP_EXPORT(agp_enable),
        AGP_EXPORT(agp_create_memory),             AGP_EXPORT(agp_alloc_page_array),
        AGP_EXPORT(agp_free_page_array),           AGP_EXPORT(agp_free_key),
        AGP_EXPORT(agp_num_entries),               AGP_EXPORT(agp_bridge),
        AGP_EXPORT(agp_bridges),                   AGP_EXPORT(agp_find_bridge),
        AGP_EXPORT(agp_off),                       AGP_EXPORT(agp_try_unsupported_boot),
        AGP_EXPORT(agp_memory_reserved),
    };
#undef AGP_EXPORT
    // Held over the whole loop, so that no module can come or go and change the symbol tables
    // during the lookups.
    mutex_guard g(&module_mutex);
    for (const auto &e : exports) {
        const struct kernel_symbol *sym = find_symbol(e.name, nullptr, nullptr, true, false);
        // A symbol found under the right name but with another address fails too, which catches an
        // export bound to a different function.
        KEXPECT(sym && sym->value == e.addr, "%s is not exported", e.name);
    }
}
