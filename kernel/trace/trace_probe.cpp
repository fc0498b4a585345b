// The fetch-argument language of probe events: the per-kind type tables
// and their fetch methods, the argument parser, the record's argument area,
// the text of argument values and the event's print format, and the line
// protocol of the control files. Kernel probes read kernel memory with
// faults disabled, user probes the probed task's user memory.
#include <tovra/trace_probe.h>
#include <tovra/trace_seq.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/kstrtox.h>
#include <tovra/kallsyms.h>
#include <tovra/uaccess.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <x86/ptrace.h>
#include <x86/stacktrace.h>

// <x86/user_regs.h> has it, but that header's signal view does not build for
// the host tests.
extern "C" int regs_query_register_offset(const char *name);

// Each level is a frame of the breakpoint handler on an 8 KiB stack.
#define MAX_DEREF_DEPTH 8

// Names an argument may not take, checked by traceprobe_conflict_field_name. The closing null ends
// that scan, so new names go before it.
extern "C" const char *const reserved_field_names[] = {
    "common_type", "common_flags", "common_preempt_count", "common_pid", "common_tgid",
    "__probe_ip", "__probe_ret_ip", "__probe_func", nullptr,
};

namespace {

// The highest byte offset into pt_regs that reg_value accepts.
constexpr unsigned long last_reg_offset = __builtin_offsetof(struct pt_regs, ss);

// ---- Integer fetch methods (a signed type uses its unsigned twin's) -------------

template <typename T> void store(void *dest, unsigned long v) { *(T *)dest = (T)v; }

// Reads a saved register by its byte offset. An offset past ss or not a multiple of 4 gives 0
// instead of a read outside the frame or across two registers.
unsigned long reg_value(struct pt_regs *regs, unsigned long off)
{
    if (off > last_reg_offset || (off & 3))
        return 0;
    // A kernel-mode frame holds no sp: the interrupted stack goes on there.
    if (off == __builtin_offsetof(struct pt_regs, sp) && !user_mode_vm(regs))
        return kernel_stack_pointer(regs);
    return *(unsigned long *)((char *)regs + off);
}

// The data pointer is the register offset itself, cast by the parser, so nothing is allocated for
// it. Narrow types keep the low bits: 0x12345678 fetched as u8 stores 0x78.
template <typename T> void fetch_reg(struct pt_regs *regs, void *offset, void *dest)
{
    store<T>(dest, reg_value(regs, (unsigned long)offset));
}

template <typename T> void fetch_retval(struct pt_regs *regs, void *, void *dest)
{
    store<T>(dest, regs->ax);
}

// The data pointer is a word index: with 4-byte words, $stack2 reads the word at sp + 8. An index
// that leaves the stack stores 0.
template <typename T> void fetch_stack(struct pt_regs *regs, void *n, void *dest)
{
    unsigned long sp = kernel_stack_pointer(regs);
    unsigned long addr = sp + (unsigned long)n * sizeof(unsigned long);
    unsigned long v = 0;
    // The word must lie in the same stack, below its top.
    if (addr >= sp && (addr & ~(THREAD_SIZE - 1)) == (sp & ~(THREAD_SIZE - 1)))
        v = *(unsigned long *)addr;
    store<T>(dest, v);
}

// The user-side twin of fetch_stack. It needs no bounds check against the stack, because
// copy_from_user reports an unreadable address and 0 is stored instead.
template <typename T> void fetch_ustack(struct pt_regs *regs, void *n, void *dest)
{
    unsigned long v = 0;
    user_ptr<const void> p(regs->sp + (unsigned long)n * sizeof(unsigned long));
    if (copy_from_user(&v, p, sizeof(v)))
        v = 0;
    store<T>(dest, v);
}

// A failed read stores 0, so dest is written either way and the record never keeps stale bytes in
// this slot.
template <typename T> void fetch_memory(struct pt_regs *, void *addr, void *dest)
{
    T v;
    if (probe_kernel_read(&v, addr, sizeof(v)))
        v = 0;
    *(T *)dest = v;
}

// The address comes in as a plain pointer and is turned into a user pointer here, so that it is
// read through copy_from_user.
template <typename T> void fetch_umemory(struct pt_regs *, void *addr, void *dest)
{
    T v;
    if (copy_from_user(&v, user_ptr<const void>((unsigned long)addr), sizeof(v)))
        v = 0;
    *(T *)dest = v;
}

// The address was looked up when the argument was parsed or last updated, not at the hit. It is 0
// while the symbol is unknown, and the value is then 0.
template <typename T> void fetch_symbol(struct pt_regs *regs, void *data, void *dest)
{
    auto *sc = (struct symbol_cache *)data;
    if (sc->addr)
        fetch_memory<T>(regs, (void *)sc->addr, dest);
    else
        *(T *)dest = 0;
}

// The offset is translated at each hit, since the address depends on where the probed task has the
// file mapped.
template <typename T> void fetch_file_offset(struct pt_regs *regs, void *offset, void *dest)
{
    unsigned long vaddr = translate_user_vaddr(offset);
    fetch_umemory<T>(regs, (void *)vaddr, dest);
}

// The base address, or 0 when the chain broke.
unsigned long deref_base(struct pt_regs *regs, struct deref_fetch_param *dprm)
{
    unsigned long addr = 0;
    // The inner expression is parsed with the default type u32, so its method writes four bytes,
    // which fill this 32-bit variable.
    call_fetch(&dprm->orig, regs, &addr);
    // The offset is added only to a nonzero base. Otherwise +8(...) over a failed inner fetch
    // would go on to read address 8.
    return addr ? addr + dprm->offset : 0;
}

// Nested dereferences recurse through deref_base: for +4(+8(%ax)) the inner block loads the word
// at ax + 8, and this one reads the final value 4 bytes past that word's value.
template <typename T> void fetch_deref(struct pt_regs *regs, void *data, void *dest)
{
    auto *dprm = (struct deref_fetch_param *)data;
    unsigned long addr = deref_base(regs, dprm);
    if (addr)
        dprm->fetch(regs, (void *)addr, dest);
    else
        *(T *)dest = 0;
}

// Shifts the field to the top of T, then down to bit 0. For b4@2/8 hi_shift is 2 and low_shift is
// 4: 0xb4 becomes 0xd0 after the left shift and 0xd after the right one, which is bits 2 to 5.
template <typename T> void fetch_bitfield(struct pt_regs *regs, void *data, void *dest)
{
    auto *bprm = (struct bitfield_fetch_param *)data;
    T v = 0;
    call_fetch(&bprm->orig, regs, &v);
    if (v) {
        // The cast drops the bits above the field. Narrow types are promoted to int for the shift,
        // so without it those bits would come back with the right shift.
        v = (T)(v << bprm->hi_shift);
        v = (T)(v >> bprm->low_shift);
    }
    *(T *)dest = v;
}

// ---- String methods: dest is the argument's slot (room, relative place) -------

void set_string_len(void *dest, u32 len)
{
    // Replaces only the length; the place that store_trace_args put in the slot must survive for
    // its later conversion.
    u32 rloc = *(u32 *)dest;
    *(u32 *)dest = make_data_rloc(len, get_rloc_offs(rloc));
}

// Copies with read_byte until a NUL was copied, a fault or the room is used.
template <typename ReadByte> void copy_string(void *addr, void *dest, ReadByte read_byte)
{
    u32 rloc = *(u32 *)dest;
    // On entry the slot's length is the room left, not the length of a string; copy_string
    // replaces it with the bytes stored.
    u32 room = get_rloc_len(rloc);
    // The place is counted from the slot itself, not from the start of the record.
    u8 *dst = (u8 *)dest + get_rloc_offs(rloc);
    // With no room the slot already says length 0, which prints as a fault, and not even a NUL may
    // be written.
    if (!room)
        return;
    u32 i = 0;
    u8 c = 0;
    do {
        if (!read_byte((const u8 *)addr + i, &c)) {
            // A fault drops the part already copied: length 0 marks the whole string as
            // unreadable.
            dst[0] = '\0';
            set_string_len(dest, 0);
            return;
        }
        dst[i++] = c;
    } while (c && i < room);
    // Changes nothing after a complete copy, but cuts a string that filled the room. With room 3,
    // "abcdef" is stored as "ab" and a NUL, length 3.
    dst[i - 1] = '\0';
    set_string_len(dest, i);
}

// Both byte readers return true on success, the reverse of the calls they wrap, so copy_string can
// stop on false.
bool kernel_byte(const u8 *p, u8 *c) { return !probe_kernel_read(c, p, 1); }
bool user_byte(const u8 *p, u8 *c)
{
    return !copy_from_user(c, user_ptr<const void>((unsigned long)p), 1);
}

void fetch_memory_string(struct pt_regs *, void *addr, void *dest)
{
    copy_string(addr, dest, kernel_byte);
}

// Measures with the NUL included, so "ab" gives 3. A string without a NUL within MAX_STRING_SIZE
// bytes gives that limit, and the copy is cut to fit.
void fetch_memory_string_size(struct pt_regs *, void *addr, void *dest)
{
    u32 len = 0;
    // Any value but NUL will do here; it lets the loop read its first byte.
    u8 c = 1;
    while (len < MAX_STRING_SIZE && c) {
        if (!kernel_byte((const u8 *)addr + len, &c)) {
            len = 0;
            break;
        }
        len++;
    }
    *(u32 *)dest = len;
}

void fetch_umemory_string(struct pt_regs *, void *addr, void *dest)
{
    copy_string(addr, dest, user_byte);
}

void fetch_umemory_string_size(struct pt_regs *, void *addr, void *dest)
{
    // strnlen_user counts the NUL and gives 0 on a fault. A count beyond the limit is reported as
    // 0 as well, so such a string reserves no room.
    long len = strnlen_user(user_ptr<const char>((unsigned long)addr), MAX_STRING_SIZE);
    *(u32 *)dest = (len <= 0 || len > MAX_STRING_SIZE) ? 0 : (u32)len;
}

// An unresolved symbol has no string to copy, so the length is set to 0; otherwise the slot would
// still claim all the remaining room as its length.
void fetch_symbol_string(struct pt_regs *regs, void *data, void *dest)
{
    auto *sc = (struct symbol_cache *)data;
    if (sc->addr)
        fetch_memory_string(regs, (void *)sc->addr, dest);
    else
        set_string_len(dest, 0);
}

void fetch_symbol_string_size(struct pt_regs *regs, void *data, void *dest)
{
    auto *sc = (struct symbol_cache *)data;
    if (sc->addr)
        fetch_memory_string_size(regs, (void *)sc->addr, dest);
    else
        *(u32 *)dest = 0;
}

// Takes the same parameter block as the plain dereference, but dprm->fetch is a string method
// here, so failure must be recorded as a length of 0 and not as a zero slot.
void fetch_deref_string(struct pt_regs *regs, void *data, void *dest)
{
    auto *dprm = (struct deref_fetch_param *)data;
    unsigned long addr = deref_base(regs, dprm);
    if (addr)
        dprm->fetch(regs, (void *)addr, dest);
    else
        set_string_len(dest, 0);
}

// Runs before fetch_deref_string on the same block and walks the chain on its own. Memory can
// change between the two, so the copy is bounded by the room and not by this result.
void fetch_deref_string_size(struct pt_regs *regs, void *data, void *dest)
{
    auto *dprm = (struct deref_fetch_param *)data;
    unsigned long addr = deref_base(regs, dprm);
    if (addr && dprm->fetch_size)
        dprm->fetch_size(regs, (void *)addr, dest);
    else
        *(u32 *)dest = 0;
}

// Translates the offset anew, as the size method did before it; neither keeps the address.
void fetch_file_offset_string(struct pt_regs *regs, void *offset, void *dest)
{
    fetch_umemory_string(regs, (void *)translate_user_vaddr(offset), dest);
}

void fetch_file_offset_string_size(struct pt_regs *regs, void *offset, void *dest)
{
    fetch_umemory_string_size(regs, (void *)translate_user_vaddr(offset), dest);
}

// The backslashes are meant to stay in the text: it lands inside the quoted format built by
// print_fmt_text, where a bare quote would end that format.
#define STRING_FMT "\\\"%s\\\""

} // namespace


