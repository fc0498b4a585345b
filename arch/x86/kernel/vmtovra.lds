/* Link map of the kernel image: virtual 0xc1000000, physical 0x1000000. */
OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(phys_startup_32)

LOAD_OFFSET = 0xC0000000;

PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    note PT_NOTE FLAGS(4);
}

SECTIONS
{
    . = 0xC1000000;
    phys_startup_32 = startup_32 - LOAD_OFFSET;

    .text : AT(ADDR(.text) - LOAD_OFFSET) {
        _text = .;
        *(.head.text)
        . = ALIGN(16);
        _stext = .;
        *(.text.hot .text.hot.*)
        . = ALIGN(8);
        __sched_text_start = .;
        *(.sched.text)
        __sched_text_end = .;
        . = ALIGN(8);
        __lock_text_start = .;
        *(.spinlock.text)
        __lock_text_end = .;
        . = ALIGN(8);
        __kprobes_text_start = .;
        *(.kprobes.text)
        __kprobes_text_end = .;
        *(.text .text.*)
        *(.text.unlikely .text.unlikely.*)
        *(.fixup)
        _etext = .;
    } :text

    /* The hypervisor's domain builder reads these from the ELF file; the
       boot image keeps them for /sys/kernel/notes. */
    .notes : AT(ADDR(.notes) - LOAD_OFFSET) {
        __start_notes = .;
        KEEP(*(.note.Xen))
        __stop_notes = .;
    } :text :note

    . = ALIGN(4096);
    .rodata : AT(ADDR(.rodata) - LOAD_OFFSET) {
        __start_rodata = .;
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __start___ksymtab = .;
        KEEP(*(SORT(___ksymtab+*)))
        __stop___ksymtab = .;
        __start___ksymtab_gpl = .;
        KEEP(*(SORT(___ksymtab_gpl+*)))
        __stop___ksymtab_gpl = .;
        /* The other export tables are empty in the image. */
        __start___ksymtab_gpl_future = .;
        __stop___ksymtab_gpl_future = .;
        __start___ksymtab_unused = .;
        __stop___ksymtab_unused = .;
        __start___ksymtab_unused_gpl = .;
        __stop___ksymtab_unused_gpl = .;
        __start___kcrctab = .;
        KEEP(*(SORT(___kcrctab+*)))
        __stop___kcrctab = .;
        __start___kcrctab_gpl = .;
        KEEP(*(SORT(___kcrctab_gpl+*)))
        __stop___kcrctab_gpl = .;
        __start___kcrctab_gpl_future = .;
        __start___kcrctab_unused = .;
        __start___kcrctab_unused_gpl = .;
        KEEP(*(__ksymtab_strings))
        . = ALIGN(4);
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
        . = ALIGN(4);
        __start___modver = .;
        KEEP(*(__modver))
        __stop___modver = .;
        . = ALIGN(4);
        __start_ktest_cases = .;
        KEEP(*(.ktest.cases))
        __stop_ktest_cases = .;
        . = ALIGN(4);
        __start_kbench_cases = .;
        KEEP(*(.kbench.cases))
        __stop_kbench_cases = .;
        . = ALIGN(4);
        __start___bug_table = .;
        KEEP(*(__bug_table))
        __stop___bug_table = .;
        /* The kernel's tracepoints and their names. */
        . = ALIGN(4);
        __start___tracepoints_ptrs = .;
        KEEP(*(__tracepoints_ptrs))
        __stop___tracepoints_ptrs = .;
        *(__tracepoints_strings)
        /* The kernel's trace events. */
        . = ALIGN(4);
        __start_ftrace_events = .;
        KEEP(*(_ftrace_events))
        __stop_ftrace_events = .;
        /* PCI fix-up rows, one run per phase, in declaration order; the
           platform's rows (".late") after the others. */
        . = ALIGN(4);
        __start_pci_fixups_early = .;
        KEEP(*(.pci_fixup_early))
        KEEP(*(.pci_fixup_early.late))
        __end_pci_fixups_early = .;
        __start_pci_fixups_header = .;
        KEEP(*(.pci_fixup_header))
        KEEP(*(.pci_fixup_header.late))
        __end_pci_fixups_header = .;
        __start_pci_fixups_final = .;
        KEEP(*(.pci_fixup_final))
        KEEP(*(.pci_fixup_final.late))
        __end_pci_fixups_final = .;
        __start_pci_fixups_enable = .;
        KEEP(*(.pci_fixup_enable))
        KEEP(*(.pci_fixup_enable.late))
        __end_pci_fixups_enable = .;
        __start_pci_fixups_resume = .;
        KEEP(*(.pci_fixup_resume))
        KEEP(*(.pci_fixup_resume.late))
        __end_pci_fixups_resume = .;
        __start_pci_fixups_resume_early = .;
        KEEP(*(.pci_fixup_resume_early))
        KEEP(*(.pci_fixup_resume_early.late))
        __end_pci_fixups_resume_early = .;
        __start_pci_fixups_suspend = .;
        KEEP(*(.pci_fixup_suspend))
        KEEP(*(.pci_fixup_suspend.late))
        __end_pci_fixups_suspend = .;
    } :text
    /* The paravirtual call sites, patched at start-up
     * (arch/x86/kernel/paravirt.cpp) and kept for their tests. */
    . = ALIGN(8);
    .parainstructions : AT(ADDR(.parainstructions) - LOAD_OFFSET) {
        __parainstructions = .;
        KEEP(*(.parainstructions))
        __parainstructions_end = .;
    }
    /* Sorted by instruction address after the link (tools/check_image.py). */
    . = ALIGN(8);
    __ex_table : AT(ADDR(__ex_table) - LOAD_OFFSET) {
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
        __end_rodata = .;
    }

    . = ALIGN(8192);
    .data : AT(ADDR(.data) - LOAD_OFFSET) {
        _sdata = .;
        *(.data..init_task)
        . = ALIGN(4096);
        *(.data..page_aligned)
        . = ALIGN(64);
        *(.data..read_mostly)
        *(.data .data.[!.]*)
        /* Jump-label sites, sorted by key at start-up. */
        . = ALIGN(4);
        __start___jump_table = .;
        KEEP(*(__jump_table))
        __stop___jump_table = .;
        . = ALIGN(4);
        KEEP(*(__tracepoints))
        /* Debug-message call sites, sorted by module through their
         * section names. */
        . = ALIGN(8);
        __start___verbose = .;
        KEEP(*(SORT(__verbose.*)))
        __stop___verbose = .;
        /* Whole pages that a hibernation image leaves as they are. */
        . = ALIGN(4096);
        __nosave_begin = .;
        *(.data..nosave)
        . = ALIGN(4096);
        __nosave_end = .;
        _edata = .;
    } :data

    . = ALIGN(4096);
    __init_begin = .;
    .init.text : AT(ADDR(.init.text) - LOAD_OFFSET) {
        _sinittext = .;
        *(.init.text .init.text.*)
        _einittext = .;
    }
    .init.data : AT(ADDR(.init.data) - LOAD_OFFSET) {
        *(.init.data .init.data.*)
        *(.init.rodata .init.rodata.*)
        . = ALIGN(16);
        __setup_start = .;
        KEEP(*(.init.setup))
        __setup_end = .;
        __initcall_start = .;
        KEEP(*(.initcallearly.init))
        __initcall0_start = .;
        KEEP(*(.initcall0.init))
        __initcall1_start = .;
        KEEP(*(.initcall1.init))
        __initcall2_start = .;
        KEEP(*(.initcall2.init))
        __initcall3_start = .;
        KEEP(*(.initcall3.init))
        __initcall4_start = .;
        KEEP(*(.initcall4.init))
        __initcall5_start = .;
        KEEP(*(.initcall5.init))
        KEEP(*(.initcall5s.init))
        KEEP(*(.initcallrootfs.init))
        __initcall6_start = .;
        KEEP(*(.initcall6.init))
        __initcall7_start = .;
        KEEP(*(.initcall7.init))
        KEEP(*(.initcall7s.init))
        __initcall_end = .;
        __con_initcall_start = .;
        KEEP(*(.con_initcall.init))
        __con_initcall_end = .;
        /* IOMMU candidates: sorted in place at start-up. */
        . = ALIGN(8);
        __iommu_table = .;
        KEEP(*(.iommu_table))
        __iommu_table_end = .;
        /* Global constructors cannot run here; tools/check_image.py
         * refuses an image that has any. */
        __init_array_start = .;
        KEEP(*(.init_array .init_array.* .ctors .ctors.*))
        __init_array_end = .;
    }
    /* Patched at start-up (arch/x86/kernel/alternative.cpp), then freed
     * with the rest of the start-up memory. */
    . = ALIGN(8);
    .altinstructions : AT(ADDR(.altinstructions) - LOAD_OFFSET) {
        __alt_instructions = .;
        KEEP(*(.altinstructions))
        __alt_instructions_end = .;
    }
    .altinstr_replacement : AT(ADDR(.altinstr_replacement) - LOAD_OFFSET) {
        KEEP(*(.altinstr_replacement))
    }
    . = ALIGN(4096);
    .data..percpu : AT(ADDR(.data..percpu) - LOAD_OFFSET) {
        __per_cpu_load = .;
        __per_cpu_start = .;
        *(.data..percpu..first)
        . = ALIGN(4096);
        *(.data..percpu..page_aligned)
        . = ALIGN(64);
        *(.data..percpu..read_mostly)
        *(.data..percpu)
        *(.data..percpu..shared_aligned)
        __per_cpu_end = .;
    }
    . = ALIGN(4096);
    __init_end = .;

    /* The lock-prefix sites: whole pages of their own, freed at start-up
     * unless a uniprocessor kernel may still switch to SMP code. */
    .smp_locks : AT(ADDR(.smp_locks) - LOAD_OFFSET) {
        __smp_locks = .;
        KEEP(*(.smp_locks))
        . = ALIGN(4096);
        __smp_locks_end = .;
    }

    .bss : AT(ADDR(.bss) - LOAD_OFFSET) {
        __bss_start = .;
        *(.bss..page_aligned)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_stop = .;
    }

    /* The early allocation area: the boot page tables come first. */
    . = ALIGN(4096);
    .brk (NOLOAD) : AT(ADDR(.brk) - LOAD_OFFSET) {
        __brk_base = .;
        . += 64 * 1024;
        *(.brk_reservation)
        __brk_limit = .;
    }
    _end = .;

    /DISCARD/ : {
        *(.exit.text) *(.exit.data) *(.exitcall.exit)
        *(.eh_frame) *(.eh_frame_hdr) *(.note.*) *(.comment)
        *(.discard) *(.discard.*)
    }
}

ASSERT(startup_32 == 0xC1000000, "startup_32 must be the first byte of the image")
