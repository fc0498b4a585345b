// The boot path as the running kernel sees it: what the head copied and
// set up, and the early fault handler with its exception-table fix-ups.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init_args.h>
#include <tovra/ktest.h>
#include <x86/bootparam.h>
#include <x86/boot_info.h>
#include <tovra/root_dev.h>
#include <uapi/tovra/mount.h>
#include <x86/extable.h>
#include <x86/page_types.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/segment.h>
#include <x86/desc.h>
#include <x86/irqflags.h>
#include <tovra/kallsyms.h>
#include <x86/setup_boot.h>
#include <tovra/initrd.h>
#include <tovra/memblock.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <x86/fixmap.h>
#include <x86/pgtable.h>

extern "C" char _text[], _end[], boot_command_line[];

KTEST(boot, parameter_block_and_command_line_copied)
{
    KEXPECT_EQ(boot_params.hdr.header, HDRS_MAGIC);
    KEXPECT(boot_params.hdr.version >= 0x20a, "version %#x", boot_params.hdr.version);
    KEXPECT(boot_params.e820_entries > 0 && boot_params.e820_entries <= E820MAX);
    KEXPECT(strstr(boot_command_line, "ktest=") != nullptr, "cmdline '%s'", boot_command_line);
}

KTEST(boot, sentinel_clears_only_the_undefined_fields)
{
    static struct boot_params bp;
    memset(&bp, 0xff, sizeof(bp));
    sanitize_boot_params(&bp);
    const u8 *b = (const u8 *)&bp;
    struct range { size_t start, len; };
    const range cleared[] = {
        { offsetof(struct boot_params, ext_ramdisk_image), 256 },
        { offsetof(struct boot_params, kbd_status), 6 },
        { offsetof(struct boot_params, _pad7), 40 },
        { offsetof(struct boot_params, _pad8), 48 },
        { offsetof(struct boot_params, _pad9), 276 },
    };
    size_t zeros = 0;
    for (const range &r : cleared)
        for (size_t i = 0; i < r.len; i++)
            KEXPECT_EQ(b[r.start + i], 0, "offset %#zx", r.start + i);
    for (size_t i = 0; i < sizeof(bp); i++)
        zeros += b[i] == 0;
    KEXPECT_EQ(zeros, 256 + 6 + 40 + 48 + 276u, "everything else is kept");

    memset(&bp, 0xff, sizeof(bp));
    bp.sentinel = 0;
    sanitize_boot_params(&bp);
    KEXPECT_EQ(bp.ext_ramdisk_image, 0xffffffffu, "a clear sentinel changes nothing");
}

KTEST(boot, processor_identified_and_verified)
{
    KEXPECT(new_cpu_data.cpuid_level >= 1, "level %d", new_cpu_data.cpuid_level);
    KEXPECT(new_cpu_data.x86 >= 6, "family %d", new_cpu_data.x86);
    KEXPECT(new_cpu_data.x86_vendor_id[0] != 0);
    KEXPECT(new_cpu_data.x86_capability[0] & (1u << 6), "PAE in the first capability word");
    KEXPECT_EQ(verify_cpu(), 0);
}

KTEST(boot, paging_segments_and_early_mapping)
{
    unsigned long cr0 = read_cr0();
    KEXPECT((cr0 & (X86_CR0_PG | X86_CR0_PE | X86_CR0_WP)) == (X86_CR0_PG | X86_CR0_PE | X86_CR0_WP),
            "cr0 %#lx", cr0);
    KEXPECT(read_cr4() & X86_CR4_PAE);
    unsigned short cs, ss, ds, fs;
    asm volatile("mov %%cs,%0; mov %%ss,%1; mov %%ds,%2; mov %%fs,%3"
                 : "=r"(cs), "=r"(ss), "=r"(ds), "=r"(fs));
    KEXPECT_EQ(cs, __KERNEL_CS);
    KEXPECT_EQ(ss, __KERNEL_DS);
    KEXPECT_EQ(ds, __USER_DS);
    KEXPECT_EQ(fs, __KERNEL_PERCPU);
    KEXPECT((max_pfn_mapped << PAGE_SHIFT) > __pa_symbol(_end), "mapped %#lx pages", max_pfn_mapped);
    KEXPECT(_brk_end >= _brk_start);
    // The BIOS data area is reachable through the mapping at 0xc0000000.
    KEXPECT(*(volatile u16 *)(PAGE_OFFSET + 0x413) >= 512, "base memory KiB");
}

