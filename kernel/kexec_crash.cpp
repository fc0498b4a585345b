// The crash side of kexec: the reservation and its shrinking, the
// "crashkernel=" syntax, the per-CPU register notes and the vmcoreinfo
// note a capture kernel reads, and the hand-over when this kernel dies.
#include <tovra/kexec.h>
#include <tovra/reboot.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/nodemask.h>
#include <tovra/page-flags.h>
#include <tovra/panic.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/utsname.h>
#include <tovra/vmalloc.h>
#include <tovra/cpumask.h>
#include <uapi/tovra/elf.h>
#include <uapi/tovra/elfcore.h>
#include <x86/kexec.h>
#include <x86/pgtable_32.h>
#include "kexec_internal.h"

extern "C" {

// Prepares for and carries out the jump into a preloaded crash kernel. At init one routine
// allocates the per-CPU register notes and another builds the vmcoreinfo text, then wraps a copy
// of it in an ELF note. The crashkernel= parsers turn a command line into a size and base without
// touching the reservation itself. On a crash, crash_kexec adds the crash time, rebuilds the note,
// shuts the machine down and jumps to the loaded image. kexec_mutex serialises that path with size
// queries and shrinking, and the two dying or resizing paths only try the lock.
extern char _stext[];

// Both bounds are inclusive, so start equal to end stands for "no reservation" and the size is
// otherwise end - start + 1.
struct resource crashk_res = {
    .start = 0,
    .end = 0,
    .name = "Crash kernel",
    .flags = IORESOURCE_BUSY | IORESOURCE_MEM,
};

// One register note must fill the buffer exactly: a three-word header, "CORE" with its NUL padded
// from 5 to 8 bytes, the prstatus, and the three-word terminator. crash_save_cpu does no bounds
// check of its own and relies on this.
static_assert(sizeof(note_buf_t) == 3 * sizeof(Elf32_Word) + 8 + sizeof(struct elf_prstatus) +
                                         3 * sizeof(Elf32_Word));
// Null until crash_notes_memory_init succeeds; crash_save_cpu tests for that and saves nothing.
note_buf_t *crash_notes;

u8 vmcoreinfo_data[VMCOREINFO_BYTES];
// Bytes used in vmcoreinfo_data. The text carries no terminating NUL, so readers must go by this
// count; zero means nothing has been recorded yet.
size_t vmcoreinfo_size;
size_t vmcoreinfo_max_size = VMCOREINFO_BYTES;
// A separate ELF-wrapped copy of the text. Appending to vmcoreinfo_data does not change it until
// update_vmcoreinfo_note runs.
u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];

} // extern "C"

namespace {

// Writes one note and returns the word just past it, ready for the next note or the terminator.
// The header holds unpadded lengths while the cursor advances in whole words: "CORE" records 5 but
// takes (5 + 3) / 4 = 2 words. Padding bytes are skipped, not written, and the caller must provide
// enough room.
u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data,
                     size_t data_len)
{
    const u32 namesz = (u32)strlen(name) + 1;
    *buf++ = namesz;
    *buf++ = (u32)data_len;
    *buf++ = type;
    memcpy(buf, name, namesz);
    buf += (namesz + 3) / 4;
    memcpy(buf, data, data_len);
    buf += (data_len + 3) / 4;
    return buf;
}

void final_note(u32 *buf)
{
    // A header whose name size, data size and type are all zero ends the note list for a reader.
    memset(buf, 0, 3 * sizeof(u32));
}

void update_vmcoreinfo_note()
{
    if (!vmcoreinfo_size)
        return;
    // Starts again at the front of the buffer each time, so a rebuild replaces the earlier note
    // and its terminator.
    u32 *buf = append_elf_note(vmcoreinfo_note, VMCOREINFO_NOTE_NAME, 0, vmcoreinfo_data,
                               vmcoreinfo_size);
    final_note(buf);
}

