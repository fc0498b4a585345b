// Logical disk manager: a dynamic disk marked by an MBR entry of type 0x42
// keeps a 1 MiB database at its end. The reader checks the database's
// headers, gathers its records (joining records split over several
// blocks), and makes one partition per record of a partition on this disk.
#include <tovra/partitions.h>
#include <tovra/hexdump.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>

namespace {

constexpr u8 LDM_PARTITION = 0x42;
constexpr u64 LDM_DB_SIZE = 2048;           // sectors
// OFF_PRIV1 is counted from the start of the disk; the other offsets here, including those of the
// TOCBLOCKs and the VMDB, are added to the start of the database.
constexpr sector_t OFF_PRIV1 = 6, OFF_PRIV2 = 1856, OFF_PRIV3 = 2047;
constexpr sector_t OFF_TOCB[4] = {1, 2, 2045, 2046};
constexpr sector_t OFF_VMDB = 17;
constexpr int VBLK_SIZE_HEAD = 16;

constexpr u8 VBLK_CMP3 = 0x32, VBLK_PRT3 = 0x33, VBLK_DSK3 = 0x34, VBLK_DGR3 = 0x35;
constexpr u8 VBLK_DSK4 = 0x44, VBLK_DGR4 = 0x45, VBLK_VOL5 = 0x51;
// Bytes that a record's size field counts beyond its variable-length items. Each parser adds its
// constant to the end of its item chain and compares the sum with the field at 0x14.
constexpr int VBLK_SIZE_CMP3 = 22, VBLK_SIZE_PRT3 = 28, VBLK_SIZE_DSK3 = 12, VBLK_SIZE_DSK4 = 45;
constexpr int VBLK_SIZE_DGR3 = 12, VBLK_SIZE_DGR4 = 44, VBLK_SIZE_VOL5 = 58;

constexpr u8 VBLK_FLAG_COMP_STRIPE = 0x10;
constexpr u8 VBLK_FLAG_PART_INDEX = 0x08;
// The bit 0x08 is used by several record types with different meanings, so flags can be read only
// together with the type.
constexpr u8 VBLK_FLAG_DGR3_IDS = 0x08, VBLK_FLAG_DGR4_IDS = 0x08;
constexpr u8 VBLK_FLAG_VOLU_ID1 = 0x08, VBLK_FLAG_VOLU_ID2 = 0x20, VBLK_FLAG_VOLU_SIZE = 0x80;
constexpr u8 VBLK_FLAG_VOLU_DRIVE = 0x02;

} // namespace

struct privhead {
    u16 ver_major, ver_minor;
    u64 logical_disk_start, logical_disk_size, config_start, config_size;
    u8 disk_id[16];
};

struct tocblock {
    char bitmap1_name[16];
    u64 bitmap1_start, bitmap1_size;
    char bitmap2_name[16];
    u64 bitmap2_start, bitmap2_size;
};

struct vmdb {
    u16 ver_major, ver_minor;
    u32 vblk_size, vblk_offset, last_vblk_seq;
};

struct vblk_comp {
    char state[16];
    u64 parent_id;
    u8 type;
    u8 children;
    u16 chunksize;
};

struct vblk_dgrp {
    char disk_id[64];
};

struct vblk_disk {
    u8 disk_id[16];
    char alt_name[128];
};

struct vblk_part {
    u64 start, size, volume_offset, parent_id, disk_id;
    u8 partnum;
};

struct vblk_volu {
    char volume_type[16];
    char volume_state[16];
    u8 guid[16];
    char drive_hint[4];
    u64 size;
    u8 partition_type;
};

// One parsed record. type tells which member of the union is filled; once added, the record
// belongs to one of the lists in ldmdb.
struct vblk {
    char name[64];
    u64 obj_id;
    u32 sequence;
    u8 flags;
    u8 type;
    union {
        struct vblk_comp comp;
        struct vblk_dgrp dgrp;
        struct vblk_disk disk;
        struct vblk_part part;
        struct vblk_volu volu;
    } vblk;
    struct list_head list;
};

// What one probe has gathered. The headers are filled in the order ph, toc, vm, since each check
// uses the one before it. The lists own their records until ldm_free_vblks.
struct ldmdb {
    struct privhead ph;
    struct tocblock toc;
    struct vmdb vm;
    struct list_head v_dgrp, v_disk, v_volu, v_comp, v_part;
};

// A record being joined from its parts. map has one bit per part received, with the bits above num
// set from the start, so 0xff means complete. data holds one header followed by the bodies.
struct frag {
    struct list_head list;
    u32 group;
    u8 num;
    u8 rec;
    u8 map;
    u8 data[];
};

