// Per-user limits that threads reach at once: each of four threads adds
// watches to an instance of its own (an epoll set, an inotify instance)
// until the user's limit refuses one, or makes fanotify groups until the
// listener limit does. The limit is tested before the object exists, so
// all of them together must end with exactly as many as one thread alone
// gets: none past the limit, none refused below it. On two CPUs and then
// on all, many rounds.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/eventpoll.h>
#include <uapi/tovra/eventfd.h>
#include <uapi/tovra/inotify.h>
#include <uapi/tovra/fanotify.h>

P_DEFINE_RESTORER;

namespace {

constexpr int LIMIT = 24, ADDERS = 4, ROUNDS = 20;

// One kind of watch: its limit's file, a new instance, and the add of
// watch k (0 <= k < LIMIT) to an instance by adder a.
struct watch_kind {
    const char *name;
    const char *limit_file;
    long (*instance)();
    long (*add)(long instance, int a, int k);
};

long epoll_instance() { return u_sys(__NR_epoll_create1, 0); }

// The watched files stay open for the whole run: closing one would give
// its watch back.
long efds[ADDERS][LIMIT];

long epoll_add(long ep, int a, int k)
{
    struct epoll_event ev = { EPOLLIN, 0 };
    return u_sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, efds[a][k], (long)&ev);
}

long inotify_instance() { return u_sys(__NR_inotify_init1, IN_NONBLOCK); }

// "/tmp/lr_A_KK": a file of its own for each adder and watch.
void watched_path(char *p, int a, int k)
{
    const char head[] = "/tmp/lr_";
    for (int i = 0; head[i]; i++)
        *p++ = head[i];
    *p++ = (char)('a' + a);
    *p++ = '_';
    *p++ = (char)('0' + k / 10);
    *p++ = (char)('0' + k % 10);
    *p = 0;
}

long inotify_add(long in, int a, int k)
{
    char path[32];
    watched_path(path, a, k);
    long got = u_sys(__NR_inotify_add_watch, in, (long)path, IN_OPEN);
    return got > 0 ? 0 : got;
}

const watch_kind kinds[] = {
    { "epoll watches", "/proc/sys/fs/epoll/max_user_watches", epoll_instance, epoll_add },
    { "inotify watches", "/proc/sys/fs/inotify/max_user_watches", inotify_instance, inotify_add },
};

struct adder {
    const watch_kind *kind;
    long instance;
    int a;
    volatile int *start;
    long kept, bad, bad_result;
};

// Adds until the limit refuses; the watches kept. Adder -1 may take
// every adder's targets.
long add_until_refused(adder *d)
{
    long kept = 0;
    int first = d->a < 0 ? 0 : d->a, last = d->a < 0 ? ADDERS - 1 : d->a;
    for (int i = first * LIMIT; i < (last + 1) * LIMIT; i++) {
        long got = d->kind->add(d->instance, i / LIMIT, i % LIMIT);
        if (got == -ENOSPC)
            break;
        if (got != 0) {
            d->bad++;
            d->bad_result = got;
            break;
        }
        kept++;
    }
    return kept;
}

int racing_adder(void *arg)
{
    auto *d = (adder *)arg;
    while (!*d->start)
        u_sched_yield();
    d->kept = add_until_refused(d);
    return 0;
}

void race(const watch_kind &kind, uint32_t set)
{
    long alone_min = LIMIT, alone_max = 0, off_rounds = 0, off_total = 0, bad = 0, bad_result = 0;
    for (int round = 0; round < ROUNDS; round++) {
        // What one thread alone gets: the limit less what the user holds.
        adder one = { &kind, kind.instance(), -1, nullptr, 0, 0, 0 };
        long alone = add_until_refused(&one);
        p_close((int)one.instance);
        bad += one.bad;
        if (alone < alone_min)
            alone_min = alone;
        if (alone > alone_max)
            alone_max = alone;

        static adder adders[ADDERS];
        static volatile int start;
        start = 0;
        long pids[ADDERS];
        for (int a = 0; a < ADDERS; a++) {
            adders[a] = { &kind, kind.instance(), a, &start, 0, 0, 0 };
            pids[a] = u_spawn(racing_adder, &adders[a], 0x400 /* CLONE_FILES */, nullptr);
        }
        start = 1;
        long total = 0;
        for (int a = 0; a < ADDERS; a++) {
            int status;
            u_waitpid(pids[a], &status, 0);
            total += adders[a].kept;
            bad += adders[a].bad;
            if (adders[a].bad)
                bad_result = adders[a].bad_result;
        }
        // Only now: a closed instance gives its watches back to the others.
        for (int a = 0; a < ADDERS; a++)
            p_close((int)adders[a].instance);
        if (total != alone) {
            off_rounds++;
            off_total = total;
        }
    }
    char name[80];
    char what[64];
    char *p = what;
    for (const char *t = kind.name; *t;)
        *p++ = *t++;
    for (const char *t = ": the racers keep what one alone gets"; *t;)
        *p++ = *t++;
    *p = 0;
    expect(on_cpus(name, what, set), off_rounds, 0);
    if (off_rounds)
        expect(on_cpus(name, "  the last such total, against one alone", set), off_total, alone_max);
    check(on_cpus(name, "  one alone reaches the same limit each round", set),
          alone_min == alone_max && alone_max > LIMIT / 2 && alone_max <= LIMIT, "differs or too low");
    expect(on_cpus(name, "  no other error", set), bad, 0);
    if (bad)
        expect(on_cpus(name, "  the last other error", set), bad_result, 0);
}

