// Directory listing from a process: getdents64, getdents and the old
// one-entry readdir over a directory of known names (in any order), record
// lengths and continuation offsets, short buffers, the end, listing a file
// or a removed directory, bad buffers; and the control calls every file
// answers (non-blocking, close-on-exec, asynchronous, readable bytes).
#include <tovra_user_pipes.h>

namespace {

// Starts true and is only ever and-ed with results, so one failed check makes the exit status 1
// whatever passes later.
bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

void check_true(const char *name, bool ok, const char *detail)
{
    u_report(name, ok, detail);
    all_ok &= ok;
}

const char DIR[] = "/getdents_dir";
// The lengths vary the padding: in getdents64 "a" needs 19 + 1 + 1 = 21 bytes and becomes 24,
// "ccccc" needs 25 and becomes 32.
const char *const NAMES[] = { "a", "bb", "ccccc", "dddddddddddddddddddddddddddddd" };
constexpr int NNAMES = 4;

// Packed so that name starts at byte 19 (8 + 8 + 2 + 1). name[1] only marks where the string
// begins, so step from record to record by reclen, not by sizeof.
struct rec64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
} __attribute__((packed));

bool streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// Index of name among the expected entries ("." and ".." are 4 and 5), or -1.
int which(const char *name)
{
    for (int i = 0; i < NNAMES; i++)
        if (streq(name, NAMES[i]))
            return i;
    if (streq(name, "."))
        return NNAMES;
    if (streq(name, ".."))
        return NNAMES + 1;
    return -1;
}

// Shared by all calls of child: a returned path holds only until the next call. Directory, slash,
// name and terminator must fit in 64 bytes, since the length is not checked.
char path_buf[64];
const char *child(const char *name)
{
    size_t n = 0;
    for (const char *s = DIR; *s; s++)
        path_buf[n++] = *s;
    path_buf[n++] = '/';
    for (const char *s = name; *s; s++)
        path_buf[n++] = *s;
    path_buf[n] = 0;
    return path_buf;
}

long getdents64(int fd, void *buf, unsigned n) { return u_sys(__NR_getdents64, fd, (long)buf, (long)n); }

alignas(8) char buf[4096];