KTEST(boot, exception_table_is_sorted)
{
    for (const struct exception_table_entry *e = __start___ex_table; e + 1 < __stop___ex_table; e++)
        KEXPECT(ex_insn_addr(e) < ex_insn_addr(e + 1), "entry %d", (int)(e - __start___ex_table));
}

// A fault on an instruction with an exception-table entry continues at its
// fix-up: with and without a processor error code.
KTEST(boot, faults_resume_at_their_fixup)
{
    int reached = 0;
    asm volatile("movl $1, %0\n"
                 "1: ud2\n"
                 "movl $2, %0\n"
                 "2:\n" _ASM_EXTABLE(1b, 2b)
                 : "+r"(reached));
    KEXPECT_EQ(reached, 1, "invalid opcode (no error code)");

    reached = 0;
    asm volatile("movl $1, %0\n"
                 "1: movw %w1, %%gs\n"
                 "movl $2, %0\n"
                 "2:\n" _ASM_EXTABLE(1b, 2b)
                 : "+r"(reached) : "r"(0xfff8));
    KEXPECT_EQ(reached, 1, "general protection (error code)");

    reached = 0;
    unsigned long eax = 1, edx = 0;
    static volatile unsigned long zero;
    asm volatile("movl $1, %0\n"
                 "1: divl %3\n"
                 "movl $2, %0\n"
                 "2:\n" _ASM_EXTABLE(1b, 2b)
                 : "+r"(reached), "+a"(eax), "+d"(edx) : "m"(zero));
    KEXPECT_EQ(reached, 1, "divide error");
}

extern "C" unsigned long ignored_interrupts;

// Vectors above the exceptions report and return until the interrupt gates
// replace them; by now every vector is claimed, so the test lends the early
// handler one for a moment.
KTEST(boot, unknown_interrupt_is_reported_and_returns)
{
    const unsigned int v = 0x44;
    unsigned long ignore_int = kallsyms_lookup_name("ignore_int");
    KASSERT(ignore_int != 0);
    const gate_desc saved = idt_table[v], saved_trace = trace_idt_table[v];
    unsigned long before = ignored_interrupts;
    {
        irq_guard g;
        set_intr_gate(v, (const void *)ignore_int);
        asm volatile("int $0x44" ::: "memory");
        asm volatile("int $0x44" ::: "memory");
        write_idt_entry(idt_table, v, &saved);
        write_idt_entry(trace_idt_table, v, &saved_trace);
    }
    KEXPECT_EQ(ignored_interrupts - before, 2ul);
}

// Run with the fixture words of the test command:
//   tovra_env=1 tovra_env=2 pre_init_arg mod.param=3 init=/bin/fixture tovra_arg
static bool in_argv(const char *s)
{
    for (int i = 0; argv_init[i]; i++)
        if (!strcmp(argv_init[i], s))
            return true;
    return false;
}

KTEST(bootargs, words_become_arguments_and_environment)
{
    KASSERT(strstr(saved_command_line, "tovra_arg"), "boot with the fixture words (see tests.cmake)");
    int env = 0;
    for (int i = 0; envp_init[i]; i++) {
        if (!strncmp(envp_init[i], "tovra_env=", 10)) {
            env++;
            KEXPECT(!strcmp(envp_init[i], "tovra_env=2"), "later value wins: %s", envp_init[i]);
        }
        KEXPECT(strncmp(envp_init[i], "mod.param", 9), "module parameters are not environment");
    }
    KEXPECT_EQ(env, 1);
    KEXPECT(!strcmp(envp_init[0], "HOME=/") && !strcmp(envp_init[1], "TERM=tovra"));
    KEXPECT(!strcmp(argv_init[0], "init"));
    KEXPECT(in_argv("tovra_arg"), "arguments after init= are kept");
    KEXPECT(!in_argv("pre_init_arg"), "arguments before init= are dropped");
    KEXPECT(!in_argv("mod.param=3") && !in_argv("mod.param"));
    KEXPECT(execute_command && !strcmp(execute_command, "/bin/fixture"));
    KEXPECT(!in_argv("ktest=all") && !in_argv("earlyprintk=serial,ttyS0,115200"),
            "options taken by boot handlers are not passed on");
}

