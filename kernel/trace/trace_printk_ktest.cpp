// The formats kept for modules' trace messages and their listing: equal
// texts share one kept copy, and the listing ends and reads the same
// whatever the size of the reads that fetch it.
#include <tovra/trace.h>
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/module.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>

namespace {

constexpr const char *MNT = "/ktrace";
constexpr const char *FORMATS = "/ktrace/tracing/printk_formats";
constexpr size_t LISTING_MAX = 256 * 1024;

// The whole listing read in chunks of chunk bytes into buf (at most len - 1
// bytes, NUL-terminated): its length, -E2BIG when it does not end within
// len - 1 bytes, or a negative errno.
ssize_t read_listing(char *buf, size_t len, size_t chunk)
{
    struct file *f = filp_open(FORMATS, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    size_t got = 0;
    ssize_t r = 0;
    {
        ktest_fs::kernel_ds ds;
        while (got < len - 1) {
            r = vfs_read(f, as_user_ptr(buf + got), min(chunk, len - 1 - got), &pos);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    buf[got] = '\0';
    if (r < 0)
        return r;
    return r == 0 ? (ssize_t)got : -E2BIG;
}

// The line of the listing for the kept format at fmt.
void listing_line(char *line, size_t len, const char *fmt, const char *escaped)
{
    snprintf(line, len, "0x%lx : \"%s\"\n", (unsigned long)fmt, escaped);
}

KTEST(trace_core, module_formats)
{
    // Texts of two modules; the second repeats one of the first and has a
    // hole that stays one. Enough of them that a read resumes inside them.
    static const char *const first_texts[] = {
        "kt_fmt tab\t quote\" back\\ nl\n",
        "kt_fmt shared %d\n",
        "kt_fmt a %u",
        "kt_fmt b %u",
        "kt_fmt c %u",
    };
    static const char *const escaped[] = {
        "kt_fmt tab\\t quote\\\" back\\ nl\\n",
        "kt_fmt shared %d\\n",
        "kt_fmt a %u",
        "kt_fmt b %u",
        "kt_fmt c %u",
        "kt_fmt d %lx",
    };
    // Module-owned copies: the kept ones must be other memory.
    char texts[5][48];
    const char *first[5];
    for (int i = 0; i < 5; i++) {
        strlcpy(texts[i], first_texts[i], sizeof(texts[i]));
        first[i] = texts[i];
    }
    char shared[48], other[48];
    strlcpy(shared, first_texts[1], sizeof(shared));
    strlcpy(other, "kt_fmt d %lx", sizeof(other));
    const char *second[] = { shared, nullptr, other };

    auto *mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
    KASSERT(mod);
    mod->trace_bprintk_fmt_start = first;
    mod->num_trace_bprintk_fmt = 5;
    KEXPECT_EQ(module_trace_bprintk_format_notify(nullptr, MODULE_STATE_COMING, mod), 0);
    mod->trace_bprintk_fmt_start = second;
    mod->num_trace_bprintk_fmt = 3;
    KEXPECT_EQ(module_trace_bprintk_format_notify(nullptr, MODULE_STATE_COMING, mod), 0);
    kfree(mod);

    for (int i = 0; i < 5; i++) {
        KEXPECT(first[i] && first[i] != texts[i] && !strcmp(first[i], first_texts[i]),
                "format %d not kept apart", i);
    }
    KEXPECT(second[0] == first[1], "an equal text is kept twice");
    KEXPECT(!second[1]);
    KEXPECT(second[2] && second[2] != other && !strcmp(second[2], "kt_fmt d %lx"));
    if (!first[0] || !first[2] || !first[3] || !first[4] || !second[2])
        return;
    const char *kept[] = { first[0], first[1], first[2], first[3], first[4], second[2] };

    ktest_fs::mounted_fs mnt{ MNT, "debugfs" };
    KASSERT(mnt.ok());
    char *whole = static_cast<char *>(vmalloc(LISTING_MAX));
    char *part = static_cast<char *>(vmalloc(LISTING_MAX));
    KASSERT(whole && part);
    ssize_t n = read_listing(whole, LISTING_MAX, LISTING_MAX);
    KEXPECT(n > 0, "listing: %d", (int)n);
    // Each kept format once, in the order it was first kept.
    const char *at = whole;
    for (int i = 0; n > 0 && i < 6; i++) {
        char line[128];
        listing_line(line, sizeof(line), kept[i], escaped[i]);
        const char *hit = strstr(whole, line);
        KEXPECT(hit && !strstr(hit + 1, line), "line %d: %s", i, line);
        KEXPECT(hit >= at, "line %d out of order", i);
        if (hit)
            at = hit;
    }
    // Short reads resume inside the listing, also among the kept formats.
    static const size_t chunks[] = { 1, 7, 40, 100, 4096 };
    for (size_t chunk : chunks) {
        ssize_t m = read_listing(part, LISTING_MAX, chunk);
        KEXPECT(m == n && !strcmp(part, whole), "reads of %zu: %d bytes, want %d", chunk,
                (int)m, (int)n);
    }
    vfree(part);
    vfree(whole);
}

} // namespace
