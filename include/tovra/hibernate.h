#pragma once
// Hibernation: the control sequence and its settings (kernel/power/
// hibernate.cpp), the snapshot image in memory (snapshot.cpp), the image on a
// swap area (swap.cpp, block_io.cpp), /dev/snapshot (user.cpp) and the
// processor half of the restore (arch/x86/power/hibernate_32.cpp).
#include <tovra/types.h>
#include <tovra/atomic.h>

// The on-disk and user-visible values.
#define SWSUSP_FLAG_PLATFORM   0x1
#define SWSUSP_FLAG_NOCOMPRESS 0x2
#define SWSUSP_FLAG_CRC32      0x4

#define HIBERNATION_SIG        "S1SUSPEND"
#define SWSUSP_VERSION_CODE    200207u      // 3.14.15 as 3 * 65536 + 14 * 256 + 15
#define SWSUSP_MAP_ENTRIES     511
#define SWSUSP_END_PFN         0xffffffffu

// Compressed units of the swap image.
#define LZO_UNC_PAGES          32
#define LZO_UNC_SIZE           (LZO_UNC_PAGES * 4096)
#define LZO_HEADER             4
#define LZO_WORST(x)           ((x) + ((x) / 16) + 64 + 3)
#define LZO_CMP_PAGES          ((LZO_WORST(LZO_UNC_SIZE) + LZO_HEADER + 4095) / 4096)
#define LZO_CMP_SIZE           (LZO_CMP_PAGES * 4096)

// /dev/snapshot, type '3'.
#define SNAPSHOT_IOC_MAGIC          '3'
#define SNAPSHOT_FREEZE             0x3301
#define SNAPSHOT_UNFREEZE           0x3302
#define SNAPSHOT_ATOMIC_RESTORE     0x3304
#define SNAPSHOT_FREE               0x3305
#define SNAPSHOT_FREE_SWAP_PAGES    0x3309
#define SNAPSHOT_S2RAM              0x330b
#define SNAPSHOT_SET_SWAP_AREA      0x400c330d
#define SNAPSHOT_GET_IMAGE_SIZE     0x8008330e
#define SNAPSHOT_PLATFORM_SUPPORT   0x330f
#define SNAPSHOT_POWER_OFF          0x3310
#define SNAPSHOT_CREATE_IMAGE       0x40043311
#define SNAPSHOT_PREF_IMAGE_SIZE    0x3312
#define SNAPSHOT_AVAIL_SWAP_SIZE    0x80083313
#define SNAPSHOT_ALLOC_SWAP_PAGE    0x80083314
#define SNAPSHOT_IOC_MAXNR          20
#define SNAPSHOT_MINOR              231

#ifndef __ASSEMBLER__

struct block_device;
struct page;
struct zone;

enum hibernation_mode_value {
    HIBERNATION_INVALID = 0,
    HIBERNATION_PLATFORM = 1,
    HIBERNATION_SHUTDOWN = 2,
    HIBERNATION_REBOOT = 3,
    HIBERNATION_SUSPEND = 4,
    __HIBERNATION_AFTER_LAST,
};

// Filled by the platform (ACPI); every hook but recover is required.
struct platform_hibernation_ops {
    int (*begin)(void);
    void (*end)(void);
    int (*pre_snapshot)(void);
    void (*finish)(void);
    int (*prepare)(void);
    int (*enter)(void);
    void (*leave)(void);
    int (*pre_restore)(void);
    void (*restore_cleanup)(void);
    void (*recover)(void);
};

// The first page of the image stream.
struct swsusp_info {
    char uts[6][65];
    u32 version_code;
    u32 num_physpages;
    u32 cpus;
    u32 image_pages;
    u32 pages;
    u32 size;
    u32 build;              // identity of the saving kernel's build
    u8 pad[4096 - 420];
};
static_assert(sizeof(struct swsusp_info) == 4096);
static_assert(__builtin_offsetof(struct swsusp_info, version_code) == 392);
static_assert(__builtin_offsetof(struct swsusp_info, size) == 412);

// The swap area's header page while it holds an image.
struct swsusp_header {
    char reserved[4060];
    u32 crc32;
    u64 image;
    u32 flags;
    char orig_sig[10];
    char sig[10];
} __attribute__((packed));
static_assert(sizeof(struct swsusp_header) == 4096);
static_assert(__builtin_offsetof(struct swsusp_header, image) == 4064);
static_assert(__builtin_offsetof(struct swsusp_header, orig_sig) == 4076);

