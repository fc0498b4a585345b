// Grant tables on the simulator's Xen host: granting, the other domain's
// view of a grant, revocation while mapped, growth to the limit, maps and
// copies of another domain's grants with references out of range, and
// the v2 layout.
#include "../../arch/x86/kernel/hvsim_xen_ktest.h"
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/ktest.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/grant_table.h>
#include <tovra/xen/xen.h>
#include <x86/page.h>

namespace sim = hvsim::xen;

namespace {

constexpr domid_t BACKEND = 0;

unsigned long gfn_of(void *p)
{
    return (unsigned long)(__pa(p) >> PAGE_SHIFT);
}

struct page_guard {
    void *p = (void *)get_zeroed_page(GFP_KERNEL);
    ~page_guard()
    {
        if (p)
            free_page((unsigned long)p);
    }
};

} // namespace

extern "C" struct timer_list deferred_timer;

// Runs last: the host then insists on version 2, which a guest cannot
// leave again. Entries and revocation go through the status array.
KTEST(hvsim_xen_gnttab, version_2_layout_after_renegotiation)
{
    KASSERT(gnttab_init() == 0);
    KEXPECT(!gnttab_subpage_grants_available());
    page_guard pg;
    KASSERT(pg.p);
    // On v1 a sub-page grant is not there and takes no reference.
    KEXPECT_EQ(gnttab_grant_foreign_access_subpage(BACKEND, gfn_of(pg.p), 0, 0, 16), -ENOSYS);
    sim::config().gnttab_v2 = true;
    KEXPECT_EQ(gnttab_suspend(), 0);
    KEXPECT_EQ(gnttab_resume(), 0);
    KEXPECT(gnttab_subpage_grants_available());
    KEXPECT(gnttab_trans_grants_available());
    int ref = gnttab_grant_foreign_access(BACKEND, gfn_of(pg.p), 0);
    KASSERT(ref >= 8, "%d", ref);
    char *seen = (char *)sim::map_guest_grant(BACKEND, (grant_ref_t)ref, true);
    KASSERT(seen == pg.p);
    KEXPECT(gnttab_query_foreign_access((grant_ref_t)ref) & GTF_writing);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 0);
    KEXPECT_EQ(gnttab_end_foreign_access_ref((grant_ref_t)ref, 0), 0);
    sim::release_guest_grant(BACKEND, (grant_ref_t)ref, true);
    // Revoked meanwhile: the other domain can no longer map it.
    KEXPECT(sim::map_guest_grant(BACKEND, (grant_ref_t)ref, false) == nullptr);
    gnttab_free_grant_reference((grant_ref_t)ref);
    // Flags a sub-page grant may not carry, and a window past its page.
    KEXPECT_EQ(gnttab_grant_foreign_access_subpage(BACKEND, gfn_of(pg.p), GTF_writing, 0, 16), -EPERM);
    int sref = gnttab_grant_foreign_access_subpage(BACKEND, gfn_of(pg.p), GTF_readonly, 4000, 97);
    KEXPECT_EQ(sref, -EINVAL);
    sref = gnttab_grant_foreign_access_subpage(BACKEND, gfn_of(pg.p), GTF_readonly, 64, 32);
    KASSERT(sref >= 8);
    KEXPECT_EQ(gnttab_end_foreign_access_ref((grant_ref_t)sref, 1), 1);
    gnttab_free_grant_reference((grant_ref_t)sref);
}

