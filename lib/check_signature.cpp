// A signature compared in I/O memory, a byte at a time through the
// accessors (I/O memory is no plain memory for memcmp).
#include <x86/io.h>

extern "C" int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature,
                               int length)
{
    const volatile u8 __iomem *p = (const volatile u8 __iomem *)io_addr;
    for (int i = 0; i < length; i++)
        if (readb(p + i) != signature[i])
            return 0;
    return 1;
}