struct swap_map_page {
    u64 entries[SWSUSP_MAP_ENTRIES];
    u64 next_swap;
} __attribute__((packed));
static_assert(sizeof(struct swap_map_page) == 4096);

// Argument of SNAPSHOT_SET_SWAP_AREA.
struct resume_swap_area {
    u64 offset;
    u32 dev;
} __attribute__((packed));
static_assert(sizeof(struct resume_swap_area) == 12);

// One page to copy back at the last moment of a restore.
struct pbe {
    void *address;          // where its content lies now
    void *orig_address;     // the frame it belongs in
    struct pbe *next;
};
// Offsets the restore loop uses.
static_assert(__builtin_offsetof(struct pbe, address) == 0);
static_assert(__builtin_offsetof(struct pbe, orig_address) == 4);
static_assert(__builtin_offsetof(struct pbe, next) == 8);

struct snapshot_handle {
    unsigned int cur;       // index of the next stream page
    void *buffer;           // the page to read from or fill
    int sync_read;          // writer side: finish the I/O before the next call
};

extern "C" {
// Settings (hibernate.cpp).
extern int hibernation_mode;
extern dev_t swsusp_resume_device;
extern u64 swsusp_resume_block;
extern char resume_file[256];
extern int noresume, nocompress, resume_wait, resume_delay;
extern unsigned long image_size, reserved_size;
extern int in_suspend;
extern bool freezer_test_done;
extern atomic_t snapshot_device_available;

int hibernate(void);
int software_resume(void);
void hibernation_set_ops(const struct platform_hibernation_ops *ops);
int hibernation_snapshot(int platform_mode);
int hibernation_restore(int platform_mode);
int hibernation_platform_enter(void);
bool system_entering_hibernation(void);
void swsusp_show_speed(s64 start_ns, s64 stop_ns, unsigned int pages, const char *msg);

// The image in memory (snapshot.cpp).
extern struct pbe *restore_pblist;
extern unsigned int nr_copy_pages, nr_meta_pages;
int create_basic_memory_bitmaps(void);
void free_basic_memory_bitmaps(void);
void swsusp_set_page_free(struct page *page);
void swsusp_unset_page_free(struct page *page);
bool swsusp_page_is_free(struct page *page);
void swsusp_set_page_forbidden(struct page *page);
void swsusp_unset_page_forbidden(struct page *page);
bool swsusp_page_is_forbidden(struct page *page);
void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc);
int hibernate_preallocate_memory(void);
int swsusp_save(void);
unsigned long snapshot_get_image_size(void);
int snapshot_read_next(struct snapshot_handle *handle);
int snapshot_write_next(struct snapshot_handle *handle);
void snapshot_write_finalize(struct snapshot_handle *handle);
bool snapshot_image_loaded(struct snapshot_handle *handle);
int restore_highmem(void);
void swsusp_free(void);
unsigned long snapshot_additional_pages(struct zone *zone);
unsigned long get_safe_page(gfp_t gfp_mask);
unsigned long swsusp_num_physpages(void);
u32 swsusp_build_id(void);

// The image on swap (swap.cpp, block_io.cpp).
int swsusp_write(unsigned int flags);
int swsusp_check(void);
int swsusp_read(unsigned int *flags_p);
void swsusp_close(fmode_t mode);
int swsusp_unmark(void);
sector_t alloc_swapdev_block(int swap);
void free_all_swap_pages(int swap);
bool swsusp_swap_in_use(void);
struct hib_bio_batch;
int hib_bio_read_page(pgoff_t page_off, void *addr, struct hib_bio_batch *chain);
int hib_bio_write_page(pgoff_t page_off, void *addr, struct hib_bio_batch *chain);
int hib_wait_on_bio_chain(struct hib_bio_batch *chain);
extern struct block_device *hib_resume_bdev;

// The processor half (arch/x86/power/).
extern unsigned long saved_context_esp, saved_context_ebx, saved_context_ebp,
    saved_context_esi, saved_context_edi, saved_context_eflags;
extern void *resume_pg_dir;
int swsusp_arch_suspend(void);
int swsusp_arch_resume(void);
void restore_image(void);
bool pfn_is_nosave(unsigned long pfn);
extern char __nosave_begin[], __nosave_end[];
void e820_mark_nosave_regions(unsigned long limit_pfn);
}

// Data that must not be saved in the image: it keeps its value across a
// restore (the restore loop's own state, the resume device's buffers).
#define __nosavedata __attribute__((section(".data..nosave")))

#endif
