// The resource trees of the booted machine: the firmware map's entries, the
// image inside its RAM, the legacy port ranges, and claims against them.
#include <tovra/ktest.h>
#include <tovra/ioport.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/pause_point.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/pid_namespace.h>
#include <x86/e820.h>
#include <x86/page.h>
#include <x86/processor.h>

// Checks the live resource trees against what the machine itself reports: the firmware map, the
// image's linker symbols, the boot options and the text of /proc/ioports. Small walkers find a
// range by its bounds or by an address, and the tests then compare names, flags and links. Tests
// that claim from the live trees give the claim back, since other users share them. The last test
// uses a tree of its own and a pause point to run two allocations of one record against each
// other.
extern "C" char _text[], _etext[], _edata[], __bss_start[], __bss_stop[];

namespace {

const struct resource *top_level(resource_size_t start, resource_size_t end)
{
    for (const struct resource *p = iomem_resource.child; p; p = p->sibling)
        if (p->start == start && p->end == end)
            return p;
    return nullptr;
}

const struct resource *top_level_holding(resource_size_t addr)
{
    for (const struct resource *p = iomem_resource.child; p; p = p->sibling)
        if (p->start <= addr && p->end >= addr)
            return p;
    return nullptr;
}

// The range below root that starts at `start`, looked for inside the host
// bridges' windows ("PCI Bus ..."), which hold the legacy ranges they span.
const struct resource *nested(const struct resource *root, resource_size_t start)
{
    for (const struct resource *p = root->child; p; p = p->sibling) {
        if (p->start > start || p->end < start)
            continue;
        if (p->name && !strncmp(p->name, "PCI Bus ", 8)) {
            if (const struct resource *in = nested(p, start))
                return in;
        }
        // Reached too when a bridge window holds nothing there: then the window itself counts if
        // it begins at the address. A range that holds the address without beginning there, such
        // as 0x2f8-0x30f for 0x300, gives nullptr.
        return p->start == start ? p : nullptr;
    }
    return nullptr;
}

const char *expected_name(u32 type)
{
    switch (type) {
    case E820_RAM:
    case E820_RESERVED_KERN: return "System RAM";
    case E820_ACPI:          return "ACPI Tables";
    case E820_NVS:           return "ACPI Non-volatile Storage";
    case E820_UNUSABLE:      return "Unusable memory";
    default:                 return "reserved";
    }
}

int count_pages(unsigned long, unsigned long n, void *arg)
{
    *(unsigned long *)arg += n;
    return 0;
}

KTEST(resource, firmware_map_entries_are_in_the_tree)
{
    KEXPECT_EQ(iomem_resource.end, (1ULL << boot_cpu_data.x86_phys_bits) - 1);
    unsigned long ram_pages = 0;
    int ram_entries = 0;
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry *e = &e820.map[i];
        // Ranges the processor cannot address do not fit below the root.
        if (e->addr + e->size - 1 > iomem_resource.end) {
            KEXPECT(top_level_holding(e->addr + e->size - 1) == nullptr);
            continue;
        }
        const struct resource *r = top_level(e->addr, e->addr + e->size - 1);
        KASSERT(r, "entry %u [%#llx+%#llx] type %u", i, e->addr, e->size, e->type);
        KEXPECT(!strcmp(r->name, expected_name(e->type)), "%s", r->name);
        // Reserved entries from 1 MiB up are expected without the busy bit, so that a claim can
        // still nest inside them; all other entries are busy.
        bool late = e->type == E820_RESERVED && e->addr >= 0x100000;
        KEXPECT_EQ(r->flags, IORESOURCE_MEM | (late ? 0 : IORESOURCE_BUSY), "entry %u", i);
        if (e->type == E820_RAM) {
            ram_entries++;
            // Whole pages only: the end is rounded down and the start up. An entry from 0 to
            // 0x9fc00 adds 0x9f pages, leaving out the last 0xc00 bytes.
            ram_pages += (unsigned long)(((e->addr + e->size) >> PAGE_SHIFT) -
                                         ((e->addr + PAGE_SIZE - 1) >> PAGE_SHIFT));
            // Past an unaligned end of RAM the chipset may still decode:
            // something claims it.
            if ((e->addr + e->size) & 0xffff)
                KEXPECT(top_level_holding(e->addr + e->size), "after entry %u", i);
        }
    }
    KEXPECT(ram_entries >= 2);
    unsigned long walked = 0;
    KEXPECT_EQ(walk_system_ram_range(0, (unsigned long)(iomem_resource.end >> PAGE_SHIFT), &walked,
                                     count_pages), 0);
    KEXPECT_EQ(walked, ram_pages);
    KEXPECT(page_is_ram(__pa_symbol(_text) >> PAGE_SHIFT));
    // Frame 0xa0 is address 0xa0000, where the video memory begins; frame 0xfffff is the last one
    // below 4 GiB.
    KEXPECT(!page_is_ram(0xa0));
    KEXPECT(!page_is_ram(0xfffff));
}

