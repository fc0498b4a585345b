// Host tests of the fetch-argument language: definitions parsed or refused,
// records stored from registers and memory and printed back, the print
// format, and the line protocol of the control files.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <tovra/trace_probe.h>
#include <tovra/trace_seq.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <x86/ptrace.h>
#include "host_doubles.h"

// Addresses below this fault, like an unmapped first page (the doubles' probe_kernel_read).
static constexpr unsigned long fault_below = 4096;
static unsigned long host_sym_addr;

extern "C" long strnlen_user(user_ptr<const char> str, long count)
{
    if (str.addr() < fault_below)
        return 0;
    return (long)strnlen((const char *)str.addr(), (size_t)count) + 1;
}
extern "C" unsigned long kallsyms_lookup_name(const char *name)
{
    return strcmp(name, "known_sym") == 0 ? host_sym_addr : 0;
}
extern "C" int regs_query_register_offset(const char *name)
{
    static const struct { const char *n; int off; } regs[] = {
        { "bx", 0 }, { "cx", 4 }, { "dx", 8 }, { "si", 12 }, { "di", 16 }, { "bp", 20 },
        { "ax", 24 }, { "ip", 48 }, { "cs", 52 }, { "flags", 56 }, { "sp", 60 }, { "ss", 64 },
    };
    for (auto &r : regs)
        if (!strcmp(r.n, name))
            return r.off;
    return -EINVAL;
}
extern "C" int trace_seq_printf(struct trace_seq *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char tmp[512];
    int n = vsnprintf(tmp, sizeof(tmp), fmt, ap);
    va_end(ap);
    if (n < 0 || s->len + (unsigned)n >= TRACE_SEQ_BUF_SIZE)
        return 0;
    memcpy(s->buffer + s->len, tmp, (size_t)n);
    s->len += (unsigned)n;
    return 1;
}
extern "C" int trace_seq_putc(struct trace_seq *s, unsigned char c)
{
    return trace_seq_printf(s, "%c", c);
}
unsigned long translate_user_vaddr(void *file_offset) { return (unsigned long)file_offset; }
extern "C" int trace_define_field(struct ftrace_event_call *, const char *, const char *, int,
                                  int, int, int)
{
    return 0;
}

