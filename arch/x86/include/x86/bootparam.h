#pragma once
// The x86 boot protocol's 4096-byte parameter block, as the loader and our
// real-mode setup (arch/x86/boot) leave it. Every offset is fixed by the
// protocol and asserted below.
#include <tovra/types.h>
#include <tovra/screen_info.h>

#define BOOT_PARAMS_SIZE    4096
#define SETUP_HEADER_OFFSET 0x1f1
#define E820MAX             128
#define E820_MAP_OFFSET     0x2d0
#define E820_ENTRIES_OFFSET 0x1e8
#define BP_LOADFLAGS        0x211
#define BP_CMD_LINE_PTR     0x228
#define BP_VERSION          0x206
#define BP_HARDWARE_SUBARCH 0x23c
#define BP_SENTINEL         0x1ef
#define BP_ALT_MEM_K        0x1e0
#define BP_RAMDISK_IMAGE    0x218
#define BP_RAMDISK_SIZE     0x21c
#define BP_INITRD_ADDR_MAX  0x22c
#define BP_INIT_SIZE        0x260
#define KEEP_SEGMENTS       0x40
#define LOADED_HIGH         0x01
#define HDRS_MAGIC          0x53726448   // "HdrS"

#ifndef __ASSEMBLER__
struct screen_info {
    u8 orig_x;
    u8 orig_y;
    u16 ext_mem_k;          // KiB above 1 MiB reported by the legacy BIOS call
    u16 orig_video_page;
    u8 orig_video_mode;
    u8 orig_video_cols;
    u8 flags;
    u8 unused2;
    u16 orig_video_ega_bx;
    u16 unused3;
    u8 orig_video_lines;
    u8 orig_video_isVGA;    // 1: VGA colour text, else VIDEO_TYPE_*
    u16 orig_video_points;
    u16 lfb_width;
    u16 lfb_height;
    u16 lfb_depth;
    u32 lfb_base;
    u32 lfb_size;
    u16 cl_magic, cl_offset;
    u16 lfb_linelength;
    u8 red_size, red_pos, green_size, green_pos, blue_size, blue_pos, rsvd_size, rsvd_pos;
    u16 vesapm_seg;
    u16 vesapm_off;
    u16 pages;
    u16 vesa_attributes;
    u32 capabilities;
    u8 _reserved[6];
} __packed;

struct apm_bios_info {
    u16 version;
    u16 cseg;
    u32 offset;
    u16 cseg_16;
    u16 dseg;
    u16 flags;
    u16 cseg_len;
    u16 cseg_16_len;
    u16 dseg_len;
};

struct ist_info {
    u32 signature;
    u32 command;
    u32 event;
    u32 perf_level;
};

struct sys_desc_table {
    u16 length;
    u8 table[14];
};

struct olpc_ofw_header {
    u32 ofw_magic;
    u32 ofw_version;
    u32 cif_handler;
    u32 irq_desc_table;
} __packed;

struct edid_info {
    unsigned char dummy[128];
};

struct efi_info {
    u32 efi_loader_signature;
    u32 efi_systab;
    u32 efi_memdesc_size;
    u32 efi_memdesc_version;
    u32 efi_memmap;
    u32 efi_memmap_size;
    u32 efi_systab_hi;
    u32 efi_memmap_hi;
};

struct setup_header {
    u8 setup_sects;
    u16 root_flags;
    u32 syssize;
    u16 ram_size;
    u16 vid_mode;
    u16 root_dev;
    u16 boot_flag;
    u16 jump;
    u32 header;
    u16 version;
    u32 realmode_swtch;
    u16 start_sys_seg;
    u16 kernel_version;
    u8 type_of_loader;
    u8 loadflags;
    u16 setup_move_size;
    u32 code32_start;
    u32 ramdisk_image;
    u32 ramdisk_size;
    u32 bootsect_kludge;
    u16 heap_end_ptr;
    u8 ext_loader_ver;
    u8 ext_loader_type;
    u32 cmd_line_ptr;
    u32 initrd_addr_max;
    u32 kernel_alignment;
    u8 relocatable_kernel;
    u8 min_alignment;
    u16 xloadflags;
    u32 cmdline_size;
    u32 hardware_subarch;
    u64 hardware_subarch_data;
    u32 payload_offset;
    u32 payload_length;
    u64 setup_data;
    u64 pref_address;
    u32 init_size;
    u32 handover_offset;
} __packed;

struct e820entry {
    u64 addr;
    u64 size;
    u32 type;
} __packed;

struct edd_info {
    u8 device;
    u8 version;
    u16 interface_support;
    u16 legacy_max_cylinder;
    u8 legacy_max_head;
    u8 legacy_sectors_per_track;
    u8 params[74];
} __packed;

struct setup_data {
    u64 next;
    u32 type;
    u32 len;
    u8 data[];
};

// Setup-data record types beyond the memory map's.
#define SETUP_PCI 3

