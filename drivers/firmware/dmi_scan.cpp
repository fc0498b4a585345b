// The firmware's SMBIOS structure table: found and decoded once at start-up
// into boot memory, then served read-only. Portable: the host tests run it
// on crafted tables through the mapping and allocation doubles below.
#include <tovra/dmi.h>
#include <tovra/efi.h>
#include <tovra/ctype.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>
#include <tovra/bug.h>

// The decoded strings and records of an ordinary table.
#ifndef TOVRA_HOST
asm(".pushsection .brk_reservation,\"aw\",@nobits\n"
    ".brk.dmi_alloc:\n"
    " .skip 65536\n"
    ".popsection");
#endif

#ifdef TOVRA_HOST
extern "C" void *host_dmi_map(phys_addr_t phys, unsigned long size);
extern "C" void *host_dmi_alloc(size_t size);
#else
#include <tovra/random.h>
#include <x86/io.h>
#include <x86/setup_boot.h>
#include <tovra/memblock.h>
#endif

extern "C" {
// Slots are indexed by field number. NULL means the field is absent, while a pointer to "" means a
// structure held the field but named string 0 or a number past its set. The save functions skip a
// slot that is already filled, so the first structure to supply a value wins.
const char *dmi_ident[DMI_STRING_MAX];
// New records go in at the head, except the IPMI controller, which is appended at the tail. The
// records come from dmi_alloc and nothing here frees them, so pointers handed out by
// dmi_find_device stay valid.
LIST_HEAD(dmi_devices);
u32 dmi_base;
u16 dmi_len;
u16 dmi_num;
// Major number in the high byte, minor in the low one: 0x0208 is 2.8. It must be set before the
// table is decoded, because dmi_save_uuid chooses its byte order by it.
u16 dmi_ver;
// Gates dmi_walk and dmi_memdev_walk. The base, length and count above may hold values from an
// entry point that was then refused, so they mean nothing while this is 0.
int dmi_available;
int dmi_initialized;
char dmi_ids_string[128];
const char dmi_empty_string[] = "        ";
struct dmi_memdev_info *dmi_memdev;
int dmi_memdev_nr;
}

