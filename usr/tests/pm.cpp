// Power management from user space: the PM QoS devices (a four-byte write
// is a raw value, other lengths hexadecimal text; one request per open
// file), a device's power/ files with malformed writes refused, and the
// wake-up sources table with the source of an EPOLLWAKEUP watch.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/eventpoll.h>
#include <uapi/tovra/eventfd.h>

namespace {

// The class's aggregate, through a descriptor of its own: a read honours
// the file position and there is no seeking. The reader's own request has
// the default, which moves no aggregate.
long read_value(const char *dev)
{
    long fd = p_open(dev, P_O_RDONLY);
    if (fd < 0)
        return fd;
    // Starts at -1, a value no check here expects. A second read on the same descriptor has to
    // return 0: any other result, an error included, gives -1000, which cannot be mistaken for an
    // aggregate these tests expect.
    int v = -1;
    long n = p_read((int)fd, &v, 4);
    long again = p_read((int)fd, &v + 1, 4);
    p_close((int)fd);
    if (again != 0)
        return -1000;
    // Anything but a full four-byte read passes through as the error or the short count, so the
    // caller's expect fails with that number.
    return n == 4 ? v : n;
}

constexpr char CPU[] = "/dev/cpu_dma_latency";

void qos_devices()
{
    // This descriptor stays open through the write checks below, because its request lasts only
    // until it is closed. The aggregate is read through read_value instead, so the position of
    // this one does not matter.
    long a = p_open("/dev/cpu_dma_latency", P_O_RDWR);
    check("open cpu_dma_latency", a >= 0, "no device");
    if (a < 0)
        return;
    expect("the default", read_value(CPU), 2000000000);
    int v = 0;
    expect("a read of four bytes", p_read((int)a, &v, 4), 4);
    expect("then the end of the file", p_read((int)a, &v, 4), 0);
    int raw = 100;
    expect("a raw write", p_write((int)a, &raw, 4), 4);
    expect("reads 100", read_value(CPU), 100);
    long b = p_open("/dev/cpu_dma_latency", P_O_RDWR);
    // Two bytes, so parsed as text: 0x32 is 50, below the 100 held by the first descriptor. In
    // decimal it would be 32, and the next check would fail.
    expect("hexadecimal text", p_write((int)b, "32", 2), 2);
    expect("the smaller request wins", read_value(CPU), 0x32);
    p_close((int)b);
    expect("closing drops the request", read_value(CPU), 100);

    // Four bytes of text are still a raw value.
    expect("four bytes of text", p_write((int)a, "100\n", 4), 4);
    // Little-endian order puts '1' (0x31) in the lowest byte, then '0', '0' and the newline (0x0a)
    // on top. The result is about 171 million, still below the default, so it is this request that
    // shows.
    expect("read as raw bytes", read_value(CPU), 0x0a303031);
    struct {
        const char *what, *text;
        size_t len;
    } bad[] = {
        { "not hexadecimal", "zz", 2 },
        { "empty", "", 0 },
        { "too long", "123456789abcdef012345", 21 },
    };
    // None of these lengths is 4; a four-byte entry would be taken as a raw value and accepted
    // whatever its characters. The length is passed explicitly, so the empty case is a real
    // zero-length write.
    for (const auto &w : bad)
        expect(w.what, p_write((int)a, w.text, w.len), -EINVAL);
    expect("a raw write from a bad address", p_write((int)a, (const void *)P_KADDR, 4), -EFAULT);
    expect("unchanged", read_value(CPU), 0x0a303031);
    expect("no seeking", p_lseek((int)a, 0, 0), -ESPIPE);
    long c = p_open(CPU, P_O_RDONLY);
    short half = 0;
    // Two bytes are enough for a read to succeed, and they are the low-order ones: 0x3031 out of
    // 0x0a303031.
    expect("a short read", p_read((int)c, &half, 2), 2);
    expect("its value's low half", half, 0x3031);
    p_close((int)c);
    p_close((int)a);
    expect("the default again", read_value(CPU), 2000000000);

    long t = p_open("/dev/network_throughput", P_O_RDWR);
    check("open network_throughput", t >= 0, "no device");
    int kbs = 300;
    p_write((int)t, &kbs, 4);
    expect("the largest throughput request", read_value("/dev/network_throughput"), 300);
    p_close((int)t);
}

void power_files()
{
    constexpr char DIR[] = "/sys/devices/platform/alarmtimer/power/";
    char path[96], text[64];
    // Builds DIR plus name in the one shared path buffer, so each call overwrites the previous
    // result and the pointer has to be used before the next call. DIR takes 39 of the 96 bytes;
    // the second loop stops early enough to leave room for the terminator, cutting a longer name
    // short.
    auto file = [&](const char *name) {
        size_t n = 0;
        for (const char *s = DIR; *s;)
            path[n++] = *s++;
        for (const char *s = name; *s && n + 1 < sizeof path;)
            path[n++] = *s++;
        path[n] = 0;
        return path;
    };
    p_read_text(file("runtime_status"), text, sizeof text);
    // Length 13 is the 12 characters plus the terminator, so trailing text fails the check too.
    // The other comparisons in this function count the same way.
    check("runtime_status", !u_memcmp(text, "unsupported\n", 13), text);
    p_read_text(file("control"), text, sizeof text);
    check("control", !u_memcmp(text, "auto\n", 6), text);
    // Near misses of the two valid words: a wrong ending, an extra letter, two words, and a
    // newline with no word. One trailing newline after a valid word is accepted, as the "on\n"
    // write below shows, and is counted in the result.
    const char *bad_control[] = { "of", "autox", "on on", "\n" };
    for (const char *w : bad_control)
        expect("a bad control word", p_write_text(file("control"), w), -EINVAL);
    p_read_text(file("control"), text, sizeof text);
    check("control unchanged", !u_memcmp(text, "auto\n", 6), text);
    expect("control on", p_write_text(file("control"), "on\n"), 3);
    p_read_text(file("control"), text, sizeof text);
    check("reads on", !u_memcmp(text, "on\n", 4), text);
    expect("control auto", p_write_text(file("control"), "auto"), 4);
    expect("no autosuspend: EIO", p_read_text(file("autosuspend_delay_ms"), text, sizeof text), -EIO);
    expect("async: a cut word", p_write_text(file("async"), "enable"), -EINVAL);
    expect("async enabled", p_write_text(file("async"), "enabled\n"), 8);
    p_read_text(file("async"), text, sizeof text);
    check("async reads enabled", !u_memcmp(text, "enabled\n", 9), text);
    p_write_text(file("async"), "disabled");
}

// The row of a source in the table, or null.
const char *row(const char *table, const char *name)
{
    // Matches only at the start of a line and only when a blank or tab follows, so a name that
    // merely begins with the wanted one is passed over. The result points into the table, so it
    // must be looked up again after the table is reread.
    size_t n = u_strlen(name);
    for (const char *line = table; *line;) {
        if (!u_memcmp(line, name, n) && (line[n] == ' ' || line[n] == '\t'))
            return line;
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return nullptr;
}

// The count-th number of a row (1: active_count, 2: event_count).
long column(const char *r, int count)
{
    // Skips the name up to its first tab, then parses count numbers and keeps the last: for
    // "x\t3\t7" a count of 2 gives 7. A newline is not skipped, so a row with too few columns
    // yields 0 rather than a number from the next row.
    while (*r && *r != '\t')
        r++;
    long v = -1;
    for (int i = 0; i < count; i++) {
        while (*r == '\t' || *r == ' ')
            r++;
        v = 0;
        while (*r >= '0' && *r <= '9')
            v = v * 10 + (*r++ - '0');
    }
    return v;
}

void wakeup_sources()
{
    static char table[8192];
    constexpr char TABLE[] = "/sys/kernel/debug/wakeup_sources";
    long n = p_read_text(TABLE, table, sizeof table);
    check("read the table", n > 0, "empty");
    // 44 is the length of the text without its terminator, so further columns may follow.
    check("its header", !u_memcmp(table, "name\t\tactive_count\tevent_count\twakeup_count\t", 44),
          table);
    check("the alarm timer's source", row(table, "alarmtimer") != nullptr, table);

    long ep = u_sys(__NR_epoll_create1, 0);
    long efd = u_sys(__NR_eventfd2, 0, 0);
    // The flag belongs to this one watch. The set's source is listed as "eventpoll" and the
    // watch's own as "[eventfd]", after the file being watched.
    struct epoll_event ev = { EPOLLIN | EPOLLWAKEUP, 1 };
    expect("a wake-up watch", u_sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, efd, (long)&ev), 0);
    p_read_text(TABLE, table, sizeof table);
    check("the set's source", row(table, "eventpoll") != nullptr, table);
    const char *item = row(table, "[eventfd]");
    check("the watch's source", item != nullptr, table);
    // The eventfd was created with count 0, so it is not yet readable and nothing can have been
    // counted.
    if (item)
        expect("no event yet", column(item, 2), 0);

    // An eventfd takes eight-byte writes that add to its counter; a nonzero counter makes it
    // readable, which triggers the watch.
    unsigned long long one = 1;
    p_write((int)efd, &one, 8);
    struct epoll_event got = {};
    expect("ready", u_sys(__NR_epoll_wait, ep, (long)&got, 1, 1000), 1);
    p_read_text(TABLE, table, sizeof table);
    item = row(table, "[eventfd]");
    check("the watch's source counted the event", item && column(item, 2) >= 1, table);

    // Modifying the watch without EPOLLWAKEUP has to remove its source while the watch itself
    // stays, so the check comes before either descriptor is closed.
    ev.events = EPOLLIN;
    expect("the watch without wake-up", u_sys(__NR_epoll_ctl, ep, EPOLL_CTL_MOD, efd, (long)&ev), 0);
    p_read_text(TABLE, table, sizeof table);
    check("its source is gone", row(table, "[eventfd]") == nullptr, table);
    p_close((int)efd);
    p_close((int)ep);
}

} // namespace

int main(int, char **, char **)
{
    // sysfs goes first because the debugfs mount point lies inside it. The tests need all three
    // mounts: device nodes, power files and the wake-up table.
    u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    u_sys(__NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    u_sys(__NR_mount, (long)"debugfs", (long)"/sys/kernel/debug", (long)"debugfs", 0, 0);
    qos_devices();
    power_files();
    wakeup_sources();
    return all_ok ? 0 : 1;
}
