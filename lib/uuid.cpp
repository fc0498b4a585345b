// Random (version 4) UUIDs in both byte orders, from the kernel's random pool.
#include <tovra/uuid.h>
#include <tovra/random.h>
#include <tovra/export.h>

namespace {

// Variant bits 10 in byte 8, version 4 in the byte that holds it.
void uuid_gen(u8 *b, int version_byte)
{
    prandom_bytes(b, 16);
    b[8] = (b[8] & 0x3f) | 0x80;
    b[version_byte] = (b[version_byte] & 0x0f) | 0x40;
}

} // namespace

extern "C" {

void uuid_le_gen(uuid_le *u)
{
    uuid_gen(u->b, 7);
}
EXPORT_SYMBOL(uuid_le_gen);

void uuid_be_gen(uuid_be *u)
{
    uuid_gen(u->b, 6);
}
EXPORT_SYMBOL(uuid_be_gen);

} // extern "C"