extern "C" {

// The print functions return 0 when the text did not fit in the sequence, which
// traceprobe_print_args turns into a partial line.
int print_type_u8(struct trace_seq *s, const char *name, void *data, void *)
{
    return trace_seq_printf(s, " %s=0x%x", name, *(u8 *)data);
}
int print_type_u16(struct trace_seq *s, const char *name, void *data, void *)
{
    return trace_seq_printf(s, " %s=0x%x", name, *(u16 *)data);
}
int print_type_u32(struct trace_seq *s, const char *name, void *data, void *)
{
    return trace_seq_printf(s, " %s=0x%x", name, *(u32 *)data);
}
int print_type_u64(struct trace_seq *s, const char *name, void *data, void *)
{
    return trace_seq_printf(s, " %s=0x%llx", name, *(u64 *)data);
}
// Signed types are fetched by the unsigned methods; the sign appears only here, when the stored
// bits are read as s8. A stored 0xff prints as -1.
int print_type_s8(struct trace_seq *s, const char *name, void *data, void *)
{
    return trace_seq_printf(s, " %s=%d", name, *(s8 *)data);
}
int print_type_s16(struct trace_seq *s, const char *name, void *data, void *)
{
    return trace_seq_printf(s, " %s=%d", name, *(s16 *)data);
}
int print_type_s32(struct trace_seq *s, const char *name, void *data, void *)
{
    return trace_seq_printf(s, " %s=%d", name, *(s32 *)data);
}
int print_type_s64(struct trace_seq *s, const char *name, void *data, void *)
{
    return trace_seq_printf(s, " %s=%lld", name, *(s64 *)data);
}
// The slot holds a length and, after store_trace_args converted it, a place counted from the start
// of the entry, which is why ent is needed here and not in the integer printers.
int print_type_string(struct trace_seq *s, const char *name, void *data, void *ent)
{
    u32 rloc = *(u32 *)data;
    int len = (int)get_rloc_len(rloc);
    // A string that was read has at least its NUL and so length 1; 0 is left for one that could
    // not be fetched.
    if (!len)
        return trace_seq_printf(s, " %s=(fault)", name);
    // The stored length counts the NUL.
    return trace_seq_printf(s, " %s=\"%.*s\"", name, len - 1,
                            (const char *)ent + get_rloc_offs(rloc));
}

// Methods are listed in the order of the FETCH_MTD indexes: register, stack, return value, memory,
// symbol, dereference, bitfield, file offset. A null one means the type cannot be fetched that
// way, and the parser refuses it. fetch_method recognises a function by its column, so a function
// must stay in the same column in each row and in both tables. The unnamed row ends the searches.
const struct fetch_type kprobes_fetch_type_table[] = {
    { "string", sizeof(u32), 1, print_type_string, STRING_FMT, "__data_loc char[]",
      { nullptr, nullptr, nullptr, fetch_memory_string, fetch_symbol_string,
        fetch_deref_string, nullptr, nullptr } },
    { "string_size", sizeof(u32), 0, print_type_u32, "0x%x", "u32",
      { nullptr, nullptr, nullptr, fetch_memory_string_size, fetch_symbol_string_size,
        fetch_deref_string_size, nullptr, nullptr } },
    { "u8", 1, 0, print_type_u8, "0x%x", "u8",
      { fetch_reg<u8>, fetch_stack<u8>, fetch_retval<u8>, fetch_memory<u8>, fetch_symbol<u8>,
        fetch_deref<u8>, fetch_bitfield<u8>, nullptr } },
    { "u16", 2, 0, print_type_u16, "0x%x", "u16",
      { fetch_reg<u16>, fetch_stack<u16>, fetch_retval<u16>, fetch_memory<u16>,
        fetch_symbol<u16>, fetch_deref<u16>, fetch_bitfield<u16>, nullptr } },
    { "u32", 4, 0, print_type_u32, "0x%x", "u32",
      { fetch_reg<u32>, fetch_stack<u32>, fetch_retval<u32>, fetch_memory<u32>,
        fetch_symbol<u32>, fetch_deref<u32>, fetch_bitfield<u32>, nullptr } },
    { "u64", 8, 0, print_type_u64, "0x%Lx", "u64",
      { fetch_reg<u64>, fetch_stack<u64>, fetch_retval<u64>, fetch_memory<u64>,
        fetch_symbol<u64>, fetch_deref<u64>, fetch_bitfield<u64>, nullptr } },
    { "s8", 1, 1, print_type_s8, "%d", "s8",
      { fetch_reg<u8>, fetch_stack<u8>, fetch_retval<u8>, fetch_memory<u8>, fetch_symbol<u8>,
        fetch_deref<u8>, fetch_bitfield<u8>, nullptr } },
    { "s16", 2, 1, print_type_s16, "%d", "s16",
      { fetch_reg<u16>, fetch_stack<u16>, fetch_retval<u16>, fetch_memory<u16>,
        fetch_symbol<u16>, fetch_deref<u16>, fetch_bitfield<u16>, nullptr } },
    { "s32", 4, 1, print_type_s32, "%d", "s32",
      { fetch_reg<u32>, fetch_stack<u32>, fetch_retval<u32>, fetch_memory<u32>,
        fetch_symbol<u32>, fetch_deref<u32>, fetch_bitfield<u32>, nullptr } },
    { "s64", 8, 1, print_type_s64, "%Ld", "s64",
      { fetch_reg<u64>, fetch_stack<u64>, fetch_retval<u64>, fetch_memory<u64>,
        fetch_symbol<u64>, fetch_deref<u64>, fetch_bitfield<u64>, nullptr } },
    { nullptr, 0, 0, nullptr, nullptr, nullptr, {} },
};

// Differs from the kernel table in reading the stack and memory from user space, in having no
// symbol methods and in offering file offsets. Register, return value, dereference and bitfield
// methods are shared, which works because a dereference calls the memory method stored in its
// block.
const struct fetch_type uprobes_fetch_type_table[] = {
    { "string", sizeof(u32), 1, print_type_string, STRING_FMT, "__data_loc char[]",
      { nullptr, nullptr, nullptr, fetch_umemory_string, nullptr, fetch_deref_string,
        nullptr, fetch_file_offset_string } },
    { "string_size", sizeof(u32), 0, print_type_u32, "0x%x", "u32",
      { nullptr, nullptr, nullptr, fetch_umemory_string_size, nullptr,
        fetch_deref_string_size, nullptr, fetch_file_offset_string_size } },
    { "u8", 1, 0, print_type_u8, "0x%x", "u8",
      { fetch_reg<u8>, fetch_ustack<u8>, fetch_retval<u8>, fetch_umemory<u8>, nullptr,
        fetch_deref<u8>, fetch_bitfield<u8>, fetch_file_offset<u8> } },
    { "u16", 2, 0, print_type_u16, "0x%x", "u16",
      { fetch_reg<u16>, fetch_ustack<u16>, fetch_retval<u16>, fetch_umemory<u16>, nullptr,
        fetch_deref<u16>, fetch_bitfield<u16>, fetch_file_offset<u16> } },
    { "u32", 4, 0, print_type_u32, "0x%x", "u32",
      { fetch_reg<u32>, fetch_ustack<u32>, fetch_retval<u32>, fetch_umemory<u32>, nullptr,
        fetch_deref<u32>, fetch_bitfield<u32>, fetch_file_offset<u32> } },
    { "u64", 8, 0, print_type_u64, "0x%Lx", "u64",
      { fetch_reg<u64>, fetch_ustack<u64>, fetch_retval<u64>, fetch_umemory<u64>, nullptr,
        fetch_deref<u64>, fetch_bitfield<u64>, fetch_file_offset<u64> } },
    { "s8", 1, 1, print_type_s8, "%d", "s8",
      { fetch_reg<u8>, fetch_ustack<u8>, fetch_retval<u8>, fetch_umemory<u8>, nullptr,
        fetch_deref<u8>, fetch_bitfield<u8>, fetch_file_offset<u8> } },
    { "s16", 2, 1, print_type_s16, "%d", "s16",
      { fetch_reg<u16>, fetch_ustack<u16>, fetch_retval<u16>, fetch_umemory<u16>, nullptr,
        fetch_deref<u16>, fetch_bitfield<u16>, fetch_file_offset<u16> } },
    { "s32", 4, 1, print_type_s32, "%d", "s32",
      { fetch_reg<u32>, fetch_ustack<u32>, fetch_retval<u32>, fetch_umemory<u32>, nullptr,
        fetch_deref<u32>, fetch_bitfield<u32>, fetch_file_offset<u32> } },
    { "s64", 8, 1, print_type_s64, "%Ld", "s64",
      { fetch_reg<u64>, fetch_ustack<u64>, fetch_retval<u64>, fetch_umemory<u64>, nullptr,
        fetch_deref<u64>, fetch_bitfield<u64>, fetch_file_offset<u64> } },
    { nullptr, 0, 0, nullptr, nullptr, nullptr, {} },
};

} // extern "C"