// The first reference is past the reserved ones; the other domain sees
// the page through the grant, with the checks a hypervisor makes; while it
// maps it the grant cannot be revoked.
KTEST(hvsim_xen_gnttab, grant_as_the_other_domain_sees_it)
{
    bool fresh = sim::hypercalls(__HYPERVISOR_grant_table_op) == 0;
    KASSERT(gnttab_init() == 0);
    page_guard pg, ro;
    KASSERT(pg.p && ro.p);
    int ref = gnttab_grant_foreign_access(BACKEND, gfn_of(pg.p), 0);
    KASSERT(ref >= 8, "%d", ref);
    if (fresh)
        KEXPECT_EQ(ref, 8);
    int rref = gnttab_grant_foreign_access(BACKEND, gfn_of(ro.p), 1);
    KASSERT(rref >= 8 && rref != ref);
    struct case_ {
        domid_t dom;
        grant_ref_t ref;
        bool write;
        bool ok;
    } cases[] = {
        { BACKEND, (grant_ref_t)ref, true, true },
        { BACKEND, (grant_ref_t)rref, false, true },
        { BACKEND, (grant_ref_t)rref, true, false },     // read-only grant
        { 5, (grant_ref_t)ref, false, false },           // another domain
        { BACKEND, 3, false, false },                     // never granted
        { BACKEND, 1u << 20, false, false },              // past the table
    };
    for (auto &c : cases) {
        void *v = sim::map_guest_grant(c.dom, c.ref, c.write);
        KEXPECT((v != nullptr) == c.ok, "dom %u ref %#x", c.dom, c.ref);
        if (v)
            sim::release_guest_grant(c.dom, c.ref, c.write);
    }
    char *seen = (char *)sim::map_guest_grant(BACKEND, (grant_ref_t)ref, true);
    KASSERT(seen != nullptr);
    memcpy(seen, "from the back end", 18);
    KEXPECT(!memcmp(pg.p, "from the back end", 18));
    KEXPECT(gnttab_query_foreign_access((grant_ref_t)ref) & GTF_writing);
    KEXPECT_EQ(gnttab_end_foreign_access_ref((grant_ref_t)ref, 0), 0);
    sim::release_guest_grant(BACKEND, (grant_ref_t)ref, true);
    KEXPECT_EQ(gnttab_query_foreign_access((grant_ref_t)ref), 0);
    KEXPECT_EQ(gnttab_end_foreign_access_ref((grant_ref_t)ref, 0), 1);
    KEXPECT_EQ(gnttab_end_foreign_access_ref((grant_ref_t)rref, 1), 1);
    gnttab_free_grant_reference((grant_ref_t)ref);
    gnttab_free_grant_reference((grant_ref_t)rref);
}

// References outside the table, or reserved ones, are refused with a
// warning before any entry or free-list slot is touched.
KTEST(hvsim_xen_gnttab, references_out_of_range_are_refused)
{
    KASSERT(gnttab_init() == 0);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 4);
    KEXPECT_EQ(gnttab_end_foreign_access_ref(1u << 20, 0), 0);
    gnttab_free_grant_reference(0xfffffff0u);
    gnttab_free_grant_reference(GNTTAB_RESERVED_XENSTORE);
    gnttab_grant_foreign_access_ref(1u << 24, BACKEND, 0, 0);
    KEXPECT_EQ(gnttab_query_foreign_access(1u << 20), 0);
    // The free list still hands out good references.
    int ref = gnttab_grant_foreign_access(BACKEND, 0, 1);
    KEXPECT(ref >= 8);
    if (ref >= 8) {
        KEXPECT_EQ(gnttab_end_foreign_access_ref((grant_ref_t)ref, 1), 1);
        gnttab_free_grant_reference((grant_ref_t)ref);
    }
}

// Asking for more references than are free grows the table by whole
// frames up to the host's limit, then -ENOSPC.
KTEST(hvsim_xen_gnttab, growth_to_the_limit_then_enospc)
{
    KASSERT(gnttab_init() == 0);
    unsigned max = gnttab_max_grant_frames();
    KEXPECT_EQ(max, 4u);
    grant_ref_t head;
    // Four v1 frames hold 2048 references, 8 of them reserved.
    KASSERT(gnttab_alloc_grant_references(1500, &head) == 0);
    grant_ref_t more;
    KEXPECT_EQ(gnttab_alloc_grant_references(600, &more), -ENOSPC);
    // The private chain holds them all, each once in the table's range.
    unsigned n = 0;
    grant_ref_t chain = head, back = GNTTAB_LIST_END;
    while (!gnttab_empty_grant_references(&chain)) {
        int r = gnttab_claim_grant_reference(&chain);
        KASSERT(r >= 8 && r < 2048, "%d", r);
        gnttab_release_grant_reference(&back, (grant_ref_t)r);
        n++;
    }
    KEXPECT_EQ(n, 1500u);
    gnttab_free_grant_references(back);
    // All of them back: a large chain fits again.
    KEXPECT_EQ(gnttab_alloc_grant_references(1500, &head), 0);
    gnttab_free_grant_references(head);
}

