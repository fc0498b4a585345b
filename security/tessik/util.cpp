// Tessik's words and patterns: the policy text encoding of names, the
// checks of policy words, number parsing and the wildcard matcher.
#include <tovra/tessik.h>
#include <tovra/ctype.h>
#include <tovra/kernel.h>
#include <tovra/dcache.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "tessik_internal.h"

namespace {

// The first digit stops at 3, so the largest accepted value is "377", which is 255 and still fits
// a byte. The tests run left to right and stop at the first failure, so a terminator within the
// three characters ends the reading there.
inline bool is_byte_range(const char *s)
{
    return s[0] >= '0' && s[0] <= '3' && s[1] >= '0' && s[1] <= '7' && s[2] >= '0' && s[2] <= '7';
}

// Call it only after is_byte_range() has accepted the same three characters; "101" gives 64 + 0 +
// 1 = 65.
inline unsigned char octal_value(const char *s)
{
    return static_cast<unsigned char>(((s[0] - '0') << 6) | ((s[1] - '0') << 3) | (s[2] - '0'));
}

// A byte that the encoding writes as an octal escape.
inline bool needs_escape(unsigned char c)
{
    return c <= ' ' || c >= 127;
}

// The exact complement of needs_escape(): a byte that is plain here is never written as an octal
// escape. Change both together.
inline bool is_plain(unsigned char c)
{
    return c > ' ' && c < 127;
}

// Length of one encoded character of a name at s (before end), 0 when the
// text there is not a valid encoding.
unsigned int name_unit(const char *s, const char *end)
{
    // Needs s < end, since the first byte is read unchecked. "a" gives 1, "\\" gives 2, "\040"
    // gives 4, and a lone backslash or "\9" gives 0.
    if (*s != '\\')
        return 1;
    if (end - s >= 2 && s[1] == '\\')
        return 2;
    if (end - s >= 4 && is_byte_range(s + 1))
        return 4;
    return 0;
}

// A "one" token consumes exactly one encoded character, a "star" token any number of them,
// including none.
enum class tok_kind : u8 { one, star };
enum class tok_class : u8 { exact, any, nodot, digit, hex, alpha };

struct token {
    tok_kind kind;
    tok_class cls;
    // Points into the pattern text, which must outlive the token. Together with litlen it is read
    // only for the exact class.
    const char *lit;
    unsigned int litlen;
};

// Walks the tokens of one piece of a pattern component. "\$", "\X" and
// "\A" are two tokens each: one character of the class, then any number.
struct token_iter {
    const char *q;
    const char *end;
    // Set between the two tokens of a "\$", "\X" or "\A". While it is set, q still stands on the
    // backslash, so the next call sees the same two bytes and hands out the star half.
    bool second_half = false;

