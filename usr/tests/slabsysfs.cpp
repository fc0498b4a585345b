// /sys/kernel/slab from a process: a merged name is a link to its cache's
// id directory, the geometry files agree with /proc/slabinfo, bad writes
// are refused, and a user without privilege can neither read nor write the
// files.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/statfs.h>

namespace {

constexpr unsigned long SYSFS_MAGIC = 0x62656572;
constexpr const char *K64 = "/sys/kernel/slab/kmalloc-64/";

void mount_sysfs()
{
    struct statfs sfs;
    if (u_sys(__NR_statfs, (long)"/sys", (long)&sfs) == 0 && sfs.f_type == SYSFS_MAGIC)
        return;
    u_sys(__NR_mkdir, (long)"/sys", 0755);
    expect("mount sysfs", u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0), 0);
}

bool streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

const char *path(const char *dir, const char *file)
{
    static char buf[96];
    unsigned long n = 0;
    for (const char *s = dir; *s && n < sizeof(buf) - 1; s++)
        buf[n++] = *s;
    for (const char *s = file; *s && n < sizeof(buf) - 1; s++)
        buf[n++] = *s;
    buf[n] = 0;
    return buf;
}

// A one-number file, or -1.
long number(const char *dir, const char *file)
{
    char buf[32];
    if (p_read_text(path(dir, file), buf, sizeof(buf)) <= 0)
        return -1;
    long v = 0;
    const char *s = buf;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    return *s == '\n' && s > buf ? v : -1;
}

// Fields 3 to 5 of the /proc/slabinfo line of name (size, objects per slab,
// pages per slab); false when there is none.
bool slabinfo(const char *name, long out[3])
{
    static char buf[16384];
    long fd = p_open("/proc/slabinfo", P_O_RDONLY);
    if (fd < 0)
        return false;
    long total = 0, n;
    while (total < (long)sizeof(buf) - 1 && (n = p_read((int)fd, buf + total, sizeof(buf) - 1 - total)) > 0)
        total += n;
    p_close((int)fd);
    buf[total] = 0;
    for (char *line = buf; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        unsigned long len = u_strlen(name);
        if (!u_memcmp(line, name, len) && line[len] == ' ') {
            long f[6] = {};
            int i = 0;
            for (char *s = line + len; s < end && i < 6;) {
                while (s < end && *s == ' ')
                    s++;
                if (s >= end || *s < '0' || *s > '9')
                    break;
                long v = 0;
                for (; s < end && *s >= '0' && *s <= '9'; s++)
                    v = v * 10 + (*s - '0');
                f[i++] = v;
            }
            if (i < 5)
                return false;
            out[0] = f[2];
            out[1] = f[3];
            out[2] = f[4];
            return true;
        }
        line = *end ? end + 1 : end;
    }
    return false;
}

void links_and_geometry()
{
    char target[64];
    long n = u_sys(__NR_readlink, (long)"/sys/kernel/slab/kmalloc-64", (long)target,
                   sizeof(target) - 1);
    target[n > 0 ? n : 0] = 0;
    const char *base = target;
    for (const char *s = target; *s; s++)
        if (*s == '/')
            base = s + 1;
    check("kmalloc-64 links to its id directory", streq(base, ":t-0000064"), target);
    expect("slab_size through the link", number(K64, "slab_size"), 64);
    expect("slab_size of the id directory", number("/sys/kernel/slab/:t-0000064/", "slab_size"), 64);

    const char *kc = "/sys/kernel/slab/kmem_cache/";
    long info[3] = { -1, -1, -1 };
    check("kmem_cache in /proc/slabinfo", slabinfo("kmem_cache", info), "");
    long size = number(kc, "slab_size"), per_slab = number(kc, "objs_per_slab");
    long order = number(kc, "order");
    expect("slab_size as in slabinfo", size, info[0]);
    expect("objs_per_slab as in slabinfo", per_slab, info[1]);
    expect("order as in slabinfo", order >= 0 ? 1L << order : -1, info[2]);
    expect("objs_per_slab fills the order", per_slab, size > 0 ? (4096L << order) / size : -1);
    check("object_size fits the slot", number(kc, "object_size") > 0 &&
          number(kc, "object_size") <= size, "");
    char text[16];
    p_read_text(path(kc, "aliases"), text, sizeof(text));
    check("a boot cache never merges: aliases", streq(text, "-2\n"), text);
}

void refusals()
{
    struct {
        const char *file, *text;
        long want;
    } cases[] = {
        { "order", "junk", -EINVAL },
        { "order", "77", -EINVAL },
        { "validate", "2", -EINVAL },
        { "shrink", "x", -EINVAL },
        { "red_zone", "1", -EBUSY },
        { "poison", "1", -EBUSY },
        { "slab_size", "8", -EACCES },
    };
    long order = number(K64, "order");
    for (auto &c : cases)
        expect(path(K64, c.file), p_write_text(path(K64, c.file), c.text), c.want);
    expect("order unchanged", number(K64, "order"), order);
    expect("no red zone", number(K64, "red_zone"), 0);
    char buf[64];
    expect("alloc_calls without owner tracking", p_read_text(path(K64, "alloc_calls"), buf,
                                                             sizeof(buf)), -ENOSYS);
}

int unprivileged(void *)
{
    if (u_setresuid(1000, 1000, 1000) != 0)
        return 2;
    bool ok = true;
    char buf[64];
    const char *files[] = { "slab_size", "objects", "ctor", "alloc_calls" };
    for (const char *f : files)
        ok &= u_expect(path(K64, f), p_read_text(path(K64, f), buf, sizeof(buf)), -EACCES);
    ok &= u_expect("order for writing", p_write_text(path(K64, "order"), "0"), -EACCES);
    ok &= u_expect("validate for writing", p_write_text(path(K64, "validate"), "1"), -EACCES);
    return ok ? 0 : 1;
}

} // namespace

int main(int, char **, char **)
{
    mount_sysfs();
    links_and_geometry();
    refusals();
    expect("an unprivileged user is refused", u_fork_wait(unprivileged, nullptr), 0);
    return all_ok ? 0 : 1;
}