// ---- Parsing -------------------------------------------------------------------

namespace {

const struct fetch_type *fetch_table(bool is_kprobe)
{
    return is_kprobe ? kprobes_fetch_type_table : uprobes_fetch_type_table;
}

// The method a function implements, in either table; -1 for none.
int fetch_method(fetch_func_t fn)
{
    if (!fn)
        return -1;
    // Both tables are searched because a fetch_param does not record which kind of probe it
    // belongs to.
    static const struct fetch_type *const tables[] = { kprobes_fetch_type_table,
                                                       uprobes_fetch_type_table };
    // Signed and unsigned rows share functions, so the match may be in another type's row. That
    // does no harm, as only the column is returned.
    for (const struct fetch_type *tbl : tables)
        for (const struct fetch_type *t = tbl; t->name; t++)
            for (int m = 0; m < FETCH_MTD_END; m++)
                if (t->fetch[m] == fn)
                    return m;
    return -1;
}

// Declared ahead because freeing a dereference frees its inner fetch, which may be a dereference
// again.
void free_fetch_param(struct fetch_param *f);

void free_deref_fetch_param(struct deref_fetch_param *dprm)
{
    free_fetch_param(&dprm->orig);
    kfree(dprm);
}

void free_symbol_cache(struct symbol_cache *sc)
{
    kfree(sc->symbol);
    kfree(sc);
}

// What data points to depends on fn: a block owned by this parameter for dereference, bitfield and
// symbol, a plain number cast to a pointer for the others. Clearing both at the end makes a second
// call harmless.
void free_fetch_param(struct fetch_param *f)
{
    switch (fetch_method(f->fn)) {
    case FETCH_MTD_deref:
        free_deref_fetch_param((struct deref_fetch_param *)f->data);
        break;
    case FETCH_MTD_bitfield: {
        auto *bprm = (struct bitfield_fetch_param *)f->data;
        // The wrapped fetch may own a dereference chain or a symbol, so it goes before the block
        // that holds it.
        free_fetch_param(&bprm->orig);
        kfree(bprm);
        break;
    }
    case FETCH_MTD_symbol:
        free_symbol_cache((struct symbol_cache *)f->data);
        break;
    default:
        break;
    }
    f->fn = nullptr;
    f->data = nullptr;
}

// Looks the name up again and replaces the old address. An unknown name leaves 0 without the
// offset, since the fetch methods take any nonzero address as usable.
void update_symbol_cache(struct symbol_cache *sc)
{
    sc->addr = kallsyms_lookup_name(sc->symbol);
    if (sc->addr)
        sc->addr += sc->offset;
}

// Copies the name, because the caller's string is a piece of the command line. A null result
// stands for an empty name as well as for lack of memory.
struct symbol_cache *alloc_symbol_cache(const char *sym, long offset)
{
    if (!sym || !*sym)
        return nullptr;
    auto *sc = (struct symbol_cache *)kzalloc(sizeof(struct symbol_cache), GFP_KERNEL);
    if (!sc)
        return nullptr;
    sc->symbol = kstrdup(sym, GFP_KERNEL);
    if (!sc->symbol) {
        kfree(sc);
        return nullptr;
    }
    sc->offset = offset;
    // A symbol that is unknown now is no error; the argument reads as 0 until
    // traceprobe_update_arg finds it.
    update_symbol_cache(sc);
    return sc;
}

// The size method matching a string fetch method; null for other types.
fetch_func_t get_fetch_size_function(const struct fetch_type *type, fetch_func_t orig_fn,
                                     const struct fetch_type *ftbl)
{
    const struct fetch_type *sz = find_fetch_type("string_size", ftbl);
    // The size method sits in the same column of the string_size row as the fetch method does in
    // the string row.
    for (int m = 0; m < FETCH_MTD_END; m++)
        if (orig_fn && type->fetch[m] == orig_fn)
            return sz->fetch[m];
    WARN_ON(1);
    return nullptr;
}

bool is_string_type(const struct fetch_type *t) { return !strcmp(t->name, "string"); }

void set_fn(struct fetch_param *f, fetch_func_t fn, void *data)
{
    f->fn = fn;
    f->data = data;
}

// Handles what follows the '$'. A method the type lacks is stored as null and refused at the end
// of parse_probe_arg, so it needs no check here.
int parse_probe_vars(char *arg, const struct fetch_type *t, struct fetch_param *f,
                     bool is_return, bool is_kprobe)
{
    if (!strcmp(arg, "retval")) {
        // Only a return probe fires at a point where the return value is in its register.
        if (!is_return)
            return -EINVAL;
        set_fn(f, t->fetch[FETCH_MTD_retval], nullptr);
        return 0;
    }
    if (strncmp(arg, "stack", 5))
        return -EINVAL;
    if (arg[5] == '\0') {
        // The bare $stack is the address itself, so it is offered only in the default type.
        if (strcmp(t->name, "u32"))
            return -EINVAL;
        // The register method on sp gives the kernel stack pointer of a
        // kernel-mode hit and the user one of a user-mode hit.
        set_fn(f, t->fetch[FETCH_MTD_reg], (void *)__builtin_offsetof(struct pt_regs, sp));
        return 0;
    }
    if (!isdigit(arg[5]))
        return -EINVAL;
    unsigned long n;
    // The index limit holds for kernel probes alone; user probes leave bad addresses to
    // copy_from_user.
    if (kstrtoul(arg + 5, 10, &n) || (is_kprobe && n > MAX_KPROBE_STACK))
        return -EINVAL;
    set_fn(f, t->fetch[FETCH_MTD_stack], (void *)n);
    return 0;
}

} // namespace

