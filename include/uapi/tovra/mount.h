#pragma once
// The mount(2) flag word and the umount(2) flags, as user space passes them.

#define MS_RDONLY       0x1
#define MS_NOSUID       0x2
#define MS_NODEV        0x4
#define MS_NOEXEC       0x8
#define MS_SYNCHRONOUS  0x10
#define MS_REMOUNT      0x20
#define MS_MANDLOCK     0x40
#define MS_DIRSYNC      0x80
#define MS_NOATIME      0x400
#define MS_NODIRATIME   0x800
#define MS_BIND         0x1000
#define MS_MOVE         0x2000
#define MS_REC          0x4000
#define MS_SILENT       0x8000
#define MS_POSIXACL     0x10000
#define MS_UNBINDABLE   0x20000
#define MS_PRIVATE      0x40000
#define MS_SLAVE        0x80000
#define MS_SHARED       0x100000
#define MS_RELATIME     0x200000
#define MS_KERNMOUNT    0x400000
#define MS_I_VERSION    0x800000
#define MS_STRICTATIME  0x1000000
#define MS_NOSEC        0x10000000
#define MS_BORN         0x20000000
#define MS_ACTIVE       0x40000000
#define MS_NOUSER       0x80000000u

// The bits remount may change on the super block.
#define MS_RMT_MASK     (MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION)

// Old callers put this magic in the top half of the flag word.
#define MS_MGC_VAL      0xC0ED0000u
#define MS_MGC_MSK      0xFFFF0000u

// umount2(2)
#define MNT_FORCE       0x1
#define MNT_DETACH      0x2
#define MNT_EXPIRE      0x4
#define UMOUNT_NOFOLLOW 0x8
