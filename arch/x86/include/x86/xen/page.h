#pragma once
// The paravirtual guest's pseudo-physical to machine frame translation.
#include <tovra/types.h>

#define INVALID_P2M_ENTRY   (~0UL)
#define FOREIGN_FRAME_BIT   (1UL << 31)
#define IDENTITY_FRAME_BIT  (1UL << 30)
#define FOREIGN_FRAME(m)    ((m) | FOREIGN_FRAME_BIT)
#define IDENTITY_FRAME(m)   ((m) | IDENTITY_FRAME_BIT)

#define P2M_PER_PAGE        1024UL
#define P2M_MID_PER_PAGE    1024UL
#define P2M_TOP_PER_PAGE    1024UL
// PFNs at or above this do not exist.
#define P2M_PFN_LIMIT       (P2M_PER_PAGE * P2M_MID_PER_PAGE * P2M_TOP_PER_PAGE)
// The most pages a domain's table covers at start-up.
#define MAX_DOMAIN_PAGES    0x1000000UL

extern "C" {
extern unsigned long xen_max_p2m_pfn;
// The hypervisor's machine-to-physical table and its entry count.
extern unsigned long *machine_to_phys_mapping;
extern unsigned long machine_to_phys_nr;

// Where the hypervisor's machine-to-physical table is and how many entries
// may be read, from memory_op 12 (0x400000 entries at the default place
// when refused); bounded by the area the hypervisor states.
void xen_setup_machphys_mapping(void);

// The entry of pfn: a machine frame (maybe with the foreign or identity
// bit) or INVALID_P2M_ENTRY. Any context.
unsigned long get_phys_to_machine(unsigned long pfn);
// False when the leaf for pfn would have to be allocated first.
bool __set_phys_to_machine(unsigned long pfn, unsigned long mfn);
// Allocates missing levels (may sleep); false when that fails.
bool set_phys_to_machine(unsigned long pfn, unsigned long mfn);

// Start-up only, single-threaded, from the break area.
void xen_build_dynamic_phys_to_machine(void);
bool early_alloc_p2m(unsigned long pfn);
bool early_alloc_p2m_middle(unsigned long pfn, bool check_boundary);
// Moves a leaf of only identity or invalid entries to pfn (the first of its
// leaf); false when none is found or pfn's leaf is not missing.
bool early_can_reuse_p2m_middle(unsigned long pfn, unsigned long mfn);
bool early_set_phys_to_machine(unsigned long pfn, unsigned long mfn);
unsigned long set_phys_range_identity(unsigned long pfn_s, unsigned long pfn_e);
unsigned long xen_revector_p2m_tree(void);
// The table in machine frames for the hypervisor's tools (again after a
// restore), and its publication in the shared-info page.
void xen_build_mfn_list_list(void);
void xen_setup_mfn_list_list(void);

unsigned long mfn_to_pfn(unsigned long mfn);
// A page leaving the domain (balloon): its direct-map address shows the
// scratch page read-only and its entry is emptied; returns its frame. And
// back: the frame entered and mapped read-write. Refusals are fatal.
unsigned long xen_balloon_page_out(struct page *page, struct page *scratch);
void xen_balloon_page_in(struct page *page, unsigned long mfn);
// The machine address behind any mapped kernel address (fatal when none).
u64 arbitrary_virt_to_machine(const void *vaddr);

// Foreign frames shown by local pages (a back end's grant mappings). Add:
// 0, -EINVAL (a low-memory page not mapped at 4 KiB) or -ENOMEM; remove: 0
// or -EINVAL (the page shows no foreign frame).
struct page;
struct gnttab_map_grant_ref;
int m2p_add_override(unsigned long mfn, struct page *page, struct gnttab_map_grant_ref *kmap_op);
int m2p_remove_override(struct page *page, struct gnttab_map_grant_ref *kmap_op);
struct page *m2p_find_override(unsigned long mfn);
unsigned long m2p_find_override_pfn(unsigned long mfn, unsigned long pfn);
// The overrides of a batch of grant maps (or their removal), sent in one
// lazy-MMU section unless a lazy mode is already on or in interrupt
// context; the first failure ends the loop and is returned.
int m2p_add_overrides(struct gnttab_map_grant_ref *map_ops,
                      struct gnttab_map_grant_ref *kmap_ops, struct page **pages,
                      unsigned int count);
int m2p_remove_overrides(struct gnttab_map_grant_ref *kmap_ops, struct page **pages,
                         unsigned int count);
}

static inline unsigned long pfn_to_mfn(unsigned long pfn)
{
    unsigned long mfn = get_phys_to_machine(pfn);
    if (mfn != INVALID_P2M_ENTRY)
        mfn &= ~(FOREIGN_FRAME_BIT | IDENTITY_FRAME_BIT);
    return mfn;
}