extern "C" {

// Passes the caller's format and arguments through %pV, so that level, function name and message
// go out in one printk. args must stay open until then, because vaf points to it.
__printf(3, 4) void _ldm_printk(const char *level, const char *function, const char *fmt, ...)
{
    struct va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    printk("%s%s(): %pV\n", level, function, &vaf);
    va_end(args);
}

#define ldm_crit(f, ...)  _ldm_printk(KERN_CRIT, __func__, f, ##__VA_ARGS__)
#define ldm_error(f, ...) _ldm_printk(KERN_ERR, __func__, f, ##__VA_ARGS__)
#define ldm_info(f, ...)  _ldm_printk(KERN_INFO, __func__, f, ##__VA_ARGS__)

// Turns the 36-character text form into 16 bytes, in the order written. src must have 36 readable
// bytes. On a bad digit it returns false with dest partly written.
static bool ldm_parse_guid(const u8 *src, u8 *dest)
{
    static const int size[] = {4, 2, 2, 2, 6};
    if (src[8] != '-' || src[13] != '-' || src[18] != '-' || src[23] != '-')
        return false;
    // The groups are 4, 2, 2, 2 and 6 bytes long; the src++ here steps over the dash after each
    // group.
    for (int j = 0; j < 5; j++, src++) {
        for (int i = 0; i < size[j]; i++, src += 2, dest++) {
            int hi = hex_to_bin((char)src[0]), lo = hex_to_bin((char)src[1]);
            if (hi < 0 || lo < 0)
                return false;
            *dest = (u8)(hi << 4 | lo);
        }
    }
    return true;
}

static bool ldm_parse_privhead(const u8 *data, struct privhead *ph)
{
    if (memcmp(data, "PRIVHEAD", 8)) {
        ldm_error("Cannot find PRIVHEAD structure. LDM database is corrupt. Aborting.");
        return false;
    }
    ph->ver_major = get_unaligned_be16(data + 0x0c);
    ph->ver_minor = get_unaligned_be16(data + 0x0e);
    ph->logical_disk_start = get_unaligned_be64(data + 0x11b);
    ph->logical_disk_size = get_unaligned_be64(data + 0x123);
    ph->config_start = get_unaligned_be64(data + 0x12b);
    ph->config_size = get_unaligned_be64(data + 0x133);
    if (ph->ver_major != 2 || (ph->ver_minor != 11 && ph->ver_minor != 12)) {
        ldm_error("Expected PRIVHEAD version 2.11 or 2.12, got %d.%d. Aborting.", ph->ver_major,
                  ph->ver_minor);
        return false;
    }
    // An unusual size is only reported. Whether the database fits on the disk is tested in
    // ldm_validate_privheads.
    if (ph->config_size != LDM_DB_SIZE)
        ldm_info("Database is normally %u bytes, it claims to be %llu bytes.", (unsigned)LDM_DB_SIZE,
                 (unsigned long long)ph->config_size);
    // Compared without summing: a sum of two disk values may wrap.
    if (!ph->logical_disk_size || ph->logical_disk_start > ph->config_start ||
        ph->logical_disk_size > ph->config_start - ph->logical_disk_start) {
        ldm_error("PRIVHEAD disk size doesn't match real disk size");
        return false;
    }
    if (!ldm_parse_guid(data + 0x30, ph->disk_id)) {
        ldm_error("PRIVHEAD contains an invalid GUID.");
        return false;
    }
    return true;
}

// Copies 1 and 2 must be readable, valid and equal. An invalid third copy is tolerated and is not
// compared, but a failed read of any copy ends the check.
static bool ldm_validate_privheads(struct parsed_partitions *state, struct privhead *ph1)
{
    static const sector_t off[3] = {OFF_PRIV1, OFF_PRIV2, OFF_PRIV3};
    struct privhead ph[3] = {};
    for (int i = 0; i < 3; i++) {
        Sector sect;
        // The first copy has to be parsed before the others can be located: with config_start
        // 1000000, the reads go to sectors 6, 1001856 and 1002047.
        sector_t n = (i ? ph[0].config_start : 0) + off[i];
        const u8 *data = read_part_sector(state, n, &sect);
        if (!data) {
            ldm_crit("Disk read failed.");
            return false;
        }
        bool ok = ldm_parse_privhead(data, &ph[i]);
        put_dev_sector(sect);
        if (!ok) {
            ldm_error("Cannot find PRIVHEAD %d.", i + 1);
            if (i < 2)
                return false;   // the third copy may be missing on an odd-sized disk
        }
    }
    sector_t num_sects = state->bdev->capacity;
    // Subtracts rather than adds, so that a huge config_start cannot wrap. With 10240 sectors and
    // a database of 2048, config_start may be at most 8192.
    if (ph[0].config_start > num_sects || ph[0].config_size > num_sects - ph[0].config_start) {
        ldm_crit("Database extends beyond the end of the disk.");
        return false;
    }
    if (ph[0].logical_disk_start > ph[0].config_start ||
        ph[0].logical_disk_size > ph[0].config_start - ph[0].logical_disk_start) {
        ldm_crit("Disk and database overlap.");
        return false;
    }
    if (ph[0].ver_major != ph[1].ver_major || ph[0].ver_minor != ph[1].ver_minor ||
        ph[0].logical_disk_start != ph[1].logical_disk_start ||
        ph[0].logical_disk_size != ph[1].logical_disk_size || ph[0].config_start != ph[1].config_start ||
        ph[0].config_size != ph[1].config_size || memcmp(ph[0].disk_id, ph[1].disk_id, 16)) {
        ldm_crit("Primary and backup PRIVHEADs don't match.");
        return false;
    }
    *ph1 = ph[0];
    return true;
}

static bool ldm_parse_tocblock(const u8 *data, struct tocblock *toc)
{
    if (memcmp(data, "TOCBLOCK", 8)) {
        ldm_crit("Cannot find TOCBLOCK, database may be corrupt.");
        return false;
    }
    // The copy runs on into the start value at 0x2e, so a name matches only if it ends with a zero
    // byte before the comparison gets there.
    memcpy(toc->bitmap1_name, data + 0x24, sizeof(toc->bitmap1_name));
    toc->bitmap1_name[sizeof(toc->bitmap1_name) - 1] = 0;
    toc->bitmap1_start = get_unaligned_be64(data + 0x2e);
    toc->bitmap1_size = get_unaligned_be64(data + 0x36);
    if (strncmp(toc->bitmap1_name, "config", sizeof(toc->bitmap1_name))) {
        ldm_crit("TOCBLOCK's first bitmap is '%s', should be '%s'.", toc->bitmap1_name, "config");
        return false;
    }
    memcpy(toc->bitmap2_name, data + 0x46, sizeof(toc->bitmap2_name));
    toc->bitmap2_name[sizeof(toc->bitmap2_name) - 1] = 0;
    toc->bitmap2_start = get_unaligned_be64(data + 0x50);
    toc->bitmap2_size = get_unaligned_be64(data + 0x58);
    if (strncmp(toc->bitmap2_name, "log", sizeof(toc->bitmap2_name))) {
        ldm_crit("TOCBLOCK's second bitmap is '%s', should be '%s'.", toc->bitmap2_name, "log");
        return false;
    }
    return true;
}

// Reads up to four copies. One that cannot be read or parsed is skipped, and a single good one is
// enough, but the good ones must all agree.
static bool ldm_validate_tocblocks(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
    struct tocblock tb[4] = {};
    int nr_tbs = 0;
    for (int i = 0; i < 4; i++) {
        Sector sect;
        const u8 *data = read_part_sector(state, base + OFF_TOCB[i], &sect);
        if (!data) {
            ldm_error("Disk read failed for TOCBLOCK %d.", i);
            continue;
        }
        // Good copies are packed from tb[0] on. A failed parse may leave a half-filled entry,
        // which the next copy overwrites or nr_tbs leaves out.
        if (ldm_parse_tocblock(data, &tb[nr_tbs]))
            nr_tbs++;
        put_dev_sector(sect);
    }
    if (!nr_tbs) {
        ldm_crit("Failed to find a valid TOCBLOCK.");
        return false;
    }
    u64 cs = ldb->ph.config_size;
    // Both bitmaps must lie inside the database. ldm_validate_vmdb later uses bitmap1_size as the
    // bound for the records.
    if (tb[0].bitmap1_start > cs || tb[0].bitmap1_size > cs - tb[0].bitmap1_start ||
        tb[0].bitmap2_start > cs || tb[0].bitmap2_size > cs - tb[0].bitmap2_start) {
        ldm_crit("The bitmaps are out of range.  Giving up.");
        return false;
    }
    for (int i = 1; i < nr_tbs; i++) {
        if (strcmp(tb[0].bitmap1_name, tb[i].bitmap1_name) || strcmp(tb[0].bitmap2_name, tb[i].bitmap2_name) ||
            tb[0].bitmap1_start != tb[i].bitmap1_start || tb[0].bitmap1_size != tb[i].bitmap1_size ||
            tb[0].bitmap2_start != tb[i].bitmap2_start || tb[0].bitmap2_size != tb[i].bitmap2_size) {
            ldm_crit("TOCBLOCKs 0 and %d do not match.", i);
            return false;
        }
    }
    ldb->toc = tb[0];
    return true;
}

static bool ldm_parse_vmdb(const u8 *data, struct vmdb *vm)
{
    if (memcmp(data, "VMDB", 4)) {
        ldm_crit("Cannot find the VMDB, database may be corrupt.");
        return false;
    }
    vm->ver_major = get_unaligned_be16(data + 0x12);
    vm->ver_minor = get_unaligned_be16(data + 0x14);
    if (vm->ver_major != 4 || vm->ver_minor != 10) {
        ldm_error("Expected VMDB version %d.%d, got %d.%d. Aborting.", 4, 10, vm->ver_major, vm->ver_minor);
        return false;
    }
    vm->vblk_size = get_unaligned_be32(data + 0x08);
    // A slot smaller than its own header would let the header reads of the
    // last slot in a sector run past the sector.
    if (vm->vblk_size < VBLK_SIZE_HEAD) {
        ldm_error("Illegal VBLK size");
        return false;
    }
    vm->vblk_offset = get_unaligned_be32(data + 0x0c);
    vm->last_vblk_seq = get_unaligned_be32(data + 0x04);
    // Any other value means that the database was not left in a finished state, so its records are
    // not used.
    if (get_unaligned_be16(data + 0x10) != 1) {
        ldm_crit("Database is not in a consistent state.  Aborting.");
        return false;
    }
    return true;
}

// Must run after ldm_validate_tocblocks, which fills the bitmap size used as the limit here.
static bool ldm_validate_vmdb(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
    Sector sect;
    const u8 *data = read_part_sector(state, base + OFF_VMDB, &sect);
    if (!data) {
        ldm_crit("Disk read failed.");
        return false;
    }
    bool ok = ldm_parse_vmdb(data, &ldb->vm);
    put_dev_sector(sect);
    if (!ok)
        return false;
    if (ldb->vm.vblk_offset != 512)
        ldm_info("VBLKs start at offset 0x%04x.", ldb->vm.vblk_offset);
    // In 64 bits: the 32-bit product of two disk values may wrap below the bound.
    if ((u64)ldb->vm.vblk_size * ldb->vm.last_vblk_seq > ldb->toc.bitmap1_size * 512) {
        ldm_crit("VMDB exceeds allowed size specified by TOCBLOCK.  Database is corrupt.  Aborting.");
        return false;
    }
    return true;
}

// Decides whether the disk is claimed at all: the MBR signature and a type 0x42 entry are enough.
// A failed read also gives false, so ldm_partition returns 0 for it and not an error.
static bool ldm_validate_partition_table(struct parsed_partitions *state)
{
    Sector sect;
    const u8 *data = read_part_sector(state, 0, &sect);
    if (!data) {
        ldm_info("Disk read failed.");
        return false;
    }
    bool result = false;
    if (data[510] == 0x55 && data[511] == 0xaa)
        for (int i = 0; i < 4; i++)
            if (data[0x1be + 16 * i + 4] == LDM_PARTITION)
                result = true;
    put_dev_sector(sect);
    return result;
}

// The offset, relative to base, just past the item at base + offset; -1
// when the item is not wholly inside the record.
static int ldm_relative(const u8 *buffer, int buflen, int base, int offset)
{
    base += offset;
    if (!buffer || offset < 0 || base >= buflen) {
        if (!buffer)
            ldm_error("!buffer");
        if (offset < 0)
            ldm_error("offset (%d) < 0", offset);
        if (base >= buflen)
            ldm_error("base (%d) > buflen (%d)", base, buflen);
        return -1;
    }
    if (base + buffer[base] >= buflen) {
        ldm_error("base (%d) + buffer[base] (%d) >= buflen (%d)", base, buffer[base], buflen);
        return -1;
    }
    return buffer[base] + offset + 1;
}

// Reads a length byte and then a big-endian number: the bytes 02 01 00 give 256. A length of 0 or
// above 8 is logged and gives 0. The caller must have checked with ldm_relative that the item lies
// in the record.
static u64 ldm_get_vnum(const u8 *block)
{
    u64 tmp = 0;
    u8 length = *block++;
    if (length && length <= 8) {
        while (length--)
            tmp = tmp << 8 | *block++;
    } else {
        ldm_error("Illegal length %d.", length);
    }
    return tmp;
}

// Always ends the string with a zero: a 64-byte buffer takes at most 63 characters, and the rest
// is cut off with a message. Returns the length stored.
static int ldm_get_vstr(const u8 *block, char *buffer, int buflen)
{
    int length = block[0];
    if (length >= buflen) {
        ldm_error("Truncating string %d -> %d.", length, buflen - 1);
        length = buflen - 1;
    }
    memcpy(buffer, block + 1, length);
    buffer[length] = 0;
    return length;
}

// A fixed-size field the item chain does not cover must still lie in the record.
static bool ldm_fits(int buflen, int pos, int n) { return pos >= 0 && pos + n <= buflen; }

// Fixed fields lie between the variable items, so the base passed to ldm_relative grows from 0x18
// to 0x2e while the offset carries the lengths seen so far.
static bool ldm_parse_cmp3(const u8 *buffer, int buflen, struct vblk *vb)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    int r_vstate = ldm_relative(buffer, buflen, 0x18, r_name);
    int r_child = ldm_relative(buffer, buflen, 0x1d, r_vstate);
    int r_parent = ldm_relative(buffer, buflen, 0x2d, r_child);
    int r_stripe = 0, len;
    if (buffer[0x12] & VBLK_FLAG_COMP_STRIPE) {
        r_stripe = ldm_relative(buffer, buflen, 0x2e, r_parent);
        len = ldm_relative(buffer, buflen, 0x2e, r_stripe);
    } else {
        len = r_parent;
    }
    // The sizes must match exactly: a chain that ends at 10 needs 10 + 22 = 32 in the size field.
    // Testing len here also catches a failure at any earlier item.
    if (len < 0 || len + VBLK_SIZE_CMP3 != (int)get_unaligned_be32(buffer + 0x14))
        return false;
    struct vblk_comp *comp = &vb->vblk.comp;
    ldm_get_vstr(buffer + 0x18 + r_name, comp->state, sizeof(comp->state));
    comp->type = buffer[0x18 + r_vstate];
    comp->children = (u8)ldm_get_vnum(buffer + 0x1d + r_vstate);
    comp->parent_id = ldm_get_vnum(buffer + 0x2d + r_child);
    // The stripe item exists only under its flag; r_stripe stays 0 without it, and the chunk size
    // is then 0.
    comp->chunksize = r_stripe ? (u16)ldm_get_vnum(buffer + r_parent + 0x2e) : 0;
    return true;
}

