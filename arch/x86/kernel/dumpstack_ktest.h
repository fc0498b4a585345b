#pragma once
// Reading captured reports line by line in the in-kernel tests.
#include <tovra/string.h>
#include <tovra/kallsyms.h>

// Walks the lines of captured console text in order, time stamps removed.
struct report_cursor {
    const char *pos;
    char line[256];

    explicit report_cursor(const char *text) : pos(text) { line[0] = 0; }

    // Moves to the next line that starts with prefix and copies it into
    // `line`; false (and the cursor at the end) when none follows.
    bool next(const char *prefix)
    {
        while (*pos) {
            const char *end = strchr(pos, '\n');
            if (!end)
                end = pos + strlen(pos);
            const char *start = pos;
            pos = *end ? end + 1 : end;
            if (*start == '[') {
                const char *close = strstr(start, "] ");
                if (close && close < end)
                    start = close + 2;
            }
            size_t len = min((size_t)(end - start), sizeof(line) - 1);
            if (strncmp(start, prefix, strlen(prefix)))
                continue;
            memcpy(line, start, len);
            line[len] = 0;
            return true;
        }
        return false;
    }
};

// "name+0x" of the function holding addr, for matching symbolic lines.
static inline void symbol_prefix(unsigned long addr, char *buf, size_t size)
{
    char name[KSYM_NAME_LEN];
    if (lookup_symbol_name(addr, name))
        name[0] = 0;
    snprintf(buf, size, "%s+0x", name);
}
