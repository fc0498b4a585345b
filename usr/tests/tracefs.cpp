// The tracing directory from a process: control files with bad and good
// values, trace_marker lines in trace and trace_pipe (cut at 1024 bytes,
// refused while recording or markers are off), partial and non-blocking
// pipe reads, instances with their own files and the busy rmdir, the
// snapshot exchange, and raw pages of trace_pipe_raw decoded with the
// layout that events/header_page and events/header_event describe, and
// splices that wait for a whole page.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>

P_DEFINE_RESTORER;

namespace {

constexpr const char *T = "/sys/kernel/debug/tracing";
constexpr long EINTR_ = -4, EAGAIN_ = -11, EINVAL_ = -22, EEXIST_ = -17, EBUSY_ = -16, EBADF_ = -9,
               ENOMEM_ = -12, ENOENT_ = -2;

char path_buf[256];

// A failure's detail on one line: file text is cut and its newlines shown
// as '|', so that the harness reads one result line.
void check_text(const char *name, bool ok, const char *text)
{
    static char line[161];
    size_t n = 0;
    for (; text[n] && n < sizeof(line) - 1; n++)
        line[n] = text[n] == '\n' ? '|' : text[n];
    line[n] = 0;
    check(name, ok, line);
}

const char *at(const char *rel)
{
    size_t n = 0;
    for (const char *s = T; *s; s++)
        path_buf[n++] = *s;
    path_buf[n++] = '/';
    for (const char *s = rel; *s && n < sizeof(path_buf) - 1; s++)
        path_buf[n++] = *s;
    path_buf[n] = 0;
    return path_buf;
}

bool same(const char *a, const char *b)
{
    size_t n = u_strlen(a);
    return n == u_strlen(b) && u_memcmp(a, b, n) == 0;
}

void on_alarm(int) {}

// The whole file from the start, NUL-terminated: its length or an error.
long read_all(const char *path, char *buf, size_t size)
{
    buf[0] = 0;
    long fd = p_open(path, P_O_RDONLY);
    if (fd < 0)
        return fd;
    size_t len = 0;
    long n;
    while (len < size - 1 && (n = p_read((int)fd, buf + len, size - 1 - len)) > 0)
        len += (size_t)n;
    p_close((int)fd);
    buf[len] = 0;
    return (long)len;
}

long write_to(const char *rel, const void *text, size_t len)
{
    long fd = p_open(at(rel), P_O_WRONLY);
    if (fd < 0)
        return fd;
    long n = p_write((int)fd, text, len);
    p_close((int)fd);
    return n;
}

long write_str(const char *rel, const char *text)
{
    return write_to(rel, text, u_strlen(text));
}

char big[16384];

void mount_debugfs()
{
    p_mkdir("/sys", 0555);
    u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    long r = u_sys(__NR_mount, (long)"none", (long)"/sys/kernel/debug", (long)"debugfs", 0, 0);
    check_text("mount debugfs", r == 0 || r == EBUSY_, "mount failed");
}

// Each row: a write to a control file, its result, then what the file
// reads (nullptr: not checked).
struct control_row {
    const char *file;
    const char *text;
    long ret;
    const char *reads;
};

void control_files()
{
    // An oops or warning earlier in the boot may have switched recording off.
    write_str("tracing_on", "1");
    const control_row rows[] = {
        { "tracing_on", "abc", EINVAL_, "1\n" },
        { "tracing_on", "0", 1, "0\n" },
        { "tracing_on", "1", 1, "1\n" },
        { "buffer_size_kb", "0", EINVAL_, nullptr },
        { "buffer_size_kb", "-5", EINVAL_, nullptr },
        { "buffer_size_kb", "4294967295", ENOMEM_, nullptr },
        { "buffer_size_kb", "1048576", ENOMEM_, nullptr },
        // Its bytes round up to pages past the top of a long.
        { "buffer_size_kb", "4194303", ENOMEM_, nullptr },
        { "buffer_size_kb", "64", 2, "64\n" },
        { "per_cpu/cpu0/buffer_size_kb", "0", EINVAL_, "64\n" },
        { "trace_clock", "jiffies", EINVAL_, "[local] global counter uptime perf x86-tsc\n" },
        { "trace_clock", "global\n", 7, "local [global] counter uptime perf x86-tsc\n" },
        { "trace_clock", "local", 5, "[local] global counter uptime perf x86-tsc\n" },
        { "current_tracer", "nosuch", EINVAL_, "nop\n" },
        { "current_tracer", "nop\n", 4, "nop\n" },
        { "trace_options", "nosuchoption", EINVAL_, nullptr },
        { "options/test_nop_refuse", "1", EINVAL_, "0\n" },
        { "options/test_nop_accept", "1", 1, "1\n" },
        { "options/test_nop_accept", "0", 1, "0\n" },
        { "options/overwrite", "2", EINVAL_, "1\n" },
        { "options/trace_printk", "0", 1, "0\n" },
        { "options/trace_printk", "1", 1, "1\n" },
        { "tracing_cpumask", "xyz", EINVAL_, nullptr },
        { "tracing_max_latency", "250", 3, "250\n" },
        { "tracing_max_latency", "0", 1, "0\n" },
        { "snapshot", "2", 1, nullptr },
        { "per_cpu/cpu0/snapshot", "1", EINVAL_, nullptr },
        { "per_cpu/cpu0/snapshot", "0", EINVAL_, nullptr },
    };
    char name[96], buf[256];
    for (const control_row &r : rows) {
        long got = write_str(r.file, r.text);
        size_t n = 0;
        for (const char *s = r.file; *s && n < 60; s++)
            name[n++] = *s;
        name[n++] = ' ';
        for (const char *s = r.text; *s && *s != '\n' && n < 90; s++)
            name[n++] = *s;
        name[n] = 0;
        expect(name, got, r.ret);
        if (r.reads) {
            read_all(at(r.file), buf, sizeof buf);
            name[n] = ' ';
            name[n + 1] = '=';
            name[n + 2] = 0;
            check_text(name, same(buf, r.reads), buf);
        }
    }
    // The option word is applied, and shows as cleared in the listing.
    expect("trace_options notrace_printk", write_str("trace_options", "notrace_printk"), 14);
    read_all(at("trace_options"), big, sizeof big);
    check_text("trace_options lists notrace_printk", p_contains(big, "\nnotrace_printk\n"), big);
    write_str("trace_options", "trace_printk");
    // 64 bytes of option word or clock name are refused whole.
    for (int i = 0; i < 64; i++)
        buf[i] = 'a';
    expect("trace_options 64 bytes", write_to("trace_options", buf, 64), EINVAL_);
    expect("trace_clock 64 bytes", write_to("trace_clock", buf, 64), EINVAL_);
    // The mask text plus its newline does not fit a 4-byte read.
    long fd = p_open(at("tracing_cpumask"), P_O_RDONLY);
    expect("tracing_cpumask short read", p_read((int)fd, buf, 4), EINVAL_);
    p_close((int)fd);
    read_all(at("available_tracers"), buf, sizeof buf);
    check_text("available_tracers has nop", p_contains(buf, "nop") && buf[u_strlen(buf) - 1] == '\n',
          buf);
    // The help text whole: its length, then its start.
    expect("README length", read_all(at("README"), big, sizeof big), 3018);
    check_text("README", u_memcmp(big, "tracing mini-HOWTO:", 19) == 0, big);
}

void clear_trace(const char *dir)
{
    char p[128];
    size_t n = 0;
    for (const char *s = dir; *s; s++)
        p[n++] = *s;
    for (const char *s = "trace"; *s; s++)
        p[n++] = *s;
    p[n] = 0;
    long fd = p_open(at(p), P_O_WRONLY | 01000);
    if (fd >= 0)
        p_close((int)fd);
}

// Lines that contain word.
int count_lines_with(const char *text, const char *word)
{
    int count = 0;
    const char *line = text;
    while (*line) {
        const char *end = line;
        while (*end && *end != '\n')
            end++;
        size_t wn = u_strlen(word);
        for (const char *p = line; p + wn <= end; p++)
            if (u_memcmp(p, word, wn) == 0) {
                count++;
                break;
            }
        line = *end ? end + 1 : end;
    }
    return count;
}

void markers()
{
    clear_trace("");
    expect("marker write", write_str("trace_marker", "hello-trace-marker"), 18);
    expect("marker with newline", write_str("trace_marker", "second-marker\n"), 14);
    read_all(at("trace"), big, sizeof big);
    check_text("marker line in trace", p_contains(big, "tracing_mark_write: hello-trace-marker\n"), big);
    // A newline the text ends in is kept, not doubled.
    check_text("no second newline", p_contains(big, "second-marker\n") &&
                                   !p_contains(big, "second-marker\n\n"), big);
    check_text("header", p_contains(big, "# tracer: nop\n") &&
                        p_contains(big, "# entries-in-buffer/entries-written: 2/2"), big);

    // The pipe consumes: a 10-byte read gives the start of the first line,
    // the next read the rest of that line before anything else.
    long fd = p_open(at("trace_pipe"), P_O_RDONLY | P_O_NONBLOCK);
    char a[16], b[512];
    long n1 = p_read((int)fd, a, 10);
    long n2 = p_read((int)fd, b, sizeof b - 1);
    expect("pipe 10 bytes", n1, 10);
    b[n2 > 0 ? n2 : 0] = 0;
    check_text("pipe rest of line", n2 > 0 && b[n2 - 1] == '\n' &&
                                   p_contains(b, "tracing_mark_write: hello-trace-marker") &&
                                   !p_contains(b, "second-marker"), b);
    long n3 = p_read((int)fd, b, sizeof b - 1);
    b[n3 > 0 ? n3 : 0] = 0;
    check_text("pipe second line", p_contains(b, "second-marker"), b);
    expect("pipe empty nonblocking", p_read((int)fd, b, sizeof b), EAGAIN_);
    p_close((int)fd);
    read_all(at("trace"), big, sizeof big);
    check_text("pipe consumed the lines", !p_contains(big, "marker"), big);

    // Spliced text: whole lines, in order, consumed.
    write_str("trace_marker", "spl-one");
    write_str("trace_marker", "spl-two");
    write_str("trace_marker", "spl-three");
    fd = p_open(at("trace_pipe"), P_O_RDONLY | P_O_NONBLOCK);
    int pfd[2];
    p_pipe(pfd);
    long sp = u_sys(__NR_splice, fd, 0, pfd[1], 0, 65536, 2);
    long got = sp > 0 ? p_read(pfd[0], b, sizeof b - 1) : 0;
    b[got > 0 ? got : 0] = 0;
    const char *one = p_contains(b, "spl-one\n") ? b : nullptr;
    check_text("pipe splice", sp > 0 && got == sp && one && p_contains(b, "spl-two\n") &&
                                  p_contains(b, "spl-three\n") && b[got - 1] == '\n', b);
    expect("pipe splice empty", u_sys(__NR_splice, fd, 0, pfd[1], 0, 4096, 2), EAGAIN_);
    p_close(pfd[0]);
    p_close(pfd[1]);
    p_close((int)fd);

    // A write past 1024 bytes records its first 1024 and a newline.
    for (size_t i = 0; i < 5000; i++)
        big[i] = (char)('a' + i % 26);
    expect("marker 5000 bytes", write_to("trace_marker", big, 5000), 1024);
    read_all(at("trace"), big, sizeof big);
    const char *p = big;
    while (*p && u_memcmp(p, "tracing_mark_write: ", 20))
        p++;
    long len = 0;
    if (*p)
        for (p += 20; p[len] && p[len] != '\n'; len++)
            ;
    expect("marker cut at 1024", len, 1024);

    expect("markers option off", write_str("options/markers", "0"), 1);
    expect("marker refused", write_str("trace_marker", "x"), EINVAL_);
    write_str("options/markers", "1");
    write_str("tracing_on", "0");
    expect("marker while off", write_str("trace_marker", "x"), EBADF_);
    write_str("tracing_on", "1");
    clear_trace("");
}

void instances()
{
    expect("mkdir foo", p_mkdir(at("instances/foo"), 0755), 0);
    expect("mkdir foo again", p_mkdir(at("instances/foo"), 0755), EEXIST_);
    expect("mkdir below an instance", p_mkdir(at("instances/foo/bar"), 0755) < 0, 1);
    expect("instance marker", write_str("instances/foo/trace_marker", "in-foo"), 6);
    expect("global marker", write_str("trace_marker", "in-global"), 9);
    char buf[4096];
    read_all(at("instances/foo/trace"), buf, sizeof buf);
    check_text("instance trace", p_contains(buf, "in-foo") && !p_contains(buf, "in-global"), buf);
    read_all(at("trace"), buf, sizeof buf);
    check_text("global trace", p_contains(buf, "in-global") && !p_contains(buf, "in-foo"), buf);
    expect("instance clock", write_str("instances/foo/trace_clock", "counter"), 7);
    read_all(at("trace_clock"), buf, sizeof buf);
    check_text("global clock kept", p_contains(buf, "[local]"), buf);
    expect("instance tracing_on", write_str("instances/foo/tracing_on", "0"), 1);
    read_all(at("tracing_on"), buf, sizeof buf);
    check_text("global tracing_on kept", same(buf, "1\n"), buf);
    long fd = p_open(at("instances/foo/trace"), P_O_RDONLY);
    expect("rmdir while open", p_rmdir(at("instances/foo")), EBUSY_);
    p_close((int)fd);
    expect("rmdir foo", p_rmdir(at("instances/foo")), 0);
    expect("rmdir foo again", p_rmdir(at("instances/foo")), ENOENT_);
    // Made and removed again and again: every round starts clean.
    bool ok = true;
    for (int i = 0; i < 8 && ok; i++) {
        ok = p_mkdir(at("instances/bar"), 0755) == 0 &&
             write_str("instances/bar/trace_marker", "round") == 5 &&
             read_all(at("instances/bar/trace"), buf, sizeof buf) > 0 &&
             count_lines_with(buf, "tracing_mark_write: round") == 1 &&
             p_rmdir(at("instances/bar")) == 0;
    }
    check_text("instance rounds", ok, buf);
    clear_trace("");
}

void snapshot()
{
    char buf[4096];
    write_str("snapshot", "0");
    read_all(at("snapshot"), buf, sizeof buf);
    check_text("snapshot freed help", p_contains(buf, "# * Snapshot is freed *"), buf);
    write_str("trace_marker", "before-snapshot");
    expect("snapshot 1", write_str("snapshot", "1"), 1);
    read_all(at("snapshot"), buf, sizeof buf);
    check_text("snapshot holds the trace", p_contains(buf, "before-snapshot"), buf);
    read_all(at("trace"), buf, sizeof buf);
    check_text("main buffer swapped out", !p_contains(buf, "before-snapshot"), buf);
    expect("snapshot 2 clears", write_str("snapshot", "2"), 1);
    read_all(at("snapshot"), buf, sizeof buf);
    check_text("snapshot cleared, still allocated",
          !p_contains(buf, "before-snapshot") && p_contains(buf, "# * Snapshot is allocated *"),
          buf);
    expect("snapshot 0 frees", write_str("snapshot", "0"), 1);
    read_all(at("snapshot"), buf, sizeof buf);
    check_text("snapshot freed", p_contains(buf, "# * Snapshot is freed *"), buf);
}

// "\tfield: TYPE NAME;\toffset:N;\tsize:N;..." : N of key after NAME's line.
long field_value(const char *text, const char *field, const char *key)
{
    const char *p = text;
    size_t fn = u_strlen(field);
    for (; *p; p++)
        if (u_memcmp(p, field, fn) == 0)
            break;
    if (!*p)
        return -1;
    size_t kn = u_strlen(key);
    for (; *p && *p != '\n'; p++)
        if (u_memcmp(p, key, kn) == 0) {
            long v = 0;
            for (p += kn; *p >= '0' && *p <= '9'; p++)
                v = v * 10 + (*p - '0');
            return v;
        }
    return -1;
}

// "NAME == N" or "NAME : N bits" in header_event.
long header_number(const char *text, const char *name)
{
    const char *p = text;
    size_t n = u_strlen(name);
    for (; *p; p++)
        if (u_memcmp(p, name, n) == 0)
            break;
    if (!*p)
        return -1;
    while (*p && *p != '\n' && !(*p >= '0' && *p <= '9'))
        p++;
    long v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

struct page_layout {
    long commit_off, data_off, data_size, type_len_bits, padding, extend, data_max;
} lay;

// Walks one raw page's records: false when one does not decode; *found
// counts the text records whose text starts with prefix.
bool decode_page(const char *page, const char *prefix, int *found)
{
    long commit_off = lay.commit_off, data_off = lay.data_off, data_size = lay.data_size;
    long type_len_bits = lay.type_len_bits, padding = lay.padding, extend = lay.extend;
    long data_max = lay.data_max;
    size_t plen = u_strlen(prefix);
    unsigned commit = 0;
    __builtin_memcpy(&commit, page + commit_off, 4);
    // The commit word's low 20 bits: bytes of data on the page.
    unsigned used = commit & 0xfffff;
    bool sane = used <= (unsigned)data_size;
    for (unsigned off = 0; sane && off + 4 <= used;) {
        unsigned hdr;
        __builtin_memcpy(&hdr, page + data_off + off, 4);
        unsigned type_len = hdr & ((1u << type_len_bits) - 1);
        unsigned len;
        const char *payload;
        if (type_len == (unsigned)padding) {
            unsigned arr;
            __builtin_memcpy(&arr, page + data_off + off + 4, 4);
            len = 4 + arr;
            payload = nullptr;
        } else if (type_len == (unsigned)extend) {
            len = 8;
            payload = nullptr;
        } else if (type_len == 0) {
            // A long record: its length in the word after the header.
            unsigned arr;
            __builtin_memcpy(&arr, page + data_off + off + 4, 4);
            len = 4 + arr;
            payload = page + data_off + off + 8;
        } else if (type_len <= (unsigned)data_max) {
            len = 4 + type_len * 4;
            payload = page + data_off + off + 4;
        } else {
            sane = false;
            break;
        }
        if (payload) {
            unsigned short type;
            __builtin_memcpy(&type, payload, 2);
            // A text record: the marker's text after the ip at 20.
            if (type == 5 && u_memcmp(payload + 20, prefix, plen) == 0)
                (*found)++;
        }
        off += len;
    }
    return sane;
}

struct cpu_set {
    unsigned long bits[1];
};

void raw_pages()
{
    char hp[1024], he[1024];
    if (read_all(at("events/header_page"), hp, sizeof hp) <= 0 ||
        read_all(at("events/header_event"), he, sizeof he) <= 0) {
        check_text("header files", false, "events/header_page or header_event missing");
        return;
    }
    long ts_off = field_value(hp, "u64 timestamp;", "offset:");
    long commit_off = field_value(hp, "local_t commit;", "offset:");
    long commit_size = field_value(hp, "local_t commit;", "size:");
    long data_off = field_value(hp, "char data;", "offset:");
    long data_size = field_value(hp, "char data;", "size:");
    long type_len_bits = header_number(he, "type_len");
    long delta_bits = header_number(he, "time_delta");
    long padding = header_number(he, "padding");
    long extend = header_number(he, "time_extend");
    long data_max = header_number(he, "data max type_len");
    check_text("header_page layout", ts_off == 0 && commit_size == 4 && data_off + data_size == 4096,
          hp);
    lay = { commit_off, data_off, data_size, type_len_bits, padding, extend, data_max };
    check_text("header_event layout", type_len_bits == 5 && delta_bits == 27 && padding > data_max &&
                                     extend > padding,
          he);

    // The writer on CPU 0 puts its record in CPU 0's buffer.
    cpu_set one = { { 1 } };
    u_sched_setaffinity(0, sizeof one, &one);
    clear_trace("");
    write_str("trace_marker", "raw-page-marker");
    static char page[4096];
    long fd = p_open(at("per_cpu/cpu0/trace_pipe_raw"), P_O_RDONLY | P_O_NONBLOCK);
    // A page read in 100-byte pieces: 40 full pieces and the last 96 bytes.
    long total = 0, reads = 0, n;
    while (total < 4096 && (n = p_read((int)fd, page + total, 100)) > 0) {
        total += n;
        reads++;
    }
    expect("raw page bytes", total, 4096);
    expect("raw page reads", reads, 41);
    expect("raw pipe empty", p_read((int)fd, big, 4096), EAGAIN_);
    p_close((int)fd);

    int found = 0;
    bool sane = decode_page(page, "raw-page-marker\n", &found);
    check_text("raw page decodes", sane, "bad record");
    check_text("raw page has the marker", found == 1, "no print record with the text");

    // Spliced: whole pages only, from a page-aligned position.
    clear_trace("");
    for (int i = 0; i < 300; i++)
        write_str("trace_marker", "spliced-marker-with-some-length");
    fd = p_open(at("per_cpu/cpu0/trace_pipe_raw"), P_O_RDONLY);
    int pfd[2];
    p_pipe(pfd);
    long long off = 100;
    expect("splice unaligned position",
           u_sys(__NR_splice, fd, (long)&off, pfd[1], 0, 4096, 2), EINVAL_);
    expect("splice short length", u_sys(__NR_splice, fd, 0, pfd[1], 0, 100, 2), EINVAL_);
    expect("splice 6000 bytes", u_sys(__NR_splice, fd, 0, pfd[1], 0, 6000, 2), 4096);
    long got = p_read(pfd[0], page, sizeof page);
    expect("spliced page bytes", got, 4096);
    int spliced = 0;
    bool ok = decode_page(page, "spliced-marker", &spliced);
    check_text("spliced page decodes", ok && spliced > 40, "too few records");
    // The other whole pages go too; the page the writer is on stays, and a
    // blocking splice sleeps until it fills: the interval timer's signal
    // (repeated, in case one comes before the call) ends the sleep.
    for (int i = 0; i < 16 && u_sys(__NR_splice, fd, 0, pfd[1], 0, 4096, 2) == 4096; i++)
        p_read(pfd[0], page, sizeof page);
    p_handle(SIGALRM, on_alarm);
    struct { long isec, iusec, sec, usec; } tick = { 0, 50000, 0, 50000 }, guard = { 1, 0, 1, 0 },
                                            off_timer = {};
    u_sys(__NR_setitimer, 0, (long)&tick, 0);
    expect("splice sleeps for a whole page", u_sys(__NR_splice, fd, 0, pfd[1], 0, 4096, 0), EINTR_);
    // With recording off, a file that has spliced pages sees the end; the
    // timer only guards against a hang.
    write_str("tracing_on", "0");
    u_sys(__NR_setitimer, 0, (long)&guard, 0);
    expect("splice ends with recording off", u_sys(__NR_splice, fd, 0, pfd[1], 0, 4096, 0), 0);
    u_sys(__NR_setitimer, 0, (long)&off_timer, 0);
    write_str("tracing_on", "1");
    p_close(pfd[0]);
    p_close(pfd[1]);
    p_close((int)fd);
    clear_trace("");
    cpu_set all = { { ~0ul } };
    u_sched_setaffinity(0, sizeof all, &all);
    (void)ts_off;
}

} // namespace

int main(int, char **, char **)
{
    mount_debugfs();
    char buf[64];
    if (read_all(at("tracing_on"), buf, sizeof buf) < 0) {
        check_text("tracing directory", false, "no tracing_on");
        return 1;
    }
    control_files();
    markers();
    instances();
    snapshot();
    raw_pages();
    write_str("buffer_size_kb", "1408");
    return all_ok ? 0 : 1;
}