static bool ldm_parse_dgr3(const u8 *buffer, int buflen, struct vblk *vb)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    int r_diskid = ldm_relative(buffer, buflen, 0x18, r_name);
    int len;
    if (buffer[0x12] & VBLK_FLAG_DGR3_IDS) {
        int r_id1 = ldm_relative(buffer, buflen, 0x24, r_diskid);
        len = ldm_relative(buffer, buflen, 0x24, r_id1);
    } else {
        len = r_diskid;
    }
    if (len < 0 || len + VBLK_SIZE_DGR3 != (int)get_unaligned_be32(buffer + 0x14))
        return false;
    ldm_get_vstr(buffer + 0x18 + r_name, vb->vblk.dgrp.disk_id, sizeof(vb->vblk.dgrp.disk_id));
    return true;
}

// Only checks that the sizes agree; it stores nothing in the union, so disk_id stays zeroed for
// this type.
static bool ldm_parse_dgr4(const u8 *buffer, int buflen, struct vblk *vb)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    int len;
    if (buffer[0x12] & VBLK_FLAG_DGR4_IDS) {
        int r_id1 = ldm_relative(buffer, buflen, 0x44, r_name);
        len = ldm_relative(buffer, buflen, 0x44, r_id1);
    } else {
        len = r_name;
    }
    return len >= 0 && len + VBLK_SIZE_DGR4 == (int)get_unaligned_be32(buffer + 0x14);
}

