/* The real-mode setup: a flat binary whose header sits at 0x1f1. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
SECTIONS
{
    . = 0;
    .bstext : { *(.bstext) }
    . = 0x1f1;
    .header : { *(.header) }
    .text : { *(.text .text.*) *(.head.text) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    . = ALIGN(512);
    _setup_end = .;
    .bss (NOLOAD) : { *(.bss) }
    _end = .;
    ASSERT(_end <= 0x8000, "setup too large")
    ASSERT(hdr == 0x1f1, "header not at 0x1f1")
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
