// Block tracing of one disk from threads of one program at once: two set a
// trace up, start, stop and tear it down through a partition each, a third
// reads and sets the whole disk's trace attributes in sysfs. The trace is
// the queue's, which the partitions share: no call may meet a trace another
// freed, and each answers as for a trace that is there or is not.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/blkdev_ioctl.h>
#include <uapi/tovra/blktrace_api.h>

namespace {

constexpr const char *DISK = "/dev/testblk0";
#define ATTRS "/sys/block/testblk0/trace/"
constexpr int ROUNDS = 50;

struct racer {
    const char *node;       // a partition's node, or null for the sysfs one
    unsigned cpu;
    long unexpected;        // answers no trace state explains
    long opened;
};

void pin(unsigned cpu)
{
    uint32_t mask[8] = {};
    mask[cpu / 32 % 8] = 1u << (cpu % 32);
    u_sched_setaffinity(0, sizeof(mask), mask);     // fails on fewer CPUs: they share
}

int ioctl_racer(void *arg)
{
    auto *r = (racer *)arg;
    pin(r->cpu);
    long fd = p_open(r->node, P_O_RDWR);
    r->opened = fd >= 0;
    if (fd < 0)
        return 1;
    static const unsigned cmds[] = { BLKTRACESTART, BLKTRACESTOP, BLKTRACETEARDOWN };
    for (int i = 0; i < ROUNDS; i++) {
        struct blk_user_trace_setup b = {};
        b.buf_size = 4096;
        b.buf_nr = 2;
        long ret = p_ioctl((int)fd, BLKTRACESETUP, (long)&b);
        r->unexpected += ret && ret != -EBUSY;
        for (unsigned cmd : cmds) {
            ret = p_ioctl((int)fd, cmd, 0);
            r->unexpected += ret && ret != -EINVAL;
        }
    }
    p_close(fd);
    return 0;
}

int sysfs_racer(void *arg)
{
    auto *r = (racer *)arg;
    pin(r->cpu);
    r->opened = 1;
    static const char *const shown[] = { ATTRS "enable", ATTRS "act_mask", ATTRS "pid",
                                         ATTRS "start_lba", ATTRS "end_lba" };
    char text[128];
    for (int i = 0; i < ROUNDS; i++) {
        for (const char *path : shown)
            r->unexpected += p_read_text(path, text, sizeof(text)) <= 0;
        long ret = p_write_text(i & 1 ? ATTRS "enable" : ATTRS "act_mask", i & 1 ? "0" : "read");
        r->unexpected += ret < 0 && ret != -EINVAL && ret != -EBUSY;
    }
    return 0;
}

long partition(long fd, int op, int pno, long long start, long long length)
{
    struct blkpg_partition bp = {};
    bp.pno = pno;
    bp.start = start;
    bp.length = length;
    struct blkpg_ioctl_arg a = {};
    a.op = op;
    a.data = (u32)(unsigned long)&bp;
    return p_ioctl((int)fd, BLKPG, (long)&a);
}

} // namespace

int main(int, char **, char **)
{
    expect("proc", t_mount_fs("/proc", "proc"), 0);
    expect("sysfs", t_mount_fs("/sys", "sysfs"), 0);
    expect("devtmpfs", t_mount_fs("/dev", "devtmpfs"), 0);
    long fd = p_open(DISK, P_O_RDWR);
    if (fd < 0) {
        check("open the test disk", false, "no test disk");
        return 1;
    }
    expect("first partition", partition(fd, BLKPG_ADD_PARTITION, 1, 2048LL * 512, 1024LL * 512), 0);
    expect("second partition", partition(fd, BLKPG_ADD_PARTITION, 2, 4096LL * 512, 1024LL * 512), 0);

    static racer racers[3] = {
        { "/dev/testblk0p1", 0, 0, 0 },
        { "/dev/testblk0p2", 1, 0, 0 },
        { nullptr, 2, 0, 0 },
    };
    long pids[3];
    for (int i = 0; i < 3; i++)
        pids[i] = u_spawn(i < 2 ? ioctl_racer : sysfs_racer, &racers[i], 0, nullptr);
    for (int i = 0; i < 3; i++) {
        int st = 0;
        if (pids[i] > 0)
            u_waitpid(pids[i], &st, 0);
        check("racer started", pids[i] > 0 && racers[i].opened, racers[i].node ? racers[i].node : ATTRS);
    }
    for (int i = 0; i < 3; i++)
        expect(i < 2 ? "partition racer's unexplained answers" : "sysfs racer's unexplained answers",
               racers[i].unexpected, 0);

    // What is left is the queue's one trace, gone after one teardown.
    long ret = p_ioctl((int)fd, BLKTRACETEARDOWN, 0);
    check("teardown through the whole disk", ret == 0 || ret == -EINVAL, "unexpected answer");
    char text[16] = "";
    p_read_text(ATTRS "enable", text, sizeof(text));
    check("no trace left", text[0] == '0', text);
    expect("first partition removed", partition(fd, BLKPG_DEL_PARTITION, 1, 0, 0), 0);
    expect("second partition removed", partition(fd, BLKPG_DEL_PARTITION, 2, 0, 0), 0);
    p_close(fd);
    return all_ok ? 0 : 1;
}