void listing64()
{
    long fd = p_open(DIR, P_O_RDONLY | P_O_DIRECTORY);
    check_true("open the directory", fd >= 0, "open failed");
    long n = getdents64((int)fd, buf, sizeof(buf));
    int seen[NNAMES + 2] = {};
    bool lengths = true, types = true;
    long off_of_last = 0;
    int count = 0;
    // An error in n skips the loop, and the count of 0 then fails the check below. An unknown name
    // raises count but no seen slot.
    for (long at = 0; at < n; count++) {
        auto *r = (rec64 *)(buf + at);
        int w = which(r->name);
        if (w >= 0)
            seen[w]++;
        size_t len = u_strlen(r->name);
        lengths &= r->reclen == ((19 + len + 1 + 7) & ~7u) && r->reclen % 8 == 0;
        types &= r->type == (w >= NNAMES ? 4 : 8);
        off_of_last = r->off;
        at += r->reclen;
    }
    bool each_once = true;
    for (int i = 0; i < NNAMES + 2; i++)
        each_once &= seen[i] == 1;
    check("getdents64 lists every entry", count, NNAMES + 2);
    check_true("each name exactly once, in any order", each_once, "a name missing or repeated");
    check_true("record lengths round 19 + name + 1 up to 8", lengths, "bad d_reclen");
    check_true("types: 4 for directories, 8 for files", types, "bad d_type");
    // The first call had room for the whole directory, so the position is already at the end here.
    check("the end of the directory", getdents64((int)fd, buf, sizeof(buf)), 0);
    // The last record's offset is the directory's new position.
    check("last d_off is the new position", u_sys(__NR_lseek, fd, 0, 1 /* SEEK_CUR */), off_of_last);

    // Restarting from each record's d_off continues right after it.
    u_sys(__NR_lseek, fd, 0, 0);
    // Needs the rewind above, as the earlier calls left the position at the end.
    n = getdents64((int)fd, buf, sizeof(buf));
    auto *first = (rec64 *)buf;
    auto *second = (rec64 *)(buf + first->reclen);
    char second_name[64];
    // The name is copied out because the next getdents64 overwrites buf; <= takes the terminator
    // along.
    for (size_t i = 0; i <= u_strlen(second->name); i++)
        second_name[i] = second->name[i];
    u_sys(__NR_lseek, fd, (long)first->off, 0);
    getdents64((int)fd, buf, sizeof(buf));
    check_true("d_off continues after its record", streq(((rec64 *)buf)->name, second_name), "wrong entry");

    // A buffer too small for the first entry, then one that fits only some.
    u_sys(__NR_lseek, fd, 0, 0);
    // The two refused calls must not move the position: the 48-byte call after them still expects
    // to begin at the first entry.
    check("buffer too small for one entry", getdents64((int)fd, buf, 10), -EINVAL);
    check("a 24-byte record needs 24 bytes", getdents64((int)fd, buf, 23), -EINVAL);
    // Names of up to four characters give 24-byte records (19 + 4 + 1), so this needs two such
    // names to come first.
    long got = getdents64((int)fd, buf, 48);
    check("48 bytes hold the two 24-byte dot entries", got, 48);
    long rest = 0, r;
    int more = 0;
    // 64 bytes hold even the longest name's record, which rounds up to 56; a smaller buffer could
    // end the loop early with -EINVAL.
    while ((r = getdents64((int)fd, buf, 64)) > 0) {
        rest += r;
        for (long at = 0; at < r; at += ((rec64 *)(buf + at))->reclen)
            more++;
    }
    check("the rest comes in later calls", more, NNAMES);
    // The loop has run to the end of the directory, so no entry is left to copy: the error has to
    // come from checking the address range itself.
    check("bad buffer", getdents64((int)fd, (void *)P_KADDR, 100), -EFAULT);
    // 0xfffff000 + 0x2000 passes the top of a 32-bit address space and comes out at 0x1000.
    check("buffer wrapping the address space", getdents64((int)fd, (void *)0xfffff000, 0x2000), -EFAULT);
    p_close((int)fd);
}

void listing32_and_old()
{
    long fd = p_open(DIR, P_O_RDONLY | P_O_DIRECTORY);
    long n = u_sys(__NR_getdents, fd, (long)buf, sizeof(buf));
    int count = 0;
    bool ok = true;
    for (long at = 0; at < n; count++) {
        // In this older layout two 4-byte fields come first, then the length at byte 8 and the
        // name at byte 10.
        unsigned short reclen = *(unsigned short *)(buf + at + 8);
        const char *name = buf + at + 10;
        size_t len = u_strlen(name);
        // The 2 counts the terminator and the type byte: "ccccc" takes 10 + 5 + 2 = 17, rounded up
        // to 20, with its type at byte 19, after the padding.
        ok &= reclen == ((10 + len + 2 + 3) & ~3u);
        int w = which(name);
        ok &= (unsigned char)buf[at + reclen - 1] == (w >= NNAMES ? 4 : 8);
        at += reclen;
    }
    check("getdents lists every entry", count, NNAMES + 2);
    check_true("getdents records: length and type in the last byte", ok, "bad record");

    u_sys(__NR_lseek, fd, 0, 0);
    struct {
        unsigned long ino, off;
        unsigned short namlen;
        char name[256];
    } __attribute__((packed)) old;
    int entries = 0;
    long r;
    // r outlives the loop so that the check below can tell the end (0) from an error (negative).
    while ((r = u_sys(__NR_readdir, fd, (long)&old, 1)) == 1) {
        entries++;
        if (u_strlen(old.name) != old.namlen)
            ok = false;
    }
    check("old readdir: one entry per call", entries, NNAMES + 2);
    check("old readdir: 0 at the end", r, 0);
    check_true("old readdir: name lengths", ok, "bad d_namlen");
    p_close((int)fd);

    long file = p_open(child(NAMES[0]), P_O_RDONLY);
    check("getdents64 of a regular file", getdents64((int)file, buf, sizeof(buf)), -ENOTDIR);
    p_close((int)file);
    check("getdents64 of a bad descriptor", getdents64(999, buf, sizeof(buf)), -EBADF);
}

