#pragma once
// The test loader: starts one of our own static i386 test programs, carried
// in the test and benchmark images as data, as a user process in a new
// address space. Used only by tests and benchmarks; programs are started
// through exec once the files issue brings it.
#include <tovra/types.h>
#include <tovra/user_ptr.h>

#define UPROG_MAX_SEGMENTS 8
#define UPROG_MAX_PHNUM    16
// The largest image the loader accepts, and where its segments may lie.
#define UPROG_MAX_IMAGE    (8UL << 20)
#define UPROG_MIN_VADDR    0x10000UL
#define UPROG_MAX_VADDR    0xb0000000UL

// A loadable segment: file bytes [offset, offset + filesz) at vaddr, then
// zeros up to memsz.
struct uprog_segment {
    u32 vaddr, memsz, offset, filesz, flags;
};

struct uprog_layout {
    u32 entry;
    // Where the program headers lie in the loaded image (0: not loaded).
    u32 phdr_addr;
    u32 phnum;
    u32 nr_segments;
    struct uprog_segment segments[UPROG_MAX_SEGMENTS];
    // The first page above every segment: the program break starts there.
    u32 end;
};

// One program of the image: its name (the source file's) and ELF bytes.
struct uprog_image {
    const char *name;
    const u8 *start, *end;
};

extern "C" {
// Checks every length, offset and count of an ELF image read from the test
// image before anything is used: a static little-endian i386 executable
// whose loadable segments lie in order, apart, within [UPROG_MIN_VADDR,
// UPROG_MAX_VADDR) and within the file. 0 or -ENOEXEC.
int uprog_elf_layout(const void *data, size_t len, struct uprog_layout *out);

// The programs carried in this image (generated at build time).
extern const struct uprog_image uprog_images[];
extern const unsigned int uprog_nr_images;
const struct uprog_image *uprog_find(const char *name);
}

// The result of one run: the exit status as wait returns it, or a negative
// errno when the program could not be started or waited for.
struct uprog_result {
    int status;
    int error;
};

// Output of fd 1 and 2 of the running programs, for the harness.
struct uprog_capture {
    char *buf;
    size_t size, len;
    bool truncated;
};

// Starts name with argv (nullptr-terminated; argv[0] defaults to the name)
// as a child of the caller, waits for it and returns its status. Output
// written to fd 1 and 2 while it runs goes to cap (if not null) and the
// console. May sleep.
struct uprog_result uprog_run(const char *name, const char *const *argv,
                              struct uprog_capture *cap);

struct ktest;
// The in-kernel case of one test program: runs it, fails the case for each
// "name: FAIL" line, for output that is not a result line pattern, for a
// program without any result, and for an exit status other than 0.
void uprog_ktest_program(struct ktest *kt, const char *name);