extern "C" {

// Mapping used by the boot-time walks; dmi_walk goes through dmi_remap instead. A caller must pass
// the same size to dmi_early_unmap.
static void *dmi_early_remap(phys_addr_t phys, unsigned long size)
{
#ifdef TOVRA_HOST
    return host_dmi_map(phys, size);
#else
    return early_memremap(phys, size);
#endif
}

static void dmi_early_unmap(void *addr, unsigned long size)
{
#ifdef TOVRA_HOST
    (void)addr, (void)size;
#else
    early_iounmap((void __iomem *)addr, size);
#endif
}

static void *dmi_remap(phys_addr_t phys, unsigned long size)
{
#ifdef TOVRA_HOST
    return host_dmi_map(phys, size);
#else
    return (void *)ioremap_nocache(phys, size);
#endif
}

static void dmi_unmap(void *addr)
{
#ifndef TOVRA_HOST
    iounmap((void __iomem *)addr);
#else
    (void)addr;
#endif
}

// Boot memory, zeroed, 4-byte aligned; NULL when it runs out.
static void *dmi_alloc(size_t size)
{
#ifdef TOVRA_HOST
    return host_dmi_alloc(size);
#else
    return extend_brk_nopanic(size, 4);
#endif
}

// The u8 sum wraps at 256, so a block passes when its bytes, including the checksum byte itself,
// add up to a multiple of 256.
static int dmi_checksum(const u8 *buf, unsigned len)
{
    u8 sum = 0;
    for (unsigned i = 0; i < len; i++)
        sum += buf[i];
    return sum == 0;
}

using decode_fn = void (*)(const struct dmi_header *, void *);

// A structure shorter than its own header cannot say where its strings
// start: the walk ends there rather than read strings out of the header.
static void dmi_table(const u8 *buf, unsigned len, unsigned num, decode_fn decode, void *data)
{
    unsigned off = 0;
    // Both limits matter: the count may be larger than what the table holds, and the table may
    // hold more than the count. The header must fit before its length byte can be read.
    for (unsigned i = 0; i < num && off + sizeof(struct dmi_header) <= len; i++) {
        const auto *dm = reinterpret_cast<const struct dmi_header *>(buf + off);
        if (dm->length < sizeof(struct dmi_header))
            break;
        off += dm->length;
        // A string set ends with two zero bytes in a row. With a length of 9 followed by "ab" and
        // two zeros, off starts at 9, stops at 11, and the next structure begins at 13.
        while (off + 1 < len && (buf[off] || buf[off + 1]))
            off++;
        // False when the bytes ran out before the double zero. Skipping the decoder then lets it
        // rely on the formatted area and the string set both lying inside the buffer, which the
        // strlen calls in dmi_string_lookup need.
        if (off + 1 < len)
            decode(dm, data);
        off += 2;
    }
}

// Returns 0 after a walk and also for a zero-length table, where there is nothing to map; -1 means
// the mapping failed. Pointers given to the decoder die with the unmap below, so it has to copy
// whatever it keeps.
static int dmi_walk_early(decode_fn decode)
{
    if (!dmi_len) {
        return 0;
    }
    auto *buf = static_cast<const u8 *>(dmi_early_remap(dmi_base, dmi_len));
    if (!buf)
        return -1;
    dmi_table(buf, dmi_len, dmi_num, decode, nullptr);
#ifndef TOVRA_HOST
    add_device_randomness(buf, dmi_len);
#endif
    dmi_early_unmap(const_cast<u8 *>(buf), dmi_len);
    return 0;
}

// String number `s` of the structure's set; "" for 0 or a number past the
// set. The walk only decodes structures whose set ends inside the table.
static const char *dmi_string_lookup(const struct dmi_header *dm, u8 s, bool *past_end)
{
    // The strings follow the formatted area directly, so the structure's own length byte gives
    // their start.
    const char *bp = reinterpret_cast<const char *>(dm) + dm->length;
    if (past_end)
        *past_end = false;
    // String number 0 means that no string was given. It is not reported as past the end, so
    // callers can tell it from a number that is too high.
    if (!s)
        return "";
    // Numbers count from 1. For 3 the loop skips two strings; for 1 it skips none. It also stops
    // at the empty string that closes the set, which is how a number past the end is noticed.
    while (--s > 0 && *bp)
        bp += strlen(bp) + 1;
    if (!*bp) {
        if (past_end)
            *past_end = true;
        return "";
    }
    if (!strncmp(bp, dmi_empty_string, 8))
        return dmi_empty_string;
    return bp;
}

// The result points into the mapped table or at a constant, so it must be used or copied before
// the walk ends.
static const char *dmi_string_nosave(const struct dmi_header *dm, u8 s)
{
    return dmi_string_lookup(dm, s, nullptr);
}

static const char *dmi_string_copy(const char *bp)
{
    // Keeps the shared blank string shared: no memory is spent on it and later comparisons by
    // address still hold.
    if (bp == dmi_empty_string)
        return dmi_empty_string;
    size_t n = strlen(bp) + 1;
    auto *str = static_cast<char *>(dmi_alloc(n));
    if (str)
        memcpy(str, bp, n);
    // NULL when memory ran out. In dmi_save_ident this leaves the slot empty, so a later structure
    // of the same type may still fill it.
    return str;
}

static const char *dmi_string(const struct dmi_header *dm, u8 s)
{
    return dmi_string_copy(dmi_string_nosave(dm, s));
}

// A field byte of the formatted area; a field the structure is too short
// to hold reads as absent.
static bool dmi_field_byte(const struct dmi_header *dm, unsigned off, u8 *val)
{
    // The limit is the structure's own length, not the table's: past it lie the strings, whose
    // characters would otherwise be read as field values.
    if (off >= dm->length)
        return false;
    *val = reinterpret_cast<const u8 *>(dm)[off];
    return true;
}

static void dmi_save_ident(const struct dmi_header *dm, int slot, unsigned off)
{
    u8 s;
    if (dmi_ident[slot] || !dmi_field_byte(dm, off, &s))
        return;
    dmi_ident[slot] = dmi_string(dm, s);
}

static void dmi_save_uuid(const struct dmi_header *dm, int slot, unsigned off)
{
    if (dmi_ident[slot] || off + 16 > dm->length)
        return;
    const u8 *d = reinterpret_cast<const u8 *>(dm) + off;
    // Identifiers made up wholly of 0xff or wholly of 0x00 bytes carry no value. The slot then
    // stays NULL, and a later system structure can supply one.
    bool is_ff = true, is_00 = true;
    for (int i = 0; i < 16; i++) {
        is_ff &= d[i] == 0xff;
        is_00 &= d[i] == 0x00;
    }
    if (is_ff || is_00)
        return;
    // 32 hex digits, 4 dashes and the final zero: 37 bytes.
    auto *s = static_cast<char *>(dmi_alloc(16 * 2 + 4 + 1));
    if (!s)
        return;
    // From 2.6 on the first three fields are little-endian.
    static const u8 le[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
    bool little = dmi_ver > 0x0205;
    char *p = s;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *p++ = '-';
        // The size of 3 covers two digits and a zero, and the next write lands on that zero. With
        // the little-endian order, bytes 01 23 45 67 come out as 67452301; otherwise they print in
        // stored order.
        p += snprintf(p, 3, "%02X", d[little ? le[i] : i]);
    }
    *p = '\0';
    dmi_ident[slot] = s;
}

static void dmi_save_type(const struct dmi_header *dm, int slot, unsigned off)
{
    u8 t;
    if (dmi_ident[slot] || !dmi_field_byte(dm, off, &t))
        return;
    auto *s = static_cast<char *>(dmi_alloc(4));
    if (!s)
        return;
    // The top bit is a separate flag and is masked off: 0x81 gives "1". The largest result, "127",
    // just fills the four bytes with its terminator.
    snprintf(s, 4, "%u", t & 0x7f);
    dmi_ident[slot] = s;
}

// Adds a device unless one with the same type and name is already listed. The name is copied into
// the same allocation, right behind the record, so one failed allocation loses the whole entry and
// leaves no half-built one.
static void dmi_save_one_device(int type, const char *name)
{
    if (dmi_find_device(type, name, nullptr))
        return;
    size_t n = strlen(name) + 1;
    auto *dev = static_cast<struct dmi_device *>(dmi_alloc(sizeof(struct dmi_device) + n));
    if (!dev)
        return;
    dev->type = type;
    memcpy(reinterpret_cast<char *>(dev + 1), name, n);
    dev->name = reinterpret_cast<char *>(dev + 1);
    dev->device_data = nullptr;
    list_add(&dev->list, &dmi_devices);
}

static void dmi_save_devices(const struct dmi_header *dm)
{
    // Devices are byte pairs of type and string number. An odd byte left over is dropped: length 7
    // gives (7 - 4) / 2 = 1 pair. The walk has already refused lengths below 4, so this cannot go
    // negative.
    int count = (dm->length - sizeof(struct dmi_header)) / 2;
    for (int i = 0; i < count; i++) {
        const u8 *d = reinterpret_cast<const u8 *>(dm + 1) + i * 2;
        // The top bit marks the device as enabled; the low seven bits are its type.
        if (!(d[0] & 0x80))
            continue;
        dmi_save_one_device(d[0] & 0x7f, dmi_string_nosave(dm, d[1]));
    }
}

// A count past the strings the structure holds stops at its last string.
static void dmi_save_oem_strings_devices(const struct dmi_header *dm)
{
    u8 count;
    if (!dmi_field_byte(dm, 4, &count))
        return;
    // i is an int because count may be 255: a u8 counter would wrap to 0 and the loop would not
    // end.
    for (int i = 1; i <= count; i++) {
        bool past_end;
        const char *s = dmi_string_lookup(dm, (u8)i, &past_end);
        if (past_end)
            break;
        if (s == dmi_empty_string)
            continue;
        const char *devname = dmi_string_copy(s);
        if (!devname)
            break;
        auto *dev = static_cast<struct dmi_device *>(dmi_alloc(sizeof(struct dmi_device)));
        if (!dev)
            break;
        dev->type = DMI_DEV_TYPE_OEM_STRING;
        dev->name = devname;
        dev->device_data = nullptr;
        list_add(&dev->list, &dmi_devices);
    }
}

static void dmi_save_ipmi_device(const struct dmi_header *dm)
{
    // Copies the formatted area, without the strings, since the mapping is gone by the time a
    // driver reads device_data.
    void *data = dmi_alloc(dm->length);
    if (!data)
        return;
    memcpy(data, dm, dm->length);
    auto *dev = static_cast<struct dmi_device *>(dmi_alloc(sizeof(struct dmi_device)));
    if (!dev)
        return;
    dev->type = DMI_DEV_TYPE_IPMI;
    dev->name = "IPMI controller";
    dev->device_data = data;
    list_add_tail(&dev->list, &dmi_devices);
}

static void dmi_save_extended_devices(const struct dmi_header *dm)
{
    // The highest byte read below is d[10], so eleven bytes are required before anything is looked
    // at.
    if (dm->length < 11)
        return;
    const u8 *d = reinterpret_cast<const u8 *>(dm);
    if (!(d[5] & 0x80))
        return;
    const char *name = dmi_string_nosave(dm, d[4]);
    size_t n = strlen(name) + 1;
    auto *od = static_cast<struct dmi_dev_onboard *>(dmi_alloc(sizeof(struct dmi_dev_onboard) + n));
    if (!od)
        return;
    memcpy(reinterpret_cast<char *>(od + 1), name, n);
    od->instance = d[6];
    od->segment = get_unaligned_le16(d + 7);
    od->bus = d[9];
    od->devfn = d[10];
    od->dev.type = DMI_DEV_TYPE_DEV_ONBOARD;
    od->dev.name = reinterpret_cast<char *>(od + 1);
    // device_data leads back to the enclosing record, so a caller that found the generic device
    // can reach the bus, segment and function.
    od->dev.device_data = od;
    list_add(&od->dev.list, &dmi_devices);
    // The device is listed a second time under its plain type, so that a search by type finds it
    // too. Here the duplicate check applies, unlike for the record above.
    dmi_save_one_device(d[5] & 0x7f, name);
}

// The numbers passed below are byte offsets from the start of the structure, so 4 is the first
// byte after the header.
static void dmi_decode(const struct dmi_header *dm, void *)
{
    switch (dm->type) {
    case DMI_ENTRY_BIOS:
        dmi_save_ident(dm, DMI_BIOS_VENDOR, 4);
        dmi_save_ident(dm, DMI_BIOS_VERSION, 5);
        dmi_save_ident(dm, DMI_BIOS_DATE, 8);
        break;
    case DMI_ENTRY_SYSTEM:
        dmi_save_ident(dm, DMI_SYS_VENDOR, 4);
        dmi_save_ident(dm, DMI_PRODUCT_NAME, 5);
        dmi_save_ident(dm, DMI_PRODUCT_VERSION, 6);
        dmi_save_ident(dm, DMI_PRODUCT_SERIAL, 7);
        dmi_save_uuid(dm, DMI_PRODUCT_UUID, 8);
        break;
    case DMI_ENTRY_BASEBOARD:
        dmi_save_ident(dm, DMI_BOARD_VENDOR, 4);
        dmi_save_ident(dm, DMI_BOARD_NAME, 5);
        dmi_save_ident(dm, DMI_BOARD_VERSION, 6);
        dmi_save_ident(dm, DMI_BOARD_SERIAL, 7);
        dmi_save_ident(dm, DMI_BOARD_ASSET_TAG, 8);
        break;
    case DMI_ENTRY_CHASSIS:
        dmi_save_ident(dm, DMI_CHASSIS_VENDOR, 4);
        dmi_save_type(dm, DMI_CHASSIS_TYPE, 5);
        dmi_save_ident(dm, DMI_CHASSIS_VERSION, 6);
        dmi_save_ident(dm, DMI_CHASSIS_SERIAL, 7);
        dmi_save_ident(dm, DMI_CHASSIS_ASSET_TAG, 8);
        break;
    case DMI_ENTRY_ONBOARD_DEVICE:
        dmi_save_devices(dm);
        break;
    case DMI_ENTRY_OEMSTRINGS:
        dmi_save_oem_strings_devices(dm);
        break;
    case DMI_ENTRY_IPMI_DEV:
        dmi_save_ipmi_device(dm);
        break;
    case DMI_ENTRY_ONBOARD_DEV_EXT:
        dmi_save_extended_devices(dm);
        break;
    default:
        break;
    }
}

static int print_filtered(char *buf, size_t len, const char *info)
{
    int c = 0;
    if (!info)
        return 0;
    for (const char *p = info; *p; p++) {
        unsigned char ch = (unsigned char)*p;
        // Firmware bytes outside printable ASCII become \x escapes, which keeps control characters
        // out of the log. scnprintf returns what it really stored, so c stays below len and a full
        // buffer just stops growing.
        if (isprint(ch) && ch < 0x80)
            c += scnprintf(buf + c, len - c, "%c", ch);
        else
            c += scnprintf(buf + c, len - c, "\\x%02x", ch);
    }
    return c;
}

// Builds "vendor product/board, BIOS version date". The slash appears only when a board name
// exists, and absent fields print as nothing.
static void dmi_format_ids(char *buf, size_t len)
{
    int c = 0;
    c += print_filtered(buf + c, len - c, dmi_get_system_info(DMI_SYS_VENDOR));
    c += scnprintf(buf + c, len - c, " ");
    c += print_filtered(buf + c, len - c, dmi_get_system_info(DMI_PRODUCT_NAME));
    const char *board = dmi_get_system_info(DMI_BOARD_NAME);
    if (board) {
        c += scnprintf(buf + c, len - c, "/");
        c += print_filtered(buf + c, len - c, board);
    }
    c += scnprintf(buf + c, len - c, ", BIOS ");
    c += print_filtered(buf + c, len - c, dmi_get_system_info(DMI_BIOS_VERSION));
    c += scnprintf(buf + c, len - c, " ");
    print_filtered(buf + c, len - c, dmi_get_system_info(DMI_BIOS_DATE));
}

// 0 when the window holds a usable entry point whose table was decoded.
static int dmi_present(const u8 *buf)
{
    u16 smbios_ver = 0;
    // buf[5] is the length the entry point claims for itself. Keeping it under 32 holds the
    // checksum inside the 32-byte window.
    if (!memcmp(buf, "_SM_", 4) && buf[5] < 32 && dmi_checksum(buf, buf[5])) {
        smbios_ver = (u16)(buf[6] << 8 | buf[7]);
        // Repairs three version numbers: 2.31 and 2.33 become 2.3, and 2.51 becomes 2.6. For the
        // last this also settles the UUID byte order.
        switch (smbios_ver) {
        case 0x021f:
        case 0x0221:
            pr_debug("SMBIOS version fixup(2.%d->2.%d)\n", smbios_ver & 0xff, 3);
            smbios_ver = 0x0203;
            break;
        case 0x0233:
            pr_debug("SMBIOS version fixup(2.%d->2.%d)\n", 51, 6);
            smbios_ver = 0x0206;
            break;
        }
    }
    buf += 16;
    // This half is required even when the first one passed, because the table's address, length
    // and count are taken from it.
    if (memcmp(buf, "_DMI_", 5) || !dmi_checksum(buf, 15))
        return 1;
    dmi_num = get_unaligned_le16(buf + 12);
    dmi_len = get_unaligned_le16(buf + 6);
    dmi_base = get_unaligned_le32(buf + 8);
    // Without a valid first half the version is packed in one byte, a nibble each: 0x21 becomes
    // 0x0201.
    dmi_ver = smbios_ver ? smbios_ver : (u16)((buf[14] & 0xf0) << 4 | (buf[14] & 0x0f));
    if (dmi_walk_early(dmi_decode))
        return 1;
    if (smbios_ver)
        pr_info("SMBIOS %d.%d present.\n", dmi_ver >> 8, dmi_ver & 0xff);
    else
        pr_info("Legacy DMI %d.%d present.\n", dmi_ver >> 8, dmi_ver & 0xff);
    dmi_format_ids(dmi_ids_string, sizeof(dmi_ids_string));
    printk(KERN_DEBUG "DMI: %s\n", dmi_ids_string);
    return 0;
}

static void count_mem_devices(const struct dmi_header *dm, void *)
{
    if (dm->type == DMI_ENTRY_MEM_DEVICE)
        dmi_memdev_nr++;
}

static int dmi_memdev_filled;

static void save_mem_devices(const struct dmi_header *dm, void *)
{
    if (dm->type != DMI_ENTRY_MEM_DEVICE)
        return;
    // The table is mapped and walked afresh for this pass, so the array bound is checked here
    // rather than taken from the earlier count.
    if (dmi_memdev_filled >= dmi_memdev_nr) {
        pr_warn("[Firmware Bug]: Too many DIMM entries in SMBIOS table\n");
        return;
    }
    struct dmi_memdev_info *m = &dmi_memdev[dmi_memdev_filled++];
    // Zero is the default for a structure too short to hold these fields; string number 0 then
    // yields "" for the name.
    u8 dev = 0, bank = 0;
    m->handle = get_unaligned_le16(&dm->handle);
    dmi_field_byte(dm, 0x10, &dev);
    dmi_field_byte(dm, 0x11, &bank);
    m->device = dmi_string(dm, dev);
    m->bank = dmi_string(dm, bank);
}

static bool dmi_matches(const struct dmi_system_id *dmi)
{
    WARN_ONCE(!dmi_initialized, "dmi check: not initialized yet.\n");
    // The conditions are joined by AND. The loop ends at a DMI_NONE slot or, when the whole array
    // is in use, at the array's end, so a full entry needs no terminator.
    for (const struct dmi_strmatch &m : dmi->matches) {
        int s = m.slot;
        if (s == DMI_NONE)
            break;
        // A slot past the identity array matches nothing.
        if (s >= DMI_STRING_MAX || !dmi_ident[s])
            return false;
        if (m.exact_match ? strcmp(dmi_ident[s], m.substr) : !strstr(dmi_ident[s], m.substr))
            return false;
    }
    return true;
}

static bool dmi_is_end_of_table(const struct dmi_system_id *dmi)
{
    // An entry whose first slot is DMI_NONE closes the list, so an entry without conditions cannot
    // be used to match everything.
    return dmi->matches[0].slot == DMI_NONE;
}


void __init dmi_scan_machine(void)
{
    // Zeroed because a hit at the very start of the area has no paragraph before it; its first
    // half then fails the "_SM_" test and the entry is taken as legacy.
    u8 buf[32] = {};
    if (efi_enabled(EFI_CONFIG_TABLES)) {
        // The firmware names the entry point; no search of the BIOS area.
        if (efi.smbios != EFI_INVALID_TABLE_ADDR) {
            auto *p = static_cast<const u8 *>(dmi_early_remap(efi.smbios, 32));
            if (p) {
                memcpy(buf, p, 32);
                dmi_early_unmap(const_cast<u8 *>(p), 32);
                if (!dmi_present(buf))
                    dmi_available = 1;
            }
        }
    } else {
        const unsigned long area = 0x10000;
        auto *p = static_cast<const u8 *>(dmi_early_remap(0xf0000, area));
        if (p) {
            // A window (the paragraph before and this one) can only hold an
            // entry point when this paragraph starts "_DMI_": the others are
            // passed over with one word compared.
            constexpr u32 anchor = '_' | 'D' << 8 | 'M' << 16 | (u32)'I' << 24;
            for (unsigned long q = 0; q < area; q += 16) {
                if (get_unaligned_le32(p + q) != anchor || p[q + 4] != '_')
                    continue;
                if (q)
                    memcpy(buf, p + q - 16, 16);
                memcpy(buf + 16, p + q, 16);
                // A refused candidate does not end the search; later paragraphs are still tried.
                if (!dmi_present(buf)) {
                    dmi_available = 1;
                    break;
                }
            }
            dmi_early_unmap(const_cast<u8 *>(p), area);
        }
    }
    if (!dmi_available)
        pr_info("DMI not present or invalid.\n");
    // Set even when nothing was found: it says the scan has run, which is what dmi_matches warns
    // about.
    dmi_initialized = 1;
}

// Counts the memory devices, allocates an array of that size, then fills it in a second walk. It
// depends on dmi_scan_machine having run first.
void __init dmi_memdev_walk(void)
{
    if (!dmi_available)
        return;
    dmi_memdev_nr = 0;
    if (dmi_walk_early(count_mem_devices) || !dmi_memdev_nr)
        return;
    dmi_memdev = static_cast<struct dmi_memdev_info *>(
        dmi_alloc(sizeof(*dmi_memdev) * dmi_memdev_nr));
    if (!dmi_memdev) {
        dmi_memdev_nr = 0;
        return;
    }
    dmi_memdev_filled = 0;
    dmi_walk_early(save_mem_devices);
    // Lookups are limited to records really written. If the second mapping fails, this becomes 0.
    dmi_memdev_nr = dmi_memdev_filled;
}

void __init dmi_set_dump_stack_arch_desc(void)
{
#ifndef TOVRA_HOST
    // The text comes from firmware, so it is passed as an argument; as the format itself, a
    // percent sign in it would be interpreted.
    dump_stack_set_arch_desc("%s", dmi_ids_string);
#endif
}

// Returns how many entries matched, counting the one whose callback returned nonzero and so ended
// the walk. Entries without a callback count as well.
int dmi_check_system(const struct dmi_system_id *list)
{
    int count = 0;
    for (const struct dmi_system_id *d = list; !dmi_is_end_of_table(d); d++) {
        if (!dmi_matches(d))
            continue;
        count++;
        if (d->callback && d->callback(d))
            break;
    }
    return count;
}
EXPORT_SYMBOL(dmi_check_system);

const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list)
{
    for (const struct dmi_system_id *d = list; !dmi_is_end_of_table(d); d++) {
        if (dmi_matches(d))
            return d;
    }
    return nullptr;
}
EXPORT_SYMBOL(dmi_first_match);

