// What g++ expects of a C++ runtime, for a kernel that has none: no
// exceptions, no RTTI, no allocation behind `new`, no exit.
#include <tovra/kernel.h>

extern "C" void __cxa_pure_virtual(void)
{
    panic("pure virtual function called");
}

// Static objects are never destroyed: the kernel does not exit.
extern "C" int atexit(void (*)(void)) { return 0; }
extern "C" int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }
void *__dso_handle;

// Only reachable through a virtual destructor, which kernel types do not
// have; deleting is always an error.
void operator delete(void *) noexcept { BUG(); }
void operator delete(void *, size_t) noexcept { BUG(); }