extern "C" {

// Recursive parser that cuts arg up in place. On success f has a method, and on failure nothing
// stays allocated in it. An unknown form falls through the switch without a method and gets
// -EINVAL at the end.
static int parse_probe_arg(char *arg, const struct fetch_type *t, struct fetch_param *f, bool is_return,
                           bool is_kprobe, int depth)
{
    const struct fetch_type *ftbl = fetch_table(is_kprobe);
    int ret = 0;
    switch (arg[0]) {
    case '$':
        ret = parse_probe_vars(arg + 1, t, f, is_return, is_kprobe);
        break;
    case '%': {
        int off = regs_query_register_offset(arg + 1);
        // The negative errno of an unknown register name is passed on, as it must not become an
        // offset.
        if (off < 0)
            ret = off;
        else
            set_fn(f, t->fetch[FETCH_MTD_reg], (void *)(unsigned long)off);
        break;
    }
    case '@':
        // The character after '@' decides: a digit means an absolute address, '+' a file offset,
        // anything else a symbol name.
        if (isdigit(arg[1])) {
            unsigned long addr;
            ret = kstrtoul(arg + 1, 0, &addr);
            if (!ret)
                set_fn(f, t->fetch[FETCH_MTD_memory], (void *)addr);
        } else if (arg[1] == '+') {
            // A file offset has a meaning only for a user probe, which has a mapped file to
            // translate it through.
            if (is_kprobe)
                return -EINVAL;
            long off;
            ret = kstrtol(arg + 2, 0, &off);
            if (!ret)
                set_fn(f, t->fetch[FETCH_MTD_file_offset], (void *)off);
        } else {
            // Symbols are kernel symbols, so user probes have no use for them.
            if (!is_kprobe)
                return -EINVAL;
            unsigned long off;
            ret = traceprobe_split_symbol_offset(arg + 1, &off);
            // An empty name or a type without a symbol method leaves ret at 0 and f empty, which
            // the check after the switch turns into -EINVAL.
            if (ret || !arg[1] || !t->fetch[FETCH_MTD_symbol])
                break;
            struct symbol_cache *sc = alloc_symbol_cache(arg + 1, (long)off);
            if (!sc)
                return -ENOMEM;
            set_fn(f, t->fetch[FETCH_MTD_symbol], sc);
        }
        break;
    case '+':
    case '-': {
        // Only the plus is skipped; a minus stays so that kstrtol gives a negative offset.
        // "-4(%bp)" thus gives -4 and the inner text "%bp".
        if (arg[0] == '+')
            arg++;
        char *open = strchr(arg, '(');
        if (!open)
            break;
        *open = '\0';
        long offset;
        ret = kstrtol(arg, 0, &offset);
        if (ret)
            break;
        char *inner = open + 1;
        // The last closing parenthesis is the partner of the first opening one: in "8(+4(%ax))"
        // the inner text is "+4(%ax)".
        char *close = strrchr(inner, ')');
        if (!close || !t->fetch[FETCH_MTD_deref])
            break;
        *close = '\0';
        // The outermost dereference has depth 0, so with a limit of 8 eight nested ones pass and a
        // ninth is refused.
        if (depth >= MAX_DEREF_DEPTH) {
            pr_info("Dereference is nested deeper than %d.\n", MAX_DEREF_DEPTH);
            return -EINVAL;
        }
        auto *dprm = (struct deref_fetch_param *)kzalloc(sizeof(struct deref_fetch_param), GFP_KERNEL);
        if (!dprm)
            return -ENOMEM;
        dprm->offset = offset;
        // The dereference method computes the address and leaves the final read to this one, which
        // knows the real type and whether memory is kernel or user.
        dprm->fetch = t->fetch[FETCH_MTD_memory];
        if (is_string_type(t))
            dprm->fetch_size = get_fetch_size_function(t, dprm->fetch, ftbl);
        // The inner expression yields an address, so it is parsed as the default type whatever the
        // type of the whole argument.
        ret = parse_probe_arg(inner, find_fetch_type(nullptr, ftbl), &dprm->orig, is_return,
                              is_kprobe, depth + 1);
        // The block is not attached to f yet and so must be freed here. It was zeroed, so an inner
        // fetch that was never set frees as nothing.
        if (ret)
            free_deref_fetch_param(dprm);
        else
            set_fn(f, t->fetch[FETCH_MTD_deref], dprm);
        break;
    }
    default:
        break;
    }
    // Catches both unknown syntax and a type without the wanted method, such as a string taken
    // from a register, before a null method could be called at a hit.
    if (!ret && !f->fn) {
        pr_info("%s type has no corresponding fetch method.\n", t->name);
        ret = -EINVAL;
    }
    return ret;
}

} // extern "C"

