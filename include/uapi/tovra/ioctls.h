#pragma once
// Control-call numbers: those the file layer answers for every file, and
// those of terminals.
#include <tovra/types.h>

#define FIBMAP          0x00000001      // regular files: logical to physical block
#define FIGETBSZ        0x00000002      // the super block's block size
#define FIONCLEX        0x00005450
#define FIOCLEX         0x00005451
#define FIOASYNC        0x00005452
#define FIOQSIZE        0x00005460      // bytes allocated to the inode (64-bit)
#define FIFREEZE        0xc0045877
#define FITHAW          0xc0045878
#define FS_IOC_FIEMAP   0xc020660b
#define FS_IOC_RESVSP   0x402c5828
#define FS_IOC_RESVSP64 0x402c582a

// Terminal commands (terminals, their line disciplines and drivers). Two of
// them, FIONREAD and FIONBIO, are answered for other files too.
#define TCGETS          0x00005401      // struct termios out
#define TCSETS          0x00005402      // struct termios in, now
#define TCSETSW         0x00005403      // ... after output drains
#define TCSETSF         0x00005404      // ... after input flush and drain
#define TCGETA          0x00005405      // struct termio out
#define TCSETA          0x00005406
#define TCSETAW         0x00005407
#define TCSETAF         0x00005408
#define TCSBRK          0x00005409      // int: 0 sends a break, else drains
#define TCXONC          0x0000540A      // int: TCOOFF/TCOON/TCIOFF/TCION
#define TCFLSH          0x0000540B      // int: TCIFLUSH/TCOFLUSH/TCIOFLUSH
#define TIOCEXCL        0x0000540C
#define TIOCNXCL        0x0000540D
#define TIOCSCTTY       0x0000540E      // int: 1 steals (with privilege)
#define TIOCGPGRP       0x0000540F
#define TIOCSPGRP       0x00005410
#define TIOCOUTQ        0x00005411
#define TIOCSTI         0x00005412      // char in: simulated input
#define TIOCGWINSZ      0x00005413
#define TIOCSWINSZ      0x00005414
#define TIOCMGET        0x00005415
#define TIOCMBIS        0x00005416
#define TIOCMBIC        0x00005417
#define TIOCMSET        0x00005418
#define TIOCGSOFTCAR    0x00005419
#define TIOCSSOFTCAR    0x0000541A
#define FIONREAD        0x0000541B      // bytes readable (also answered by pipes)
#define TIOCINQ         FIONREAD
#define TIOCTOVRA       0x0000541C
#define TIOCCONS        0x0000541D
#define TIOCGSERIAL     0x0000541E
#define TIOCSSERIAL     0x0000541F
#define TIOCPKT         0x00005420
#define FIONBIO         0x00005421
#define TIOCNOTTY       0x00005422
#define TIOCSETD        0x00005423      // int in: line-discipline number
#define TIOCGETD        0x00005424
#define TCSBRKP         0x00005425      // int: break of n tenths of a second
#define TIOCSBRK        0x00005427
#define TIOCCBRK        0x00005428
#define TIOCGSID        0x00005429
#define TCGETS2         0x802c542a      // struct termios2 out
#define TCSETS2         0x402c542b
#define TCSETSW2        0x402c542c
#define TCSETSF2        0x402c542d
#define TIOCGPTN        0x80045430      // unsigned out: pseudo-terminal number
#define TIOCSPTLCK      0x40045431      // int in: lock/unlock the slave
#define TIOCGDEV        0x80045432      // unsigned out: device number
#define TCGETX          0x00005432      // struct termiox out
#define TCSETX          0x00005433
#define TCSETXF         0x00005434
#define TCSETXW         0x00005435
#define TIOCSIG         0x40045436      // signal number by value
#define TIOCVHANGUP     0x00005437
#define TIOCGPKT        0x80045438
#define TIOCGPTLCK      0x80045439
#define TIOCGEXCL       0x80045440
#define TIOCSERCONFIG   0x00005453
#define TIOCSERGWILD    0x00005454
#define TIOCSERSWILD    0x00005455
#define TIOCGLCKTRMIOS  0x00005456
#define TIOCSLCKTRMIOS  0x00005457
#define TIOCSERGSTRUCT  0x00005458
#define TIOCSERGETLSR   0x00005459
#define TIOCSERGETMULTI 0x0000545A
#define TIOCSERSETMULTI 0x0000545B
#define TIOCMIWAIT      0x0000545C      // wait for a modem-line change
#define TIOCGICOUNT     0x0000545D      // struct serial_icounter_struct out

