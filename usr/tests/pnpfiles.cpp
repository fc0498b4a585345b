// The plug-and-play devices of the emulator's ACPI tables as user space
// sees them: /sys/bus/pnp/devices/00:NN with the files id, resources and
// options, the firmware_node link to the ACPI object and back, and the
// first serial line and the clock reached through their devices.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>

namespace {

constexpr char SYS[] = "/sys/bus/pnp/devices/00:";

bool same(const char *a, const char *b)
{
    size_t n = u_strlen(b);
    return u_strlen(a) == n && u_memcmp(a, b, n) == 0;
}

// /sys/bus/pnp/devices/00:NN/file
void path(char *out, unsigned int n, const char *file)
{
    char *p = out;
    for (const char *s = SYS; *s;)
        *p++ = *s++;
    const char hex[] = "0123456789abcdef";
    *p++ = hex[(n >> 4) & 0xf];
    *p++ = hex[n & 0xf];
    *p++ = '/';
    while (*file)
        *p++ = *file++;
    *p = 0;
}

long read_dev(unsigned int n, const char *file, char *buf, size_t size)
{
    char p[160];
    path(p, n, file);
    return p_read_text(p, buf, size);
}

// The device whose first ID is `id`, or -1; `count` gets the number of
// devices, which are numbered without gaps.
int find(const char *id, unsigned int *count)
{
    int found = -1;
    char buf[256];
    unsigned int n = 0;
    for (; n < 256 && read_dev(n, "id", buf, sizeof(buf)) > 0; n++)
        if (found < 0 && u_strlen(buf) > 7 && u_memcmp(buf, id, 7) == 0 && buf[7] == '\n')
            found = (int)n;
    *count = n;
    return found;
}

void serial_port()
{
    unsigned int count;
    int n = find("PNP0501", &count);
    check("a device for the first serial port", n >= 0, "no PNP0501");
    check("at least five devices", count >= 5, "few devices");
    if (n < 0)
        return;
    char buf[512];
    read_dev((unsigned)n, "resources", buf, sizeof(buf));
    check("resources as its _CRS says", same(buf, "state = active\nio 0x3f8-0x3ff\nirq 4\n"), buf);
    expect("no options without _PRS", read_dev((unsigned)n, "options", buf, sizeof(buf)), 0);
    read_dev((unsigned)n, "firmware_node/hid", buf, sizeof(buf));
    check("firmware_node names the object", same(buf, "PNP0501\n"), buf);
    read_dev((unsigned)n, "firmware_node/physical_node/id", buf, sizeof(buf));
    check("and the object names the device back", same(buf, "PNP0501\n"), buf);
    p_read_text("/sys/class/tty/ttyS0/device/id", buf, sizeof(buf));
    check("ttyS0 is the device's line", same(buf, "PNP0501\n"), buf);
}

void clock()
{
    unsigned int count;
    int n = find("PNP0b00", &count);
    check("a device for the clock", n >= 0, "no PNP0b00");
    char buf[256];
    p_read_text("/sys/class/rtc/rtc0/device/id", buf, sizeof(buf));
    check("rtc0 is the device's clock", same(buf, "PNP0b00\n"), buf);
}

} // namespace

int main(int, char **, char **)
{
    serial_port();
    clock();
    return all_ok ? 0 : 1;
}