// fanotify groups: the limit counts the groups themselves, 128 and one more.
constexpr int GROUPS_MAX = 160;
struct group_maker {
    volatile int *start;
    int made;
    long fds[GROUPS_MAX];
    long bad, bad_result;
};

int make_groups_until_refused(group_maker *g)
{
    g->made = 0;
    while (g->made < GROUPS_MAX) {
        long fd = u_sys(__NR_fanotify_init, FAN_CLASS_NOTIF | FAN_NONBLOCK, P_O_RDONLY);
        if (fd == -EMFILE)
            break;
        if (fd < 0) {
            g->bad++;
            g->bad_result = fd;
            break;
        }
        g->fds[g->made++] = fd;
    }
    return g->made;
}

int racing_group_maker(void *arg)
{
    auto *g = (group_maker *)arg;
    while (!*g->start)
        u_sched_yield();
    make_groups_until_refused(g);
    return 0;
}

void close_groups(group_maker *g)
{
    for (int i = 0; i < g->made; i++)
        p_close((int)g->fds[i]);
}

void listener_race(uint32_t set)
{
    static group_maker one, makers[ADDERS];
    static volatile int start;
    long off_rounds = 0, off_total = 0, bad = 0, bad_result = 0, alone_min = GROUPS_MAX, alone_max = 0;
    for (int round = 0; round < ROUNDS; round++) {
        one = {};
        long alone = make_groups_until_refused(&one);
        close_groups(&one);
        bad += one.bad;
        alone_min = alone < alone_min ? alone : alone_min;
        alone_max = alone > alone_max ? alone : alone_max;
        start = 0;
        long pids[ADDERS];
        for (int a = 0; a < ADDERS; a++) {
            makers[a] = {};
            makers[a].start = &start;
            pids[a] = u_spawn(racing_group_maker, &makers[a], 0x400 /* CLONE_FILES */, nullptr);
        }
        start = 1;
        long total = 0;
        for (int a = 0; a < ADDERS; a++) {
            int status;
            u_waitpid(pids[a], &status, 0);
            total += makers[a].made;
            bad += makers[a].bad;
            if (makers[a].bad)
                bad_result = makers[a].bad_result;
        }
        for (int a = 0; a < ADDERS; a++)
            close_groups(&makers[a]);
        if (total != alone) {
            off_rounds++;
            off_total = total;
        }
    }
    char name[80];
    expect(on_cpus(name, "fanotify groups: the racers make what one alone makes", set), off_rounds, 0);
    if (off_rounds)
        expect(on_cpus(name, "  the last such total, against one alone", set), off_total, alone_max);
    check(on_cpus(name, "  one alone reaches the same limit each round", set),
          alone_min == alone_max && alone_max > 64 && alone_max < GROUPS_MAX, "differs or out of range");
    expect(on_cpus(name, "  no other error", set), bad, 0);
    if (bad)
        expect(on_cpus(name, "  the last other error", set), bad_result, 0);
}

} // namespace

int main(int, char **, char **)
{
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    for (int a = 0; a < ADDERS; a++)
        for (int k = 0; k < LIMIT; k++) {
            char path[32];
            watched_path(path, a, k);
            p_close((int)p_open(path, P_O_CREAT | P_O_WRONLY, 0600));
            efds[a][k] = u_sys(__NR_eventfd2, 0, EFD_NONBLOCK);
        }
    uint32_t masks[2];
    int sets = race_cpu_sets(masks);
    char limit[8] = { (char)('0' + LIMIT / 10), (char)('0' + LIMIT % 10), '\n', 0 };
    for (const watch_kind &kind : kinds) {
        char old[32] = {};
        p_read_text(kind.limit_file, old, sizeof(old));
        check(kind.limit_file, p_write_text(kind.limit_file, limit) > 0, "write failed");
        for (int m = 0; m < sets; m++) {
            u_sched_setaffinity(0, sizeof(masks[m]), &masks[m]);
            race(kind, masks[m]);
        }
        p_write_text(kind.limit_file, old);
    }
    for (int m = 0; m < sets; m++) {
        u_sched_setaffinity(0, sizeof(masks[m]), &masks[m]);
        listener_race(masks[m]);
    }
    for (int a = 0; a < ADDERS; a++)
        for (int k = 0; k < LIMIT; k++) {
            char path[32];
            watched_path(path, a, k);
            p_unlink(path);
            p_close((int)efds[a][k]);
        }
    return all_ok ? 0 : 1;
}