// Bytes a packet-mode master reads before the data.
#define TIOCPKT_DATA            0x00
#define TIOCPKT_FLUSHREAD       0x01
#define TIOCPKT_FLUSHWRITE      0x02
#define TIOCPKT_STOP            0x04
#define TIOCPKT_START           0x08
#define TIOCPKT_NOSTOP          0x10
#define TIOCPKT_DOSTOP          0x20
#define TIOCPKT_IOCTL           0x40

// Modem lines (TIOCMGET and friends).
#define TIOCM_LE        0x0001
#define TIOCM_DTR       0x0002
#define TIOCM_RTS       0x0004
#define TIOCM_ST        0x0008
#define TIOCM_SR        0x0010
#define TIOCM_CTS       0x0020
#define TIOCM_CAR       0x0040
#define TIOCM_RNG       0x0080
#define TIOCM_DSR       0x0100
#define TIOCM_CD        TIOCM_CAR
#define TIOCM_RI        TIOCM_RNG
#define TIOCM_OUT1      0x2000
#define TIOCM_OUT2      0x4000
#define TIOCM_LOOP      0x8000

// Extent map request, followed by fm_extent_count extents.
struct fiemap_extent {
    u64 fe_logical;
    u64 fe_physical;
    u64 fe_length;
    u64 fe_reserved64[2];
    u32 fe_flags;
    u32 fe_reserved[3];
};

struct fiemap {
    u64 fm_start;
    u64 fm_length;
    u32 fm_flags;
    u32 fm_mapped_extents;
    u32 fm_extent_count;
    u32 fm_reserved;
    struct fiemap_extent fm_extents[];
};

static_assert(sizeof(struct fiemap_extent) == 56);
static_assert(__builtin_offsetof(struct fiemap_extent, fe_flags) == 40);
static_assert(sizeof(struct fiemap) == 32);
static_assert(__builtin_offsetof(struct fiemap, fm_extent_count) == 24);

// The largest extent count whose array fits in 32 bits of bytes.
#define FIEMAP_MAX_EXTENTS      (0xffffffffu / sizeof(struct fiemap_extent))

#define FIEMAP_FLAG_SYNC        0x00000001
#define FIEMAP_FLAG_XATTR       0x00000002
#define FIEMAP_FLAGS_COMPAT     (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST              0x00000001
#define FIEMAP_EXTENT_UNKNOWN           0x00000002
#define FIEMAP_EXTENT_DELALLOC          0x00000004
#define FIEMAP_EXTENT_ENCODED           0x00000008
#define FIEMAP_EXTENT_DATA_ENCRYPTED    0x00000080
#define FIEMAP_EXTENT_NOT_ALIGNED       0x00000100
#define FIEMAP_EXTENT_DATA_INLINE       0x00000200
#define FIEMAP_EXTENT_DATA_TAIL         0x00000400
#define FIEMAP_EXTENT_UNWRITTEN         0x00000800
#define FIEMAP_EXTENT_MERGED            0x00001000

// Space reservation request (FS_IOC_RESVSP*).
struct space_resv {
    s16 l_type;
    s16 l_whence;
    s64 l_start;
    s64 l_len;
    s32 l_sysid;
    u32 l_pid;
    s32 l_pad[4];
} __attribute__((packed, aligned(4)));

static_assert(sizeof(struct space_resv) == 44);
static_assert(__builtin_offsetof(struct space_resv, l_start) == 4);
static_assert(__builtin_offsetof(struct space_resv, l_len) == 12);
static_assert(__builtin_offsetof(struct space_resv, l_sysid) == 20);
static_assert(__builtin_offsetof(struct space_resv, l_pad) == 28);