namespace {

// Wraps the plain fetch of a bW@O/S type.
int parse_bitfield_probe_arg(const char *bf, const struct fetch_type *t, struct fetch_param *f)
{
    // Other types need no wrapping. Within the type tables no name begins with 'b', so the letter
    // is enough.
    if (*bf != 'b')
        return 0;
    auto *bprm = (struct bitfield_fetch_param *)kzalloc(sizeof(struct bitfield_fetch_param), GFP_KERNEL);
    if (!bprm)
        return -ENOMEM;
    bprm->orig = *f;
    // Attached before the numbers are checked: the early returns below then leave a block that the
    // caller's traceprobe_free_probe_arg finds and frees together with the wrapped fetch.
    set_fn(f, t->fetch[FETCH_MTD_bitfield], bprm);
    char *tail;
    unsigned long bw = simple_strtoul(bf + 1, &tail, 0);
    // A width of 0 would make low_shift equal to the full size of the type, a shift that is
    // undefined for the wider types.
    if (bw == 0 || *tail != '@')
        return -EINVAL;
    bf = tail + 1;
    unsigned long bo = simple_strtoul(bf, &tail, 0);
    // The tail not moving means there were no digits, which would otherwise pass as offset 0.
    if (tail == bf || *tail != '/')
        return -EINVAL;
    unsigned long bits = t->size * 8;
    // Each bound alone first: their sum could wrap.
    if (bw > bits || bo > bits || bw + bo > bits)
        return -EINVAL;
    // For b4@2/8 this gives 8 - 4 - 2 = 2 and 8 - 4 = 4. The checks above keep both below the size
    // of the type.
    bprm->hi_shift = (unsigned char)(bits - bw - bo);
    bprm->low_shift = (unsigned char)(bits - bw);
    return 0;
}

} // namespace

