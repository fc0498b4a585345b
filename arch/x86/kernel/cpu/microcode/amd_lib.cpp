// The AMD container format: the equivalence table and the cache of
// patches, one per equivalence id, the newest kept. Touches no hardware,
// so that it runs on the host too (on the host tests' fabricated files).
#include <x86/microcode_amd.h>
#include <x86/processor.h>
#include <tovra/errno.h>
#include <tovra/list.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>

extern "C" {

struct equiv_cpu_entry *equiv_cpu_table;
// Its entries, for bounding lookups; the table also ends at a zero entry.
static unsigned int equiv_cpu_entries;
LIST_HEAD(pcache);
u8 amd_ucode_patch[PATCH_MAX_SIZE];

static u32 get_u32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

static unsigned int patch_size_limit(u8 family)
{
    switch (family) {
    case 0x14: return 1824;
    case 0x15: return 4096;
    case 0x16: return 3458;
    default: return 2048;
    }
}

u16 find_equiv_id(const struct equiv_cpu_entry *table, unsigned int sig)
{
    if (!table)
        return 0;
    for (unsigned int i = 0; i < equiv_cpu_entries && table[i].installed_cpu; i++)
        if (sig == table[i].installed_cpu)
            return table[i].equiv_cpu;
    return 0;
}

static struct ucode_patch *cache_find_patch(u16 equiv_cpu)
{
    struct ucode_patch *p;
    list_for_each_entry(p, &pcache, plist)
        if (p->equiv_cpu == equiv_cpu)
            return p;
    return nullptr;
}

static void free_patch(struct ucode_patch *p)
{
    kfree(p->data);
    kfree(p);
}

// The newer of the two patches for an equivalence id stays, in place.
static void update_cache(struct ucode_patch *new_patch)
{
    struct ucode_patch *p = cache_find_patch(new_patch->equiv_cpu);
    if (!p) {
        list_add_tail(&new_patch->plist, &pcache);
        return;
    }
    if (p->patch_id >= new_patch->patch_id) {
        free_patch(new_patch);
        return;
    }
    list_add(&new_patch->plist, &p->plist);
    list_del(&p->plist);
    free_patch(p);
}

void cleanup(void)
{
    vfree(equiv_cpu_table);
    equiv_cpu_table = nullptr;
    equiv_cpu_entries = 0;
    struct ucode_patch *p, *tmp;
    list_for_each_entry_safe(p, tmp, &pcache, plist) {
        list_del(&p->plist);
        free_patch(p);
    }
}

struct ucode_patch *find_patch(unsigned int cpu)
{
    u16 equiv_id = find_equiv_id(equiv_cpu_table, ucode_cpu_info[cpu].cpu_sig.sig);
    if (!equiv_id)
        return nullptr;
    return cache_find_patch(equiv_id);
}

// The table after the magic: its size in bytes (with the 12-byte header),
// or a negative error.
static int install_equiv_cpu_table(const u8 *buf, size_t size)
{
    if (size < CONTAINER_HDR_SZ || get_u32(buf + 4) != UCODE_EQUIV_CPU_TABLE_TYPE ||
        !get_u32(buf + 8)) {
        printk(KERN_ERR "microcode: empty section/invalid type field in container file section header\n");
        return -EINVAL;
    }
    u32 table_size = get_u32(buf + 8);
    if (table_size > size - CONTAINER_HDR_SZ) {
        printk(KERN_ERR "microcode: empty section/invalid type field in container file section header\n");
        return -EINVAL;
    }
    equiv_cpu_table = (struct equiv_cpu_entry *)vmalloc(table_size);
    if (!equiv_cpu_table) {
        printk(KERN_ERR "microcode: failed to allocate equivalent CPU table\n");
        return -ENOMEM;
    }
    memcpy(equiv_cpu_table, buf + CONTAINER_HDR_SZ, table_size);
    equiv_cpu_entries = table_size / sizeof(struct equiv_cpu_entry);
    return table_size + CONTAINER_HDR_SZ;
}

// One patch section at fw (leftover bytes from its header): the bytes to
// step over, or a negative error.
static int verify_and_add_patch(u8 family, const u8 *fw, size_t leftover)
{
    if (leftover < SECTION_HDR_SIZE)
        return (int)leftover;
    u32 patch_size = get_u32(fw + 4);
    // A size running past the data ends the walk: nothing past it is read.
    size_t after_header = leftover - SECTION_HDR_SIZE;
    size_t crnt_size = patch_size <= after_header ? patch_size + SECTION_HDR_SIZE : leftover;
    const u8 *patch = fw + SECTION_HDR_SIZE;
    if (patch_size > after_header || patch_size < sizeof(struct microcode_header_amd)) {
        if (patch_size)
            printk(KERN_ERR "microcode: patch size mismatch\n");
        if (after_header >= 8)
            printk(KERN_ERR "microcode: Patch-ID 0x%08x: size mismatch.\n", get_u32(patch + 4));
        return (int)crnt_size;
    }
    struct microcode_header_amd hdr;
    memcpy(&hdr, patch, sizeof(hdr));
    u16 proc_id = hdr.processor_rev_id;

    u32 installed_cpu = 0;
    for (unsigned int i = 0; i < equiv_cpu_entries && equiv_cpu_table[i].equiv_cpu; i++)
        if (equiv_cpu_table[i].equiv_cpu == proc_id) {
            installed_cpu = equiv_cpu_table[i].installed_cpu;
            break;
        }
    if (!installed_cpu) {
        printk(KERN_ERR "microcode: No patch family for equiv ID: 0x%04x\n", proc_id);
        return (int)crnt_size;
    }
    u8 patch_fam = ((installed_cpu >> 8) & 0xf) + ((installed_cpu >> 20) & 0xff);
    if (patch_fam != family)
        return (int)crnt_size;
    if (hdr.nb_dev_id || hdr.sb_dev_id) {
        printk(KERN_ERR "microcode: Patch-ID 0x%08x: chipset-specific code unsupported.\n",
               hdr.patch_id);
        return (int)crnt_size;
    }
    if (patch_size > patch_size_limit(family)) {
        printk(KERN_ERR "microcode: patch size mismatch\n");
        printk(KERN_ERR "microcode: Patch-ID 0x%08x: size mismatch.\n", hdr.patch_id);
        return (int)crnt_size;
    }

    struct ucode_patch *p = (struct ucode_patch *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p) {
        printk(KERN_ERR "microcode: Patch allocation failure.\n");
        return -EINVAL;
    }
    p->data = kmemdup(patch, patch_size, GFP_KERNEL);
    if (!p->data) {
        printk(KERN_ERR "microcode: Patch data allocation failure.\n");
        kfree(p);
        return -EINVAL;
    }
    INIT_LIST_HEAD(&p->plist);
    p->size = patch_size;
    p->patch_id = hdr.patch_id;
    p->equiv_cpu = proc_id;
    printk(KERN_DEBUG "microcode: %s: Added patch_id: 0x%08x, proc_id: 0x%04x\n",
           "verify_and_add_patch", p->patch_id, p->equiv_cpu);
    update_cache(p);
    return (int)crnt_size;
}

static enum ucode_state __load_microcode_amd(u8 family, const u8 *data, size_t size)
{
    vfree(equiv_cpu_table);
    equiv_cpu_table = nullptr;
    equiv_cpu_entries = 0;
    int offset = install_equiv_cpu_table(data, size);
    if (offset < 0) {
        printk(KERN_ERR "microcode: failed to create equivalent cpu table\n");
        return UCODE_ERROR;
    }
    const u8 *fw = data + offset;
    size_t leftover = size - offset;
    if (!leftover)
        return UCODE_OK;
    if (leftover < 4 || get_u32(fw) != UCODE_UCODE_TYPE) {
        printk(KERN_ERR "microcode: invalid type field in container file section header\n");
        vfree(equiv_cpu_table);
        equiv_cpu_table = nullptr;
        equiv_cpu_entries = 0;
        return UCODE_ERROR;
    }
    while (leftover) {
        int crnt_size = verify_and_add_patch(family, fw, leftover);
        if (crnt_size < 0)
            return UCODE_ERROR;
        fw += crnt_size;
        leftover -= crnt_size;
    }
    return UCODE_OK;
}

// ---- The early loader's walk over appended containers ----
// It runs with paging off: no globals, no strings, no switch tables here.

static bool container_header_at(const u8 *p, size_t left)
{
    return left >= CONTAINER_HDR_SZ && get_u32(p) == UCODE_MAGIC &&
           get_u32(p + 4) == UCODE_EQUIV_CPU_TABLE_TYPE;
}

// The equivalence id the container's table (all of it within `left`) gives
// sig, or 0.
static u16 container_equiv_id(const u8 *p, size_t left, unsigned int sig)
{
    u32 table_size = get_u32(p + 8);
    if (table_size > left - CONTAINER_HDR_SZ)
        table_size = (u32)(left - CONTAINER_HDR_SZ);
    for (u32 off = 0; off + sizeof(struct equiv_cpu_entry) <= table_size;
         off += sizeof(struct equiv_cpu_entry)) {
        struct equiv_cpu_entry e;
        memcpy(&e, p + CONTAINER_HDR_SZ + off, sizeof(e));
        if (!e.installed_cpu)
            break;
        if (e.installed_cpu == sig)
            return e.equiv_cpu;
    }
    return 0;
}

// A patch section that fits in `left` bytes: its patch's size, else 0.
static u32 patch_section_at(const u8 *p, size_t left)
{
    if (left < SECTION_HDR_SIZE || get_u32(p) != UCODE_UCODE_TYPE)
        return 0;
    u32 size = get_u32(p + 4);
    return size <= left - SECTION_HDR_SIZE ? size : 0;
}

struct ucode_container find_ucode_container(const u8 *ucode, size_t size, unsigned int sig)
{
    struct ucode_container c = {};
    if (!container_header_at(ucode, size) || !get_u32(ucode + 8))
        return c;
    const u8 *p = ucode;
    size_t left = size;
    while (left) {
        // p is at a container header here.
        const u8 *start = p;
        u32 table_size = get_u32(p + 8);
        if (table_size > left - CONTAINER_HDR_SZ)
            return c;
        u16 eq_id = container_equiv_id(p, left, sig);
        p += CONTAINER_HDR_SZ + table_size;
        left -= CONTAINER_HDR_SZ + table_size;
        if (eq_id) {
            // Up to the last plausible patch section of this container.
            u32 psize;
            while ((psize = patch_section_at(p, left)) && psize <= PATCH_MAX_SIZE) {
                p += SECTION_HDR_SIZE + psize;
                left -= SECTION_HDR_SIZE + psize;
            }
            c.data = start;
            c.size = (size_t)(p - start);
            c.table_end = CONTAINER_HDR_SZ + table_size;
            c.eq_id = eq_id;
            return c;
        }
        // Not this one: on to the next container, section by section.
        while (left && !container_header_at(p, left)) {
            if (left < SECTION_HDR_SIZE)
                return c;
            u32 step = get_u32(p + 4);
            if (step > left - SECTION_HDR_SIZE)
                return c;
            p += SECTION_HDR_SIZE + step;
            left -= SECTION_HDR_SIZE + step;
        }
    }
    return c;
}

const struct microcode_amd *next_early_patch(const struct ucode_container *c, size_t *offset,
                                             u32 level, u32 *patch_size)
{
    while (*offset < c->size) {
        const u8 *p = c->data + *offset;
        u32 size = patch_section_at(p, c->size - *offset);
        if (!size)
            return nullptr;
        *offset += SECTION_HDR_SIZE + size;
        if (size < sizeof(struct microcode_header_amd))
            continue;
        struct microcode_header_amd hdr;
        memcpy(&hdr, p + SECTION_HDR_SIZE, sizeof(hdr));
        if (hdr.processor_rev_id == c->eq_id && hdr.patch_id > level) {
            *patch_size = size;
            return (const struct microcode_amd *)(p + SECTION_HDR_SIZE);
        }
    }
    return nullptr;
}

void keep_boot_cpu_patch(void)
{
    struct ucode_patch *p = find_patch(boot_cpu_data.cpu_index);
    memset(amd_ucode_patch, 0, PATCH_MAX_SIZE);
    if (p)
        memcpy(amd_ucode_patch, p->data, p->size < PATCH_MAX_SIZE ? p->size : PATCH_MAX_SIZE);
}

enum ucode_state load_microcode_amd(u8 family, const u8 *data, size_t size)
{
    enum ucode_state ret = __load_microcode_amd(family, data, size);
    if (ret != UCODE_OK)
        cleanup();
    // Every load is the boot CPU's (the others take the cache), but it
    // runs on whichever CPU the writer of "reload" or the start-up thread
    // happens to be on: the boot CPU's patch is refreshed regardless.
    keep_boot_cpu_patch();
    return ret;
}

}
