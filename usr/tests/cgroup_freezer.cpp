// The freezer controller from a process: a spinning task in a frozen group
// makes no progress until the group thaws; a child group freezes with its
// parent whatever its own state says; a task moved into a frozen group
// stops, a stopped one as soon as it continues; bad writes change nothing;
// the top group has no state file.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_cgroup.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr const char *ROOT = "/tmp/cgfrz";
constexpr const char *F = "/tmp/cgfrz/f";
constexpr const char *G = "/tmp/cgfrz/f/g";
constexpr const char *H = "/tmp/cgfrz/h";

volatile unsigned long *counter;

void nap_ms(long ms)
{
    long ts[2] = { 0, ms * 1000000 };
    u_sys(__NR_nanosleep, (long)ts, 0);
}

const char *file(char *buf, const char *group, const char *name)
{
    char *p = buf;
    for (const char *s = group; *s;)
        *p++ = *s++;
    *p++ = '/';
    for (const char *s = name; *s;)
        *p++ = *s++;
    *p = 0;
    return buf;
}

bool reads(const char *group, const char *name, const char *want)
{
    char path[128], buf[64];
    return cg_read(file(path, group, name), buf, sizeof(buf)) >= 0 && cg_same(buf, want);
}

void state_is(const char *what, const char *group, const char *want)
{
    check(what, reads(group, "freezer.state", want), want);
}

long set_state(const char *group, const char *text)
{
    char path[128];
    return cg_write(file(path, group, "freezer.state"), text);
}

// The hang guard of every wait: thirty seconds of 1 ms naps.
constexpr int WAIT_NAPS = 30000;

bool wait_state(const char *group, const char *want)
{
    for (int i = 0; i < WAIT_NAPS; i++) {
        if (reads(group, "freezer.state", want))
            return true;
        nap_ms(1);
    }
    return false;
}

bool wait_progress(unsigned long from)
{
    for (int i = 0; i < WAIT_NAPS; i++) {
        if (*counter != from)
            return true;
        nap_ms(1);
    }
    return false;
}

// Across naps long enough for many turns of a running spinner.
void no_progress(const char *what)
{
    unsigned long before = *counter;
    for (int i = 0; i < 5; i++) {
        nap_ms(10);
        u_sched_yield();
    }
    expect(what, (long)(*counter - before), 0);
}

void states_without_tasks()
{
    char path[128];
    expect("the top group has no state file",
           cg_write(file(path, ROOT, "freezer.state"), "FROZEN"), -2);
    expect("mkdir f", u_sys(__NR_mkdir, (long)F, 0755), 0);
    state_is("a new group is thawed", F, "THAWED\n");
    const char *bad[] = { "frozen", "FREEZING", "FROZENX", "1", "THAW" };
    for (const char *b : bad)
        expect(b, set_state(F, b), -22);
    state_is("bad writes change nothing", F, "THAWED\n");
    expect("freeze the empty group", set_state(F, "FROZEN"), 6);
    state_is("an empty group is frozen at once", F, "FROZEN\n");
    check("self_freezing", reads(F, "freezer.self_freezing", "1\n"), "1");
    check("parent_freezing", reads(F, "freezer.parent_freezing", "0\n"), "0");
    expect("thaw it", set_state(F, "THAWED"), 6);
    state_is("thawed again", F, "THAWED\n");
    check("self_freezing cleared", reads(F, "freezer.self_freezing", "0\n"), "0");
}

