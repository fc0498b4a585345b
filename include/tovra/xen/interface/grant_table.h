/*
 * Lets one domain open a page to another, which can then map it or copy to and from it. The
 * granting side fills an entry of its table, and the index of that entry is the reference the peer
 * passes in a map or copy block. A map returns a handle that the later unmap must carry. Map,
 * unmap and copy blocks each have their own status, so a hypercall that succeeds as a whole can
 * still contain failed elements.
 */
#pragma once
// Grant-table entries (v1 and v2 layouts) and the grant_table_op commands.
// The other domain reads the entries and the hypervisor the argument
// blocks, so every layout is asserted.
#include <tovra/xen/interface/xen.h>

#define GNTTABOP_map_grant_ref        0
#define GNTTABOP_unmap_grant_ref      1
#define GNTTABOP_setup_table          2
#define GNTTABOP_dump_table           3
#define GNTTABOP_transfer             4
#define GNTTABOP_copy                 5
#define GNTTABOP_query_size           6
#define GNTTABOP_unmap_and_replace    7
#define GNTTABOP_set_version          8
#define GNTTABOP_get_status_frames    9

// Entry flags.
#define GTF_invalid          0
// The low two bits are a number, not flags. Transitive (3) contains the bits of both permit_access
// (1) and accept_transfer (2), so mask with GTF_type_mask and compare for equality.
#define GTF_permit_access    1
#define GTF_accept_transfer  2
#define GTF_transitive       3
#define GTF_type_mask        3
#define GTF_readonly         (1u << 2)
// Bits 2 and 3 have two meanings each, and the entry's type decides which applies: readonly and
// reading for an access grant, committed and completed for a transfer.
#define GTF_transfer_committed (1u << 2)
#define GTF_reading          (1u << 3)
#define GTF_transfer_completed (1u << 3)
#define GTF_writing          (1u << 4)
#define GTF_PWT              (1u << 5)
#define GTF_PCD              (1u << 6)
#define GTF_PAT              (1u << 7)
#define GTF_sub_page         (1u << 8)

// Map flags.
#define GNTMAP_device_map      (1u << 0)
#define GNTMAP_host_map        (1u << 1)
#define GNTMAP_readonly        (1u << 2)
#define GNTMAP_application_map (1u << 3)
// With this flag host_addr is the machine address of the page table entry to write, not the
// virtual address to map at.
#define GNTMAP_contains_pte    (1u << 4)

// Copy flags.
#define GNTCOPY_source_gref (1u << 0)
#define GNTCOPY_dest_gref   (1u << 1)

// Status values of an operation element.
#define GNTST_okay             0
// Failures are negative, so the status fields are signed; read as u16, -1 would become 65535.
#define GNTST_general_error    (-1)
#define GNTST_bad_domain       (-2)
#define GNTST_bad_gntref       (-3)
#define GNTST_bad_handle       (-4)
#define GNTST_bad_virt_addr    (-5)
#define GNTST_bad_dev_addr     (-6)
#define GNTST_no_device_space  (-7)
#define GNTST_permission_denied (-8)
#define GNTST_bad_page         (-9)
#define GNTST_bad_copy_arg     (-10)
#define GNTST_address_too_big  (-11)
#define GNTST_eagain           (-12)

#ifndef __ASSEMBLER__
extern "C" {

// The flags make the entry live, so domid and frame must be in place, behind a write barrier,
// before flags is set. At 8 bytes an entry, a 4096-byte page holds 512.
struct grant_entry_v1 {
    u16 flags;
    domid_t domid;
    u32 frame;
};
static_assert(sizeof(struct grant_entry_v1) == 8);

struct grant_entry_header {
    u16 flags;
    domid_t domid;
};

// The layouts all start with the same header, so hdr.flags can be read first to choose between
// them. An entry takes 16 bytes, and a page holds 256.
union grant_entry_v2 {
    struct grant_entry_header hdr;
    struct {
        struct grant_entry_header hdr;
        u32 pad0;
        u64 frame;
    } full_page;
    struct {
        struct grant_entry_header hdr;
        u16 page_off;
        u16 length;
        u64 frame;
    } sub_page;
    struct {
        struct grant_entry_header hdr;
        domid_t trans_domid;
        u16 pad0;
        grant_ref_t gref;
    } transitive;
    u32 __spacer[4];
};
static_assert(sizeof(union grant_entry_v2) == 16);
static_assert(__builtin_offsetof(union grant_entry_v2, full_page.frame) == 8);
static_assert(__builtin_offsetof(union grant_entry_v2, sub_page.page_off) == 4);
static_assert(__builtin_offsetof(union grant_entry_v2, transitive.gref) == 8);

// In v2 the reading and writing bits are kept in a separate array of these, one per entry, instead
// of in the entry's flags.
typedef u16 grant_status_t;

struct gnttab_map_grant_ref {
    u64 host_addr;
    u32 flags;
    grant_ref_t ref;
    domid_t dom;
    s16 status;        // out
    // Meaningful only when status is GNTST_okay; keep it, since the unmap is done by handle.
    grant_handle_t handle; // out
    u64 dev_bus_addr;  // out
};
static_assert(sizeof(struct gnttab_map_grant_ref) == 32);
static_assert(__builtin_offsetof(struct gnttab_map_grant_ref, status) == 18);
static_assert(__builtin_offsetof(struct gnttab_map_grant_ref, dev_bus_addr) == 24);

struct gnttab_unmap_grant_ref {
    u64 host_addr;
    u64 dev_bus_addr;
    grant_handle_t handle;
    s16 status;        // out
};
static_assert(sizeof(struct gnttab_unmap_grant_ref) == 24);

// Unmaps a grant and puts new_addr's frame in the kernel entry instead.
struct gnttab_unmap_and_replace {
    u64 host_addr;
    u64 new_addr;
    grant_handle_t handle;
    s16 status;        // out
};
static_assert(sizeof(struct gnttab_unmap_and_replace) == 24);
static_assert(__builtin_offsetof(struct gnttab_unmap_and_replace, status) == 20);

struct gnttab_setup_table {
    domid_t dom;
    u32 nr_frames;
    s16 status;        // out
    xen_pfn_t *frame_list;
};
static_assert(sizeof(struct gnttab_setup_table) == 16);

struct gnttab_copy_ptr {
    union {
        grant_ref_t ref;
        xen_pfn_t gmfn;
    } u;
    domid_t domid;
    u16 offset;
};

// GNTCOPY_source_gref and GNTCOPY_dest_gref choose, separately for each end, whether u holds a
// grant reference or a frame number.
struct gnttab_copy {
    struct gnttab_copy_ptr source;
    struct gnttab_copy_ptr dest;
    u16 len;
    u16 flags;
    s16 status;        // out
};
static_assert(sizeof(struct gnttab_copy) == 24);

struct gnttab_query_size {
    domid_t dom;
    u32 nr_frames;     // out
    u32 max_nr_frames; // out
    s16 status;        // out
};
static_assert(sizeof(struct gnttab_query_size) == 16);

struct gnttab_set_version {
    u32 version;       // in/out
};

struct gnttab_get_status_frames {
    u32 nr_frames;
    domid_t dom;
    s16 status;        // out
    u64 *frame_list;
};
static_assert(sizeof(struct gnttab_get_status_frames) == 12);

} // extern "C"
#endif
