#pragma once
// What the boot code says about the screen it left: the kinds of display in
// `orig_video_isVGA`, the VESA boot-mode numbers, and the byte offsets of the
// screen record at the start of the boot parameters for the real-mode setup
// (the record itself is struct screen_info in <x86/bootparam.h>).

#define VIDEO_TYPE_MDA      0x10    // monochrome text
#define VIDEO_TYPE_CGA      0x11    // CGA
#define VIDEO_TYPE_EGAM     0x20    // EGA/VGA in monochrome mode
#define VIDEO_TYPE_EGAC     0x21    // EGA in colour mode
#define VIDEO_TYPE_VGAC     0x22    // VGA+ in colour mode
#define VIDEO_TYPE_VLFB     0x23    // VESA linear frame buffer
#define VIDEO_TYPE_EFI      0x70    // EFI graphics output

// `capabilities`: the controller-information bit the frame-buffer drivers read.
#define VIDEO_CAPABILITY_NOT_VGA    (1u << 1)

// The header's `vid_mode`: the loader's words, and the first VESA mode
// (a VESA mode M is asked for as 0x200 + M, e.g. "vga=0x318" for 0x118).
#define VIDEO_MODE_NORMAL   0xffff
#define VIDEO_MODE_EXTENDED 0xfffe
#define VIDEO_MODE_ASK      0xfffd
#define VIDEO_MODE_VESA     0x200
#define VIDEO_MODE_VESA_END 0x400

// Offsets into the record, for code that cannot see the structure.
#define SI_ISVGA        0x0f
#define SI_LFB_WIDTH    0x12
#define SI_LFB_HEIGHT   0x14
#define SI_LFB_DEPTH    0x16
#define SI_LFB_BASE     0x18
#define SI_LFB_SIZE     0x1c
#define SI_LFB_LINELEN  0x24
#define SI_RED_SIZE     0x26        // then red_pos, green, blue, rsvd (size, pos)
#define SI_VESAPM_SEG   0x2e
#define SI_PAGES        0x32
#define SI_VESA_ATTR    0x34
#define SI_CAPABILITIES 0x36
