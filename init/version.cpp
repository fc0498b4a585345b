// The version banner printed first at start-up and shown in /proc/version.
#include <tovra/kernel.h>
#include <generated/compile.h>

extern "C" const char tovra_banner[] =
    "Tovra version " UTS_RELEASE " (" TOVRA_COMPILE_BY "@" TOVRA_COMPILE_HOST ") ("
    TOVRA_COMPILER ") " UTS_VERSION "\n";