// The last "crashkernel=" word whose value ends as `suffix` asks (none:
// a value without any suffix); its value, or null.
char *find_crashkernel_arg(char *cmdline, const char *suffix)
{
    static const char *const suffixes[] = { ",high", ",low" };
    const char *const name = "crashkernel=";
    char *found = nullptr;
    for (char *p = cmdline; (p = strstr(p, name)); p++) {
        // Accept the name only at the start of a word, so "xcrashkernel=64M" does not count.
        if (p != cmdline && p[-1] != ' ')
            continue;
        char *value = p + strlen(name);
        // The word is not cut out of the command line, so its length has to be measured up to the
        // next blank and the parsers must stop there too.
        size_t len = strcspn(value, " ");
        bool match;
        if (suffix) {
            size_t sl = strlen(suffix);
            match = len >= sl && !strncmp(value + len - sl, suffix, sl);
        } else {
            // A plain lookup skips words with a known suffix: "crashkernel=64M
            // crashkernel=128M,high" yields the 64M value here and the 128M one for ",high".
            match = true;
            for (const char *s : suffixes) {
                size_t sl = strlen(s);
                if (len >= sl && !strncmp(value + len - sl, s, sl))
                    match = false;
            }
        }
        // Keep searching after a match so that a later word overrides an earlier one.
        if (match)
            found = value;
    }
    return found;
}

// Walks a list of start-end:size entries and takes the first whose range holds system_ram. With
// "512M-2G:64M,2G-:128M", 1G of RAM selects 64M and 4G selects 128M, while 256M matches nothing
// and returns 0 with *crash_size left at the caller's zero. Entries after the match are not
// checked.
int parse_crashkernel_mem(char *cmdline, unsigned long long system_ram,
                          unsigned long long *crash_size, unsigned long long *crash_base)
{
    char *cur = cmdline;
    do {
        char *tmp;
        unsigned long long start = memparse(cur, &tmp);
        // memparse leaves the end pointer at its input when it finds no number, which tells a
        // missing value from a literal 0.
        if (cur == tmp) {
            pr_warn("crashkernel: Memory value expected\n");
            return -EINVAL;
        }
        cur = tmp;
        if (*cur != '-') {
            pr_warn("crashkernel: '-' expected\n");
            return -EINVAL;
        }
        cur++;
        // Zero marks an open-ended range such as "2G-:128M". An explicit end can't be zero,
        // because it must exceed start.
        unsigned long long end = 0;
        if (*cur != ':') {
            end = memparse(cur, &tmp);
            if (cur == tmp) {
                pr_warn("crashkernel: Memory value expected\n");
                return -EINVAL;
            }
            cur = tmp;
            if (end <= start) {
                pr_warn("crashkernel: end <= start\n");
                return -EINVAL;
            }
        }
        if (*cur != ':') {
            pr_warn("crashkernel: ':' expected\n");
            return -EINVAL;
        }
        cur++;
        unsigned long long size = memparse(cur, &tmp);
        if (cur == tmp) {
            pr_warn("crashkernel: Memory value expected\n");
            return -EINVAL;
        }
        cur = tmp;
        // Applies to each entry reached, even one whose range does not match, so "0-:2G" fails on
        // a 1G machine.
        if (size >= system_ram) {
            pr_warn("crashkernel: invalid size\n");
            return -EINVAL;
        }
        // The start is inclusive and the end exclusive: exactly 2G falls in "2G-", not in
        // "512M-2G".
        if (system_ram >= start && (end == 0 || system_ram < end)) {
            *crash_size = size;
            break;
        }
    } while (*cur++ == ',');

    // After a match the cursor may still stand before further entries, so skip them to reach the
    // '@'. One base at the end of the list thus serves whichever range won:
    // "512M-2G:64M,2G-:128M@32M" with 1G gives 64M at 32M.
    if (*crash_size > 0) {
        while (*cur && *cur != ' ' && *cur != '@')
            cur++;
        if (*cur == '@') {
            cur++;
            char *tmp;
            *crash_base = memparse(cur, &tmp);
            if (cur == tmp) {
                pr_warn("Memory value expected after '@'\n");
                return -EINVAL;
            }
        }
    }
    return 0;
}

// Handles size[@base]. Without '@' the base keeps the zero set by __parse_crashkernel, and a stray
// character right after the size, as in "64Mx", is an error.
int parse_crashkernel_simple(char *cmdline, unsigned long long *crash_size,
                             unsigned long long *crash_base)
{
    char *cur = cmdline;
    *crash_size = memparse(cmdline, &cur);
    if (cmdline == cur) {
        pr_warn("crashkernel: memory value expected\n");
        return -EINVAL;
    }
    if (*cur == '@') {
        *crash_base = memparse(cur + 1, &cur);
    } else if (*cur != ' ' && *cur != '\0') {
        pr_warn("crashkernel: unrecognized char\n");
        return -EINVAL;
    }
    return 0;
}

