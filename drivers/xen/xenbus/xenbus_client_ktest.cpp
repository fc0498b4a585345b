// Ring pages of another domain mapped through the xenbus helpers (test
// image only): the stand-in of domain 0 grants a page of its own.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/balloon.h>
#include <tovra/xen/interface/grant_table.h>
#include "../xenstore_sim_ktest.h"
#include "../../../arch/x86/kernel/hvsim_xen_ktest.h"
#include <tovra/ktest_threads.h>
#include <tovra/xen/interface/memory.h>
#include <tovra/vmalloc.h>
#include <x86/pgtable.h>

namespace {

// The hypervisor takes and gives back every frame the balloon asks about.
long reservation_hook(const hvsim::xen::hcall_regs &r)
{
    if (r.a1 != XENMEM_populate_physmap && r.a1 != XENMEM_decrease_reservation)
        return hvsim::xen::PASS;
    return (long)((struct xen_memory_reservation *)r.a2)->nr_extents;
}

struct reservations {
    hvsim::xen::hcall_hook old =
        hvsim::xen::set_hypercall_hook(__HYPERVISOR_memory_op, reservation_hook);
    ~reservations() { hvsim::xen::set_hypercall_hook(__HYPERVISOR_memory_op, old); }
};

unsigned long pages_held()
{
    mutex_guard g(&balloon_mutex);
    return balloon_stats.current_pages;
}

} // namespace

KTEST(hvsim_xen_xenbus_ring, map_and_unmap_a_granted_ring_page)
{
    KASSERT(xen_hvm_domain() && xs_sim::active(), "boot with hvsim=xen");
    static struct xenbus_device dev;
    dev.nodename = "device/ktest-ring/0";
    dev.otherend_id = 0;
    dev.state = XenbusStateInitialising;
    KASSERT(xs_sim::write("device/ktest-ring/0/state", "1") == 0);

    unsigned long page = get_zeroed_page(GFP_KERNEL);
    KASSERT(page);
    int ref = hvsim::xen::foreign_grant(0, (void *)page, false);
    KASSERT(ref >= 0, "grant: %d", ref);

    reservations res;
    unsigned long held = pages_held();
    void *addr = nullptr;
    KEXPECT_EQ(xenbus_map_ring_valloc(&dev, (grant_ref_t)ref, &addr), 0);
    KEXPECT(addr != nullptr);
    // Mapped: the other end cannot take its grant back.
    KEXPECT_EQ(hvsim::xen::revoke_foreign_grant(0, ref), -EBUSY);

    // Never mapped, or not by these helpers: the bad-address status.
    char other;
    KEXPECT_EQ(xenbus_unmap_ring_vfree(&dev, &other), GNTST_bad_virt_addr);

    if (addr) {
        KEXPECT_EQ(xenbus_unmap_ring_vfree(&dev, addr), 0);
        KEXPECT_EQ(xenbus_unmap_ring_vfree(&dev, addr), GNTST_bad_virt_addr);
    }
    // The frame the page was mapped into went back to the balloon, which
    // fills it again.
    KEXPECT(sleep_until([&] { return pages_held() == held; }, 60));
    KEXPECT_EQ(hvsim::xen::revoke_foreign_grant(0, ref), 0);

    // A reference nobody granted: refused, reported, nothing kept.
    addr = &other;
    KEXPECT_EQ(xenbus_map_ring_valloc(&dev, 4000, &addr), GNTST_bad_gntref);
    KEXPECT(addr == nullptr);
    char buf[128] = {};
    KEXPECT(xs_sim::read("error/device/ktest-ring/0/error", buf, sizeof(buf)) >= 0);
    KEXPECT(strstr(buf, "mapping in shared page 4000 from domain 0"), "error '%s'", buf);
    KEXPECT(sleep_until([&] { return pages_held() == held; }, 60));

    xs_sim::rm("device/ktest-ring");
    xs_sim::rm("error/device/ktest-ring");
    free_page(page);
}

