// What start-up takes over from the boot loader's parameter block for the
// rest of the system: the firmware records, the loader's identity, the root
// device and the disk records the loader gathered.
#pragma once
#include <tovra/types.h>
#include <x86/bootparam.h>

struct apm_info {
    struct apm_bios_info bios;
};

// The disk records the loader took from the firmware's enhanced disk calls.
#define EDD_MBR_SIG_MAX 16
#define EDDMAXNR 6
struct edd {
    unsigned int mbr_signature[EDD_MBR_SIG_MAX];
    struct edd_info edd_info[EDDMAXNR];
    unsigned char mbr_signature_nr;
    unsigned char edd_info_nr;
};

extern "C" {
extern struct screen_info screen_info;
extern struct edid_info edid_info;
extern struct apm_info apm_info;
extern struct ist_info ist_info;
extern struct edd edd;
extern int machine_id, machine_submodel_id, BIOS_revision;
extern unsigned long saved_video_mode;
extern int bootloader_type, bootloader_version;
}

struct consw;
// The console start-up picks: the VGA text console, unless EFI firmware
// reports the legacy video memory as ordinary memory (no VGA behind it).
const struct consw *boot_text_console(void);

// A loader whose type's high nibble is 0xe gives its real type in the
// extended field: (extended + 0x10) * 16 plus the low nibble.
constexpr int boot_loader_type(u8 type_of_loader, u8 ext_loader_type)
{
    return (type_of_loader >> 4) == 0xe ? (ext_loader_type + 0x10) * 16 + (type_of_loader & 0xf)
                                        : type_of_loader;
}
constexpr int boot_loader_version(u8 type_of_loader, u8 ext_loader_ver)
{
    return (type_of_loader & 0xf) + ext_loader_ver * 16;
}
static_assert(boot_loader_type(0xe5, 2) == 0x125 && boot_loader_version(0xe5, 3) == 0x35);
static_assert(boot_loader_type(0xb0, 7) == 0xb0 && boot_loader_version(0xb1, 0) == 0x1);