static bool ldm_parse_dsk3(const u8 *buffer, int buflen, struct vblk *vb)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    int r_diskid = ldm_relative(buffer, buflen, 0x18, r_name);
    int len = ldm_relative(buffer, buflen, 0x18, r_diskid);
    if (len < 0 || len + VBLK_SIZE_DSK3 != (int)get_unaligned_be32(buffer + 0x14))
        return false;
    struct vblk_disk *disk = &vb->vblk.disk;
    ldm_get_vstr(buffer + 0x18 + r_diskid, disk->alt_name, sizeof(disk->alt_name));
    // 0x19 rather than 0x18 steps over the length byte. The 36 characters are tested separately,
    // as the item's own length may be shorter than a GUID.
    return ldm_fits(buflen, 0x19 + r_name, 36) && ldm_parse_guid(buffer + 0x19 + r_name, disk->disk_id);
}

// Holds the disk GUID as 16 raw bytes right after the name, where the older type 0x34 holds it as
// text. Both fill disk_id in the same form, so ldm_create_data_partitions can compare either.
static bool ldm_parse_dsk4(const u8 *buffer, int buflen, struct vblk *vb)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    int len = r_name;
    if (len < 0 || len + VBLK_SIZE_DSK4 != (int)get_unaligned_be32(buffer + 0x14))
        return false;
    if (!ldm_fits(buflen, 0x18 + r_name, 16))
        return false;
    memcpy(vb->vblk.disk.disk_id, buffer + 0x18 + r_name, 16);
    return true;
}