// Handles size followed by exactly the suffix and then a blank or the end of the line. No base is
// accepted in this form.
int parse_crashkernel_suffix(char *cmdline, unsigned long long *crash_size, const char *suffix)
{
    char *cur = cmdline;
    *crash_size = memparse(cmdline, &cur);
    if (cmdline == cur) {
        pr_warn("crashkernel: memory value expected\n");
        return -EINVAL;
    }
    if (strncmp(cur, suffix, strlen(suffix))) {
        pr_warn("crashkernel: unrecognized char\n");
        return -EINVAL;
    }
    cur += strlen(suffix);
    if (*cur != ' ' && *cur != '\0') {
        pr_warn("crashkernel: unrecognized char\n");
        return -EINVAL;
    }
    return 0;
}

// Clears both results first, since the parsers write them only when they find a value. It returns
// -EINVAL when no word matches, then picks a parser by form; system_ram matters only to the range
// list.
int __parse_crashkernel(char *cmdline, unsigned long long system_ram,
                        unsigned long long *crash_size, unsigned long long *crash_base,
                        const char *suffix)
{
    *crash_size = 0;
    *crash_base = 0;
    char *ck_cmdline = find_crashkernel_arg(cmdline, suffix);
    if (!ck_cmdline)
        return -EINVAL;
    if (suffix)
        return parse_crashkernel_suffix(ck_cmdline, crash_size, suffix);
    // A range list has a colon before the first blank.
    for (char *p = ck_cmdline; *p && *p != ' '; p++)
        if (*p == ':')
            return parse_crashkernel_mem(ck_cmdline, system_ram, crash_size, crash_base);
    return parse_crashkernel_simple(ck_cmdline, crash_size, crash_base);
}

} // namespace

extern "C" {

int parse_crashkernel(char *cmdline, unsigned long long system_ram,
                      unsigned long long *crash_size, unsigned long long *crash_base)
{
    return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, nullptr);
}

int parse_crashkernel_high(char *cmdline, unsigned long long system_ram,
                           unsigned long long *crash_size, unsigned long long *crash_base)
{
    return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, ",high");
}

int parse_crashkernel_low(char *cmdline, unsigned long long system_ram,
                          unsigned long long *crash_size, unsigned long long *crash_base)
{
    return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, ",low");
}

// True where killing the current task is no way out: in interrupt context, in the idle task (pid
// 0), in global init, or when panic_on_oops asks for a crash on every oops.
int kexec_should_crash(struct task_struct *p)
{
    return in_interrupt() || !p->pid || is_global_init(p) || panic_on_oops;
}

void crash_kexec(struct pt_regs *regs)
{
    // A loader holding the mutex wins: a dying kernel never waits.
    if (!mutex_trylock(&kexec_mutex))
        return;
    if (kexec_crash_image) {
        struct pt_regs fixed_regs;
        // Work from a local register copy, because the caller's regs are only an input to it.
        crash_setup_regs(&fixed_regs, regs);
        // The note must be complete before the jump, as this kernel gets no later chance to write
        // it.
        crash_save_vmcoreinfo();
        machine_crash_shutdown(&fixed_regs);
        machine_kexec(kexec_crash_image);
    }
    // Reached when no crash image is loaded, or if machine_kexec returns; the caller then carries
    // on with its own handling.
    mutex_unlock(&kexec_mutex);
}

// Records the registers of one CPU as an NT_PRSTATUS note, overwriting any earlier one for it.
// regs must be valid, and the pid is that of the task running the call, so cpu should be the CPU
// it runs on.
void crash_save_cpu(struct pt_regs *regs, int cpu)
{
    if (cpu < 0 || cpu >= (int)nr_cpu_ids || !crash_notes)
        return;
    u32 *buf = *per_cpu_ptr(crash_notes, cpu);
    if (!buf)
        return;
    struct elf_prstatus prstatus;
    // Fields not filled in below must read as zero in the dump, not as stack contents.
    memset(&prstatus, 0, sizeof(prstatus));
    prstatus.pr_pid = current->pid;
    // The order is the i386 ELF register layout, not that of pt_regs. Segment registers are masked
    // to their 16 selector bits, and the gs slot is recorded as 0.
    const unsigned long r[ELF_NGREG] = {
        regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp, regs->ax,
        regs->ds & 0xffff, regs->es & 0xffff, regs->fs & 0xffff, 0, regs->orig_ax,
        regs->ip, regs->cs & 0xffff, regs->flags, regs->sp, regs->ss & 0xffff,
    };
    for (int i = 0; i < ELF_NGREG; i++)
        prstatus.pr_reg[i] = (u32)r[i];
    buf = append_elf_note(buf, "CORE", NT_PRSTATUS, &prstatus, sizeof(prstatus));
    final_note(buf);
}

