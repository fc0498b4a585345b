// The paravirtual guest's entry and the notes that tell the hypervisor's
// domain builder how to load this image (hypercall_page: enlighten.cpp).
#include <tovra/xen/elfnote.h>

#define THREAD_SIZE 8192

    .text
    .globl startup_xen
    .type startup_xen, @function
// Entered by the domain builder with interrupts off and ESI pointing at the
// start-info page.
startup_xen:
    cld
    movl %esi, xen_start_info
    movl $(init_thread_union + THREAD_SIZE), %esp
    call xen_start_kernel
    // It comes back only without a start-info page: nothing to start.
1:  hlt
    jmp 1b
    .size startup_xen, . - startup_xen

#define ELFNOTE(type, body)                         \
    .pushsection .note.Xen, "a", @note;             \
    .balign 4;                                      \
    .long 2f - 1f;                                  \
    .long 4484f - 3f;                               \
    .long type;                                     \
1:  .asciz "Xen";                                   \
2:  .balign 4;                                      \
3:  body;                                           \
4484:.balign 4;                                     \
    .popsection

    ELFNOTE(XEN_ELFNOTE_GUEST_OS,       .asciz "tovra")
    ELFNOTE(XEN_ELFNOTE_GUEST_VERSION,  .asciz "2.6")
    ELFNOTE(XEN_ELFNOTE_XEN_VERSION,    .asciz "xen-3.0")
    ELFNOTE(XEN_ELFNOTE_VIRT_BASE,      .long 0xC0000000)
    ELFNOTE(XEN_ELFNOTE_PADDR_OFFSET,   .long 0)
    ELFNOTE(XEN_ELFNOTE_ENTRY,          .long startup_xen)
    ELFNOTE(XEN_ELFNOTE_HYPERCALL_PAGE, .long hypercall_page)
    ELFNOTE(XEN_ELFNOTE_FEATURES,       .asciz "!writable_page_tables|pae_pgdir_above_4gb")
    ELFNOTE(XEN_ELFNOTE_SUPPORTED_FEATURES, .long 0x00000801)
    ELFNOTE(XEN_ELFNOTE_PAE_MODE,       .asciz "yes")
    ELFNOTE(XEN_ELFNOTE_LOADER,         .asciz "generic")
    ELFNOTE(XEN_ELFNOTE_L1_MFN_VALID,   .quad 1; .quad 1)
    ELFNOTE(XEN_ELFNOTE_SUSPEND_CANCEL, .long 1)
    ELFNOTE(XEN_ELFNOTE_HV_START_LOW,   .long 0xF5800000)