extern "C" {

// Accepts the form of a C identifier, since names end up as REC->name in the print format. The
// empty string fails on its first character.
bool is_good_name(const char *name)
{
    if (!isalpha(*name) && *name != '_')
        return false;
    while (*++name != '\0')
        if (!isalpha(*name) && !isdigit(*name) && *name != '_')
            return false;
    return true;
}

// A null type means the default u32. An unknown name gives null.
const struct fetch_type *find_fetch_type(const char *type, const struct fetch_type *ftbl)
{
    if (!type)
        type = "u32";
    // A bitfield is stored in the unsigned type of its container size: "b4@2/8" finds u8. The
    // width and offset are checked later, by parse_bitfield_probe_arg.
    if (*type == 'b') {
        const char *slash = strchr(type, '/');
        unsigned long bs;
        if (!slash || kstrtoul(slash + 1, 0, &bs))
            return nullptr;
        switch (bs) {
        case 8: type = "u8"; break;
        case 16: type = "u16"; break;
        case 32: type = "u32"; break;
        case 64: type = "u64"; break;
        default: return nullptr;
        }
    }
    for (const struct fetch_type *t = ftbl; t->name; t++)
        if (!strcmp(type, t->name))
            return t;
    return nullptr;
}

// Cuts symbol at the first plus: "sym+0x10" leaves "sym" and sets the offset to 16. Without a plus
// the offset is 0 and the string is untouched.
int traceprobe_split_symbol_offset(char *symbol, unsigned long *offset)
{
    if (!offset)
        return -EINVAL;
    char *plus = strchr(symbol, '+');
    if (!plus) {
        *offset = 0;
        return 0;
    }
    *plus = '\0';
    return kstrtoul(plus + 1, 0, offset);
}

// Splits FETCHARG:TYPE in place, gives the argument its slot and builds its fetch chain. On
// failure parg may be partly filled, and the caller must release it with
// traceprobe_free_probe_arg.
int traceprobe_parse_probe_arg(char *arg, ssize_t *size, struct probe_arg *parg, bool is_return,
                               bool is_kprobe)
{
    const struct fetch_type *ftbl = fetch_table(is_kprobe);
    if (strlen(arg) > MAX_ARGSTR_LEN) {
        pr_info("Argument is too long.: %s\n", arg);
        return -ENOSPC;
    }
    // Copied before the parser writes NULs into arg, so that the argument's full text is kept.
    parg->comm = kstrdup(arg, GFP_KERNEL);
    if (!parg->comm) {
        pr_info("Failed to allocate memory for command '%s'.\n", arg);
        return -ENOMEM;
    }
    char *t = strchr(arg, ':');
    if (t)
        *t++ = '\0';
    parg->type = find_fetch_type(t, ftbl);
    if (!parg->type) {
        pr_info("Unsupported type: %s\n", t);
        return -EINVAL;
    }
    // Slots follow each other without padding: a u8 followed by a u32 gets offsets 0 and 1 and a
    // total of 5.
    parg->offset = (unsigned int)*size;
    *size += parg->type->size;
    int ret = parse_probe_arg(arg, parg->type, &parg->fetch, is_return, is_kprobe, 0);
    if (ret >= 0 && t)
        ret = parse_bitfield_probe_arg(t, parg->type, &parg->fetch);
    if (ret >= 0 && is_string_type(parg->type)) {
        // Both methods share one data pointer, owned by fetch; fetch_size must never free it.
        parg->fetch_size.fn = get_fetch_size_function(parg->type, parg->fetch.fn, ftbl);
        parg->fetch_size.data = parg->fetch.data;
        // Without a size method the slot would be stored as a plain value.
        if (!parg->fetch_size.fn)
            ret = -EINVAL;
    }
    return ret;
}

// Returns 1 on a clash with a reserved name or with one of the first narg arguments. Those must
// already have names.
int traceprobe_conflict_field_name(const char *name, struct probe_arg *args, int narg)
{
    for (const char *const *r = reserved_field_names; *r; r++)
        if (!strcmp(*r, name))
            return 1;
    for (int i = 0; i < narg; i++)
        if (!strcmp(args[i].name, name))
            return 1;
    return 0;
}

// Cuts word in place, so group and event point into it and live only as long as it does. The
// outputs are written only when the word has the matching part; the caller must set defaults
// first.
int traceprobe_parse_head(char *word, bool *is_return, bool *is_delete, char **group,
                          char **event)
{
    switch (word[0]) {
    case 'p': break;
    case 'r': *is_return = true; break;
    case '-': *is_delete = true; break;
    default:
        pr_info("Probe definition must be started with 'p', 'r' or '-'.\n");
        return -EINVAL;
    }
    if (word[1] == ':') {
        *event = &word[2];
        // "p:grp/ev" gives group "grp" and event "ev"; without a slash the group keeps the
        // caller's default.
        if (char *slash = strchr(*event, '/')) {
            *group = *event;
            *event = slash + 1;
            *slash = '\0';
            if (!**group) {
                pr_info("Group name is not specified\n");
                return -EINVAL;
            }
        }
        if (!**event) {
            pr_info("Event name is not specified\n");
            return -EINVAL;
        }
    }
    return 0;
}

// Stops at the first bad argument and frees nothing: the caller releases the first nr_args
// arguments. nr_args must start at 0, and args must have room for argc entries.
int traceprobe_parse_args(struct trace_probe *tp, int argc, char **argv, bool is_return,
                          bool is_kprobe)
{
    char buf[MAX_EVENT_NAME_LEN];
    ssize_t size = 0;
    for (int i = 0; i < argc; i++) {
        struct probe_arg *parg = &tp->args[i];
        // Counted before it is filled, so the caller's free sees a half-made one.
        tp->nr_args++;
        // Everything before the first '=' is the name. An argument without one is named by its
        // position, counted from 1: arg1, arg2.
        char *arg = strchr(argv[i], '=');
        if (arg) {
            *arg++ = '\0';
            parg->name = kstrdup(argv[i], GFP_KERNEL);
        } else {
            arg = argv[i];
            snprintf(buf, MAX_EVENT_NAME_LEN, "arg%d", i + 1);
            parg->name = kstrdup(buf, GFP_KERNEL);
        }
        if (!parg->name) {
            pr_info("Failed to allocate argument[%d] name.\n", i);
            return -ENOMEM;
        }
        if (!is_good_name(parg->name)) {
            pr_info("Invalid argument[%d] name: %s\n", i, parg->name);
            return -EINVAL;
        }
        // Passing i leaves out the argument itself, whose name is already in the array. A
        // generated name can clash too, as when an earlier argument was named arg2.
        if (traceprobe_conflict_field_name(parg->name, tp->args, i)) {
            pr_info("Argument[%d] name '%s' conflicts with another field.\n", i, argv[i]);
            return -EINVAL;
        }
        int ret = traceprobe_parse_probe_arg(arg, &size, parg, is_return, is_kprobe);
        if (ret) {
            pr_info("Parse error at argument[%d]. (%d)\n", i, ret);
            return ret;
        }
    }
    // The total of the fixed slots; string bytes are stored from this offset on.
    tp->size = size;
    return 0;
}

// data is the start of the argument slots, ent the start of the whole entry from which string
// places are counted.
enum print_line_t traceprobe_print_args(struct trace_seq *s, struct trace_probe *tp, u8 *data,
                                        void *ent)
{
    for (unsigned i = 0; i < tp->nr_args; i++)
        if (!tp->args[i].type->print(s, tp->args[i].name, data + tp->args[i].offset, ent))
            return TRACE_TYPE_PARTIAL_LINE;
    return trace_seq_putc(s, '\n') ? TRACE_TYPE_HANDLED : TRACE_TYPE_PARTIAL_LINE;
}

// Looks up again the symbol at the bottom of the fetch chain, if there is one. A bitfield can only
// be the outermost wrapper, followed by any number of dereferences.
void traceprobe_update_arg(struct probe_arg *arg)
{
    struct fetch_param *f = &arg->fetch;
    if (fetch_method(f->fn) == FETCH_MTD_bitfield)
        f = &((struct bitfield_fetch_param *)f->data)->orig;
    while (fetch_method(f->fn) == FETCH_MTD_deref)
        f = &((struct deref_fetch_param *)f->data)->orig;
    if (fetch_method(f->fn) == FETCH_MTD_symbol)
        update_symbol_cache((struct symbol_cache *)f->data);
}

void traceprobe_free_probe_arg(struct probe_arg *arg)
{
    free_fetch_param(&arg->fetch);
    // Only cleared, because its data belonged to fetch and is already gone.
    arg->fetch_size.fn = nullptr;
    arg->fetch_size.data = nullptr;
    kfree(arg->name);
    kfree(arg->comm);
    arg->name = nullptr;
    arg->comm = nullptr;
}

} // extern "C"

