// I/O schedulers switched through /sys/block/DISK/queue/scheduler while a
// child process writes patterns to the disk and reads them back from the
// device (fsync, then the device cache dropped with BLKFLSBUF): every switch
// shows in the file, and no byte is lost or misplaced across the switches.
//
// Usage: iosched DISK, a request-based test disk's name (the in-kernel test
// disk suite creates one and runs this). Without arguments it checks that a
// bio-based disk (testblk0) has no scheduler: "none", and writes change
// nothing. It mounts sysfs on /sys and devtmpfs on /dev (perhaps mounted by
// an earlier program already).
#include <tovra_user.h>
#include <tovra_user_tty.h>
#include <tovra_user_check.h>
#include <uapi/tovra/blkdev_ioctl.h>
#include <uapi/tovra/fcntl.h>

namespace {

constexpr unsigned long CHUNK = 16384;
constexpr int CHUNKS = 8;           // at 64 KiB steps: 512 KiB of the disk
constexpr int ROUNDS = 18;          // six times each of three schedulers
const char *const scheds[] = { "noop", "deadline", "cfq" };

void join(char *out, size_t n, const char *a, const char *b, const char *c)
{
    const char *parts[] = { a, b, c };
    size_t k = 0;
    for (const char *s : parts)
        for (; *s && k + 1 < n; s++)
            out[k++] = *s;
    out[k] = 0;
}

// The scheduler file's text (without its newline), or an empty string.
void read_sched(const char *path, char *buf, size_t n)
{
    long got = p_read_text(path, buf, n);
    if (got > 0 && buf[got - 1] == '\n')
        buf[got - 1] = 0;
}

bool contains(const char *hay, const char *needle)
{
    size_t n = u_strlen(needle);
    for (; *hay; hay++)
        if (!u_memcmp(hay, needle, n))
            return true;
    return false;
}

unsigned char pat(int round, int chunk, unsigned long i)
{
    return (unsigned char)(round * 37 + chunk * 11 + i * 7 + (i >> 9));
}

// The child: rounds of writes, fsync, cache drop and checked reads; a byte
// to the parent after each round. Its exit code counts the bad rounds.
int io_rounds(const char *dev, long done_fd)
{
    static unsigned char buf[CHUNK];
    int bad = 0;
    long fd = p_open(dev, O_RDWR);
    if (fd < 0)
        return 100;
    for (int r = 0; r < ROUNDS; r++) {
        bool ok = true;
        for (int c = 0; c < CHUNKS; c++) {
            for (unsigned long i = 0; i < CHUNK; i++)
                buf[i] = pat(r, c, i);
            ok &= p_pwrite(fd, buf, CHUNK, (unsigned long)c * 65536) == (long)CHUNK;
        }
        ok &= p_fsync(fd) == 0;
        ok &= p_ioctl(fd, BLKFLSBUF, 0) == 0;
        for (int c = CHUNKS - 1; c >= 0; c--) {
            ok &= p_pread(fd, buf, CHUNK, (unsigned long)c * 65536) == (long)CHUNK;
            for (unsigned long i = 0; i < CHUNK && ok; i++)
                ok = buf[i] == pat(r, c, i);
        }
        bad += !ok;
        char b = 1;
        p_write(done_fd, &b, 1);
    }
    p_close(fd);
    return bad;
}

void bio_disk_has_no_scheduler()
{
    char buf[128];
    const char *path = "/sys/block/testblk0/queue/scheduler";
    read_sched(path, buf, sizeof(buf));
    check("a bio-based disk shows no scheduler", !u_memcmp(buf, "none", 5), buf);
    expect("writing a name there is accepted", p_write_text(path, "deadline"), 8);
    read_sched(path, buf, sizeof(buf));
    check("and changes nothing", !u_memcmp(buf, "none", 5), buf);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (!u_expect("sysfs on /sys", t_mount_fs("/sys", "sysfs"), 0) ||
        !u_expect("devtmpfs on /dev", t_mount_fs("/dev", "devtmpfs"), 0))
        return 1;
    if (argc < 2) {
        bio_disk_has_no_scheduler();
        return all_ok ? 0 : 1;
    }

    char path[96], dev[64], buf[128];
    join(path, sizeof(path), "/sys/block/", argv[1], "/queue/scheduler");
    join(dev, sizeof(dev), "/dev/", argv[1], "");
    read_sched(path, buf, sizeof(buf));
    check("the scheduler file lists noop, deadline and cfq",
          contains(buf, "noop") && contains(buf, "deadline") && contains(buf, "cfq") &&
              contains(buf, "["), buf);
    expect("an unknown scheduler is refused", p_write_text(path, "no-such-sched"), -EINVAL);

    int p[2];
    if (!u_expect("pipe", p_pipe(p), 0))
        return 1;
    long pid = u_fork();
    if (pid == 0) {
        p_close(p[0]);
        u_sys(__NR_exit, io_rounds(dev, p[1]));
    }
    p_close(p[1]);
    // A switch after each of the child's rounds, while its next round runs.
    int switches = 0;
    bool shown = true;
    char b;
    while (p_read(p[0], &b, 1) == 1) {
        const char *want = scheds[switches % 3];
        if (p_write_text(path, want) != (long)u_strlen(want))
            break;
        char bracket[24];
        join(bracket, sizeof(bracket), "[", want, "]");
        read_sched(path, buf, sizeof(buf));
        shown &= contains(buf, bracket);
        switches++;
    }
    p_close(p[0]);
    int status = -1;
    expect("the child is waited for", u_waitpid(pid, &status, 0), pid);
    check("every round read back what it wrote", status == 0, "bad rounds or no disk");
    expect("a switch after every round", switches, ROUNDS);
    check("every switch shows in the file", shown, buf);
    return all_ok ? 0 : 1;
}