const char *dmi_get_system_info(int field)
{
    if (field < 0 || field >= DMI_STRING_MAX)
        return nullptr;
    return dmi_ident[field];
}
EXPORT_SYMBOL(dmi_get_system_info);

bool dmi_match(enum dmi_field f, const char *str)
{
    const char *info = dmi_get_system_info(f);
    // With a NULL on either side the pointers are compared: an absent field matches a NULL string
    // and nothing else.
    if (!info || !str)
        return info == str;
    return !strcmp(info, str);
}
EXPORT_SYMBOL_GPL(dmi_match);

bool dmi_name_in_vendors(const char *str)
{
    static const int fields[] = { DMI_SYS_VENDOR, DMI_BOARD_VENDOR };
    for (int f : fields) {
        if (dmi_ident[f] && strstr(dmi_ident[f], str))
            return true;
    }
    return false;
}
EXPORT_SYMBOL(dmi_name_in_vendors);

bool dmi_name_in_serial(const char *str)
{
    return dmi_ident[DMI_PRODUCT_SERIAL] && strstr(dmi_ident[DMI_PRODUCT_SERIAL], str);
}

const struct dmi_device *dmi_find_device(int type, const char *name,
                                         const struct dmi_device *from)
{
    // The search starts after from, so passing the last result back in steps through the list. It
    // ends at dmi_devices itself, wherever it began.
    const struct list_head *head = from ? &from->list : &dmi_devices;
    for (const struct list_head *d = head->next; d != &dmi_devices; d = d->next) {
        const auto *dev = list_entry(d, const struct dmi_device, list);
        if ((type == DMI_DEV_TYPE_ANY || dev->type == type) &&
            (!name || !strcmp(dev->name, name)))
            return dev;
    }
    return nullptr;
}
EXPORT_SYMBOL(dmi_find_device);