// An option ROM the boot loader copied for one PCI function.
struct pci_setup_rom {
    u64 next;           // the setup_data header, spelled out
    u32 type;
    u32 len;
    u16 vendor;
    u16 devid;
    u64 pcilen;
    u32 segment;
    u32 bus;
    u32 device;
    u32 function;
    u8 romdata[];
};
static_assert(offsetof(struct pci_setup_rom, vendor) == 16);
static_assert(offsetof(struct pci_setup_rom, pcilen) == 20);
static_assert(offsetof(struct pci_setup_rom, function) == 40);
static_assert(offsetof(struct pci_setup_rom, romdata) == 44);

struct boot_params {
    struct screen_info screen_info;
    struct apm_bios_info apm_bios_info;
    u8 _pad2[4];
    u64 tboot_addr;
    struct ist_info ist_info;
    u8 _pad3[16];
    u8 hd0_info[16];
    u8 hd1_info[16];
    struct sys_desc_table sys_desc_table;
    struct olpc_ofw_header olpc_ofw_header;
    u32 ext_ramdisk_image;
    u32 ext_ramdisk_size;
    u32 ext_cmd_line_ptr;
    u8 _pad4[116];
    struct edid_info edid_info;
    struct efi_info efi_info;
    u32 alt_mem_k;
    u32 scratch;
    u8 e820_entries;
    u8 eddbuf_entries;
    u8 edd_mbr_sig_buf_entries;
    u8 kbd_status;
    u8 _pad5[3];
    u8 sentinel;            // non-zero: the loader did not clear the block
    u8 _pad6[1];
    struct setup_header hdr;
    u8 _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)];
    u32 edd_mbr_sig_buffer[16];
    struct e820entry e820_map[E820MAX];
    u8 _pad8[48];
    struct edd_info eddbuf[6];
    u8 _pad9[276];
} __packed;

static_assert(sizeof(struct screen_info) == 0x40);
static_assert(offsetof(struct screen_info, orig_video_isVGA) == SI_ISVGA);
static_assert(offsetof(struct screen_info, lfb_width) == SI_LFB_WIDTH);
static_assert(offsetof(struct screen_info, lfb_height) == SI_LFB_HEIGHT);
static_assert(offsetof(struct screen_info, lfb_depth) == SI_LFB_DEPTH);
static_assert(offsetof(struct screen_info, lfb_base) == SI_LFB_BASE);
static_assert(offsetof(struct screen_info, lfb_size) == SI_LFB_SIZE);
static_assert(offsetof(struct screen_info, lfb_linelength) == SI_LFB_LINELEN);
static_assert(offsetof(struct screen_info, red_size) == SI_RED_SIZE);
static_assert(offsetof(struct screen_info, vesapm_seg) == SI_VESAPM_SEG);
static_assert(offsetof(struct screen_info, pages) == SI_PAGES);
static_assert(offsetof(struct screen_info, vesa_attributes) == SI_VESA_ATTR);
static_assert(offsetof(struct screen_info, capabilities) == SI_CAPABILITIES);
static_assert(sizeof(struct setup_header) == 0x77);
static_assert(sizeof(struct e820entry) == 20);
static_assert(sizeof(struct boot_params) == BOOT_PARAMS_SIZE);
static_assert(offsetof(struct boot_params, ext_ramdisk_image) == 0xc0);
static_assert(offsetof(struct boot_params, efi_info) == 0x1c0);
static_assert(offsetof(struct boot_params, e820_entries) == E820_ENTRIES_OFFSET);
static_assert(offsetof(struct boot_params, kbd_status) == 0x1eb);
static_assert(offsetof(struct boot_params, sentinel) == BP_SENTINEL);
static_assert(offsetof(struct boot_params, hdr) == SETUP_HEADER_OFFSET);
static_assert(offsetof(struct boot_params, hdr.loadflags) == BP_LOADFLAGS);
static_assert(offsetof(struct boot_params, hdr.cmd_line_ptr) == BP_CMD_LINE_PTR);
static_assert(offsetof(struct boot_params, hdr.version) == BP_VERSION);
static_assert(offsetof(struct boot_params, hdr.hardware_subarch) == BP_HARDWARE_SUBARCH);
static_assert(offsetof(struct boot_params, hdr.init_size) == BP_INIT_SIZE);
static_assert(offsetof(struct boot_params, alt_mem_k) == BP_ALT_MEM_K);
static_assert(offsetof(struct boot_params, hdr.ramdisk_image) == BP_RAMDISK_IMAGE);
static_assert(offsetof(struct boot_params, hdr.ramdisk_size) == BP_RAMDISK_SIZE);
static_assert(offsetof(struct boot_params, hdr.initrd_addr_max) == BP_INITRD_ADDR_MAX);
static_assert(offsetof(struct boot_params, e820_map) == E820_MAP_OFFSET);
static_assert(offsetof(struct boot_params, _pad8) == 0xcd0);
static_assert(offsetof(struct boot_params, eddbuf) == 0xd00);
static_assert(offsetof(struct boot_params, _pad9) == 0xeec);

extern "C" struct boot_params boot_params;
// The physical address of setup-data record nr (0, -EINVAL past the end,
// -ENOMEM when a record cannot be read), and a copy of physical memory
// (0 or -ENOMEM); the walk stops after 256 records, so a loop cannot hang it.
extern "C" int get_setup_data_paddr(int nr, u64 *paddr);
extern "C" int read_setup_data_phys(u64 pa, void *out, size_t len);
#endif