KTEST(resource, image_sits_inside_system_ram)
{
    const struct resource *ram = top_level_holding(__pa_symbol(_text));
    KASSERT(ram);
    KEXPECT(!strcmp(ram->name, "System RAM"));
    const char *names[] = { "Kernel code", "Kernel data", "Kernel bss" };
    unsigned long bounds[][2] = {
        { __pa_symbol(_text), __pa_symbol(_etext) - 1 },
        { __pa_symbol(_etext), __pa_symbol(_edata) - 1 },
        { __pa_symbol(__bss_start), __pa_symbol(__bss_stop) - 1 },
    };
    // Children are in address order, so code, data and bss have to be the first three in that
    // sequence.
    const struct resource *c = ram->child;
    for (int i = 0; i < 3; i++, c = c->sibling) {
        KASSERT(c, "%s missing", names[i]);
        KEXPECT(!strcmp(c->name, names[i]), "%s", c->name);
        KEXPECT_EQ(c->start, bounds[i][0]);
        KEXPECT_EQ(c->end, bounds[i][1]);
        KEXPECT_EQ(c->flags, IORESOURCE_MEM | IORESOURCE_BUSY);
        KEXPECT(c->parent == ram);
    }
    char want[64], got[64];
    snprintf(want, sizeof(want), "[mem %#010lx-%#010lx]", bounds[0][0], bounds[0][1]);
    snprintf(got, sizeof(got), "%pR", ram->child);
    KEXPECT(!strcmp(want, got), "%s / %s", want, got);
    // The image's RAM is busy: nothing claims inside it.
    KEXPECT(request_mem_region(__pa_symbol(_text), 16, "ktest") == nullptr);
}

KTEST(resource, legacy_ports_and_claims_nest)
{
    struct { resource_size_t start, end; const char *name; } legacy[] = {
        { 0x00, 0x1f, "dma1" }, { 0x20, 0x21, "pic1" }, { 0x40, 0x43, "timer0" },
        { 0x60, 0x60, "keyboard" }, { 0x64, 0x64, "keyboard" }, { 0xf0, 0xff, "fpu" },
    };
    for (const auto &l : legacy) {
        const struct resource *r = nested(&ioport_resource, l.start);
        KASSERT(r, "%s", l.name);
        KEXPECT_EQ(r->end, l.end);
        KEXPECT(!strcmp(r->name, l.name));
        KEXPECT_EQ(r->flags, IORESOURCE_IO | IORESOURCE_BUSY);
    }
    KEXPECT(request_region(0x40, 4, "ktest") == nullptr);
    struct resource *uart = request_region(0x2f8, 8, "ktest uart");
    KASSERT(uart);
    char text[48];
    snprintf(text, sizeof(text), "%pr", uart);
    // Lower-case %pr shows the flags as a raw number, and both the port type and the busy bit are
    // in it.
    KEXPECT(!strcmp(text, "[io  0x02f8-0x02ff flags 0x80000100]"), "%s", text);
    KEXPECT(request_region(0x2f8, 8, "ktest again") == nullptr);
    release_region(0x2f8, 8);
    KEXPECT_EQ(check_region(0x2f8, 8), 0);

    // Firmware ranges above 1 MiB are not busy: a claim nests inside one.
    const struct resource *video = nested(&iomem_resource, 0xa0000);
    KASSERT(video);
    KEXPECT_EQ(video->end, 0xbffffull);
    KEXPECT(!strcmp(video->name, "Video RAM area"));
    for (const struct resource *p = iomem_resource.child; p; p = p->sibling) {
        // Takes the first range that is not busy and has no children, so an empty child list
        // afterwards proves the release. The claim covers offsets 0x10 to 0x1f. With no such range
        // the loop ends without a claim.
        if (p->start < 0x100000 || (p->flags & IORESOURCE_BUSY) || p->child)
            continue;
        struct resource *in = request_mem_region(p->start + 0x10, 0x10, "ktest");
        KASSERT(in);
        KEXPECT(in->parent == p);
        release_mem_region(p->start + 0x10, 0x10);
        KEXPECT(p->child == nullptr);
        break;
    }
}