// An initial RAM disk below the first usable page frame was overwritten by
// start-up allocations: it is forgotten, unless the loader allowed it.
KTEST(boot, initrd_below_usable_memory_is_forgotten)
{
    unsigned long saved_start = initrd_start, saved_min = min_low_pfn;
    min_low_pfn = 16;
    initrd_start = PAGE_OFFSET + 4 * PAGE_SIZE;
    initrd_below_start_ok = 1;
    KEXPECT(!initrd_check_overwritten());
    initrd_below_start_ok = 0;
    KEXPECT(initrd_check_overwritten());
    KEXPECT_EQ(initrd_start, 0ul);
    initrd_start = PAGE_OFFSET + 32 * PAGE_SIZE;
    KEXPECT(!initrd_check_overwritten(), "above min_low_pfn it stays");
    initrd_start = saved_start;
    min_low_pfn = saved_min;
}

// Where the BIOS's data below 1 MiB starts: implausible values (below
// 128 KiB, a missing data area among them) read as 0x9f000, and nothing is
// left above 0x9f000.
KTEST(boot, bios_data_area_start)
{
    struct { unsigned long ebda, lowmem, start; } cases[] = {
        { 0, 0xa0000, 0x9f000 },          // no extended data area
        { 0, 0, 0x9f000 },
        { 0x9fc00, 0xa0000, 0x9f000 },    // capped
        { 0x80000, 0xa0000, 0x80000 },
        { 0x90000, 0x88000, 0x88000 },    // base memory ends lower
        { 0x1fff0, 0x90000, 0x90000 },    // implausible data area
        { 0x20000, 0x90000, 0x20000 },    // the lowest plausible one
        { 0x90000, 0x1fc00, 0x90000 },    // implausible base memory
    };
    for (const auto &c : cases)
        KEXPECT_EQ(bios_lowmem_start(c.ebda, c.lowmem), c.start, "ebda %#lx lowmem %#lx",
                   c.ebda, c.lowmem);
}

// The initial RAM disk the kernel uses is the loader's archive, whole, in
// the direct map, reserved, and nowhere near the kernel: wherever the
// loader put it (at 16 MiB, above the direct map), start-up moved it.
KTEST(boot, initrd_is_intact_and_apart_from_the_kernel)
{
    if (!initrd_start)
        return;
    const char *p = (const char *)initrd_start;
    size_t len = initrd_end - initrd_start;
    KEXPECT(!memcmp(p, "070701", 6), "archive magic");
    bool trailer = false;
    size_t trailer_at = 0;
    for (size_t i = 0; i + 10 <= len && !trailer; i++) {
        trailer = !memcmp(p + i, "TRAILER!!!", 10);
        trailer_at = i;
    }
    KEXPECT(trailer, "the archive's trailer within %zu bytes", len);
    // The test command's larger disks carry a pattern from 2 MiB on (the
    // small one over the kernel's end in its second half), or right after
    // an archive that is longer (its end lies within a block of the
    // trailer's name): the whole disk moved, to its last byte.
    size_t pattern_start = len > (2u << 20) ? (2u << 20) : ((len / 2) & ~(size_t)4095);
    if (trailer_at + 1024 > pattern_start)
        pattern_start = trailer_at + 1024;
    size_t bad = 0;
    for (size_t i = pattern_start; i < len; i++)
        bad += (u8)p[i] != (u8)(i * 131 + 7);
    KEXPECT_EQ(bad, 0u, "pattern bytes differ in a disk of %zu bytes", len);
    phys_addr_t start = __pa(initrd_start), end = __pa(initrd_end - 1) + 1;
    KEXPECT(pfn_range_is_mapped(PFN_DOWN(start), PFN_UP(end)), "in the direct map");
    KEXPECT(memblock_is_reserved(start) && memblock_is_reserved(end - 1), "reserved");
    KEXPECT(end <= __pa_symbol(_text) || start >= __pa_symbol(_end), "apart from the kernel");
    if (relocated_ramdisk)
        KEXPECT_EQ(start, relocated_ramdisk);
}

