#pragma once
// Option-string matching: a table of patterns with typed holes ("uid=%u",
// "mode=%o", "name=%s"), each match capturing up to MAX_OPT_ARGS substrings.
#include <tovra/types.h>

// A table ends with an entry whose pattern is NULL; its token is the
// "no match" result.
struct match_token {
    int token;
    const char *pattern;
};
typedef struct match_token match_table_t[];

enum { MAX_OPT_ARGS = 3 };

// A piece of the parsed text: to is one past the end.
typedef struct {
    char *from;
    char *to;
} substring_t;

extern "C" {
int match_token(char *s, const match_table_t table, substring_t args[]);
// 0 and the value; -ENOMEM when the copy fails, -EINVAL without a digit.
[[nodiscard]] int match_int(substring_t *s, int *result);
[[nodiscard]] int match_octal(substring_t *s, int *result);
[[nodiscard]] int match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);
}
