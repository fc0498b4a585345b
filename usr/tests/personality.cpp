// The personality call: queries change nothing, any value is stored whole
// (a base without a domain of its own runs under the built-in one), the
// value is inherited, and /proc/execdomains lists the built-in domain.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/personality.h>

namespace {

long personality(unsigned long v)
{
    return u_sys(__NR_personality, (long)v);
}

// /proc/self/personality in the "%08x\n" form.
bool proc_shows(unsigned long v)
{
    char want[10], got[32];
    for (int i = 0; i < 8; i++)
        want[i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    want[8] = '\n';
    want[9] = 0;
    p_read_text("/proc/self/personality", got, sizeof got);
    return u_strlen(got) == 9 && !u_memcmp(got, want, 10);
}

void values()
{
    expect("initial", personality(0xffffffff), PER_TOVRA);
    expect("query again", personality(0xffffffff), PER_TOVRA);
    // Each set returns the previous value; bases 1 to 0x10 have no domain
    // here and fall back to the built-in one, the whole value kept.
    static const unsigned long values[] = {
        PER_SVR4, PER_TOVRA32_3GB, PER_UW7, PER_HPUX, PER_TOVRA | ADDR_NO_RANDOMIZE,
        0x12345ff, 0xfffffffe, PER_TOVRA,
    };
    unsigned long prev = PER_TOVRA;
    for (unsigned long v : values) {
        expect("set returns the previous value", personality(v), (long)prev);
        expect("query returns it", personality(0xffffffff), (long)v);
        check("/proc/self/personality shows it", proc_shows(v), "another value");
        prev = v;
    }
    expect("setting the same value", personality(PER_TOVRA), PER_TOVRA);
}

int child_sees(void *arg)
{
    return u_expect("inherited", personality(0xffffffff), (long)arg) ? 0 : 1;
}

void inheritance()
{
    personality(PER_BSD | STICKY_TIMEOUTS);
    expect("fork keeps it", u_fork_wait(child_sees, (void *)(long)(PER_BSD | STICKY_TIMEOUTS)), 0);
    personality(PER_TOVRA);
}

void execdomains()
{
    char buf[256];
    long n = p_read_text("/proc/execdomains", buf, sizeof buf);
    const char want[] = "0-0\tTovra           \t[kernel]\n";
    expect("execdomains length", n, (long)sizeof want - 1);
    check("execdomains text", !u_memcmp(buf, want, sizeof want), buf);
}

} // namespace

int main(int, char **, char **)
{
    values();
    inheritance();
    execdomains();
    return all_ok ? 0 : 1;
}
