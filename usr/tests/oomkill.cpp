// Memory exhaustion from user space: with no swap the out-of-memory killer
// takes the child whose score says so (oom_score_adj 1000) while a larger
// hog, a protected child and this process live on; the adjustment files
// refuse what they must; a fork bomb and a memory hog under their limits
// end with errors, never with the kernel.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/sysinfo.h>
#include <uapi/tovra/resource.h>
#include <uapi/tovra/prctl.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/fcntl.h>

namespace {

constexpr long PAGE = 4096;
constexpr int SIGKILL_NR = 9;

long sysinfo(struct sysinfo *si) { return u_sys(__NR_sysinfo, (long)si); }
long setrlimit(long r, const struct rlimit *l) { return u_sys(__NR_setrlimit, r, (long)l); }
long prctl(long opt, long a2) { return u_sys(__NR_prctl, opt, a2); }

unsigned long free_bytes()
{
    struct sysinfo si = {};
    sysinfo(&si);
    return si.freeram * (si.mem_unit ? si.mem_unit : 1);
}

long parse(const char *s)
{
    long v = 0;
    bool neg = *s == '-';
    if (neg)
        s++;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    return neg ? -v : v;
}

// /proc/PID/NAME as a number; -99999 when unreadable.
long proc_number(long pid, const char *name)
{
    char path[64] = "/proc/";
    char *e = u_put_decimal(path + 6, (unsigned long)pid);
    *e++ = '/';
    for (const char *n = name; *n; n++)
        *e++ = *n;
    *e = 0;
    char buf[32] = {};
    if (p_read_text(path, buf, sizeof buf) <= 0)
        return -99999;
    return parse(buf);
}

long write_adj(const char *file, const char *value)
{
    long fd = p_open(file, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = p_write((int)fd, value, u_strlen(value));
    p_close((int)fd);
    return n < 0 ? n : 0;
}

// Touches every page of a fresh anonymous region of len bytes.
char *touch_region(unsigned long len)
{
    char *p = (char *)u_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((long)p < 0 && (long)p > -4096)
        return nullptr;
    for (unsigned long off = 0; off < len; off += PAGE)
        p[off] = (char)(off / PAGE);
    return p;
}

// A child that sets its adjustment, takes `len` bytes, says so on `ready`
// and then sleeps until it is killed.
long sleeper(const char *adj, unsigned long len, int ready)
{
    long pid = u_fork();
    if (pid)
        return pid;
    if (write_adj("/proc/self/oom_score_adj", adj) < 0)
        u_exit(2);
    if (!touch_region(len))
        u_exit(3);
    p_write(ready, "r", 1);
    for (;;)
        u_sys(__NR_pause);
}

bool contains(const char *hay, long len, const char *needle)
{
    long n = u_strlen(needle);
    for (long i = 0; i + n <= len; i++)
        if (u_memcmp(hay + i, needle, (size_t)n) == 0)
            return true;
    return false;
}

char logbuf[64 * 1024];

// The killer chooses by score: a small child at 1000 goes, a larger hog at
// 0 and a child at -1000 stay, and so does this process.
void victim_by_score()
{
    int ready[2];
    check("pipe", p_pipe(ready) == 0, "pipe failed");
    unsigned long doomed_len = free_bytes() / 2;
    long doomed = sleeper("1000", doomed_len, ready[1]);
    long kept = sleeper("-1000", free_bytes() / 8, ready[1]);
    char c[2];
    check("children ready", p_read(ready[0], c, 1) == 1 && p_read(ready[0], c + 1, 1) == 1,
          "a child did not start");
    long doomed_score = proc_number(doomed, "oom_score");
    long kept_score = proc_number(kept, "oom_score");
    long own_score = proc_number(u_getpid(), "oom_score");
    check("the 1000 child scores above all of memory", doomed_score > 1000,
          "score not above 1000");
    check("the -1000 child scores 0", kept_score == 0, "score not 0");
    check("this process scores below the 1000 child", own_score < doomed_score,
          "own score too high");

    // The hog needs more than is free, but much less than the doomed child
    // gives back (the watermarks keep a part of the free memory from it):
    // one kill must be enough. Its mappings must not be
    // refused by the overcommit guess before it runs the memory dry.
    char old_mode[8] = {};
    p_read_text("/proc/sys/vm/overcommit_memory", old_mode, sizeof old_mode);
    check("overcommit always", p_write_text("/proc/sys/vm/overcommit_memory", "1") >= 0,
          "sysctl write failed");
    unsigned long hog_len = free_bytes() + doomed_len / 4;
    long hog = u_fork();
    if (!hog) {
        // In pieces: one mapping of it all would fail the overcommit guess.
        constexpr unsigned long PIECE = 1ul << 20;
        static char *pieces[4096];
        unsigned long n = (hog_len + PIECE - 1) / PIECE;
        if (n > 4096)
            u_exit(6);
        for (unsigned long i = 0; i < n; i++)
            if (!(pieces[i] = touch_region(PIECE)))
                u_exit(4);
        for (unsigned long i = 0; i < n; i++)
            for (unsigned long off = 0; off < PIECE; off += PAGE)
                if (pieces[i][off] != (char)(off / PAGE))
                    u_exit(5);
        u_exit(0);
    }
    int status = -1;
    check("hog reaped", u_wait4(hog, &status, 0, nullptr) == hog, "wait failed");
    p_write_text("/proc/sys/vm/overcommit_memory", old_mode);
    char detail[32] = "hog status ";
    u_put_decimal(detail + 11, (unsigned long)status)[0] = 0;
    check("the hog got all its memory intact", status == 0, detail);
    // Without a kill the doomed child would sleep on: SIGTERM shows that.
    if (status != 0)
        p_kill(doomed, 15);
    check("doomed child reaped", u_wait4(doomed, &status, 0, nullptr) == doomed, "wait failed");
    check("the 1000 child was killed", (status & 0x7f) == SIGKILL_NR, "not killed by SIGKILL");
    check("the -1000 child lives", u_wait4(kept, &status, WNOHANG, nullptr) == 0,
          "it is gone");
    p_kill(kept, SIGKILL_NR);
    u_wait4(kept, &status, 0, nullptr);
    p_close(ready[0]);
    p_close(ready[1]);

    long n = u_sys(__NR_syslog, 3, (long)logbuf, sizeof logbuf);
    char line[64] = "Killed process ";
    char *e = u_put_decimal(line + 15, (unsigned long)doomed);
    *e++ = ' ';
    *e = 0;
    check("the log names the victim", n > 0 && contains(logbuf, n, line), line);
    check("the log has the report", n > 0 && contains(logbuf, n, "invoked oom-killer: gfp_mask="),
          "no report header");
}

// The files refuse values out of range, and a writer without
// CAP_SYS_RESOURCE cannot go below the minimum a privileged writer set.
int adjustments_child(void *)
{
    bool ok = true;
    ok &= u_expect("1001 refused", write_adj("/proc/self/oom_score_adj", "1001"), -EINVAL);
    ok &= u_expect("-1001 refused", write_adj("/proc/self/oom_score_adj", "-1001"), -EINVAL);
    ok &= u_expect("oom_adj 16 refused", write_adj("/proc/self/oom_adj", "16"), -EINVAL);
    ok &= u_expect("privileged writer sets 500", write_adj("/proc/self/oom_score_adj", "500"), 0);
    ok &= u_expect("drop to nobody", u_setresuid(65534, 65534, 65534), 0);
    // The change of user made the /proc files root's; this makes them ours.
    ok &= u_expect("dumpable again", prctl(PR_SET_DUMPABLE, 1), 0);
    ok &= u_expect("lowering below the minimum", write_adj("/proc/self/oom_score_adj", "100"),
                   -EACCES);
    ok &= u_expect("-1000 unprivileged", write_adj("/proc/self/oom_score_adj", "-1000"), -EACCES);
    ok &= u_expect("the minimum itself", write_adj("/proc/self/oom_score_adj", "500"), 0);
    ok &= u_expect("raising", write_adj("/proc/self/oom_score_adj", "700"), 0);
    ok &= u_expect("back down to the minimum", write_adj("/proc/self/oom_score_adj", "500"), 0);
    ok &= u_expect("legacy file cannot lower either", write_adj("/proc/self/oom_adj", "0"),
                   -EACCES);
    ok &= u_expect("value kept", proc_number(u_getpid(), "oom_score_adj"), 500);
    return ok ? 0 : 1;
}

// Forks until the process limit says no; every process forks on.
int bomb_child(void *)
{
    if (u_setresuid(65534, 65534, 65534) != 0)
        return 2;
    struct rlimit lim = { 24, 24 };
    if (setrlimit(RLIMIT_NPROC, &lim) != 0)
        return 3;
    int refused[2];
    if (p_pipe(refused) != 0)
        return 4;
    long root = u_getpid();
    for (int i = 0; i < 200; i++) {
        long pid = u_fork();
        if (pid == 0)
            continue;   // the child forks on as well
        if (pid == -EAGAIN) {
            p_write(refused[1], "x", 1);
            break;
        }
        if (pid < 0)
            u_exit(5);
    }
    if (u_getpid() != root)
        for (;;)
            u_sys(__NR_pause);
    char c;
    return p_read(refused[0], &c, 1) == 1 ? 0 : 6;
}

// The bomb runs in a process group of its own under a subreaper that
// collects every descendant after the group is killed.
void fork_bomb_under_limit()
{
    long reaper = u_fork();
    if (!reaper) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        long bomb = u_fork();
        if (!bomb) {
            u_setpgid(0, 0);
            u_exit(bomb_child(nullptr));
        }
        u_setpgid(bomb, bomb);
        int status = -1;
        // The bomb's root reports once the limit said no.
        long got = u_wait4(bomb, &status, 0, nullptr);
        // The group is killed again before each reap: a child forked while
        // the first kill went out belongs to it too.
        do
            p_kill(-bomb, SIGKILL_NR);
        while (u_wait4(-1, nullptr, 0, nullptr) > 0);
        u_exit(got == bomb && status == 0 ? 0 : 1);
    }
    int status = -1;
    u_wait4(reaper, &status, 0, nullptr);
    check("fork bomb stopped by RLIMIT_NPROC", status == 0, "bomb or reaper failed");
}

// Under RLIMIT_AS the hog's requests fail with -ENOMEM; it lives on. The
// limit is 24 MiB, or less where half the free memory is less.
int hog_under_limit(void *)
{
    unsigned long limit = free_bytes() / 2 & ~((1ul << 20) - 1);
    if (limit > (24ul << 20))
        limit = 24ul << 20;
    if (limit < (4ul << 20))
        return 5;
    struct rlimit lim = { limit, limit };
    if (setrlimit(RLIMIT_AS, &lim) != 0)
        return 2;
    unsigned long got = 0;
    for (int i = 0; i < 64; i++) {
        void *p = u_mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
        if ((long)p == -ENOMEM)
            break;
        if ((long)p < 0 && (long)p > -4096)
            return 3;
        for (long off = 0; off < (1 << 20); off += PAGE)
            ((char *)p)[off] = 1;
        got += 1 << 20;
    }
    // The program's own mappings take part of the limit.
    return got >= limit - limit / 3 && got < limit ? 0 : 4;
}

} // namespace

int main(int, char **, char **)
{
    check("adjustment files", u_fork_wait(adjustments_child, nullptr) == 0, "a check failed");
    check("memory hog under RLIMIT_AS", u_fork_wait(hog_under_limit, nullptr) == 0,
          "wrong amount or error");
    fork_bomb_under_limit();
    victim_by_score();
    return all_ok ? 0 : 1;
}