// The paravirtual form: the hypervisor is handed the machine address of a
// kernel area's entry and writes the grant's frame into it (here a hook
// stands in for that part of the host).
namespace {
struct pv_ring_host {
    int ref = -1;
    unsigned long page = 0;
    u64 mapped_at = 0, unmapped_at = 0;
} pv_host;

long pv_ring_hook(const hvsim::xen::hcall_regs &r)
{
    if (r.a1 == GNTTABOP_map_grant_ref) {
        auto *op = (struct gnttab_map_grant_ref *)r.a2;
        if ((op->flags & GNTMAP_contains_pte) && (int)op->ref == pv_host.ref) {
            pv_host.mapped_at = op->host_addr;
            auto *pte = (pte_t *)__va(op->host_addr);
            set_pte(pte, mk_pte(virt_to_page((void *)pv_host.page), PAGE_KERNEL));
        }
    } else if (r.a1 == GNTTABOP_unmap_grant_ref) {
        auto *op = (struct gnttab_unmap_grant_ref *)r.a2;
        if (op->host_addr == pv_host.mapped_at) {
            pv_host.unmapped_at = op->host_addr;
            set_pte((pte_t *)__va(op->host_addr), __pte(0));
        }
    }
    return hvsim::xen::PASS;
}
} // namespace

KTEST(hvsim_xen_xenbus_ring, paravirtual_ring_goes_into_a_kernel_areas_entry)
{
    KASSERT(xen_hvm_domain() && xs_sim::active(), "boot with hvsim=xen");
    static struct xenbus_device dev;
    dev.nodename = "device/ktest-ring/1";
    dev.otherend_id = 0;
    dev.state = XenbusStateInitialising;
    KASSERT(xs_sim::write("device/ktest-ring/1/state", "1") == 0);
    pv_host.page = get_zeroed_page(GFP_KERNEL);
    KASSERT(pv_host.page);
    memset((void *)pv_host.page, 0x5c, 64);
    pv_host.ref = hvsim::xen::foreign_grant(0, (void *)pv_host.page, false);
    KASSERT(pv_host.ref >= 0);
    auto old = hvsim::xen::set_hypercall_hook(__HYPERVISOR_grant_table_op, pv_ring_hook);

    void *addr = nullptr;
    KEXPECT_EQ(xenbus_map_ring_valloc_pv(&dev, (grant_ref_t)pv_host.ref, &addr), 0);
    KASSERT(addr);
    KEXPECT(pv_host.mapped_at != 0);
    KEXPECT(is_vmalloc_addr(addr));
    KEXPECT_EQ(((u8 *)addr)[63], 0x5c);
    KEXPECT(vmalloc_to_page(addr) == virt_to_page((void *)pv_host.page));
    // The translated form's list lookup does not find a paravirtual ring.
    char other;
    KEXPECT_EQ(xenbus_unmap_ring_vfree_pv(&dev, &other), GNTST_bad_virt_addr);
    KEXPECT_EQ(xenbus_unmap_ring_vfree_pv(&dev, addr), 0);
    KEXPECT_EQ(pv_host.unmapped_at, pv_host.mapped_at);
    KEXPECT(find_vm_area(addr) == nullptr, "the area went with the ring");
    KEXPECT_EQ(hvsim::xen::revoke_foreign_grant(0, pv_host.ref), 0);

    // Refused by the host: reported, the area given back, no address.
    addr = &other;
    KEXPECT_EQ(xenbus_map_ring_valloc_pv(&dev, 4000, &addr), GNTST_bad_gntref);
    KEXPECT(addr == nullptr);

    hvsim::xen::set_hypercall_hook(__HYPERVISOR_grant_table_op, old);
    xs_sim::rm("device/ktest-ring");
    xs_sim::rm("error/device/ktest-ring");
    free_page(pv_host.page);
}