    // False at the end; sets bad for text that is no token.
    bool next(token &t, bool &bad)
    {
        if (q >= end)
            return false;
        t.lit = q;
        if (*q != '\\') {
            t = {tok_kind::one, tok_class::exact, q, 1};
            q++;
            return true;
        }
        if (end - q < 2) {
            bad = true;
            return false;
        }
        char d = q[1];
        switch (d) {
        case '\\':
            t = {tok_kind::one, tok_class::exact, q, 2};
            q += 2;
            return true;
        case '?': t = {tok_kind::one, tok_class::any, q, 0}; break;
        case '+': t = {tok_kind::one, tok_class::digit, q, 0}; break;
        case 'x': t = {tok_kind::one, tok_class::hex, q, 0}; break;
        case 'a': t = {tok_kind::one, tok_class::alpha, q, 0}; break;
        case '*': t = {tok_kind::star, tok_class::any, q, 0}; break;
        case '@': t = {tok_kind::star, tok_class::nodot, q, 0}; break;
        case '$':
        case 'X':
        case 'A': {
            tok_class c = d == '$' ? tok_class::digit : d == 'X' ? tok_class::hex : tok_class::alpha;
            if (!second_half) {
                t = {tok_kind::one, c, q, 0};
                // Returns without moving q; advancing here would lose the star half, and "\$"
                // would match a single digit only.
                second_half = true;
                return true;
            }
            t = {tok_kind::star, c, q, 0};
            second_half = false;
            break;
        }
        default:
            // An octal escape in a pattern is one literal character, the same four-byte unit that
            // name_unit() finds in a name.
            if (end - q >= 4 && is_byte_range(q + 1)) {
                t = {tok_kind::one, tok_class::exact, q, 4};
                q += 4;
                return true;
            }
            bad = true;
            return false;
        }
        q += 2;
        return true;
    }
};

// Here u is one whole encoded character, ulen bytes long. Literals are compared in their encoded
// spelling, and digit, hex and alpha take only one-byte units, so an escape such as "\040" can
// match an exact, any or nodot token but none of those three.
bool class_matches(const token &t, const char *u, unsigned int ulen)
{
    switch (t.cls) {
    case tok_class::exact: return ulen == t.litlen && !memcmp(u, t.lit, ulen);
    case tok_class::any: return true;
    case tok_class::nodot: return !(ulen == 1 && *u == '.');
    case tok_class::digit: return ulen == 1 && isdigit(*u);
    case tok_class::hex: return ulen == 1 && isxdigit(*u);
    case tok_class::alpha: return ulen == 1 && isalpha(*u);
    }
    return false;
}

// Positions run from 0 to the token limit inclusive, hence the + 1; the + 31 rounds up to whole
// words. A limit of 80, for instance, would need 81 bits and so 3 words.
constexpr unsigned int STATE_WORDS = (TESSIK_MAX_PIECE_TOKENS + 1 + 31) / 32;
// tessik_path_matches_pattern() keeps component positions in the same state_set, up to the
// component limit itself, so that limit must fit as well.
static_assert(TESSIK_MAX_PATTERN_COMPONENTS <= TESSIK_MAX_PIECE_TOKENS);

// Bit i set means that the input read so far can be matched by the first i tokens or components.
// The words hold garbage until clear() or an assignment, and set() and test() do no range check,
// so callers must bound the index.
struct state_set {
    u32 w[STATE_WORDS];
    void clear() { memset(w, 0, sizeof(w)); }
    bool test(unsigned int i) const { return w[i / 32] & (1U << (i % 32)); }
    void set(unsigned int i) { w[i / 32] |= 1U << (i % 32); }
    bool empty() const
    {
        for (u32 x : w)
            if (x)
                return false;
        return true;
    }
};

// Adds the states reached by letting a "many" token match nothing.
void close_over_stars(state_set &s, const char *p, const char *pe)
{
    // One ascending pass is enough, because a bit set at j + 1 is seen by the next round. For
    // "\*\@a" the set {0} grows to {0, 1, 2}.
    token_iter it{p, pe};
    token t;
    bool bad = false;
    for (unsigned int j = 0; it.next(t, bad); j++)
        if (t.kind == tok_kind::star && s.test(j))
            s.set(j + 1);
}

// One piece (no "\-") against one name component. The pattern runs as a
// set of token positions advanced once per name character, so the work is
// tokens times characters whatever the pattern, never a backtracking search.
bool piece_matches(const char *s, const char *e, const char *p, const char *pe)
{
    // The counting pass comes first for two reasons: it turns down a malformed piece, and it
    // ensures that each position used below fits a state_set. The final test also needs the count.
    unsigned int tokens = 0;
    {
        token_iter it{p, pe};
        token t;
        bool bad = false;
        while (it.next(t, bad))
            tokens++;
        if (bad || tokens > TESSIK_MAX_PIECE_TOKENS)
            return false;
    }
    state_set cur, nxt;
    cur.clear();
    cur.set(0);
    // Needed before any character is read: with an empty name the loop never runs, and a piece
    // made only of stars must still match.
    close_over_stars(cur, p, pe);
    while (s < e) {
        unsigned int ulen = name_unit(s, e);
        if (!ulen)
            return false;
        nxt.clear();
        token_iter it{p, pe};
        token t;
        bool bad = false;
        for (unsigned int j = 0; it.next(t, bad); j++) {
            if (!cur.test(j) || !class_matches(t, s, ulen))
                continue;
            // A star stays at its own position to take more characters; the closure below then
            // adds the position after it.
            nxt.set(t.kind == tok_kind::one ? j + 1 : j);
        }
        close_over_stars(nxt, p, pe);
        if (nxt.empty())
            return false;
        cur = nxt;
        s += ulen;
    }
    // The match counts only if all tokens are used up. "a\$" is three tokens; on "a12" the sets go
    // {0}, {1}, {2, 3}, {2, 3}, and bit 3 gives a match. On "a" the set ends as {1}, which is
    // none.
    return cur.test(tokens);
}

// Next "\-" in [p, pe), or pe.
const char *find_exclusion(const char *p, const char *pe)
{
    while (p < pe) {
        if (*p == '\\' && pe - p >= 2) {
            if (p[1] == '-')
                return p;
            // Escapes are skipped as pairs, so in "\\-" the second backslash is not taken for the
            // start of an exclusion.
            p += 2;
            continue;
        }
        p++;
    }
    return pe;
}

// A name component matches the first piece of a pattern component and
// none of the pieces after "\-".
bool component_matches(const char *s, const char *e, const char *p, const char *pe)
{
    // For "\*\-\*.o" the first piece is "\*" and the excluded one "\*.o": "a.c" matches, while
    // "a.o" passes the first test and is then refused by the loop.
    const char *cut = find_exclusion(p, pe);
    if (!piece_matches(s, e, p, cut))
        return false;
    while (cut < pe) {
        // Here cut stands on a "\-", so two bytes are skipped to reach the excluded piece. When no
        // further "\-" follows, cut becomes pe and the loop ends.
        const char *q = cut + 2;
        cut = find_exclusion(q, pe);
        if (piece_matches(s, e, q, cut))
            return false;
    }
    return true;
}

// Returns the slash or the terminator, never null, so callers can read the result to learn whether
// another component follows.
inline const char *component_end(const char *s)
{
    const char *slash = strchr(s, '/');
    return slash ? slash : s + strlen(s);
}

// The range p to pe leaves out the "\{" and "\}" of a repetition. A component that is not valid
// matches nothing but still takes up a position, so the indices of later ones do not shift.
struct pattern_component {
    const char *p, *pe;
    bool repeat;
    bool valid;
};

// Component i of the pattern's rest, walking from the start; at most
// TESSIK_MAX_PATTERN_COMPONENTS are looked at.
struct component_iter {
    const char *q;
    // The caller sets the starting value, because q may begin in the middle of a component, after
    // the literal prefix of the pattern, where a "\{" is not allowed.
    bool after_slash;
    bool done = false;

