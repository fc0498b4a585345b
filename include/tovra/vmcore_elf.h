#pragma once
// The crashed kernel's ELF core header as the capture kernel rewrites it for
// /proc/vmcore: the checks, the merging of all notes into one segment and
// the load segments' new file offsets. The header comes from outside (the
// old kernel's loader): every size, count and offset is checked before use,
// and everything is read, allocated and reported through the caller's
// hooks, so that the host tests can feed it any bytes.
#include <tovra/types.h>
#include <uapi/tovra/elf.h>

struct vmcore_hooks {
    void *ctx;
    // count bytes of the old memory at physical position pos: 0 or an error.
    int (*read)(void *ctx, void *buf, size_t count, u64 pos);
    // The same for the bytes of note segments.
    int (*read_notes)(void *ctx, void *buf, size_t count, u64 pos);
    // The header buffer: zeroed whole pages, freed with the size asked for.
    void *(*alloc_header)(void *ctx, size_t size);
    void (*free_header)(void *ctx, void *buf, size_t size);
    // The merged notes (zeroed, mappable) and the temporary note buffers.
    void *(*alloc_notes)(void *ctx, size_t size);
    void (*free_notes)(void *ctx, void *buf);
    void *(*alloc_temp)(void *ctx, size_t size);
    void (*free_temp)(void *ctx, void *buf);
    // One more load segment: 0 or -ENOMEM. drop_segments forgets them all
    // (a later step failed).
    int (*add_segment)(void *ctx, u64 paddr, u64 size, u64 offset);
    void (*drop_segments)(void *ctx);
    // A message with its level prefix.
    __printf(2, 3) void (*log)(void *ctx, const char *fmt, ...);
};

// What a successful parse leaves: the rewritten header and the merged
// notes (both owned by the caller from then on) and the file's size.
struct vmcore_layout {
    char *elfcorebuf;
    size_t elfcorebuf_sz;       // as presented: whole pages
    size_t elfcorebuf_sz_orig;  // as read: the allocation's size
    char *elfnotes_buf;
    size_t elfnotes_sz;         // whole pages
    u64 vmcore_size;
};

extern "C" {
// The header at physical address addr: its identification picks the
// parser. 0, or -EINVAL (not ELF, not sane, no notes), -ENOMEM, or the
// old memory's read error; on failure nothing is left allocated.
int parse_crash_elf_headers(const struct vmcore_hooks *h, u64 addr, struct vmcore_layout *out);
int parse_crash_elf64_headers(const struct vmcore_hooks *h, u64 addr, struct vmcore_layout *out);
int parse_crash_elf32_headers(const struct vmcore_hooks *h, u64 addr, struct vmcore_layout *out);
}
