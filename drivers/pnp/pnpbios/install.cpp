// The search for the PnP BIOS's installation structure in the firmware
// area: signature, length, checksum and version checked before use.
#include "pnpbios.h"
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" union pnp_bios_install_struct *pnpbios_find_install(unsigned long start,
                                                               unsigned long end)
{
    for (unsigned long p = start; p + sizeof(union pnp_bios_install_struct) <= end; p += 16) {
        auto *check = (union pnp_bios_install_struct *)p;
        if (memcmp(check->chars, "$PnP", 4))
            continue;
        printk(KERN_INFO "PnPBIOS: Found PnP BIOS installation structure at 0x%p\n", check);
        unsigned int length = check->fields.length;
        if (!length) {
            printk(KERN_ERR "PnPBIOS: installation structure is invalid, skipping\n");
            continue;
        }
        // The sum covers `length` bytes, which must lie inside the area.
        u8 sum = 0;
        if (length > end - p) {
            sum = 1;
        } else {
            for (unsigned int i = 0; i < length; i++)
                sum = (u8)(sum + ((const u8 *)p)[i]);
        }
        if (sum || length < sizeof(union pnp_bios_install_struct)) {
            printk(KERN_ERR "PnPBIOS: installation structure is corrupted, skipping\n");
            continue;
        }
        u8 version = check->fields.version;
        if (version < 0x10) {
            printk(KERN_WARNING "PnPBIOS: PnP BIOS version %d.%d is not supported\n",
                   version >> 4, version & 15);
            continue;
        }
        printk(KERN_INFO "PnPBIOS: PnP BIOS version %d.%d, entry 0x%x:0x%x, dseg 0x%x\n",
               version >> 4, version & 15, check->fields.pm16cseg, check->fields.pm16offset,
               check->fields.pm16dseg);
        return check;
    }
    return nullptr;
}