namespace {

struct ParseCase {
    const char *text;
    bool is_return;
    bool is_kprobe;
    int ret;
    int method;         // of the outer fetch when parsed
    const char *type;
};

int method_of(const struct fetch_type *tbl, fetch_func_t fn)
{
    for (const struct fetch_type *t = tbl; t->name; t++)
        for (int m = 0; m < FETCH_MTD_END; m++)
            if (fn && t->fetch[m] == fn)
                return m;
    return -1;
}

TEST(TraceProbeParse, DefinitionsParsedOrRefused)
{
    const std::string too_long(64, 'a');
    const std::string longest = "@0x" + std::string(60, '1');
    const std::string deep8 = "+0(+0(+0(+0(+0(+0(+0(+0(%ax))))))))";
    const std::string deep9 = "+0(" + deep8 + ")";
    const ParseCase cases[] = {
        { "%ax", false, true, 0, FETCH_MTD_reg, "u32" },
        { "%ax:u8", false, true, 0, FETCH_MTD_reg, "u8" },
        { "%ax:u64", false, true, 0, FETCH_MTD_reg, "u64" },
        { "%sp:s16", false, true, 0, FETCH_MTD_reg, "s16" },
        { "%eax", false, true, -EINVAL, -1, nullptr },
        { "%ax:x16", false, true, -EINVAL, -1, nullptr },
        { "%ax:string", false, true, -EINVAL, -1, nullptr },
        { "$stack", false, true, 0, FETCH_MTD_reg, "u32" },
        { "$stack:u64", false, true, -EINVAL, -1, nullptr },
        { "$stack1", false, true, 0, FETCH_MTD_stack, "u32" },
        { "$stack2048:s64", false, true, 0, FETCH_MTD_stack, "s64" },
        { "$stack2049", false, true, -EINVAL, -1, nullptr },
        { "$stack2049", false, false, 0, FETCH_MTD_stack, "u32" },
        { "$stackx", false, true, -EINVAL, -1, nullptr },
        { "$retval", false, true, -EINVAL, -1, nullptr },
        { "$retval:u64", true, true, 0, FETCH_MTD_retval, "u64" },
        { "$comm", false, true, -EINVAL, -1, nullptr },
        { "@0x1000", false, true, 0, FETCH_MTD_memory, "u32" },
        { "@4096:string", false, true, 0, FETCH_MTD_memory, "string" },
        { "@0x10zz", false, true, -EINVAL, -1, nullptr },
        { "@+0x1000", false, true, -EINVAL, -1, nullptr },
        { "@+0x1000", false, false, 0, FETCH_MTD_file_offset, "u32" },
        { "@+0x1000:string", false, false, 0, FETCH_MTD_file_offset, "string" },
        { "@known_sym", false, false, -EINVAL, -1, nullptr },
        { "@known_sym+8:u16", false, true, 0, FETCH_MTD_symbol, "u16" },
        { "@unknown_sym", false, true, 0, FETCH_MTD_symbol, "u32" },
        { "@known_sym+x", false, true, -EINVAL, -1, nullptr },
        { "@", false, true, -EINVAL, -1, nullptr },
        { "+0(%ax):string", false, true, 0, FETCH_MTD_deref, "string" },
        { "-8(%bp):s32", false, true, 0, FETCH_MTD_deref, "s32" },
        { "+8(+0(%sp))", false, true, 0, FETCH_MTD_deref, "u32" },
        { "+0($stack2):string", false, true, 0, FETCH_MTD_deref, "string" },
        { "+8%ax", false, true, -EINVAL, -1, nullptr },
        { "+8(%ax", false, true, -EINVAL, -1, nullptr },
        { "+z(%ax)", false, true, -EINVAL, -1, nullptr },
        { "+0(%eax)", false, true, -EINVAL, -1, nullptr },
        { "+0($retval)", false, true, -EINVAL, -1, nullptr },
        { deep8.c_str(), false, true, 0, FETCH_MTD_deref, "u32" },
        { deep9.c_str(), false, true, -EINVAL, -1, nullptr },
        { "%ax:b4@28/32", false, true, 0, FETCH_MTD_bitfield, "u32" },
        { "+0(%ax):b3@5/8", false, true, 0, FETCH_MTD_bitfield, "u8" },
        { "%ax:b64@0/64", false, true, 0, FETCH_MTD_bitfield, "u64" },
        { "%ax:b0@1/32", false, true, -EINVAL, -1, nullptr },
        { "%ax:b4@30/32", false, true, -EINVAL, -1, nullptr },
        { "%ax:b4/32", false, true, -EINVAL, -1, nullptr },
        { "%ax:b4@/32", false, true, -EINVAL, -1, nullptr },
        { "%ax:b4@1/24", false, true, -EINVAL, -1, nullptr },
        { "%ax:b4294967295@1/32", false, true, -EINVAL, -1, nullptr },
        { "%ax:b1@4294967295/32", false, true, -EINVAL, -1, nullptr },
        { "x", false, true, -EINVAL, -1, nullptr },
        { longest.c_str(), false, true, -ERANGE, -1, nullptr },
        { too_long.c_str(), false, true, -ENOSPC, -1, nullptr },
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        struct probe_arg arg = {};
        ssize_t size = 4;
        int ret = traceprobe_parse_probe_arg(text.data(), &size, &arg, c.is_return, c.is_kprobe);
        EXPECT_EQ(ret, c.ret);
        if (c.ret == 0) {
            const struct fetch_type *tbl =
                c.is_kprobe ? kprobes_fetch_type_table : uprobes_fetch_type_table;
            EXPECT_STREQ(arg.type->name, c.type);
            EXPECT_EQ(method_of(tbl, arg.fetch.fn), c.method);
            EXPECT_EQ(arg.offset, 4u);
            EXPECT_EQ(size, 4 + (ssize_t)arg.type->size);
            EXPECT_STREQ(arg.comm, c.text);
            EXPECT_EQ(arg.fetch_size.fn != nullptr, strcmp(c.type, "string") == 0);
        }
        traceprobe_free_probe_arg(&arg);
    }
}

TEST(TraceProbeParse, TypeTablesAndNames)
{
    static const struct { const char *name; size_t size; int is_signed; const char *fmt; } rows[] = {
        { "string", 4, 1, "\\\"%s\\\"" }, { "string_size", 4, 0, "0x%x" }, { "u8", 1, 0, "0x%x" },
        { "u16", 2, 0, "0x%x" }, { "u32", 4, 0, "0x%x" }, { "u64", 8, 0, "0x%Lx" },
        { "s8", 1, 1, "%d" }, { "s16", 2, 1, "%d" }, { "s32", 4, 1, "%d" }, { "s64", 8, 1, "%Ld" },
    };
    for (const struct fetch_type *tbl : { kprobes_fetch_type_table, uprobes_fetch_type_table }) {
        int i = 0;
        for (const auto &r : rows) {
            SCOPED_TRACE(r.name);
            EXPECT_STREQ(tbl[i].name, r.name);
            EXPECT_EQ(tbl[i].size, r.size);
            EXPECT_EQ(tbl[i].is_signed, r.is_signed);
            EXPECT_STREQ(tbl[i].fmt, r.fmt);
            EXPECT_EQ(find_fetch_type(r.name, tbl), &tbl[i]);
            i++;
        }
        EXPECT_EQ(tbl[i].name, nullptr);
        EXPECT_STREQ(find_fetch_type(nullptr, tbl)->name, "u32");
        EXPECT_STREQ(find_fetch_type("b3@2/16", tbl)->name, "u16");
        EXPECT_EQ(find_fetch_type("b3@2/12", tbl), nullptr);
        // Kernel probes have no file offsets, user probes no symbols.
        EXPECT_EQ(tbl == kprobes_fetch_type_table,
                  tbl[4].fetch[FETCH_MTD_file_offset] == nullptr);
        EXPECT_EQ(tbl == kprobes_fetch_type_table, tbl[4].fetch[FETCH_MTD_symbol] != nullptr);
    }

    struct probe_arg args[1] = {};
    args[0].name = "dfd";
    for (const char *n : { "common_pid", "common_type", "__probe_ip", "__probe_func",
                           "__probe_ret_ip", "dfd" })
        EXPECT_EQ(traceprobe_conflict_field_name(n, args, 1), 1) << n;
    EXPECT_EQ(traceprobe_conflict_field_name("path", args, 1), 0);
    EXPECT_EQ(traceprobe_conflict_field_name("dfd", args, 0), 0);
    for (const char *n : { "a", "_x1", "A_b" })
        EXPECT_TRUE(is_good_name(n)) << n;
    for (const char *n : { "1a", "a-b", "mod:func", "" })
        EXPECT_FALSE(is_good_name(n)) << n;

    char sym[] = "do_fork+0x10";
    unsigned long off = 1;
    EXPECT_EQ(traceprobe_split_symbol_offset(sym, &off), 0);
    EXPECT_STREQ(sym, "do_fork");
    EXPECT_EQ(off, 0x10u);
    char plain[] = "do_fork";
    EXPECT_EQ(traceprobe_split_symbol_offset(plain, &off), 0);
    EXPECT_EQ(off, 0u);
    char bad[] = "do_fork+x";
    EXPECT_NE(traceprobe_split_symbol_offset(bad, &off), 0);
}

// A probe with its arguments parsed from texts, as a kind's create step does.
struct Probe {
    struct trace_probe *tp;
    explicit Probe(std::vector<std::pair<const char *, const char *>> defs, bool is_return = false,
                   bool is_kprobe = true)
    {
        tp = (struct trace_probe *)calloc(1, sizeof(*tp) + defs.size() * sizeof(struct probe_arg));
        ssize_t size = 0;
        for (auto &d : defs) {
            struct probe_arg *a = &tp->args[tp->nr_args++];
            a->name = kstrdup(d.first, GFP_KERNEL);
            std::vector<char> text(d.second, d.second + strlen(d.second) + 1);
            EXPECT_EQ(traceprobe_parse_probe_arg(text.data(), &size, a, is_return, is_kprobe), 0)
                << d.second;
        }
        tp->size = size;
    }
    ~Probe()
    {
        for (unsigned i = 0; i < tp->nr_args; i++) {
            traceprobe_free_probe_arg(&tp->args[i]);
        }
        kfree(tp->call.print_fmt);
        free(tp);
    }
    // Stores a record behind a header of hdr bytes and prints its arguments.
    std::string record(struct pt_regs *regs, std::vector<u8> *out = nullptr, int hdr = 20)
    {
        int dsize = __get_data_size(tp, regs);
        std::vector<u8> rec((size_t)hdr + (size_t)tp->size + (size_t)dsize, 0xee);
        store_trace_args(hdr, tp, regs, rec.data() + hdr, dsize);
        static struct trace_seq s;
        trace_seq_init(&s);
        for (unsigned i = 0; i < tp->nr_args; i++)
            tp->args[i].type->print(&s, tp->args[i].name, rec.data() + hdr + tp->args[i].offset,
                                    rec.data());
        if (out)
            *out = rec;
        return std::string((const char *)s.buffer, s.len);
    }
};

struct Target {
    u32 pad;
    const char *name;
    u16 flags;
    u16 more;
    char text[8];
};

TEST(TraceProbeFetch, RegistersMemoryAndBitFields)
{
    static u32 word = 0x89abcdef;
    host_sym_addr = (unsigned long)&word;
    static struct Target t = { 0, "hello", 0x1234, 0xf00d, "inner" };
    struct Target *tp_ptr = &t;
    struct pt_regs regs = {};
    regs.ax = 0xfedcba98;
    regs.bx = (unsigned long)&t;
    regs.cx = (unsigned long)&tp_ptr;
    regs.dx = 0;
    regs.si = (unsigned long)&t + 10;
    regs.cs = 0x73;     // a user-mode frame keeps its own sp
    regs.sp = 0x1000;

    Probe p({ { "lo", "%ax:u8" }, { "wide", "%ax:u64" }, { "neg", "%ax:s16" },
              { "top", "%ax:b4@28/32" }, { "mid", "%ax:b8@4/32" }, { "whole", "%ax:b32@0/32" },
              { "flags", "+8(%bx):u16" }, { "back", "-2(%si):u16" },
              { "two", "+8(+0(%cx)):u16" },
              { "sym", "@known_sym" }, { "symoff", "@known_sym+2:u8" },
              { "nul", "+0(%dx):u32" }, { "sp", "$stack" }, { "ret", "%ax:s64" } });
    EXPECT_EQ(p.record(&regs),
              " lo=0x98 wide=0xfedcba98 neg=-17768 top=0xf mid=0xa9 whole=0xfedcba98"
              " flags=0x1234 back=0x1234 two=0x1234 sym=0x89abcdef symoff=0xab nul=0x0"
              " sp=0x1000 ret=4275878552");

    // Symbols resolve again when the probe is registered.
    host_sym_addr = 0;
    for (unsigned i = 0; i < p.tp->nr_args; i++)
        traceprobe_update_arg(&p.tp->args[i]);
    EXPECT_NE(p.record(&regs).find(" sym=0x0 symoff=0x0 "), std::string::npos);
}

TEST(TraceProbeFetch, StringsStoredBackToBack)
{
    static struct Target t = { 0, "hello", 0, 0, "inner" };
    struct pt_regs regs = {};
    regs.bx = (unsigned long)&t;
    regs.cs = 0x73;
    Probe p({ { "a", "+0(+4(%bx)):string" }, { "n", "%bx:u8" }, { "b", "+12(%bx):string" },
              { "null", "+0(%dx):string" }, { "low", "+0(+4(%dx)):string" } });
    std::vector<u8> rec;
    std::string text = p.record(&regs, &rec);
    char n[8];
    snprintf(n, sizeof(n), "0x%x", (unsigned)(u8)regs.bx);
    EXPECT_EQ(text, std::string(" a=\"hello\" n=") + n + " b=\"inner\" null=(fault) low=(fault)");
    // Each slot: length with the NUL, record offset; the data follow the fixed area.
    const int hdr = 20;
    u32 a, b, null_slot;
    memcpy(&a, &rec[hdr + 0], 4);
    memcpy(&b, &rec[hdr + 5], 4);
    memcpy(&null_slot, &rec[hdr + 9], 4);
    EXPECT_EQ(p.tp->size, 4 + 1 + 4 + 4 + 4);
    EXPECT_EQ(a, make_data_rloc(6, hdr + p.tp->size));
    EXPECT_EQ(b, make_data_rloc(6, hdr + p.tp->size + 6));
    EXPECT_EQ(get_rloc_len(null_slot), 0u);
    EXPECT_EQ(rec.size(), (size_t)(hdr + p.tp->size + 12));
    EXPECT_EQ(memcmp(&rec[hdr + p.tp->size], "hello\0inner\0", 12), 0);
}

TEST(TraceProbeFetch, StringChangingBetweenSizingAndCopyStaysInItsRoom)
{
    static char text[16] = "abc";
    struct pt_regs regs = {};
    regs.ax = (unsigned long)text;
    regs.cs = 0x73;
    Probe p({ { "s", "+0(%ax):string" }, { "t", "+0(%ax):string" } });
    int dsize = __get_data_size(p.tp, &regs);
    EXPECT_EQ(dsize, 8);
    strcpy(text, "abcdefghij");     // grew after the sizing pass
    std::vector<u8> rec(20 + p.tp->size + dsize + 16, 0xee);
    store_trace_args(20, p.tp, &regs, rec.data() + 20, dsize);
    u32 s, t;
    memcpy(&s, &rec[20], 4);
    memcpy(&t, &rec[24], 4);
    // The first takes the whole room, cut with its NUL; the second gets none.
    EXPECT_EQ(get_rloc_len(s), 8u);
    EXPECT_EQ(memcmp(&rec[20 + 8], "abcdefg\0", 8), 0);
    EXPECT_EQ(get_rloc_len(t), 0u);
    EXPECT_EQ(rec[20 + 8 + 8], 0xee);
}

TEST(TraceProbeFetch, UserKindReadsUserMemoryAndFileOffsets)
{
    static char text[] = "user text";
    static u32 value = 0x11223344;
    struct pt_regs regs = {};
    regs.ax = (unsigned long)text;
    regs.cs = 0x73;
    u32 stack[4] = { 0, 0, 0x55667788, 0 };
    regs.sp = (unsigned long)stack;
    char off[32];
    snprintf(off, sizeof(off), "@+%lu", (unsigned long)&value);
    Probe p({ { "s", "+0(%ax):string" }, { "st", "$stack2" }, { "fo", off },
              { "bad", "+0(%dx):string" } },
            false, false);
    EXPECT_EQ(p.record(&regs, nullptr, 20), " s=\"user text\" st=0x55667788 fo=0x11223344 bad=(fault)");
}

TEST(TraceProbeFormat, PrintFormat)
{
    Probe entry({ { "dfd", "$stack1" }, { "path", "+0($stack2):string" }, { "w", "%ax:u64" },
                  { "s", "%bx:s8" } });
    ASSERT_EQ(set_print_fmt(entry.tp, false), 0);
    EXPECT_STREQ(entry.tp->call.print_fmt,
                 "\"(%lx) dfd=0x%x path=\\\"%s\\\" w=0x%Lx s=%d\", REC->__probe_ip, REC->dfd,"
                 " __get_str(path), REC->w, REC->s");
    Probe ret({ { "r", "$retval:s64" } }, true);
    ASSERT_EQ(set_print_fmt(ret.tp, true), 0);
    EXPECT_STREQ(ret.tp->call.print_fmt,
                 "\"(%lx <- %lx) r=%Ld\", REC->__probe_func, REC->__probe_ret_ip, REC->r");
    Probe none({});
    ASSERT_EQ(set_print_fmt(none.tp, false), 0);
    EXPECT_STREQ(none.tp->call.print_fmt, "\"(%lx)\", REC->__probe_ip");
}

std::vector<std::vector<std::string>> host_lines;
int record_line(int argc, char **argv)
{
    std::vector<std::string> words(argv, argv + argc);
    host_lines.push_back(words);
    return words[0] == "fail" ? -ENOENT : 0;
}

TEST(TraceProbeWrite, LinesCommentsAndLimits)
{
    struct Case {
        std::string text;
        int ret;
        std::vector<std::vector<std::string>> lines;
    };
    const std::string w4093(4093, 'w');
    const Case cases[] = {
        { "p a b\n  \n# only a comment\nr c # trailing\n", -1,
          { { "p", "a", "b" }, { "r", "c" } } },
        { "p a\nfail x\np never\n", -ENOENT, { { "p", "a" }, { "fail", "x" } } },
        { "last line without newline", -1, { { "last", "line", "without", "newline" } } },
        // 4095 characters without a newline at the end of the write: one line.
        { "p " + std::string(4093, 'x'), -1, { { "p", std::string(4093, 'x') } } },
        { "p " + std::string(4094, 'x'), -EINVAL, {} },
        // A newline within the first 4095 bytes ends the first line.
        { "p" + w4093 + "\nq", -1, { { "p" + w4093 }, { "q" } } },
        // A line of 4095 characters and its newline do not fit the buffer.
        { "p" + w4093 + "w\nq", -EINVAL, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        host_lines.clear();
        loff_t pos = 0;
        int ret = traceprobe_probes_write(nullptr, as_user_ptr((const char *)c.text.data()),
                                          c.text.size(), &pos, record_line);
        EXPECT_EQ(ret, c.ret == -1 ? (int)c.text.size() : c.ret);
        EXPECT_EQ(host_lines, c.lines);
        EXPECT_EQ(pos, 0);
    }
    host_user_fault_countdown = 3;
    const char text[] = "p a\n";
    loff_t pos = 0;
    EXPECT_EQ(traceprobe_probes_write(nullptr, as_user_ptr(text), 4, &pos, record_line), -EFAULT);
    host_user_fault_countdown = -1;
}

} // namespace
