// /dev/mcelog and the machinecheck devices: the requests and who may make
// them, exclusive opens, reads that are too short, settings refused when
// malformed, and a corrected error that the runner injects through the
// emulator's monitor (on the request line below), found by the poll timer
// and read back as a record. Needs a processor with error banks (the
// emulator's "max").
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/mce.h>

namespace {

constexpr char DEV[] = "/dev/mcelog";
// Settings are reached through the first processor's directory, the same processor that injected()
// has the error put in.
constexpr char CPU0[] = "/sys/devices/system/machinecheck/machinecheck0/";
// Octal, passed without a create flag: the device itself gives it meaning, as exclusive() shows.
constexpr int O_EXCL_FLAG = 0200;
constexpr int EVENT_WAIT_MS = 60000;    // guards against a hang only
// The leading hex digit 9 sets bits 63 (VAL) and 60 (EN) and leaves bit 61, uncorrected, clear.
// The injection request spells out the same value as text, so the two must change together.
constexpr unsigned long long CORRECTED = 0x9000000000000042ULL;   // VAL | EN
// Matches the 2 in the injection request's "mce 0 2".
constexpr int BANK = 2;

struct mce_log_buf {
    struct mce entry[MCE_LOG_LEN];
};
// Shared by requests() and injected(). It has room for the whole log because the device refuses a
// smaller read.
mce_log_buf logbuf;

// Joins the directory and a file name in one static buffer, so the result lasts until the next
// call. The directory takes 47 of the 128 bytes, which leaves 80 for the name and its terminating
// zero.
const char *path(const char *file)
{
    static char buf[128];
    size_t n = u_strlen(CPU0);
    __builtin_memcpy(buf, CPU0, n);
    __builtin_memcpy(buf + n, file, u_strlen(file) + 1);
    return buf;
}

long write_setting(const char *file, const char *text)
{
    return p_write_text(path(file), text);
}

// The comparison includes the terminating zero, so the whole text must match: "1\n" does not
// accept "1\n0". The buffer starts zeroed and its last byte is held back from the read, so the
// text stays terminated.
bool setting_is(const char *file, const char *want)
{
    char buf[160] = {};
    p_read_text(path(file), buf, sizeof buf - 1);
    return !u_memcmp(buf, want, u_strlen(want) + 1);
}

// Runs in a child, so the parent keeps its privileges. The descriptor was opened before the user
// ids change, which shows that the request itself is checked and not just the open.
int unprivileged(void *arg)
{
    long fd = (long)arg;
    int v;
    u_setresuid(65534, 65534, 65534);
    expect("record length unprivileged: EPERM", p_ioctl((int)fd, MCE_GET_RECORD_LEN, (long)&v),
           -EPERM);
    return all_ok ? 0 : 1;
}

void requests(long fd)
{
    int v = 0;
    expect("record length", p_ioctl((int)fd, MCE_GET_RECORD_LEN, (long)&v), 0);
    expect("is 88", v, 88);
    expect("log length", p_ioctl((int)fd, MCE_GET_LOG_LEN, (long)&v), 0);
    expect("is 32", v, 32);
    // A value the kernel would not report, so the 0 expected below must have been written by the
    // request.
    v = -1;
    expect("flags", p_ioctl((int)fd, MCE_GETCLEAR_FLAGS, (long)&v), 0);
    expect("no overflow", v, 0);
    expect("unknown request: ENOTTY", p_ioctl((int)fd, 0x80044d04, (long)&v), -ENOTTY);
    expect("to a bad address: EFAULT", p_ioctl((int)fd, MCE_GET_LOG_LEN, (long)P_KADDR), -EFAULT);
    expect("requests need CAP_SYS_ADMIN", u_fork_wait(unprivileged, (void *)fd), 0);
    // With 32 records of 88 bytes the log takes 2816 bytes, and this asks for 2815. The size is
    // judged before the contents: an empty log still gives the error.
    expect("a read short of the log: EINVAL", p_read((int)fd, &logbuf, sizeof logbuf - 1),
           -EINVAL);
    expect("a one-record read: EINVAL", p_read((int)fd, &logbuf, sizeof(struct mce)), -EINVAL);
    // The caller's descriptor is read-only, and a write to it would fail with EBADF before
    // reaching the device. A writable one lets the device give its own answer.
    long rw = p_open(DEV, P_O_RDWR);
    expect("no writer: EINVAL", p_write((int)rw, &logbuf, 8), -EINVAL);
    p_close((int)rw);
    expect("no seeking", p_lseek((int)fd, 0, 0), -ESPIPE);
}

// Takes over fd and closes it, so the caller must not use it afterwards. The order matters: the
// exclusive open has to fail while fd is open and succeed once it is closed.
void exclusive(long fd)
{
    expect("exclusive while open: EBUSY", p_open(DEV, P_O_RDONLY | O_EXCL_FLAG), -EBUSY);
    p_close((int)fd);
    long ex = p_open(DEV, P_O_RDONLY | O_EXCL_FLAG);
    check("exclusive alone", ex >= 0, "refused");
    expect("plain while exclusive: EBUSY", p_open(DEV, P_O_RDONLY), -EBUSY);
    expect("exclusive while exclusive: EBUSY", p_open(DEV, P_O_RDONLY | O_EXCL_FLAG), -EBUSY);
    p_close((int)ex);
    long again = p_open(DEV, P_O_RDONLY);
    check("open after the exclusive one closed", again >= 0, "still taken");
    p_close((int)again);
}

// A setting and a text that it must refuse with EINVAL.
struct bad_write {
    const char *file;
    const char *text;
};

// Besides plain words there are numbers with something left over ("1x", "0x1g"), a negative
// interval, and 99999999999, which does not fit in 32 bits.
const bad_write bad_writes[] = {
    { "tolerant", "x" },
    { "tolerant", "99999999999" },
    { "check_interval", "abc" },
    { "check_interval", "-1" },
    { "monarch_timeout", "1x" },
    { "dont_log_ce", "maybe" },
    { "ignore_ce", "yes" },
    { "cmci_disabled", "on" },
    { "bank1", "zz" },
    { "bank1", "0x1g" },
};

// Checks the starting values first, since the later "kept" checks and the restored values rely on
// them.
void settings()
{
    check("tolerant", setting_is("tolerant", "1\n"), "not 1");
    check("check_interval", setting_is("check_interval", "300\n"), "not 300");
    check("bank1 all enabled", setting_is("bank1", "ffffffffffffffff\n"), "not all ones");
    for (const bad_write &w : bad_writes) {
        expect(w.file, write_setting(w.file, w.text), -EINVAL);
    }
    // A refused write must leave no partial effect: "0x1g" must not have stored the 1 in front of
    // the bad digit.
    check("tolerant kept", setting_is("tolerant", "1\n"), "changed");
    check("bank1 kept", setting_is("bank1", "ffffffffffffffff\n"), "changed");
    // A write returns the number of characters taken: 4 for "0xff", and 18 below for "0x" with
    // sixteen digits. Reading back gives hex without the prefix.
    expect("bank1 in hex", write_setting("bank1", "0xff"), 4);
    check("bank1 shows it", setting_is("bank1", "ff\n"), "not ff");
    expect("bank1 restored", write_setting("bank1", "0xffffffffffffffff"), 18);
    check("bank1 all ones again", setting_is("bank1", "ffffffffffffffff\n"), "not all ones");
    // The trigger is cut at the first newline, which the result counts.
    expect("trigger", write_setting("trigger", "/bin/none\nmore"), 10);
    check("trigger shows", setting_is("trigger", "/bin/none\n"), "wrong");
    expect("trigger cleared", write_setting("trigger", "\n"), 1);
    check("trigger empty", setting_is("trigger", "\n"), "not empty");
    expect("ignore_ce on", write_setting("ignore_ce", "1"), 1);
    // Setting a value that is already in force must succeed as well.
    expect("ignore_ce on again", write_setting("ignore_ce", "1"), 1);
    check("ignore_ce shows 1", setting_is("ignore_ce", "1\n"), "not 1");
    // Has to be off again before injected(), which needs corrected errors to be picked up.
    expect("ignore_ce off", write_setting("ignore_ce", "0"), 1);
}

// The poll timer finds an error put in bank 2 of the first processor and
// wakes the reader.
void injected(void)
{
    long fd = p_open(DEV, P_O_RDONLY);
    check("open", fd >= 0, "refused");
    if (fd < 0)
        return;
    // An empty log reads as nothing.
    expect("empty log", p_read((int)fd, &logbuf, sizeof logbuf), 0);
    // At the usual 300 seconds the timer could fire long after the 60-second wait below has ended.
    expect("poll every second", write_setting("check_interval", "1"), 1);
    // The request is for the runner, not a result.
    u_puts("injection: DATA BEGIN\nKTEST MONITOR mce 0 2 0x9000000000000042 0 0 0\n"
           "injection: DATA END\n");
    struct pollfd p = { (int)fd, POLLIN, 0 };
    expect("poll wakes for the record", p_poll(&p, 1, EVENT_WAIT_MS), 1);
    // Asks for the whole log, as a shorter read is refused, and gets back just the 88 bytes of the
    // one record.
    long n = p_read((int)fd, &logbuf, sizeof logbuf);
    expect("one record", n, (long)sizeof(struct mce));
    const struct mce &m = logbuf.entry[0];
    check("its status", m.status == CORRECTED, "other status");
    expect("its bank", m.bank, BANK);
    expect("its processor", m.extcpu, 0);
    expect("finished", m.finished, 1);
    check("a time stamp", m.tsc != 0, "none");
    // The read above emptied the log, so the same error must not be returned twice.
    expect("nothing more", p_read((int)fd, &logbuf, sizeof logbuf), 0);
    int flags = -1;
    expect("flags", p_ioctl((int)fd, MCE_GETCLEAR_FLAGS, (long)&flags), 0);
    expect("no overflow", flags, 0);
    expect("back to 300 s", write_setting("check_interval", "300"), 3);
    p_close((int)fd);
}

} // namespace

// The mounts come first: the settings live under /sys and the device node under /dev. requests()
// runs before exclusive(), which closes the descriptor, and injected() then opens its own.
int main(int, char **, char **)
{
    expect("proc", t_mount_fs("/proc", "proc"), 0);
    expect("sysfs", t_mount_fs("/sys", "sysfs"), 0);
    expect("devtmpfs", t_mount_fs("/dev", "devtmpfs"), 0);
    long fd = p_open(DEV, P_O_RDONLY);
    check("open /dev/mcelog", fd >= 0, "no device: run with -cpu max");
    if (fd < 0)
        return 1;
    requests(fd);
    exclusive(fd);
    settings();
    injected();
    return all_ok ? 0 : 1;
}
