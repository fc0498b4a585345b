// The console write path on the VGA text console: a 4 KiB text of 80-byte
// lines through the emulator into the adapter's text memory, scrolling as
// it goes.
#include <tovra/kbench.h>
#include <tovra/string.h>
#include <tovra/tty.h>
#include <tovra/vt_kern.h>

// One operation is one byte: n bytes go in 4 KiB writes.
KBENCH(vga_write_4k_per_byte)
{
    static char text[4096];
    static struct tty_struct tty;
    if (!text[0]) {
        for (unsigned int i = 0; i < sizeof(text); i++)
            text[i] = i % 80 == 78 ? '\r' : i % 80 == 79 ? '\n' : (char)('!' + i % 80 % 94);
    }
    tty.driver_data = vc_cons[fg_console].d;
    if (!tty.driver_data)
        return;
    for (unsigned long done = 0; done < n; done += sizeof(text)) {
        unsigned long len = n - done < sizeof(text) ? n - done : sizeof(text);
        do_con_write(&tty, (const unsigned char *)text, (int)len);
    }
}