// Formats one piece of text and adds it at the end. A piece is cut at 79 characters by the local
// buffer, then again to the room left, so a full buffer drops text silently and vmcoreinfo_size
// never passes the maximum.
void vmcoreinfo_append_str(const char *fmt, ...)
{
    char buf[0x50];
    va_list args;
    va_start(args, fmt);
    size_t r = (size_t)vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    r = min(r, vmcoreinfo_max_size - vmcoreinfo_size);
    memcpy(&vmcoreinfo_data[vmcoreinfo_size], buf, r);
    vmcoreinfo_size += r;
}

void crash_save_vmcoreinfo(void)
{
    if (!vmcoreinfo_size)
        return;
    // Adds to the text, so the note has to be rebuilt afterwards to include the crash time.
    vmcoreinfo_append_str("CRASHTIME=%ld\n", (long)get_seconds());
    update_vmcoreinfo_note();
}

// Gives the physical address, which stays meaningful to a reader that does not share this kernel's
// page tables.
unsigned long paddr_vmcoreinfo_note(void)
{
    return __pa(vmcoreinfo_note);
}

// Nothing to do: the reservation stays mapped.
void crash_map_reserved_pages(void) {}
void crash_unmap_reserved_pages(void) {}

size_t crash_get_memory_size(void)
{
    mutex_guard g(&kexec_mutex);
    // resource_size would report 1 for the empty 0..0 range, hence the separate test.
    return crashk_res.end != crashk_res.start ? (size_t)resource_size(&crashk_res) : 0;
}

// Gives the tail of the reservation back to the page allocator; it can't grow. With a loaded image
// it refuses with -ENOENT, since the image occupies the region. For 64M at 16M cut to 32M,
// new_start is 48M, the pages from 48M up to 80M are freed, and crashk_res ends at 48M - 1.
int crash_shrink_memory(unsigned long new_size)
{
    if (!mutex_trylock(&kexec_mutex))
        return -EBUSY;
    int ret = 0;
    unsigned long start = (unsigned long)crashk_res.start;
    unsigned long end = (unsigned long)crashk_res.end;
    unsigned long old_size = end == start ? 0 : end - start + 1;
    if (kexec_crash_image) {
        ret = -ENOENT;
    } else if (!old_size) {
        ret = new_size ? -EINVAL : 0;
    } else if (new_size == old_size) {
        ret = 0;
    } else if (new_size > old_size) {
        ret = -EINVAL;
    } else if (PAGE_ALIGN(start) + PAGE_ALIGN(new_size) > end) {
        // Cut inside the last page: no whole page to give back, and a
        // record for an empty range would only fail to insert and leak.
        ret = 0;
    } else {
        // Allocate before freeing any page, so that -ENOMEM leaves the reservation unchanged.
        struct resource *ram_res = (struct resource *)kzalloc(sizeof(*ram_res), GFP_KERNEL);
        if (!ram_res) {
            ret = -ENOMEM;
        } else {
            unsigned long new_start = PAGE_ALIGN(start) + PAGE_ALIGN(new_size);
            for (unsigned long addr = new_start; addr < end; addr += PAGE_SIZE) {
                struct page *page = pfn_to_page(addr >> PAGE_SHIFT);
                // Highmem pages have no permanent kernel address and are freed through their
                // struct page; the others go by linear address.
                if (PageHighMem(page))
                    free_highmem_page(page);
                else
                    free_reserved_area(__va(addr), (char *)__va(addr) + PAGE_SIZE, -1, nullptr);
            }
            ram_res->start = new_start;
            ram_res->end = crashk_res.end;
            ram_res->flags = IORESOURCE_BUSY | IORESOURCE_MEM;
            ram_res->name = "System RAM";
            // Shorten the reservation before inserting the new record, so that the two ranges
            // don't overlap in the resource tree.
            crashk_res.end = new_start - 1;
            // Shrinking to 0 from an aligned start puts the end one below the start. The resource
            // is then removed and reset to the 0..0 empty form that the size checks expect.
            if (crashk_res.start > crashk_res.end) {
                release_resource(&crashk_res);
                crashk_res.start = crashk_res.end = 0;
            }
            insert_resource(&iomem_resource, ram_res);
        }
    }
    mutex_unlock(&kexec_mutex);
    return ret;
}