KTEST(resource, isa_dma_cascade_is_taken)
{
    KEXPECT_EQ(request_dma(4, "ktest"), -EBUSY);
    KEXPECT_EQ(request_dma(3, "ktest"), 0);
    KEXPECT_EQ(request_dma(3, "ktest"), -EBUSY);
    free_dma(3);
}

// Run with "reserve=0x300,0x20,0x3f0,8,0xfed00000,0x1000,0x310,4,0x320,1,0x330,1
// iomem=relaxed" by its own test entry; without the options nothing is kept.
KTEST(resource, reserve_and_iomem_options)
{
    const struct resource *r300 = nested(&ioport_resource, 0x300);
    // The test also runs on boots without the options, where the port must be absent and the
    // strict check on.
    if (!strstr(saved_command_line, "reserve=")) {
        KEXPECT(r300 == nullptr);
        KEXPECT_EQ(strict_iomem_checks, 1);
        return;
    }
    KEXPECT_EQ(strict_iomem_checks, 0);
    // The option gives start and length, the table start and inclusive end: 0x300,0x20 is
    // 0x300-0x31f. 0x310,4 falls inside that and fails. Had it used up one of the four places,
    // 0x320 would have been the fifth and missing.
    struct { struct resource *root; resource_size_t start, end; bool kept; } cases[] = {
        { &ioport_resource, 0x300, 0x31f, true },
        { &ioport_resource, 0x3f0, 0x3f7, true },
        { &iomem_resource, 0xfed00000, 0xfed00fff, true },
        { &ioport_resource, 0x320, 0x320, true },       // the failed 0x310 did not count
        { &ioport_resource, 0x330, 0x330, false },      // a fifth is not kept
    };
    for (const auto &c : cases) {
        const struct resource *r = nested(c.root, c.start);
        KEXPECT_EQ(r != nullptr, c.kept, "%#llx", (unsigned long long)c.start);
        if (r && c.kept) {
            KEXPECT_EQ(r->end, c.end);
            KEXPECT(!strcmp(r->name, "reserved"));
            KEXPECT_EQ(r->flags, IORESOURCE_BUSY);
        }
    }
    KEXPECT(request_region(0x300, 1, "ktest") == nullptr);
}

} // namespace

// /proc/ioports indents two blanks a level, and no deeper than five levels:
// a tree nested seven deep shows its last levels at ten blanks.
KTEST(resource, listing_indents_at_most_five_levels)
{
    // Static, as the live port tree points at these records and names until they are released.
    static struct resource levels[7];
    static char names[7][12];
    for (int i = 0; i < 7; i++) {
        snprintf(names[i], sizeof(names[i]), "kt_level%d", i);
        levels[i] = {};
        // Each level is one port narrower at both ends, from 0x7f00-0x7f3f down to 0x7f06-0x7f39,
        // so it fits inside the one before and its line in the listing is its own.
        levels[i].start = 0x7f00 + i;
        levels[i].end = 0x7f3f - i;
        levels[i].name = names[i];
        levels[i].flags = IORESOURCE_IO;
        KASSERT(insert_resource(i ? &levels[i - 1] : &ioport_resource, &levels[i]) == 0, "%d", i);
    }
    size_t size = 16384;
    char *text = (char *)kmalloc(size, GFP_KERNEL);
    KASSERT(text);
    size_t len = 0;
    // Opened from the proc mount's own root, so the result does not depend on where, or whether,
    // /proc is mounted for this task.
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    struct file *f = file_open_root(mnt->mnt_root, mnt, "ioports", O_RDONLY);
    KEXPECT(!IS_ERR(f));
    if (!IS_ERR(f)) {
        int r;
        // One read may return less than asked, so reading goes on at offset len until the end, an
        // error or a full buffer; one byte stays free for the terminator.
        while (len < size - 1 &&
               (r = kernel_read(f, (loff_t)len, text + len, (unsigned long)(size - 1 - len))) > 0)
            len += (size_t)r;
        __fput_sync(f);
    }
    text[len] = '\0';
    for (int i = 0; i < 7; i++) {
        // Counted from the links instead of taken as i: level 0 may have landed inside a bridge
        // window, which puts the levels below it deeper as well.
        int depth = 0;
        for (struct resource *p = levels[i].parent; p != &ioport_resource; p = p->parent)
            depth++;
        // Depth 3 wants 6 blanks; depths 5 and 6 both want 10.
        int want = 2 * (depth < 5 ? depth : 5);
        char tail[40];
        snprintf(tail, sizeof(tail), "%04llx-%04llx : %s\n", (unsigned long long)levels[i].start,
                 (unsigned long long)levels[i].end, names[i]);
        const char *at = strstr(text, tail);
        KEXPECT(at, "%s not listed", names[i]);
        if (!at)
            continue;
        int blanks = 0;
        // The searched text starts at the address, so the indent is counted backwards from there
        // to the line's start.
        while (at > text && at[-1] == ' ') {
            at--;
            blanks++;
        }
        KEXPECT(at == text || at[-1] == '\n');
        KEXPECT_EQ(blanks, want, "%s at depth %d", names[i], depth);
    }
    kfree(text);
    // Innermost first, so no record still has one of the others below it when it is taken out.
    for (int i = 6; i >= 0; i--)
        KEXPECT_EQ(release_resource(&levels[i]), 0);
}