namespace {

// Called twice with the same arguments: len 0 only measures, a real len writes. Returns the length
// without the NUL. For one u32 argument x of an entry probe the text is "(%lx) x=0x%x", quotes
// included, followed by , REC->__probe_ip, REC->x.
int print_fmt_text(struct trace_probe *tp, char *buf, int len, bool is_return)
{
    int pos = 0;
#define LEN_OR_ZERO (len ? len - pos : 0)
#define BUF_POS (len ? buf + pos : nullptr)
    pos += snprintf(BUF_POS, LEN_OR_ZERO, "\"%s", is_return ? "(%lx <- %lx)" : "(%lx)");
    for (unsigned i = 0; i < tp->nr_args; i++)
        pos += snprintf(BUF_POS, LEN_OR_ZERO, " %s=%s", tp->args[i].name,
                        tp->args[i].type->fmt);
    pos += snprintf(BUF_POS, LEN_OR_ZERO, "\", %s",
                    is_return ? "REC->__probe_func, REC->__probe_ret_ip" : "REC->__probe_ip");
    // Must go through the arguments in the same order as the loop above, so that each value meets
    // its conversion. A string's slot holds a place and not the text, hence __get_str.
    for (unsigned i = 0; i < tp->nr_args; i++)
        pos += snprintf(BUF_POS, LEN_OR_ZERO,
                        is_string_type(tp->args[i].type) ? ", __get_str(%s)" : ", REC->%s",
                        tp->args[i].name);
#undef LEN_OR_ZERO
#undef BUF_POS
    return pos;
}

} // namespace