// Another domain's grants: mapped and unmapped by handle, copied from, and
// refused as the host answers for bad references, domains and rights.
KTEST(hvsim_xen_gnttab, foreign_grants_map_copy_and_bad_references)
{
    page_guard fp, local;
    KASSERT(fp.p && local.p);
    memcpy(fp.p, "foreign", 8);
    int fref = sim::foreign_grant(BACKEND, fp.p, true);
    KASSERT(fref > 0);
    struct case_ {
        grant_ref_t ref;
        domid_t dom;
        u32 flags;
        s16 status;
    } cases[] = {
        { (grant_ref_t)fref, BACKEND, GNTMAP_device_map | GNTMAP_readonly, GNTST_okay },
        { (grant_ref_t)fref, BACKEND, GNTMAP_device_map, GNTST_permission_denied },
        { (grant_ref_t)fref, 7, GNTMAP_device_map | GNTMAP_readonly, GNTST_bad_domain },
        { 4000, BACKEND, GNTMAP_device_map | GNTMAP_readonly, GNTST_bad_gntref },
        { 0xffffffff, BACKEND, GNTMAP_device_map | GNTMAP_readonly, GNTST_bad_gntref },
    };
    struct gnttab_map_grant_ref ops[ARRAY_SIZE(cases)];
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++)
        gnttab_set_map_op(&ops[i], 0, cases[i].flags, cases[i].ref, cases[i].dom);
    KEXPECT_EQ(gnttab_map_refs(ops, nullptr, nullptr, ARRAY_SIZE(ops)), 0);
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++)
        KEXPECT_EQ(ops[i].status, cases[i].status, "case %u", i);
    KEXPECT_EQ(ops[0].dev_bus_addr, __pa(fp.p));
    KEXPECT_EQ(sim::revoke_foreign_grant(BACKEND, (grant_ref_t)fref), -EBUSY);
    struct gnttab_unmap_grant_ref un[2];
    gnttab_set_unmap_op(&un[0], 0, 0, ops[0].handle);
    gnttab_set_unmap_op(&un[1], 0, 0, 0xdead);
    KEXPECT_EQ(gnttab_unmap_refs(un, nullptr, nullptr, 2), 0);
    KEXPECT_EQ(un[0].status, GNTST_okay);
    KEXPECT_EQ(un[1].status, GNTST_bad_handle);
    struct gnttab_copy cp[2] = {};
    for (auto &c : cp) {
        c.source.u.ref = (grant_ref_t)fref;
        c.source.domid = BACKEND;
        c.dest.u.gmfn = gfn_of(local.p);
        c.dest.domid = DOMID_SELF;
        c.len = 8;
        c.flags = GNTCOPY_source_gref;
    }
    cp[1].source.offset = 4090;   // runs past the page
    gnttab_batch_copy(cp, 2);
    KEXPECT_EQ(cp[0].status, GNTST_okay);
    KEXPECT(!memcmp(local.p, "foreign", 8));
    KEXPECT_EQ(cp[1].status, GNTST_bad_copy_arg);
    KEXPECT_EQ(sim::revoke_foreign_grant(BACKEND, (grant_ref_t)fref), 0);
}

// A grant the other domain still maps is not revoked at once: the
// revocation waits for the deferred run after the mapping goes away, and
// the page goes with it.
KTEST(hvsim_xen_gnttab, revocation_deferred_while_mapped)
{
    KASSERT(gnttab_init() == 0);
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    KASSERT(page);
    int ref = gnttab_grant_foreign_access(BACKEND, gfn_of((void *)page), 0);
    KASSERT(ref >= 8);
    KASSERT(sim::map_guest_grant(BACKEND, (grant_ref_t)ref, false) != nullptr);
    {
        // The page now belongs to the grant code. "Still in use" is said
        // once; the deferred runs that still find the grant mapped (two run
        // here, besides the timer's) keep quiet until the pending notice.
        ktest_console_capture cap;
        gnttab_end_foreign_access((grant_ref_t)ref, 0, page);
        KEXPECT(gnttab_query_foreign_access((grant_ref_t)ref) & GTF_reading);
        deferred_timer.function(deferred_timer.data);
        deferred_timer.function(deferred_timer.data);
        KEXPECT(gnttab_query_foreign_access((grant_ref_t)ref) & GTF_reading);
        const char *text = cap.finish();
        unsigned warned = 0;
        for (const char *p = text; (p = strstr(p, "still in use!")); p++)
            warned++;
        KEXPECT_EQ(warned, 1u);
    }
    sim::release_guest_grant(BACKEND, (grant_ref_t)ref, false);
    // The other domain sees the grant until the deferred run revokes it
    // (about a second); looking is a short map, every 100 ms.
    bool revoked = false;
    for (int i = 0; i < 100 && !revoked; i++) {
        msleep(100);
        if (sim::map_guest_grant(BACKEND, (grant_ref_t)ref, false))
            sim::release_guest_grant(BACKEND, (grant_ref_t)ref, false);
        else
            revoked = true;
    }
    KEXPECT(revoked);
}