extern "C" pause_point_of<struct resource *> allocate_resource_checked_pause;

namespace {

// Shared by the pause hook, which runs in the first allocation's task, and the second thread. The
// thread signals started before it allocates, then writes ret, then done; the hook records in
// finished_inside whether done came while the first allocation was held up.
struct second_allocation {
    struct resource *root;
    struct task_struct *task;
    struct completion started;
    atomic_t done;
    int ret;
    bool finished_inside;       // while the first one was still at work
};
second_allocation second_alloc;

int allocate_second(void *data)
{
    complete(&second_alloc.started);
    second_alloc.ret = allocate_resource(second_alloc.root, (struct resource *)data, 0x200, 0,
                                         0xffff, 1, nullptr, nullptr);
    atomic_set(&second_alloc.done, 1);
    // The thread stays alive until kthread_stop, which needs a valid task.
    return wait_for_stop();
}

// The first allocation found the record in no tree: the second goes now.
void start_second_allocation(struct resource *r)
{
    second_alloc.task = ktest_kthread_run_here(allocate_second, r, "resalloc2");
    if (IS_ERR(second_alloc.task)) {
        second_alloc.task = nullptr;
        return;
    }
    wait_for_completion(&second_alloc.started);
    // Waiting for done alone would hang: when allocations exclude each other, the second cannot
    // finish until this hook returns.
    locking_ktest::wait_until_blocked_or_done(second_alloc.task, &second_alloc.done);
    second_alloc.finished_inside = atomic_read(&second_alloc.done);
    // Linked by the second already: take it out, or the first would place
    // it again while linked.
    if (second_alloc.finished_inside && second_alloc.ret == 0)
        release_resource(r);
}

} // namespace

// Two allocations of one record at once: the second finds it placed and
// moves or grows it.
KTEST(resource, one_record_allocated_twice_at_once)
{
    struct resource root = {};
    root.start = 0;
    root.end = 0xffff;
    root.name = "ktest-root";
    // Ports: memory allocations here stay clear of the first megabyte.
    root.flags = IORESOURCE_IO;
    struct resource r = {};
    r.name = "ktest-r";
    r.flags = IORESOURCE_IO;
    second_alloc = {};
    second_alloc.root = &root;
    init_completion(&second_alloc.started);
    allocate_resource_checked_pause.fn = start_second_allocation;
    // The function is set before the task, as the task pointer is what arms the pause for this
    // thread. The pause clears it, so a pointer still set afterwards means the hook never ran.
    WRITE_ONCE(allocate_resource_checked_pause.task, current);
    KEXPECT_EQ(allocate_resource(&root, &r, 0x100, 0, 0xffff, 1, nullptr, nullptr), 0);
    KEXPECT(!READ_ONCE(allocate_resource_checked_pause.task), "never paused");
    WRITE_ONCE(allocate_resource_checked_pause.task, nullptr);
    KASSERT(second_alloc.task);
    KEXPECT(!second_alloc.finished_inside, "the second allocation went through the first");
    KEXPECT(sleep_until([] { return atomic_read(&second_alloc.done) != 0; }, 60));
    kthread_stop(second_alloc.task);
    KEXPECT_EQ(second_alloc.ret, 0);
    KEXPECT(root.child == &r && !r.sibling && r.parent == &root);
    // Both ran in turn: the first took 0x100 ports at 0, and the second grew the same record in
    // place to 0x200.
    KEXPECT_EQ(r.start, 0ull);
    KEXPECT_EQ(r.end, 0x1ffull);
    if (r.parent)
        release_resource(&r);
}