// Tests each item by itself, so that the log names the first one that does not fit.
static bool ldm_parse_prt3(const u8 *buffer, int buflen, struct vblk *vb)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    if (r_objid < 0) {
        ldm_error("r_objid %d < 0", r_objid);
        return false;
    }
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    if (r_name < 0) {
        ldm_error("r_name %d < 0", r_name);
        return false;
    }
    int r_size = ldm_relative(buffer, buflen, 0x34, r_name);
    if (r_size < 0) {
        ldm_error("r_size %d < 0", r_size);
        return false;
    }
    int r_parent = ldm_relative(buffer, buflen, 0x34, r_size);
    if (r_parent < 0) {
        ldm_error("r_parent %d < 0", r_parent);
        return false;
    }
    int r_diskid = ldm_relative(buffer, buflen, 0x34, r_parent);
    if (r_diskid < 0) {
        ldm_error("r_diskid %d < 0", r_diskid);
        return false;
    }
    int r_index = 0, len = r_diskid;
    if (buffer[0x12] & VBLK_FLAG_PART_INDEX) {
        r_index = ldm_relative(buffer, buflen, 0x34, r_diskid);
        if (r_index < 0) {
            ldm_error("r_index %d < 0", r_index);
            return false;
        }
        len = r_index;
    }
    len += VBLK_SIZE_PRT3;
    // Accepts a size field larger than the items found, unlike the component, disk and disk group
    // parsers, which need an exact match.
    if (len > (int)get_unaligned_be32(buffer + 0x14)) {
        ldm_error("len %d > BE32(buffer + 0x14) %d", len, (int)get_unaligned_be32(buffer + 0x14));
        return false;
    }
    if (r_index && !ldm_fits(buflen, 0x35 + r_diskid, 1))
        return false;
    struct vblk_part *part = &vb->vblk.part;
    // The two fixed fields take the 16 bytes before 0x34 + r_name. They are inside the record
    // because ldm_relative has already accepted the item at that position.
    part->start = get_unaligned_be64(buffer + 0x24 + r_name);
    part->volume_offset = get_unaligned_be64(buffer + 0x2c + r_name);
    part->size = ldm_get_vnum(buffer + 0x34 + r_name);
    part->parent_id = ldm_get_vnum(buffer + 0x34 + r_size);
    // Holds the object id of a disk record, not a GUID; ldm_create_data_partitions matches it with
    // that record's obj_id.
    part->disk_id = ldm_get_vnum(buffer + 0x34 + r_parent);
    part->partnum = r_index ? buffer[0x35 + r_diskid] : 0;
    return true;
}

