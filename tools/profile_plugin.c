/* An instruction-count profile for QEMU's TCG plugin interface (system mode,
 * one vCPU at a time as under -icount): counts the instructions executed at
 * each guest address inside a window and writes "address count" lines.
 *
 * Arguments (-plugin build/profile_plugin.so,on=ADDR,off=ADDR,nth=N,out=FILE):
 *   on, off  guest addresses (hex) of instructions that open and close the
 *            window; with on == off each pass through it closes one window
 *            and opens the next.
 *   nth      the window to keep, counted from 1 (default 1): earlier ones are
 *            warm-up passes of the same code.
 *   out      the file written when that window closes.
 *   split    guest addresses (hex, joined by ':', at most 1024) that cut the
 *            kept window into segments: each pass through one ends the
 *            segment that is open and starts the next; every segment is
 *            written under a line "# segment ADDR" naming the address that
 *            started it (the first one's is the window's "on").
 *
 * The interface's declarations are repeated here (Debian ships no header);
 * they are those of the interface's version 1. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdbool.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn,
                                            qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

/* One translated block: its instructions' addresses and the times it ran
 * inside the window. */
struct block {
    struct block *next;
    uint64_t count;
    size_t n;
    uint64_t pc[];
};

static struct block *blocks;
static uint64_t on_pc, off_pc;
static unsigned long nth = 1, windows;
static bool open_window, done;
static const char *out = "profile.txt";
static uint64_t split_pc[1024];
static unsigned int nsplit;
static uint64_t segment_pc;
static FILE *split_out;

/* Writes the counts since the last segment under the address that began
 * it, and clears them for the next. */
static void write_segment(FILE *f)
{
    fprintf(f, "# segment %llx\n", (unsigned long long)segment_pc);
    for (struct block *b = blocks; b; b = b->next) {
        if (!b->count)
            continue;
        for (size_t i = 0; i < b->n; i++)
            fprintf(f, "%llx %llu\n", (unsigned long long)b->pc[i],
                    (unsigned long long)b->count);
        b->count = 0;
    }
}

static void dump(void)
{
    if (split_out) {
        write_segment(split_out);
        fclose(split_out);
        split_out = NULL;
        return;
    }
    FILE *f = fopen(out, "w");
    if (!f)
        return;
    fprintf(f, "# windows %lu\n", windows);
    for (struct block *b = blocks; b; b = b->next)
        if (b->count)
            for (size_t i = 0; i < b->n; i++)
                fprintf(f, "%llx %llu\n", (unsigned long long)b->pc[i],
                        (unsigned long long)b->count);
    fclose(f);
}

static void block_ran(unsigned int vcpu, void *udata)
{
    (void)vcpu;
    if (open_window)
        ((struct block *)udata)->count++;
}

static void window_off(unsigned int vcpu, void *udata)
{
    (void)vcpu;
    (void)udata;
    if (done || !open_window)
        return;
    open_window = false;
    if (++windows == nth) {
        done = true;
        dump();
    }
}

static void window_on(unsigned int vcpu, void *udata)
{
    (void)vcpu;
    (void)udata;
    if (done)
        return;
    if (windows + 1 == nth) {
        /* Only the kept window counts: clear what earlier ones left. */
        for (struct block *b = blocks; b; b = b->next)
            b->count = 0;
        if (nsplit && !split_out) {
            split_out = fopen(out, "w");
            if (split_out)
                fprintf(split_out, "# windows %lu\n", nth);
            segment_pc = on_pc;
        }
    }
    open_window = true;
}

static void split_here(unsigned int vcpu, void *udata)
{
    (void)vcpu;
    if (done || !open_window || !split_out)
        return;
    write_segment(split_out);
    segment_pc = (uint64_t)(uintptr_t)udata;
}

/* on == off: each pass closes the window that is open and opens the next. */
static void window_toggle(unsigned int vcpu, void *udata)
{
    window_off(vcpu, udata);
    window_on(vcpu, udata);
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    struct block *b = malloc(sizeof(*b) + n * sizeof(uint64_t));
    if (!b)
        return;
    b->count = 0;
    b->n = n;
    for (size_t i = 0; i < n; i++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        uint64_t pc = qemu_plugin_insn_vaddr(insn);
        b->pc[i] = pc;
        if (pc == on_pc && pc == off_pc)
            qemu_plugin_register_vcpu_insn_exec_cb(insn, window_toggle, QEMU_PLUGIN_CB_NO_REGS, NULL);
        else if (pc == on_pc)
            qemu_plugin_register_vcpu_insn_exec_cb(insn, window_on, QEMU_PLUGIN_CB_NO_REGS, NULL);
        else if (pc == off_pc)
            qemu_plugin_register_vcpu_insn_exec_cb(insn, window_off, QEMU_PLUGIN_CB_NO_REGS, NULL);
        for (unsigned int k = 0; k < nsplit; k++)
            if (pc == split_pc[k])
                qemu_plugin_register_vcpu_insn_exec_cb(insn, split_here, QEMU_PLUGIN_CB_NO_REGS,
                                                       (void *)(uintptr_t)pc);
    }
    b->next = blocks;
    blocks = b;
    qemu_plugin_register_vcpu_tb_exec_cb(tb, block_ran, QEMU_PLUGIN_CB_NO_REGS, b);
}

static void at_exit(qemu_plugin_id_t id, void *udata)
{
    (void)id;
    (void)udata;
    if (!done && open_window) {
        windows++;
        dump();
    }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const qemu_info_t *info,
                                                               int argc, char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (!strncmp(argv[i], "on=", 3))
            on_pc = strtoull(argv[i] + 3, NULL, 16);
        else if (!strncmp(argv[i], "off=", 4))
            off_pc = strtoull(argv[i] + 4, NULL, 16);
        else if (!strncmp(argv[i], "nth=", 4))
            nth = strtoul(argv[i] + 4, NULL, 10);
        else if (!strncmp(argv[i], "out=", 4))
            out = argv[i] + 4;
        else if (!strncmp(argv[i], "split=", 6)) {
            char *p = argv[i] + 6;
            while (*p && nsplit < sizeof(split_pc) / sizeof(split_pc[0])) {
                split_pc[nsplit++] = strtoull(p, &p, 16);
                if (*p == ':')
                    p++;
            }
            if (*p)
                return -1;
        }
        else
            return -1;
    }
    if (!on_pc || !off_pc || !nth)
        return -1;
    qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
    qemu_plugin_register_atexit_cb(id, at_exit, NULL);
    return 0;
}
