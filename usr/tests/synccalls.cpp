// The sync calls from a process: sync, fsync, fdatasync, syncfs and
// sync_file_range on good and bad descriptors, ranges and flags (a table),
// and /proc/sys/vm/drop_caches: accepted and refused values, and the
// refusal of writes by another user.
#include <tovra_user.h>
#include <tovra_user_tty.h>
#include <tovra_user_check.h>

namespace {

// Expected results in the tables are raw system call returns, so a refusal is the negative errno
// and success is 0 or a byte count.
constexpr long BADF = -EBADF, ACCES = -EACCES, INVAL = -EINVAL, SPIPE = -ESPIPE;

// The call takes 64-bit values as two 32-bit words, low word first, which fills all six argument
// slots. An offset of 2^44 goes out as low 0 and high 4096; -1 goes out with all bits set in both
// words, so the kernel sees the sign again.
long sync_file_range(long fd, long long offset, long long nbytes, unsigned flags)
{
    return u_sys(__NR_sync_file_range, fd, (long)(offset & 0xffffffff), (long)(offset >> 32),
                 (long)(nbytes & 0xffffffff), (long)(nbytes >> 32), (long)flags);
}

// main fills these before it calls the table functions, whose local rows copy the values on entry.
int file_fd, dir_fd, pipe_fds[2], null_fd;

void whole_file_calls()
{
    expect("sync", u_sys(__NR_sync), 0);
    struct row {
        const char *name;
        long nr;
        long fd;
        long ret;
    };
    // Descriptor 999 counts as closed because the test opens only a handful and the kernel hands
    // out the lowest free number. syncfs works on the file system behind a descriptor, so a pipe
    // is accepted there although fsync refuses it.
    const row rows[] = {
        {"fsync on a file", __NR_fsync, file_fd, 0},
        {"fdatasync on a file", __NR_fdatasync, file_fd, 0},
        {"syncfs on a file", __NR_syncfs, file_fd, 0},
        {"syncfs on a directory", __NR_syncfs, dir_fd, 0},
        {"syncfs on a pipe", __NR_syncfs, pipe_fds[0], 0},
        {"fsync on a pipe (no fsync operation)", __NR_fsync, pipe_fds[1], INVAL},
        {"fdatasync on a pipe", __NR_fdatasync, pipe_fds[0], INVAL},
        {"fsync on -1", __NR_fsync, -1, BADF},
        {"fdatasync on a closed descriptor", __NR_fdatasync, 999, BADF},
        {"syncfs on -1", __NR_syncfs, -1, BADF},
        {"syncfs on a closed descriptor", __NR_syncfs, 999, BADF},
    };
    for (const row &r : rows)
        expect(r.name, u_sys(r.nr, r.fd), r.ret);
}

void range_calls()
{
    // 2^44 bytes are 2^32 pages of 4096 bytes, the first offset whose page number no longer fits
    // in 32 bits.
    constexpr long long T44 = 1LL << 44;
    struct row {
        const char *name;
        long fd;
        long long offset, nbytes;
        unsigned flags;
        long ret;
    };
    // Rows with two faults pin the order of the checks: flag 16 on descriptor -1 must give EINVAL,
    // not EBADF, and an offset of 2^44 succeeds before the descriptor is looked up. Length -50
    // from offset 100 ends at 50, below the start; 2^62 plus 2^63-1 overflows the signed sum.
    const row rows[] = {
        {"no flags", file_fd, 0, 0, 0, 0},
        {"every flag, whole file", file_fd, 0, 0, 7, 0},
        {"write and wait on a range", file_fd, 4096, 8192, 2 | 4, 0},
        {"a directory", dir_fd, 0, 0, 7, 0},
        {"unknown flag 8", file_fd, 0, 0, 8, INVAL},
        {"unknown flag bit 31", file_fd, 0, 0, 0x80000000u, INVAL},
        {"negative offset", file_fd, -1, 10, 2, INVAL},
        {"end below offset", file_fd, 100, -50, 2, INVAL},
        {"offset plus length past 2^63", file_fd, 1LL << 62, 0x7fffffffffffffffLL, 2, INVAL},
        {"offset at 2^44 is done at once, even for -1", -1, T44, 10, 7, 0},
        {"end past 2^44 means up to the end", file_fd, T44 - 4096, 8192, 7, 0},
        {"bad descriptor", -1, 0, 0, 2, BADF},
        {"closed descriptor", 999, 0, 0, 0, BADF},
        {"bad flags before a bad descriptor", -1, 0, 0, 16, INVAL},
        {"a pipe", pipe_fds[0], 0, 0, 2, SPIPE},
        {"a character device", null_fd, 0, 0, 2, SPIPE},
    };
    for (const row &r : rows)
        expect(r.name, sync_file_range(r.fd, r.offset, r.nbytes, r.flags), r.ret);
}

void drop_caches()
{
    const char *path = "/proc/sys/vm/drop_caches";
    struct row {
        const char *text;
        long ret;
    };
    // "3" must stay the last accepted value, with refused ones after it: the read below then also
    // shows that a refused write leaves the setting alone.
    const row rows[] = {
        {"1", 1}, {"2", 1}, {"3", 1}, {"0", INVAL}, {"4", INVAL}, {"-1", INVAL}, {"x", INVAL},
    };
    for (const row &r : rows) {
        char name[48] = "drop_caches write ";
        // The prefix is 18 characters long, so the value overwrites its terminator.
        int n = 18;
        for (const char *p = r.text; *p; p++)
            name[n++] = *p;
        name[n] = 0;
        expect(name, p_write_text(path, r.text), r.ret);
    }
    char buf[16];
    p_read_text(path, buf, sizeof buf);
    check("drop_caches reads the last accepted value", buf[0] == '3' && buf[1] == '\n', buf);

    // The user change happens in a child, so the parent keeps the rights that data_survives needs
    // to write drop_caches later.
    int status = u_fork_wait(
        [](void *) -> int {
            // Only the effective user id changes; -1 leaves the real and saved ids as they are.
            if (u_setresuid(-1, 1000, -1) != 0)
                return 1;
            int bad = 0;
            if (p_open("/proc/sys/vm/drop_caches", P_O_WRONLY) != ACCES)
                bad |= 2;
            if (p_open("/proc/sys/vm/drop_caches", P_O_RDONLY) < 0)
                bad |= 4;
            return bad;
        },
        nullptr);
    // The exit code sits in bits 8 to 15 of the wait status: 2 means the write open was not
    // refused with EACCES, 4 that the read open failed, 6 both.
    expect("another user cannot write drop_caches (bit mask of failures)", (status >> 8) & 0xff,
           0);
}

void data_survives()
{
    // Written data stays readable after fsync and a cache drop: the in-memory
    // file system keeps its dirty pages.
    char out[64], in[64];
    // None of the 64 bytes is zero and no two are equal, so a zeroed or shifted page cannot pass
    // the comparison.
    for (int i = 0; i < 64; i++)
        out[i] = (char)(i * 7 + 1);
    long fd = p_open("/tmp/synccalls-data", P_O_RDWR | P_O_CREAT, 0644);
    check("create a data file", fd >= 0, "open failed");
    if (fd < 0)
        return;
    expect("write the pattern", p_write((int)fd, out, 64), 64);
    expect("fsync it", p_fsync((int)fd), 0);
    expect("drop caches", p_write_text("/proc/sys/vm/drop_caches", "3"), 1);
    // The write left the position at 64, where a read would return 0 bytes.
    expect("seek back", p_lseek((int)fd, 0, 0), 0);
    expect("read it back", p_read((int)fd, in, 64), 64);
    check("same pattern", u_memcmp(in, out, 64) == 0, "differs");
    p_close((int)fd);
    p_unlink("/tmp/synccalls-data");
}

} // namespace

int main(int, char **, char **)
{
    // Both mounts come first: /dev/null is opened below and drop_caches lies under /proc.
    expect("mount proc", t_mount_fs("/proc", "proc"), 0);
    expect("devtmpfs on /dev", t_mount_fs("/dev", "devtmpfs"), 0);
    file_fd = (int)p_open("/tmp/synccalls-file", P_O_RDWR | P_O_CREAT, 0644);
    dir_fd = (int)p_open("/tmp", P_O_RDONLY | P_O_DIRECTORY);
    null_fd = (int)p_open("/dev/null", P_O_RDWR);
    check("set-up descriptors", file_fd >= 0 && dir_fd >= 0 && null_fd >= 0 && p_pipe(pipe_fds) == 0,
          "open");
    whole_file_calls();
    range_calls();
    drop_caches();
    data_survives();
    p_unlink("/tmp/synccalls-file");
    return all_ok ? 0 : 1;
}