// The copy behind the move of an initial RAM disk: windows of the boot-time
// slots, a source that starts inside a page, a length that crosses windows.
KTEST(boot, copy_from_phys_crosses_windows)
{
    constexpr unsigned int order = 7;               // 512 KiB
    struct page *src = alloc_pages(GFP_KERNEL, order);
    struct page *dst = alloc_pages(GFP_KERNEL, order);
    KASSERT(src && dst);
    u32 *s = (u32 *)page_address(src);
    u8 *d = (u8 *)page_address(dst);
    const size_t words = (PAGE_SIZE << order) / 4;
    for (size_t i = 0; i < words; i++)
        s[i] = (u32)(i * 2654435761u);
    const struct { unsigned long offset, len; } cases[] = {
        { 0, PAGE_SIZE }, { 123, 1 }, { 4095, 2 },
        { 77, NR_FIX_BTMAPS * PAGE_SIZE - 77 },     // exactly one window
        { 77, NR_FIX_BTMAPS * PAGE_SIZE + 5000 },   // into a second one
        { PAGE_SIZE - 1, 3 * NR_FIX_BTMAPS * PAGE_SIZE / 2 },
    };
    for (const auto &c : cases) {
        memset(d, 0xaa, PAGE_SIZE << order);
        copy_from_phys(d, page_to_phys(src) + c.offset, c.len);
        KEXPECT(!memcmp(d, (const u8 *)s + c.offset, c.len), "offset %lu len %lu", c.offset,
                c.len);
        KEXPECT_EQ(d[c.len], 0xaa, "nothing written past the end (len %lu)", c.len);
    }
    __free_pages(src, order);
    __free_pages(dst, order);
}

// Boot options that change the kernel's layout, checked when given (the
// test command boots with "mem=nopentium reservetop=5000" once).
KTEST(boot, layout_options)
{
    KEXPECT_EQ(FIXADDR_TOP & ~PAGE_MASK, 0ul, "fixmap top %#lx page aligned", FIXADDR_TOP);
    if (strstr(boot_command_line, "reservetop=5000"))
        KEXPECT_EQ(FIXADDR_TOP, 0xfffff000ul - 2 * PAGE_SIZE);
    if (strstr(boot_command_line, "mem=nopentium")) {
        KEXPECT(!(boot_cpu_data.x86_capability[0] & (1u << X86_FEATURE_PSE)), "PSE cleared");
        KEXPECT(cpu_caps_cleared[0] & (1u << X86_FEATURE_PSE), "and recorded for all CPUs");
        unsigned long va = PAGE_OFFSET + (32ul << 20);
        pmd_t *pmd = pmd_offset(pud_offset(swapper_pg_dir + pgd_index(va), va), va);
        KEXPECT(!pmd_large(*pmd), "the direct map uses no large pages");
    }
    KEXPECT_EQ(nr_cpu_ids, (int)find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS) + 1);
}

// What setup_arch takes over from the block for the rest of the system.
// QEMU's loader says it is loader 0xb, version 0, and leaves the root
// flags 0: the root is mounted writable unless "ro" says otherwise.
KTEST(boot, loader_records_taken_over_from_the_block)
{
    extern char _etext[], _edata[];
    KEXPECT_EQ(boot_params.hdr.type_of_loader, 0xb0);
    KEXPECT_EQ(bootloader_type, 0xb0);
    KEXPECT_EQ(bootloader_version, 0);
    KEXPECT(!memcmp(&screen_info, &boot_params.screen_info, sizeof(screen_info)));
    KEXPECT(!memcmp(&edid_info, &boot_params.edid_info, sizeof(edid_info)));
    KEXPECT(!memcmp(&apm_info.bios, &boot_params.apm_bios_info, sizeof(apm_info.bios)));
    KEXPECT(!memcmp(&ist_info, &boot_params.ist_info, sizeof(ist_info)));
    KEXPECT_EQ(saved_video_mode, (unsigned long)boot_params.hdr.vid_mode);
    KEXPECT(edd.edd_info_nr <= EDDMAXNR && edd.mbr_signature_nr <= EDD_MBR_SIG_MAX);
    KEXPECT(!(root_mountflags & MS_RDONLY), "flags %#x", root_mountflags);
    KEXPECT_EQ(init_mm.start_code, (unsigned long)_text);
    KEXPECT_EQ(init_mm.end_code, (unsigned long)_etext);
    KEXPECT_EQ(init_mm.end_data, (unsigned long)_edata);
    KEXPECT(init_mm.brk >= (unsigned long)_edata && init_mm.brk <= (unsigned long)_end, "brk %#lx", init_mm.brk);
}