void removed_while_open()
{
    p_mkdir("/getdents_gone", 0755);
    long fd = p_open("/getdents_gone", P_O_RDONLY | P_O_DIRECTORY);
    check("remove the open directory", p_rmdir("/getdents_gone"), 0);
    // The open descriptor still refers to the directory, but listing it reports an error instead
    // of an empty result.
    check("listing a removed directory", getdents64((int)fd, buf, sizeof(buf)), -ENOENT);
    p_close((int)fd);
}

void controls()
{
    long fd = p_open(child(NAMES[1]), P_O_RDWR);
    int on = 1;
    check("FIONBIO on", p_ioctl((int)fd, P_FIONBIO, (long)&on), 0);
    // Masked because F_GETFL also returns the access mode and other flags.
    check("O_NONBLOCK is set", p_fcntl((int)fd, P_F_GETFL) & P_O_NONBLOCK, P_O_NONBLOCK);
    on = 0;
    p_ioctl((int)fd, P_FIONBIO, (long)&on);
    check("FIONBIO off", p_fcntl((int)fd, P_F_GETFL) & P_O_NONBLOCK, 0);
    check("FIOCLEX", p_ioctl((int)fd, P_FIOCLEX, 0), 0);
    check("close-on-exec set", p_fcntl((int)fd, P_F_GETFD), 1);
    p_ioctl((int)fd, P_FIONCLEX, 0);
    check("FIONCLEX clears it", p_fcntl((int)fd, P_F_GETFD), 0);
    on = 0;
    // The flag is already clear, so there is no change to pass on; setting it below is a change
    // and gets -ENOTTY.
    check("FIOASYNC without a change needs no fasync", p_ioctl((int)fd, P_FIOASYNC, (long)&on), 0);
    on = 1;
    check("FIOASYNC on a file kind without fasync", p_ioctl((int)fd, P_FIOASYNC, (long)&on), -ENOTTY);
    check("FIONBIO with a bad pointer", p_ioctl((int)fd, P_FIONBIO, (long)P_KADDR), -EFAULT);
    // main created this file empty, so these bytes make its size 10, which the FIONREAD results
    // rest on: 10 - 4 = 6 and 10 - 15 = -5.
    p_write((int)fd, "0123456789", 10);
    int n = -1;
    u_sys(__NR_lseek, fd, 4, 0);
    check("FIONREAD on a file", p_ioctl((int)fd, P_FIONREAD, (long)&n), 0);
    check("size less position", n, 6);
    // Seeking past the end is allowed and leaves the size at 10.
    u_sys(__NR_lseek, fd, 15, 0);
    p_ioctl((int)fd, P_FIONREAD, (long)&n);
    check("past the end it is negative", n, -5);
    check("an unknown command", p_ioctl((int)fd, 0x12345678, 0), -ENOTTY);
    check("ioctl of a bad descriptor", p_ioctl(999, P_FIONREAD, (long)&n), -EBADF);
    p_close((int)fd);
}

} // namespace

int main(int, char **, char **)
{
    p_mkdir(DIR, 0755);
    for (int i = 0; i < NNAMES; i++) {
        long fd = p_open(child(NAMES[i]), P_O_CREAT | P_O_RDWR, 0644);
        check_true("create a file", fd >= 0, NAMES[i]);
        p_close((int)fd);
    }
    // Both listing tests expect exactly the files created above, so a test that adds or removes
    // entries in DIR must not run before them.
    listing64();
    listing32_and_old();
    removed_while_open();
    controls();
    for (int i = 0; i < NNAMES; i++)
        p_unlink(child(NAMES[i]));
    // Succeeds only on an empty directory, so it also shows that the unlinks worked.
    check("remove the directory", p_rmdir(DIR), 0);
    return all_ok ? 0 : 1;
}