// A grant the host answers "try again" for is re-issued alone, at once and
// then after sleeps of 1, 2, ... ms, until it goes through; the other
// entries of the batch are not sent again (a second map of them would keep
// their grants mapped).
KTEST(hvsim_xen_gnttab, busy_grants_are_retried_alone_until_free)
{
    page_guard a, b, local;
    KASSERT(a.p && b.p && local.p);
    memcpy(a.p, "first", 6);
    memcpy(b.p, "second", 7);
    int ra = sim::foreign_grant(BACKEND, a.p, true);
    int rb = sim::foreign_grant(BACKEND, b.p, true);
    KASSERT(ra > 0 && rb > 0);
    enum class op : u8 { batch_map, map_refs, batch_copy };
    struct bcase {
        op kind;
        unsigned busy;
    } cases[] = {
        { op::batch_map, 1 }, { op::batch_map, 3 }, { op::map_refs, 1 },
        { op::map_refs, 2 },  { op::batch_copy, 1 }, { op::batch_copy, 3 },
    };
    for (const auto &c : cases) {
        memset(local.p, 0, PAGE_SIZE);
        sim::set_grant_busy((grant_ref_t)rb, c.busy);
        unsigned long calls = sim::hypercalls(__HYPERVISOR_grant_table_op);
        s64 start = ktime_to_ns(ktime_get());
        s16 st[2];
        if (c.kind == op::batch_copy) {
            struct gnttab_copy cp[2] = {};
            for (unsigned i = 0; i < 2; i++) {
                cp[i].source.u.ref = (grant_ref_t)(i ? rb : ra);
                cp[i].source.domid = BACKEND;
                cp[i].dest.u.gmfn = gfn_of(local.p);
                cp[i].dest.domid = DOMID_SELF;
                cp[i].dest.offset = (u16)(i * 64);
                cp[i].len = 8;
                cp[i].flags = GNTCOPY_source_gref;
            }
            gnttab_batch_copy(cp, 2);
            st[0] = cp[0].status;
            st[1] = cp[1].status;
            KEXPECT(!memcmp(local.p, "first", 6) && !memcmp((char *)local.p + 64, "second", 7),
                    "case busy=%u: copied data", c.busy);
        } else {
            struct gnttab_map_grant_ref ops[2];
            gnttab_set_map_op(&ops[0], 0, GNTMAP_device_map | GNTMAP_readonly, (grant_ref_t)ra,
                              BACKEND);
            gnttab_set_map_op(&ops[1], 0, GNTMAP_device_map | GNTMAP_readonly, (grant_ref_t)rb,
                              BACKEND);
            if (c.kind == op::batch_map)
                gnttab_batch_map(ops, 2);
            else
                KEXPECT_EQ(gnttab_map_refs(ops, nullptr, nullptr, 2), 0);
            st[0] = ops[0].status;
            st[1] = ops[1].status;
            KEXPECT_EQ(ops[1].dev_bus_addr, __pa(b.p));
            struct gnttab_unmap_grant_ref un[2];
            unsigned n = 0;
            for (auto &o : ops)
                if (o.status == GNTST_okay)
                    gnttab_set_unmap_op(&un[n++], 0, 0, o.handle);
            KEXPECT_EQ(gnttab_unmap_refs(un, nullptr, nullptr, n), 0);
        }
        s64 ms = (ktime_to_ns(ktime_get()) - start) / NSEC_PER_MSEC;
        KEXPECT_EQ(st[0], GNTST_okay, "kind %u busy %u", (unsigned)c.kind, c.busy);
        KEXPECT_EQ(st[1], GNTST_okay, "kind %u busy %u", (unsigned)c.kind, c.busy);
        KEXPECT_EQ(sim::grant_busy_answers(), (unsigned long)c.busy);
        // One batch, then one single-entry call per busy answer.
        KEXPECT_EQ(sim::hypercalls(__HYPERVISOR_grant_table_op) - calls,
                   1ul + c.busy + (c.kind == op::batch_copy ? 0 : 1), "kind %u busy %u",
                   (unsigned)c.kind, c.busy);
        // The first re-issue comes at once; each busy answer to a re-issue
        // sleeps 1, 2, ... ms before the next.
        KEXPECT(ms >= (s64)((c.busy - 1) * c.busy / 2), "busy %u: slept only %lld ms", c.busy, ms);
    }
    sim::set_grant_busy(~0u, 0);
    KEXPECT_EQ(sim::revoke_foreign_grant(BACKEND, (grant_ref_t)ra), 0);
    KEXPECT_EQ(sim::revoke_foreign_grant(BACKEND, (grant_ref_t)rb), 0);
}
