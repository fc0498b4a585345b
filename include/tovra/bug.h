#pragma once
#include <tovra/types.h>

// Fatal assertions stop the system; warnings print file and line once or
// every time and carry on.
// Taint bits of tainted_mask: what made the running kernel untrustworthy.
#define TAINT_BAD_PAGE 5
#define TAINT_WARN     9
#define TAINT_FLAGS_COUNT 13

enum lockdep_ok {
    LOCKDEP_STILL_OK,
    LOCKDEP_NOW_UNRELIABLE,
};

extern "C" {
extern unsigned long tainted_mask;
// Sets taint bit `flag`; counted by the in-kernel test framework.
void add_taint(unsigned flag, enum lockdep_ok lockdep_ok);
__noreturn __cold void __bug(const char *file, int line);
__cold void warn_slowpath_null(const char *file, int line);
__printf(3, 4) __cold void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...);
}

#define BUG() __bug(__FILE__, __LINE__)
#define BUG_ON(c) do { if (unlikely(c)) BUG(); } while (0)
#define WARN_ON(c) ({ bool _w = !!(c); if (unlikely(_w)) warn_slowpath_null(__FILE__, __LINE__); unlikely(_w); })
#define WARN(c, fmt, ...) ({ bool _w = !!(c); if (unlikely(_w)) warn_slowpath_fmt(__FILE__, __LINE__, fmt, ##__VA_ARGS__); unlikely(_w); })
#define WARN_ON_ONCE(c) ({ static bool _done; bool _w = !!(c); \
    if (unlikely(_w) && !_done) { _done = true; warn_slowpath_null(__FILE__, __LINE__); } unlikely(_w); })
#define WARN_ONCE(c, fmt, ...) ({ static bool _done; bool _w = !!(c); \
    if (unlikely(_w) && !_done) { _done = true; warn_slowpath_fmt(__FILE__, __LINE__, fmt, ##__VA_ARGS__); } unlikely(_w); })
