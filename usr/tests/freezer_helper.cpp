// The user processes of the freezer, task-work and tracing suites (not a
// test of its own): "spin" computes in user mode for ever, "sleep" sleeps in
// short naps for ever, "pause" waits for a signal for ever, "threads" does
// so in two threads.
#include <tovra_user.h>

namespace {

volatile unsigned long counter;

[[noreturn]] void run(char mode)
{
    for (;;) {
        if (mode == 's') {
            counter = counter + 1;
        } else if (mode == 'n') {
            long ts[2] = { 0, 3000000 };
            u_sys(__NR_nanosleep, (long)ts, 0);
        } else {
            u_sys(__NR_pause);
        }
    }
}

int paused_thread(void *)
{
    run('p');
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc < 2)
        return 2;
    const char *m = argv[1];
    char mode = m[0] == 's' && m[1] == 'p' ? 's' : m[0] == 's' ? 'n' : 'p';
    if (m[0] == 't' && u_spawn(paused_thread, nullptr, 0x10000 /* CLONE_THREAD */ | 0x800 /* CLONE_SIGHAND */,
                               nullptr) < 0)
        return 3;
    run(mode);
}