static int __init crash_notes_memory_init(void)
{
    crash_notes = (note_buf_t *)__alloc_percpu(sizeof(note_buf_t), sizeof(u32));
    if (!crash_notes) {
        pr_warn("Kexec: Memory allocation for saving cpu register states failed\n");
        return -ENOMEM;
    }
    return 0;
}
module_init(crash_notes_memory_init);

// Writes the text as KEY=value lines, each ending in a newline, which lets a reader find an entry
// by searching for its whole line.
static int __init crash_save_vmcoreinfo_init(void)
{
    vmcoreinfo_append_str("OSRELEASE=%s\n", init_uts_ns.name.release);
    vmcoreinfo_append_str("PAGESIZE=%ld\n", (long)PAGE_SIZE);
#define SYMBOL(name) vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)&name)
#define SIZE(name) vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(name))
// Takes a struct tag without the keyword, so the label reads SIZE(page) while sizeof still sees
// struct page.
#define STRUCT_SIZE(name) \
    vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(struct name))
#define OFFSET(s, f) \
    vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #s, #f, (unsigned long)offsetof(struct s, f))
// For a member whose name here differs from its published label: private is a C++ keyword, so the
// field is private_ but the line must say page.private.
#define OFFSET_AS(s, f, field) \
    vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #s, #f, (unsigned long)offsetof(struct s, field))
// The null pointer is never followed; ARRAY_SIZE needs only the member's type.
#define LENGTH(s, f) \
    vmcoreinfo_append_str("LENGTH(%s.%s)=%lu\n", #s, #f, (unsigned long)ARRAY_SIZE(((struct s *)0)->f))
#define NUMBER(name) vmcoreinfo_append_str("NUMBER(%s)=%ld\n", #name, (long)(name))
    SYMBOL(init_uts_ns);
    // Dump tools look the online nodes up under this name.
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "node_online_map",
                          (unsigned long)&node_states[N_ONLINE]);
    SYMBOL(swapper_pg_dir);
    SYMBOL(_stext);
    SYMBOL(vmap_area_list);
    SYMBOL(mem_map);
    SYMBOL(contig_page_data);
    STRUCT_SIZE(page);
    STRUCT_SIZE(pglist_data);
    STRUCT_SIZE(zone);
    STRUCT_SIZE(free_area);
    STRUCT_SIZE(list_head);
    SIZE(nodemask_t);
    OFFSET(page, flags);
    OFFSET(page, _count);
    OFFSET(page, mapping);
    OFFSET(page, lru);
    OFFSET(page, _mapcount);
    OFFSET_AS(page, private, private_);
    OFFSET(pglist_data, node_zones);
    OFFSET(pglist_data, nr_zones);
    OFFSET(pglist_data, node_mem_map);
    OFFSET(pglist_data, node_start_pfn);
    OFFSET(pglist_data, node_spanned_pages);
    OFFSET(pglist_data, node_id);
    OFFSET(zone, free_area);
    OFFSET(zone, vm_stat);
    OFFSET(zone, spanned_pages);
    OFFSET(free_area, free_list);
    OFFSET(list_head, next);
    OFFSET(list_head, prev);
    OFFSET(vmap_area, va_start);
    OFFSET(vmap_area, list);
    LENGTH(zone, free_area);
    LENGTH(free_area, free_list);
    NUMBER(NR_FREE_PAGES);
    NUMBER(PG_lru);
    NUMBER(PG_private);
    NUMBER(PG_swapcache);
    NUMBER(PG_slab);
    NUMBER(PG_hwpoison);
    NUMBER(PAGE_BUDDY_MAPCOUNT_VALUE);
#undef SYMBOL
#undef SIZE
#undef STRUCT_SIZE
#undef OFFSET
#undef OFFSET_AS
#undef LENGTH
#undef NUMBER
    log_buf_kexec_setup();
    arch_crash_save_vmcoreinfo();
    // Must come after everything has been appended, because the note is a snapshot of the text at
    // this point.
    update_vmcoreinfo_note();
    return 0;
}
module_init(crash_save_vmcoreinfo_init);

} // extern "C"