// The format is handed to tp->call.print_fmt, which holds the only pointer to it from then on.
extern "C" int set_print_fmt(struct trace_probe *tp, bool is_return)
{
    int len = print_fmt_text(tp, nullptr, 0, is_return);
    char *fmt = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!fmt)
        return -ENOMEM;
    print_fmt_text(tp, fmt, len + 1, is_return);
    tp->call.print_fmt = fmt;
    return 0;
}

// Adds up the room the strings want at this hit, NULs included and without the fixed slots. The
// caller uses it to size the record before store_trace_args fills it.
int __get_data_size(struct trace_probe *tp, struct pt_regs *regs)
{
    int ret = 0;
    for (unsigned i = 0; i < tp->nr_args; i++) {
        if (!tp->args[i].fetch_size.fn)
            continue;
        u32 len = 0;
        call_fetch(&tp->args[i].fetch_size, regs, &len);
        ret += (int)len;
    }
    return ret;
}

extern "C" {

// Fills the fixed slots and packs the strings behind them. maxlen is the room for all strings
// together, and ent_size the distance from the entry's start to data.
void store_trace_args(int ent_size, struct trace_probe *tp, struct pt_regs *regs, u8 *data,
                      int maxlen)
{
    u32 end = (u32)tp->size;
    for (unsigned i = 0; i < tp->nr_args; i++) {
        struct probe_arg *arg = &tp->args[i];
        if (!arg->fetch_size.fn) {
            call_fetch(&arg->fetch, regs, data + arg->offset);
            continue;
        }
        // While fetching, the slot says how much room is left and where, counted from the slot.
        // Afterwards it holds the real length and the place counted from the entry. With tp->size
        // 8, slot offset 0 and ent_size 12, the place goes from 8 to 20.
        u32 *dl = (u32 *)(data + arg->offset);
        *dl = make_data_rloc(maxlen, end - arg->offset);
        call_fetch(&arg->fetch, regs, dl);
        u32 len = get_rloc_len(*dl);
        // Advances by the bytes really stored, so a string shorter than measured leaves no gap,
        // and a failed one takes no room.
        end += len;
        maxlen -= (int)len;
        *dl = make_data_rloc(len, get_rloc_offs(*dl) + ent_size + arg->offset);
    }
}

} // extern "C"

// Describes each argument to the event as a field at hdr_size plus its slot offset, matching where
// store_trace_args writes. For a string the field is its 4-byte slot, not the text.
int traceprobe_define_arg_fields(struct ftrace_event_call *call, struct trace_probe *tp,
                                 int hdr_size)
{
    for (unsigned i = 0; i < tp->nr_args; i++) {
        const struct probe_arg *a = &tp->args[i];
        int ret = trace_define_field(call, a->type->fmttype, a->name, hdr_size + (int)a->offset,
                                     (int)a->type->size, a->type->is_signed, FILTER_OTHER);
        if (ret)
            return ret;
    }
    return 0;
}

// ---- The control files' lines ----------------------------------------------------

extern "C" int traceprobe_command(const char *buf, int (*createfn)(int, char **))
{
    int argc = 0;
    char **argv = argv_split(GFP_KERNEL, buf, &argc);
    if (!argv)
        return -ENOMEM;
    // A blank line or one with only a comment has no words and counts as success.
    int ret = argc ? createfn(argc, argv) : 0;
    argv_free(argv);
    return ret;
}

// Runs createfn once per line of the written text. Each round copies as much as fits, handles the
// first line in it and starts the next round right after that line, so a line cut by the end of
// the buffer is copied again in full.
extern "C" int traceprobe_probes_write(struct file *, user_ptr<const char> buffer, size_t count,
                                       loff_t *, int (*createfn)(int, char **))
{
    char *kbuf = (char *)kmalloc(WRITE_BUFSIZE, GFP_KERNEL);
    if (!kbuf)
        return -ENOMEM;
    size_t done = 0;
    int ret = 0;
    while (done < count) {
        size_t size = count - done;
        // One byte is kept back for the NUL that strchr needs.
        if (size >= WRITE_BUFSIZE)
            size = WRITE_BUFSIZE - 1;
        if (copy_from_user(kbuf, buffer + (long)done, size)) {
            ret = -EFAULT;
            break;
        }
        kbuf[size] = '\0';
        char *nl = strchr(kbuf, '\n');
        if (nl) {
            *nl = '\0';
            // Counts the newline as consumed, or the next round would begin with it.
            size = (size_t)(nl - kbuf) + 1;
        } else if (done + size < count) {
            pr_warn("Line length is too long: Should be less than %d.", WRITE_BUFSIZE);
            ret = -EINVAL;
            break;
        }
        done += size;
        // Cut off only after size was taken, so the comment's bytes still count as written.
        char *hash = strchr(kbuf, '#');
        if (hash)
            *hash = '\0';
        ret = traceprobe_command(kbuf, createfn);
        if (ret)
            break;
    }
    kfree(kbuf);
    // Stopping at a failing line returns its error, though the lines before it have already been
    // carried out.
    return ret ? ret : (int)done;
}