// A decimal number of a date field; one too large for 64 bits reads as the
// largest, so no long digit run can wrap to a small, valid-looking value.
static unsigned long long dmi_date_number(const char *s, char **end)
{
    unsigned long long v;
    unsigned int rv = _parse_integer(s, 10, &v);
    *end = const_cast<char *>(s) + (rv & ~KSTRTOX_OVERFLOW);
    return rv & KSTRTOX_OVERFLOW ? ~0ULL : v;
}

// Parses month/day/year. The result says whether the field exists, not whether it could be parsed;
// parts that are missing or out of range come back as 0, and NULL outputs are skipped.
bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp)
{
    int year = 0, month = 0, day = 0;
    const char *s = dmi_get_system_info(field);
    bool exists = s;
    const char *y;
    char *e;
    if (!exists)
        goto out;
    y = strrchr(s, '/');
    if (!y)
        goto out;
    y++;
    {
        unsigned long long v = dmi_date_number(y, &e);
        // Two-digit years fall between 1996 and 2095: 99 gives 1999, 96 gives 1996, and 95 gives
        // 1995, which is raised to 2095.
        if (y != e && v < 100) {
            v += 1900;
            if (v < 1996)
                v += 100;
        }
        year = v > 9999 ? 0 : (int)v;
    }
    {
        unsigned long long v = dmi_date_number(s, &e);
        // A bad month leaves the day at 0 too, but the year already found is kept.
        if (s == e || *e != '/' || !v || v > 12)
            goto out;
        month = (int)v;
    }
    s = e + 1;
    {
        unsigned long long v = dmi_date_number(s, &e);
        // s == y means the string has a single slash, as in "12/2005", so what follows is the year
        // and not a day.
        if (s == y || s == e || *e != '/' || v > 31)
            v = 0;
        day = (int)v;
    }
out:
    if (yearp)
        *yearp = year;
    if (monthp)
        *monthp = month;
    if (dayp)
        *dayp = day;
    return exists;
}
EXPORT_SYMBOL(dmi_get_date);

// An unknown handle leaves both outputs untouched, so callers should set them beforehand.
void dmi_memdev_name(u16 handle, const char **bank, const char **device)
{
    for (int n = 0; n < dmi_memdev_nr; n++) {
        if (dmi_memdev[n].handle == handle) {
            *bank = dmi_memdev[n].bank;
            *device = dmi_memdev[n].device;
            return;
        }
    }
}
EXPORT_SYMBOL_GPL(dmi_memdev_name);

// Maps the table again for each call. The structure pointers given to decode are valid only during
// the callback. Unlike the boot-time walk, an empty table is an error here.
int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data)
{
    if (!dmi_available || !dmi_len)
        return -1;
    auto *buf = static_cast<const u8 *>(dmi_remap(dmi_base, dmi_len));
    if (!buf)
        return -1;
    dmi_table(buf, dmi_len, dmi_num, decode, private_data);
    dmi_unmap(const_cast<u8 *>(buf));
    return 0;
}
EXPORT_SYMBOL_GPL(dmi_walk);

} // extern "C"