// Walks six items that are always present and then up to four optional ones, with the flags
// telling which of these exist.
static bool ldm_parse_vol5(const u8 *buffer, int buflen, struct vblk *vb)
{
#define LDM_ITEM(var, base, prev)                          \
    int var = ldm_relative(buffer, buflen, base, prev);    \
    if (var < 0) {                                         \
        ldm_error(#var " %d < 0", var);                    \
        return false;                                      \
    }
    LDM_ITEM(r_objid, 0x18, 0)
    LDM_ITEM(r_name, 0x18, r_objid)
    LDM_ITEM(r_vtype, 0x18, r_name)
    LDM_ITEM(r_disable_drive_letter, 0x18, r_vtype)
    LDM_ITEM(r_child, 0x2d, r_disable_drive_letter)
    LDM_ITEM(r_size, 0x3d, r_child)
#undef LDM_ITEM
    u8 flags = buffer[0x12];
    int r_id1 = r_size, r_id2, r_size2, r_drive;
    // An absent item returns the previous offset unchanged, so the chain goes on as if it were not
    // there and r_drive is always the end of the last item present.
    auto step = [&](u8 flag, int prev, const char *what) {
        if (!(flags & flag))
            return prev;
        int r = ldm_relative(buffer, buflen, 0x52, prev);
        if (r < 0)
            ldm_error("%s %d < 0", what, r);
        return r;
    };
    if ((r_id1 = step(VBLK_FLAG_VOLU_ID1, r_size, "r_id1")) < 0 ||
        (r_id2 = step(VBLK_FLAG_VOLU_ID2, r_id1, "r_id2")) < 0 ||
        (r_size2 = step(VBLK_FLAG_VOLU_SIZE, r_id2, "r_size2")) < 0 ||
        (r_drive = step(VBLK_FLAG_VOLU_DRIVE, r_size2, "r_drive")) < 0)
        return false;
    int len = r_drive + VBLK_SIZE_VOL5;
    if (len > (int)get_unaligned_be32(buffer + 0x14)) {
        ldm_error("len %d > BE32(buffer + 0x14) %d", len, (int)get_unaligned_be32(buffer + 0x14));
        return false;
    }
    // The type byte at 0x41 and the GUID at 0x42 are fixed fields after the size item. The chain
    // need not reach past them when no optional item follows, so they are tested here.
    if (!ldm_fits(buflen, 0x42 + r_size, 16))
        return false;
    struct vblk_volu *volu = &vb->vblk.volu;
    ldm_get_vstr(buffer + 0x18 + r_name, volu->volume_type, sizeof(volu->volume_type));
    // Copied as raw bytes without adding a zero, so volume_state need not be a terminated string.
    memcpy(volu->volume_state, buffer + 0x18 + r_disable_drive_letter, sizeof(volu->volume_state));
    volu->size = ldm_get_vnum(buffer + 0x3d + r_child);
    volu->partition_type = buffer[0x41 + r_size];
    memcpy(volu->guid, buffer + 0x42 + r_size, sizeof(volu->guid));
    // The hint is the last item of the chain, the one r_drive ends.
    if (flags & VBLK_FLAG_VOLU_DRIVE)
        ldm_get_vstr(buffer + 0x52 + r_size2, volu->drive_hint, sizeof(volu->drive_hint));
    else
        volu->drive_hint[0] = 0;
    return true;
}

// Reads the part common to all records and lets the type choose the parser. An unknown type counts
// as a failure.
static bool ldm_parse_vblk(const u8 *buf, int len, struct vblk *vb)
{
    int r_objid = ldm_relative(buf, len, 0x18, 0);
    int r_name = ldm_relative(buf, len, 0x18, r_objid);
    // Must come before the type parsers: an item accepted at 0x18 proves that the record is longer
    // than 24 bytes, and they read the flags at 0x12 and the size at 0x14 without a test of their
    // own.
    if (r_objid < 0 || r_name < 0) {
        ldm_error("VBLK header is corrupt.");
        return false;
    }
    vb->flags = buf[0x12];
    vb->type = buf[0x13];
    vb->obj_id = ldm_get_vnum(buf + 0x18);
    ldm_get_vstr(buf + 0x18 + r_objid, vb->name, sizeof(vb->name));

    bool result = false;
    switch (vb->type) {
    case VBLK_CMP3: result = ldm_parse_cmp3(buf, len, vb); break;
    case VBLK_DSK3: result = ldm_parse_dsk3(buf, len, vb); break;
    case VBLK_DSK4: result = ldm_parse_dsk4(buf, len, vb); break;
    case VBLK_DGR3: result = ldm_parse_dgr3(buf, len, vb); break;
    case VBLK_DGR4: result = ldm_parse_dgr4(buf, len, vb); break;
    case VBLK_PRT3: result = ldm_parse_prt3(buf, len, vb); break;
    case VBLK_VOL5: result = ldm_parse_vol5(buf, len, vb); break;
    default: break;
    }
    if (result)
        vb->sequence = get_unaligned_be32(buf + 0x04);
    else
        ldm_error("Failed to parse VBLK 0x%llx (type: 0x%02x).", (unsigned long long)vb->obj_id, vb->type);
    return result;
}

// Parses one whole record into a new vblk and links it into the list for its type. The lists own
// it from then on; a record that fails to parse is freed here.
static bool ldm_ldmdb_add(const u8 *data, int len, struct ldmdb *ldb)
{
    struct vblk *vb = (struct vblk *)kzalloc(sizeof(*vb), GFP_KERNEL);
    if (!vb) {
        ldm_crit("Out of memory.");
        return false;
    }
    if (!ldm_parse_vblk(data, len, vb)) {
        kfree(vb);
        return false;
    }
    switch (vb->type) {
    case VBLK_DGR3:
    case VBLK_DGR4: list_add(&vb->list, &ldb->v_dgrp); break;
    case VBLK_DSK3:
    case VBLK_DSK4: list_add(&vb->list, &ldb->v_disk); break;
    case VBLK_VOL5: list_add(&vb->list, &ldb->v_volu); break;
    case VBLK_CMP3: list_add(&vb->list, &ldb->v_comp); break;
    case VBLK_PRT3: {
        // In order of start within each disk, whatever the order on disk.
        struct vblk *v;
        list_for_each_entry(v, &ldb->v_part, list) {
            if (v->vblk.part.disk_id == vb->vblk.part.disk_id && v->vblk.part.start > vb->vblk.part.start) {
                // list_add_tail on an entry inserts before it: with starts 63 and 5000 present for
                // a disk, 2000 goes before 5000. ldm_create_data_partitions numbers partitions in
                // list order, so this order decides the numbers.
                list_add_tail(&vb->list, &v->list);
                return true;
            }
        }
        list_add_tail(&vb->list, &ldb->v_part);
        break;
    }
    }
    return true;
}

// Stores one part of a split record. The parts may arrive in any order and mixed with other
// groups.
static bool ldm_frag_add(const u8 *data, int size, struct list_head *frags)
{
    // Two headers' length is the least accepted, so that each part has at least 16 bytes of body.
    if (size < 2 * VBLK_SIZE_HEAD) {
        ldm_error("Value of size is to small.");
        return false;
    }
    u32 group = get_unaligned_be32(data + 0x08);
    int rec = get_unaligned_be16(data + 0x0c);
    int num = get_unaligned_be16(data + 0x0e);
    if (num < 1 || num > 4) {
        ldm_error("A VBLK claims to have %d parts.", num);
        return false;
    }
    if (rec >= num) {
        ldm_error("REC value (%d) exceeds NUM value (%d)", rec, num);
        return false;
    }
    struct frag *f = nullptr, *it;
    list_for_each_entry(it, frags, list) {
        if (it->group == group) {
            f = it;
            break;
        }
    }
    if (!f) {
        // Sized by the first part of the group to arrive. Zeroed, because joining drops the
        // repeated headers and leaves the tail unfilled.
        f = (struct frag *)kzalloc(sizeof(*f) + (size_t)size * num, GFP_KERNEL);
        if (!f) {
            ldm_crit("Out of memory.");
            return false;
        }
        f->group = group;
        f->num = (u8)num;
        f->rec = (u8)rec;
        // With three parts this is 0xf8; parts 0, 1 and 2 add 0x07 and bring it to 0xff.
        f->map = (u8)(0xff << num);
        list_add_tail(&f->list, frags);
    }
    // A later part may claim a higher count than the one the buffer was sized for, so its number
    // is held to the count stored with the group. Without this the copy below could run past the
    // buffer.
    if (rec >= f->num) {
        ldm_error("REC value (%d) exceeds NUM value (%d)", rec, f->num);
        return false;
    }
    if (f->map & (1 << rec)) {
        ldm_error("Duplicate VBLK, part %d.", rec);
        f->map &= 0x7f;     // the group can never complete
        return false;
    }
    f->map |= (u8)(1 << rec);
    // Only part 0 gives the header; the other parts add just their bodies.
    if (!rec)
        memcpy(f->data, data, VBLK_SIZE_HEAD);
    int body = size - VBLK_SIZE_HEAD;
    // With slots of 128 bytes a body has 112, so part 2 goes to offset 16 + 224 = 240 and ends at
    // 352.
    memcpy(f->data + VBLK_SIZE_HEAD + rec * body, data + VBLK_SIZE_HEAD, body);
    return true;
}

static void ldm_frag_free(struct list_head *frags)
{
    struct frag *f, *n;
    list_for_each_entry_safe(f, n, frags, list) {
        list_del(&f->list);
        kfree(f);
    }
}

// Runs when all sectors have been read. A single incomplete group fails the whole database.
static bool ldm_frag_commit(struct list_head *frags, struct ldmdb *ldb)
{
    struct frag *f;
    list_for_each_entry(f, frags, list) {
        if (f->map != 0xff) {
            ldm_error("VBLK group %d is incomplete (0x%02x).", f->group, f->map);
            return false;
        }
        // The length counts full slots: three of 128 bytes give 384, of which 352 are filled and
        // the rest is zero.
        if (!ldm_ldmdb_add(f->data, f->num * ldb->vm.vblk_size, ldb))
            return false;
    }
    return true;
}

// Walks the slots sector by sector, adding whole records at once and collecting split ones in
// frags. Any bad slot ends the walk with false; records already added stay in ldb for
// ldm_partition to free.
static bool ldm_get_vblks(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
    LIST_HEAD(frags);
    u32 size = ldb->vm.vblk_size;
    // size is at least 16, as ldm_parse_vmdb has checked, so this does not divide by zero.
    u32 perbuf = 512 / size;
    u64 skip = ldb->vm.vblk_offset >> 9;
    // With slots of 128 bytes, offset 512 and last sequence 2044, perbuf is 4, skip is 1 and
    // finish is 511, so sectors 1 to 510 after the VMDB are read.
    u64 finish = ((u64)size * ldb->vm.last_vblk_seq) >> 9;
    bool result = false;

    for (u64 s = skip; s < finish; s++) {
        Sector sect;
        const u8 *data = read_part_sector(state, base + OFF_VMDB + s, &sect);
        if (!data) {
            ldm_crit("Disk read failed.");
            goto out;
        }
        for (u32 v = 0; v < perbuf; v++, data += size) {
            if (memcmp(data, "VBLK", 4)) {
                ldm_error("Expected to find a VBLK.");
                put_dev_sector(sect);
                goto out;
            }
            // The number of parts in this record. Zero marks a slot without a record: it needs the
            // "VBLK" mark but is otherwise passed over.
            int recs = get_unaligned_be16(data + 0x0e);
            bool ok = true;
            if (recs == 1)
                ok = ldm_ldmdb_add(data, (int)size, ldb);
            else if (recs > 1)
                ok = ldm_frag_add(data, (int)size, &frags);
            if (!ok) {
                put_dev_sector(sect);
                goto out;
            }
        }
        put_dev_sector(sect);
    }
    result = ldm_frag_commit(&frags, ldb);
out:
    // Reached on success too: ldm_ldmdb_add has copied what it needs, so the joined buffers are no
    // longer used.
    ldm_frag_free(&frags);
    return result;
}

static void ldm_free_vblks(struct list_head *lh)
{
    struct vblk *v, *n;
    // The safe form of the loop reads the next entry before the body frees the current one.
    list_for_each_entry_safe(v, n, lh, list) {
        list_del(&v->list);
        kfree(v);
    }
}

// The disk's GUID in the PRIVHEAD picks its record, and that record's obj_id picks the partitions.
// Those of other disks in the same database are passed over.
static bool ldm_create_data_partitions(struct parsed_partitions *pp, const struct ldmdb *ldb)
{
    const struct vblk *disk = nullptr, *v;
    list_for_each_entry(v, &ldb->v_disk, list) {
        if (!memcmp(v->vblk.disk.disk_id, ldb->ph.disk_id, 16)) {
            disk = v;
            break;
        }
    }
    if (!disk) {
        ldm_crit("Can't find the ID of this disk in the database.");
        return false;
    }
    part_log(pp, " [LDM]");
    int part_num = 1;
    list_for_each_entry(v, &ldb->v_part, list) {
        if (v->vblk.part.disk_id != disk->obj_id)
            continue;
        // Starts are relative to the logical disk: with logical_disk_start 63, a record starting
        // at 2048 is put at sector 2111. Numbers are given in list order from 1, not taken from
        // partnum, and put_partition drops those past the limit.
        put_partition(pp, part_num, ldb->ph.logical_disk_start + v->vblk.part.start, v->vblk.part.size);
        part_num++;
    }
    part_log(pp, "\n");
    return true;
}

// Returns 0 when the MBR has no type 0x42 entry, 1 when the partitions were made and -1 for a
// failure after that. The probe goes on with the next reader after -1 but remembers the error.
int ldm_partition(struct parsed_partitions *state)
{
    if (!ldm_validate_partition_table(state))
        return 0;
    struct ldmdb *ldb = (struct ldmdb *)kzalloc(sizeof(*ldb), GFP_KERNEL);
    if (!ldb) {
        ldm_crit("Out of memory.");
        return -1;
    }
    int result = -1;
    // The lists must be set up before the first check, because the cleanup below walks all of them
    // even when that check fails.
    INIT_LIST_HEAD(&ldb->v_dgrp);
    INIT_LIST_HEAD(&ldb->v_disk);
    INIT_LIST_HEAD(&ldb->v_volu);
    INIT_LIST_HEAD(&ldb->v_comp);
    INIT_LIST_HEAD(&ldb->v_part);
    if (ldm_validate_privheads(state, &ldb->ph)) {
        sector_t base = ldb->ph.config_start;
        // The order matters: the TOCBLOCK check needs the config size from the PRIVHEAD, and the
        // VMDB check needs the bitmap size from the TOCBLOCK.
        if (ldm_validate_tocblocks(state, base, ldb) && ldm_validate_vmdb(state, base, ldb)) {
            if (!ldm_get_vblks(state, base, ldb))
                ldm_crit("Failed to read the VBLKs from the database.");
            else if (ldm_create_data_partitions(state, ldb))
                result = 1;
        }
    }
    ldm_free_vblks(&ldb->v_dgrp);
    ldm_free_vblks(&ldb->v_disk);
    ldm_free_vblks(&ldb->v_volu);
    ldm_free_vblks(&ldb->v_comp);
    ldm_free_vblks(&ldb->v_part);
    kfree(ldb);
    return result;
}

} // extern "C"