    bool next(pattern_component &c)
    {
        if (done)
            return false;
        const char *end = component_end(q);
        c.p = q;
        c.pe = end;
        c.valid = true;
        c.repeat = end - q >= 2 && q[0] == '\\' && q[1] == '{';
        if (c.repeat) {
            // "\{P\}" after a '/', before a '/', longer than three bytes.
            c.valid = after_slash && *end == '/' && end - q > 3 && end[-2] == '\\' && end[-1] == '}';
            c.p = q + 2;
            // The length test above keeps end - 2 from falling before q + 2. For "\{ab\}/" the
            // range is "ab".
            c.pe = c.valid ? end - 2 : q + 2;
        }
        // A pattern ending in '/' yields one more, empty component. Names are split the same way,
        // so the two empty ends meet each other.
        if (*end == '/') {
            q = end + 1;
            after_slash = true;
        } else {
            done = true;
        }
        return true;
    }
};

} // namespace

// Null unless something sets it. When set, tessik_encode2() calls it with its own arguments, and a
// true result makes that encoding return null.
bool (*tessik_encode_fails_hook)(const char *str, int len);

extern "C" {

void tessik_normalize_line(unsigned char *buffer)
{
    // Works in place: a space is written only after at least one separator byte was skipped, so dp
    // never overtakes sp. "  a \t b\n" becomes "a b"; bytes from 127 up count as separators too.
    unsigned char *sp = buffer;
    unsigned char *dp = buffer;
    bool first = true;
    while (*sp && !is_plain(*sp))
        sp++;
    while (*sp) {
        if (!first)
            *dp++ = ' ';
        first = false;
        while (is_plain(*sp))
            *dp++ = *sp++;
        while (*sp && !is_plain(*sp))
            sp++;
    }
    *dp = '\0';
}

char *tessik_read_token(struct tessik_acl_param *param)
{
    // Cuts the word off inside the caller's buffer and returns a pointer into it, so nothing is to
    // be freed. At the end of the text it returns an empty string, not null, as it does between
    // two adjacent spaces.
    char *pos = param->data;
    char *del = strchr(pos, ' ');
    if (del)
        *del++ = '\0';
    else
        del = pos + strlen(pos);
    param->data = del;
    return pos;
}

bool tessik_str_starts(char **src, const char *find)
{
    // Moves *src past the prefix only on a match, so a caller can try several prefixes in turn on
    // the same pointer.
    size_t len = strlen(find);
    if (strncmp(*src, find, len))
        return false;
    *src += len;
    return true;
}

// The keyword must also end where its item ends: "readx" or "read_all"
// is no "read".
bool tessik_permstr(const char *string, const char *keyword)
{
    size_t len = strlen(keyword);
    // A hit inside a longer word does not end the search: in "xread/read" the first "read" fails
    // the test of the byte before it and the second one passes.
    for (const char *cp = string; (cp = strstr(cp, keyword)) != nullptr; cp++) {
        if ((cp == string || cp[-1] == '/') && (cp[len] == '/' || cp[len] == ' ' || !cp[len]))
            return true;
    }
    return false;
}

// Checks exactly len bytes and needs no terminator, which lets the domain checks pass a word from
// the middle of a line. Each look ahead is therefore preceded by a test of len.
bool tessik_correct_word2(const char *string, size_t len)
{
    bool in_repetition = false;
    unsigned int components = 1;
    unsigned int component_len = 0;
    const char *const start = string;
    if (!len)
        return false;
    while (len--) {
        unsigned char c = *string++;
        // Bytes are counted, not tokens, so "\040" adds four. The count starts again after each
        // '/'.
        if (++component_len > TESSIK_MAX_PIECE_TOKENS)
            return false;
        if (c == '\\') {
            if (!len--)
                return false;
            component_len++;
            c = *string++;
            switch (c) {
            case '\\': case '+': case '?': case 'x': case 'a': case '-':
            case '*': case '@': case '$': case 'X': case 'A':
                continue;
            case '{':
                // Now string is past the '{', so string[-3] is the byte before the backslash. The
                // comparison with start comes first to keep that read inside the word; a word that
                // begins with "\{" is refused, as is a nested one.
                if (string - 3 < start || string[-3] != '/' || in_repetition)
                    return false;
                in_repetition = true;
                continue;
            case '}':
                if (!len || *string != '/' || !in_repetition)
                    return false;
                in_repetition = false;
                continue;
            default:
                // Only bytes that need an escape may have one: "\040" passes, while "\101" is
                // refused because 'A' is plain. This leaves each byte a single spelling, which the
                // matcher relies on when it compares encoded text.
                if (len < 2 || !is_byte_range(string - 1) || !needs_escape(octal_value(string - 1)))
                    return false;
                string += 2;
                len -= 2;
                component_len += 2;
                continue;
            }
        }
        if (c == '/') {
            if (in_repetition)
                return false;
            // The count starts at one for the text before the first '/', so "/a/b" has three
            // components, the first one empty.
            if (++components > TESSIK_MAX_PATTERN_COMPONENTS)
                return false;
            component_len = 0;
        } else if (!is_plain(c)) {
            return false;
        }
    }
    // A "\{" that was never closed leaves the flag set.
    return !in_repetition;
}

bool tessik_correct_word(const char *string)
{
    return tessik_correct_word2(string, strlen(string));
}

bool tessik_correct_path(const char *filename)
{
    return *filename == '/' && tessik_correct_word(filename);
}

bool tessik_domain_def(const unsigned char *buffer)
{
    if (*buffer != '<')
        return false;
    const char *cp = strchr(reinterpret_cast<const char *>(buffer), ' ');
    size_t len = cp ? static_cast<size_t>(cp - reinterpret_cast<const char *>(buffer))
                    : strlen(reinterpret_cast<const char *>(buffer));
    // Three bytes is the least that leaves something between the brackets. For "<ab> /x" len is 4,
    // and the two bytes "ab" go to the word check.
    if (len < 3 || buffer[len - 1] != '>')
        return false;
    return tessik_correct_word2(reinterpret_cast<const char *>(buffer) + 1, len - 2);
}

bool tessik_correct_domain(const unsigned char *domainname)
{
    if (!domainname || !tessik_domain_def(domainname))
        return false;
    const char *cp = strchr(reinterpret_cast<const char *>(domainname), ' ');
    while (cp) {
        const char *word = cp + 1;
        cp = strchr(word, ' ');
        size_t len = cp ? static_cast<size_t>(cp - word) : strlen(word);
        // A trailing space or two spaces in a row give an empty word, which fails because it does
        // not start with '/'.
        if (*word != '/' || !tessik_correct_word2(word, len))
            return false;
    }
    return true;
}

void tessik_print_ulong(char *buffer, int buffer_len, unsigned long value, u8 type)
{
    // The prefixes are the ones tessik_parse_ulong() recognises, so a value printed in one of the
    // three bases reads back with the same type; octal zero comes out as "00" for that reason.
    switch (type) {
    case TESSIK_VALUE_TYPE_DECIMAL:
        snprintf(buffer, buffer_len, "%lu", value);
        break;
    case TESSIK_VALUE_TYPE_OCTAL:
        snprintf(buffer, buffer_len, "0%lo", value);
        break;
    case TESSIK_VALUE_TYPE_HEXADECIMAL:
        snprintf(buffer, buffer_len, "0x%lX", value);
        break;
    default:
        snprintf(buffer, buffer_len, "type(%u)", type);
        break;
    }
}

u8 tessik_parse_ulong(unsigned long *result, char **str)
{
    const char *cp = *str;
    unsigned int base = 10;
    u8 type = TESSIK_VALUE_TYPE_DECIMAL;
    if (cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X')) {
        base = 16;
        type = TESSIK_VALUE_TYPE_HEXADECIMAL;
        // A plain "0", or "08", fits neither prefix and is read as decimal. "0x" without digits is
        // refused further down.
        cp += 2;
    } else if (cp[0] == '0' && cp[1] >= '0' && cp[1] <= '7') {
        base = 8;
        type = TESSIK_VALUE_TYPE_OCTAL;
        cp++;
    }
    unsigned long v = 0;
    const char *digits = cp;
    for (;; cp++) {
        unsigned int d;
        if (isdigit(*cp))
            d = *cp - '0';
        else if (isxdigit(*cp))
            d = (*cp | 0x20) - 'a' + 10;
        else
            break;
        // A digit too large for the base ends the number instead of failing it: "12ab" gives 12
        // and leaves *str at "ab", so the caller must look at what follows. On a failure neither
        // *str nor *result is changed.
        if (d >= base)
            break;
        // A number past the word size is no number, not a wrapped one.
        if (v > (~0UL - d) / base)
            return TESSIK_VALUE_TYPE_INVALID;
        v = v * base + d;
    }
    if (cp == digits)
        return TESSIK_VALUE_TYPE_INVALID;
    *result = v;
    *str = const_cast<char *>(cp);
    return type;
}

void tessik_fill_path_info(struct tessik_path_info *ptr)
{
    // The name must be set beforehand; all other fields written here derive from it. The walk
    // stops at the first escape that is not a literal character: "/tmp/\*.c" gives a const_len of
    // 5 and is patterned, while "/a\040b" is literal over all its 7 bytes.
    const char *name = ptr->name;
    size_t len = strlen(name);
    size_t c = 0;
    while (name[c]) {
        if (name[c] != '\\') {
            c++;
            continue;
        }
        if (name[c + 1] == '\\')
            c += 2;
        else if (is_byte_range(name + c + 1) && needs_escape(octal_value(name + c + 1)))
            c += 4;
        else
            break;
    }
    ptr->const_len = static_cast<u16>(c);
    ptr->is_dir = len && name[len - 1] == '/';
    ptr->is_patterned = c < len;
    ptr->hash = full_name_hash(reinterpret_cast<const unsigned char *>(name), len);
}

bool tessik_path_matches_pattern(const struct tessik_path_info *filename,
                                 const struct tessik_path_info *pattern)
{
    // Comparing the hashes first spares most unequal names the string comparison. Both sides need
    // tessik_fill_path_info() to have run.
    if (!pattern->is_patterned)
        return filename->hash == pattern->hash && !strcmp(filename->name, pattern->name);
    if (filename->is_dir != pattern->is_dir)
        return false;
    // The literal prefix may end inside a component, as in "/tmp/a\*"; the first round then
    // compares only the rest of that component on both sides.
    unsigned int len = pattern->const_len;
    if (strncmp(filename->name, pattern->name, len))
        return false;
    const char *f = filename->name + len;
    const char *p = pattern->name + len;

    // The components of the pattern run as a set of positions too: a
    // repeated component keeps its position and offers the next one.
    state_set cur, nxt;
    cur.clear();
    cur.set(0);
    bool after_slash = len && p[-1] == '/';
    for (;;) {
        const char *fe = component_end(f);
        nxt.clear();
        component_iter it{p, after_slash};
        pattern_component c;
        for (unsigned int i = 0; i < TESSIK_MAX_PATTERN_COMPONENTS && it.next(c); i++) {
            // With "/\{\*\}/c" and the name "/a/b/c", position 0 is the repetition and 1 is "c".
            // The sets go {0}, {0, 1}, {0, 1}, {0, 1, 2}, and 2 means all used. "/c" alone ends at
            // {0, 1} and fails, since a repetition must match at least once.
            if (!cur.test(i) || !c.valid || !component_matches(f, fe, c.p, c.pe))
                continue;
            if (c.repeat)
                nxt.set(i);
            nxt.set(i + 1);
        }
        if (nxt.empty())
            return false;
        cur = nxt;
        if (!*fe)
            break;
        f = fe + 1;
    }
    unsigned int components = 0;
    component_iter it{p, after_slash};
    pattern_component c;
    // Counts at most one past the limit, enough to recognise a pattern that is too long; the
    // return then refuses it before testing a bit.
    while (components <= TESSIK_MAX_PATTERN_COMPONENTS && it.next(c))
        components++;
    return components <= TESSIK_MAX_PATTERN_COMPONENTS && cur.test(components);
}

char *tessik_encode2(const char *str, int str_len)
{
    if (!str)
        return nullptr;
    // The pointer is read once, so the value tested is also the one called, even if the hook is
    // changed meanwhile.
    if (auto hook = READ_ONCE(tessik_encode_fails_hook); unlikely(hook) && hook(str, str_len))
        return nullptr;
    // This first pass only measures, and its choice of 2, 1 or 4 bytes must agree with the writing
    // loop below. Byte 200, for example, is written as "\310".
    int len = 0;
    for (int i = 0; i < str_len; i++) {
        unsigned char c = str[i];
        len += c == '\\' ? 2 : is_plain(c) ? 1 : 4;
    }
    // Room for the terminator, which is never written explicitly: the zeroed allocation supplies
    // it. The caller owns the buffer and frees it with kfree().
    len++;
    // Callers append "/" in place.
    char *buf = static_cast<char *>(kzalloc(len + 10, GFP_NOFS));
    if (!buf)
        return nullptr;
    char *cp = buf;
    for (int i = 0; i < str_len; i++) {
        unsigned char c = str[i];
        if (c == '\\') {
            *cp++ = '\\';
            *cp++ = '\\';
        } else if (is_plain(c)) {
            *cp++ = c;
        } else {
            *cp++ = '\\';
            *cp++ = (c >> 6) + '0';
            *cp++ = ((c >> 3) & 7) + '0';
            *cp++ = (c & 7) + '0';
        }
    }
    return buf;
}

char *tessik_encode(const char *str)
{
    return str ? tessik_encode2(str, strlen(str)) : nullptr;
}

} // extern "C"

extern "C" void tessik_convert_time(unsigned long seconds, struct tessik_time *stamp)
{
    // Days before each month, for ordinary and leap years. The thirteenth entry is the length of
    // the year, so the lookup of m + 1 stays in range for December.
    static const u16 days_before[2][13] = {
        {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
        {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
    };
    stamp->sec = seconds % 60;
    seconds /= 60;
    stamp->min = seconds % 60;
    seconds /= 60;
    stamp->hour = seconds % 24;
    unsigned long days = seconds / 24;
    u16 y = 1970;
    for (;;) {
        const unsigned int in_year = (y & 3) ? 365 : 366;
        // Leaves days as a zero-based day within year y, which is what makes the month search
        // below stop by its last entry.
        if (days < in_year)
            break;
        days -= in_year;
        y++;
    }
    const bool leap = !(y & 3);
    u8 m = 0;
    // Day 59 of an ordinary year passes 31 and 59 but not 90, so m is 2 and the result is month 3,
    // day 59 - 59 + 1 = 1.
    while (days >= days_before[leap][m + 1])
        m++;
    stamp->year = y;
    stamp->month = m + 1;
    stamp->day = days - days_before[leap][m] + 1;
}