void spinner_stops_and_resumes(long pid)
{
    expect("spinner into f", cg_move(F, pid) > 0, 1);
    check("spinner runs", wait_progress(*counter), "no progress");
    expect("freeze f", set_state(F, "FROZEN"), 6);
    check("f reaches FROZEN", wait_state(F, "FROZEN\n"), "still freezing");
    no_progress("frozen spinner makes no progress");

    // A child group is born frozen under a frozen parent and stays so.
    expect("mkdir f/g", u_sys(__NR_mkdir, (long)G, 0755), 0);
    state_is("g born frozen", G, "FROZEN\n");
    check("g parent_freezing", reads(G, "freezer.parent_freezing", "1\n"), "1");
    check("g self_freezing", reads(G, "freezer.self_freezing", "0\n"), "0");
    expect("thaw g alone", set_state(G, "THAWED"), 6);
    state_is("g still frozen by f", G, "FROZEN\n");

    unsigned long frozen_at = *counter;
    expect("thaw f", set_state(F, "THAWED"), 6);
    state_is("f thawed", F, "THAWED\n");
    state_is("g thawed with f", G, "THAWED\n");
    check("spinner resumes", wait_progress(frozen_at), "no progress after THAWED");
}

void moved_into_frozen_group(long pid)
{
    expect("freeze empty g", set_state(G, "FROZEN"), 6);
    state_is("g frozen", G, "FROZEN\n");
    expect("spinner into frozen g", cg_move(G, pid) > 0, 1);
    check("g frozen again once the spinner stops", wait_state(G, "FROZEN\n"), "still freezing");
    no_progress("moved spinner makes no progress");
    state_is("f not frozen by its child", F, "THAWED\n");

    // Frozen by both; thawing g leaves the parent's cause.
    expect("freeze f", set_state(F, "FROZEN"), 6);
    check("f frozen", wait_state(F, "FROZEN\n"), "still freezing");
    expect("thaw g", set_state(G, "THAWED"), 6);
    state_is("g frozen by f alone", G, "FROZEN\n");
    no_progress("still no progress");
    unsigned long frozen_at = *counter;
    expect("thaw f", set_state(F, "THAWED"), 6);
    check("spinner resumes in g", wait_progress(frozen_at), "no progress after THAWED");
}

// A stopped task sleeps where it does no harm: the freezer counts it as
// frozen, and it must freeze as soon as it continues, before it runs again.
void stopped_task_moved_in(long pid)
{
    expect("mkdir h", u_sys(__NR_mkdir, (long)H, 0755), 0);
    expect("freeze empty h", set_state(H, "FROZEN"), 6);
    state_is("h frozen", H, "FROZEN\n");
    u_sys(__NR_kill, pid, 19);
    bool stopped = false;
    for (int i = 0; i < WAIT_NAPS && !stopped; i++) {
        stopped = u_task_state(pid) == 'T';
        if (!stopped)
            nap_ms(1);
    }
    check("spinner stopped", stopped, "never stopped");
    expect("stopped spinner into h", cg_move(H, pid) > 0, 1);
    check("a stopped task counts as frozen", wait_state(H, "FROZEN\n"), "still freezing");
    u_sys(__NR_kill, pid, 18);
    no_progress("continued spinner freezes before it runs");
    state_is("h still frozen", H, "FROZEN\n");
    unsigned long frozen_at = *counter;
    expect("thaw h", set_state(H, "THAWED"), 6);
    check("spinner resumes in h", wait_progress(frozen_at), "no progress after THAWED");
}

} // namespace

int main(int, char **, char **)
{
    counter = (volatile unsigned long *)u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                               MAP_SHARED | MAP_ANONYMOUS);
    long r = cg_mount(ROOT, "freezer");
    expect("mount the freezer hierarchy", r, 0);
    if (r)
        return 1;
    states_without_tasks();
    long pid = u_fork();
    if (pid == 0) {
        for (;;)
            *counter = *counter + 1;
    }
    spinner_stops_and_resumes(pid);
    moved_into_frozen_group(pid);
    stopped_task_moved_in(pid);
    u_sys(__NR_kill, pid, 9);
    expect("spinner reaped", u_wait4(pid, nullptr, 0, nullptr), pid);
    expect("rmdir g", u_sys(__NR_rmdir, (long)G), 0);
    expect("rmdir f", u_sys(__NR_rmdir, (long)F), 0);
    expect("rmdir h", u_sys(__NR_rmdir, (long)H), 0);
    expect("unmount", cg_umount(ROOT), 0);
    return all_ok ? 0 : 1;
}
