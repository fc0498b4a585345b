// The event filter language's compiler and evaluator: text to a postfix
// list, postfix to a checked and folded predicate tree, and the lock-free
// walk that judges a record. Portable: the host tests build it as it is.
#include <tovra/trace_events_filter.h>
#include <tovra/trace_events.h>
#include "trace_events_filter_internal.h"
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

extern constexpr struct filter_op filter_ops[] = {
    { OP_OR, "||", 1 },
    { OP_AND, "&&", 2 },
    { OP_GLOB, "~", 4 },
    { OP_NE, "!=", 4 },
    { OP_EQ, "==", 4 },
    { OP_LT, "<", 5 },
    { OP_LE, "<=", 5 },
    { OP_GT, ">", 5 },
    { OP_GE, ">=", 5 },
    { OP_BAND, "&", 6 },
    { OP_NONE, "OP_NONE", 0 },
    { OP_OPEN_PAREN, "(", 0 },
};

} // extern "C"

extern "C" const char *const err_text[] = {
    "No error",
    "Invalid operator",
    "Unbalanced parens",
    "Too many operands",
    "Operand too long",
    "Field not found",
    "Illegal operation for field type",
    "Illegal integer value",
    "Couldn't find or set field in one of a subsystem's events",
    "Too many terms in predicate expression",
    "Missing field name and/or value",
    "Meaningless filter expression",
    "Only 'ip' field is supported for function trace",
};

// --- Leaf functions ----------------------------------------------------------------------

namespace {

// Record fields may sit at any offset.
template <typename T>
T field_at(const void *event, int offset)
{
    T v;
    memcpy(&v, (const char *)event + offset, sizeof(v));
    return v;
}

template <typename T>
int pred_ordered(struct filter_pred *pred, void *event)
{
    T f = field_at<T>(event, pred->offset);
    T val = (T)pred->val;
    switch (pred->op) {
    case OP_LT: return f < val;
    case OP_LE: return f <= val;
    case OP_GT: return f > val;
    case OP_GE: return f >= val;
    case OP_BAND: return (f & val) != 0;
    default: return 0;
    }
}

template <typename T>
int pred_equal(struct filter_pred *pred, void *event)
{
    return (field_at<T>(event, pred->offset) == (T)pred->val) ^ pred->not_;
}

} // namespace

extern "C" {

int filter_pred_s64(struct filter_pred *p, void *e) { return pred_ordered<s64>(p, e); }
int filter_pred_u64(struct filter_pred *p, void *e) { return pred_ordered<u64>(p, e); }
int filter_pred_s32(struct filter_pred *p, void *e) { return pred_ordered<s32>(p, e); }
int filter_pred_u32(struct filter_pred *p, void *e) { return pred_ordered<u32>(p, e); }
int filter_pred_s16(struct filter_pred *p, void *e) { return pred_ordered<s16>(p, e); }
int filter_pred_u16(struct filter_pred *p, void *e) { return pred_ordered<u16>(p, e); }
int filter_pred_s8(struct filter_pred *p, void *e) { return pred_ordered<s8>(p, e); }
int filter_pred_u8(struct filter_pred *p, void *e) { return pred_ordered<u8>(p, e); }
int filter_pred_64(struct filter_pred *p, void *e) { return pred_equal<u64>(p, e); }
int filter_pred_32(struct filter_pred *p, void *e) { return pred_equal<u32>(p, e); }
int filter_pred_16(struct filter_pred *p, void *e) { return pred_equal<u16>(p, e); }
int filter_pred_8(struct filter_pred *p, void *e) { return pred_equal<u8>(p, e); }

int filter_pred_string(struct filter_pred *pred, void *event)
{
    char *addr = (char *)event + pred->offset;
    return pred->regex.match(addr, &pred->regex, pred->regex.field_len) ^ pred->not_;
}

int filter_pred_strloc(struct filter_pred *pred, void *event)
{
    u32 item = field_at<u32>(event, pred->offset);
    char *addr = (char *)event + (item & 0xffff);
    return pred->regex.match(addr, &pred->regex, (int)(item >> 16)) ^ pred->not_;
}

int filter_pred_pchar(struct filter_pred *pred, void *event)
{
    char *str = field_at<char *>(event, pred->offset);
    // A record may carry a null pointer: it matches no pattern.
    int cmp = str ? pred->regex.match(str, &pred->regex, (int)strlen(str) + 1) : 0;
    return cmp ^ pred->not_;
}

int filter_pred_none(struct filter_pred *pred, void *event)
{
    return 0;
}

// --- Match functions ---------------------------------------------------------------------
// Every one stays within the len bytes of the field, also when a fixed
// array holds no NUL.

int regex_match_full(char *str, struct regex *r, int len)
{
    return len > 0 ? strncmp(str, r->pattern, (size_t)len) == 0 : r->len == 0;
}

int regex_match_front(char *str, struct regex *r, int len)
{
    size_t slen = len > 0 ? strnlen(str, (size_t)len) : 0;
    return slen >= (size_t)r->len && memcmp(str, r->pattern, (size_t)r->len) == 0;
}

int regex_match_middle(char *str, struct regex *r, int len)
{
    size_t slen = len > 0 ? strnlen(str, (size_t)len) : 0;
    size_t plen = (size_t)r->len;
    for (size_t i = 0; i + plen <= slen; i++)
        if (memcmp(str + i, r->pattern, plen) == 0)
            return 1;
    return 0;
}

int regex_match_end(char *str, struct regex *r, int len)
{
    // Dynamic strings and pointers count their NUL; a fixed array ends at
    // its first NUL or its size.
    size_t slen;
    if (r->field_len)
        slen = strnlen(str, (size_t)len);
    else
        slen = len > 0 ? strnlen(str, (size_t)len - 1) : 0;
    size_t plen = (size_t)r->len;
    return slen >= plen && memcmp(str + slen - plen, r->pattern, plen) == 0;
}

enum regex_type filter_parse_regex(char *buff, int len, char **search, int *not_)
{
    enum regex_type type = MATCH_FULL;
    *not_ = 0;
    if (buff[0] == '!') {
        *not_ = 1;
        buff++;
        len--;
    }
    *search = buff;
    for (int i = 0; i < len; i++) {
        if (buff[i] != '*')
            continue;
        if (!i) {
            *search = buff + 1;
            type = MATCH_END_ONLY;
        } else {
            type = type == MATCH_END_ONLY ? MATCH_MIDDLE_ONLY : MATCH_FRONT_ONLY;
            buff[i] = '\0';
            break;
        }
    }
    return type;
}

int filter_assign_type(const char *type)
{
    if (strstr(type, "__data_loc") && strstr(type, "char"))
        return FILTER_DYN_STRING;
    if (strchr(type, '[') && strstr(type, "char"))
        return FILTER_STATIC_STRING;
    return FILTER_OTHER;
}

} // extern "C"

// --- Tree walks --------------------------------------------------------------------------

namespace trace_filter {

extern "C" {

int walk_pred_tree(struct filter_pred *preds, struct filter_pred *root, walk_cb cb, void *data)
{
    if (!preds)
        return -EINVAL;
    struct filter_pred *pred = root;
    enum move_type move = MOVE_DOWN;
    for (;;) {
        int err = 0;
        int ret = cb(move, pred, &err, data);
        if (ret == WALK_PRED_ABORT)
            return err;
        if (ret == WALK_PRED_DEFAULT) {
            if (move == MOVE_DOWN && pred->left != FILTER_PRED_INVALID) {
                pred = &preds[pred->left];
                continue;
            }
            if (move == MOVE_UP_FROM_LEFT) {
                pred = &preds[pred->right];
                move = MOVE_DOWN;
                continue;
            }
        }
        // To the parent.
        if (pred == root)
            return 0;
        unsigned short p = pred->parent;
        move = (p & FILTER_PRED_IS_RIGHT) ? MOVE_UP_FROM_RIGHT : MOVE_UP_FROM_LEFT;
        pred = &preds[p & ~FILTER_PRED_IS_RIGHT];
    }
}

} // extern "C"

} // namespace trace_filter

using namespace trace_filter;

namespace {

struct filter_match_preds_data {
    struct filter_pred *preds;
    int match;
    void *rec;
};

int process_ops(struct filter_pred *preds, struct filter_pred *op, void *rec)
{
    int type = op->op == OP_OR;
    int match = 0;
    for (u64 i = 0; i < op->val; i++) {
        struct filter_pred *pred = &preds[op->ops[i]];
        if (!WARN_ON_ONCE(!pred->fn))
            match = pred->fn(pred, rec);
        if (!!match == type)
            return match;
    }
    return match;
}

int filter_match_preds_cb(enum move_type move, struct filter_pred *pred, int *err, void *data)
{
    auto *d = (struct filter_match_preds_data *)data;
    switch (move) {
    case MOVE_DOWN:
        if (pred->left == FILTER_PRED_INVALID) {
            if (!WARN_ON_ONCE(!pred->fn))
                d->match = pred->fn(pred, d->rec);
            return WALK_PRED_PARENT;
        }
        if (pred->ops) {
            d->match = process_ops(d->preds, pred, d->rec);
            return WALK_PRED_PARENT;
        }
        break;
    case MOVE_UP_FROM_LEFT:
        // True decides an ||, false an &&.
        if (!!d->match == (pred->op == OP_OR))
            return WALK_PRED_PARENT;
        break;
    case MOVE_UP_FROM_RIGHT:
        break;
    }
    return WALK_PRED_DEFAULT;
}

} // namespace

extern "C" int filter_match_preds(struct event_filter *filter, void *rec)
{
    if (!filter || !READ_ONCE(filter->n_preds))
        return 1;
    struct filter_pred *root = READ_ONCE(filter->root);
    if (!root)
        return 1;
    struct filter_match_preds_data data = { READ_ONCE(filter->preds), -1, rec };
    int ret = walk_pred_tree(data.preds, root, filter_match_preds_cb, &data);
    WARN_ON(ret);
    return data.match;
}

// --- Parsing -----------------------------------------------------------------------------

namespace {

struct postfix_elt {
    int op;
    char *operand;              // NULL for an operator
};

// An operator waiting on the stack for its operands.
struct opstack_op {
    int op;
};

} // namespace

struct filter_parse_state {
    const struct filter_op *ops;
    // Both lists have room for one entry per text character and one more;
    // operands are copied into pool.
    struct opstack_op *opstack;
    int n_opstack;
    struct postfix_elt *postfix;
    int n_postfix;
    char *pool;
    int pool_used;
    int lasterr;
    int lasterr_pos;
    struct {
        char *string;
        unsigned int cnt;
        int tail;
    } infix;
    struct {
        char string[MAX_FILTER_STR_VAL];
        int pos;
        unsigned int tail;
    } operand;
};

namespace trace_filter {

extern "C" {

void parse_error(struct filter_parse_state *ps, int err, int pos)
{
    ps->lasterr = err;
    ps->lasterr_pos = pos;
}

} // extern "C"

} // namespace trace_filter

namespace {

bool filter_space(char c)
{
    unsigned char u = (unsigned char)c;
    return (u >= 0x09 && u <= 0x0d) || u == 0x20 || u == 0xa0;
}

bool is_op_char(char c)
{
    return c == '|' || c == '&' || c == '~' || c == '!' || c == '=' || c == '<' || c == '>';
}

int lookup_op(const struct filter_parse_state *ps, const char *s)
{
    for (int i = 0; strcmp(ps->ops[i].string, "OP_NONE"); i++)
        if (!strcmp(ps->ops[i].string, s))
            return ps->ops[i].id;
    return OP_NONE;
}

int op_precedence(const struct filter_parse_state *ps, int op)
{
    for (int i = 0; ps->ops[i].id != OP_OPEN_PAREN; i++)
        if (ps->ops[i].id == op)
            return ps->ops[i].precedence;
    return 0;
}

char infix_next(struct filter_parse_state *ps)
{
    if (!ps->infix.cnt)
        return 0;
    ps->infix.cnt--;
    return ps->infix.string[ps->infix.tail++];
}

char infix_peek(struct filter_parse_state *ps)
{
    return ps->infix.cnt ? ps->infix.string[ps->infix.tail] : 0;
}

int infix_get_op(struct filter_parse_state *ps, char first)
{
    char opstr[3] = { first, infix_peek(ps), 0 };
    if (opstr[1]) {
        int op = lookup_op(ps, opstr);
        if (op != OP_NONE) {
            infix_next(ps);
            return op;
        }
    }
    opstr[1] = 0;
    return lookup_op(ps, opstr);
}

void postfix_append(struct filter_parse_state *ps, int op, char *operand)
{
    ps->postfix[ps->n_postfix++] = { op, operand };
}

void postfix_append_operand(struct filter_parse_state *ps)
{
    if (!ps->operand.tail)
        return;
    char *copy = ps->pool + ps->pool_used;
    memcpy(copy, ps->operand.string, ps->operand.tail);
    copy[ps->operand.tail] = '\0';
    ps->pool_used += (int)ps->operand.tail + 1;
    postfix_append(ps, OP_NONE, copy);
    ps->operand.tail = 0;
}

int filter_parse(struct filter_parse_state *ps)
{
    bool in_string = false;
    while (ps->infix.cnt) {
        char ch = infix_next(ps);
        if (ch == '"') {
            in_string = !in_string;
            continue;
        }
        if (!in_string) {
            if (filter_space(ch))
                continue;
            if (is_op_char(ch)) {
                int op = infix_get_op(ps, ch);
                if (op == OP_NONE) {
                    parse_error(ps, FILT_ERR_INVALID_OP, 0);
                    return -EINVAL;
                }
                postfix_append_operand(ps);
                int prec = op_precedence(ps, op);
                while (ps->n_opstack &&
                       op_precedence(ps, ps->opstack[ps->n_opstack - 1].op) >= prec)
                    postfix_append(ps, ps->opstack[--ps->n_opstack].op, nullptr);
                ps->opstack[ps->n_opstack++].op = op;
                continue;
            }
            if (ch == '(') {
                ps->opstack[ps->n_opstack++].op = OP_OPEN_PAREN;
                continue;
            }
            if (ch == ')') {
                postfix_append_operand(ps);
                for (;;) {
                    if (!ps->n_opstack) {
                        parse_error(ps, FILT_ERR_UNBALANCED_PAREN, 0);
                        return -EINVAL;
                    }
                    int top = ps->opstack[--ps->n_opstack].op;
                    if (top == OP_OPEN_PAREN)
                        break;
                    postfix_append(ps, top, nullptr);
                }
                continue;
            }
        }
        if (ps->operand.tail >= MAX_FILTER_STR_VAL - 1) {
            parse_error(ps, FILT_ERR_OPERAND_TOO_LONG, 0);
            return -EINVAL;
        }
        ps->operand.string[ps->operand.tail++] = ch;
    }
    postfix_append_operand(ps);
    while (ps->n_opstack) {
        int top = ps->opstack[--ps->n_opstack].op;
        if (top == OP_OPEN_PAREN) {
            parse_error(ps, FILT_ERR_UNBALANCED_PAREN, 0);
            return -EINVAL;
        }
        postfix_append(ps, top, nullptr);
    }
    return 0;
}

// --- Building ----------------------------------------------------------------------------

bool is_legal_op(struct ftrace_event_field *field, int op)
{
    bool string = field->filter_type >= FILTER_STATIC_STRING &&
                  field->filter_type <= FILTER_PTR_STRING;
    if (string)
        return op == OP_EQ || op == OP_NE || op == OP_GLOB;
    return op != OP_GLOB;
}

filter_pred_fn_t select_comparison_fn(int op, int field_size, int field_is_signed)
{
    bool eq = op == OP_EQ || op == OP_NE;
    switch (field_size) {
    case 8: return eq ? filter_pred_64 : field_is_signed ? filter_pred_s64 : filter_pred_u64;
    case 4: return eq ? filter_pred_32 : field_is_signed ? filter_pred_s32 : filter_pred_u32;
    case 2: return eq ? filter_pred_16 : field_is_signed ? filter_pred_s16 : filter_pred_u16;
    case 1: return eq ? filter_pred_8 : field_is_signed ? filter_pred_s8 : filter_pred_u8;
    default: return nullptr;
    }
}

} // namespace

extern "C" {

static void filter_build_regex(struct filter_pred *pred)
{
    struct regex *r = &pred->regex;
    enum regex_type type = MATCH_FULL;
    int not_ = 0;
    if (pred->op == OP_GLOB) {
        char *search;
        type = filter_parse_regex(r->pattern, r->len, &search, &not_);
        r->len = (int)strlen(search);
        memmove(r->pattern, search, (size_t)r->len + 1);
    }
    switch (type) {
    case MATCH_FULL: r->match = regex_match_full; break;
    case MATCH_FRONT_ONLY: r->match = regex_match_front; break;
    case MATCH_MIDDLE_ONLY: r->match = regex_match_middle; break;
    case MATCH_END_ONLY: r->match = regex_match_end; break;
    }
    pred->not_ ^= not_;
}

} // extern "C"

namespace {

int init_pred(struct filter_parse_state *ps, struct ftrace_event_field *field,
              struct filter_pred *pred)
{
    filter_pred_fn_t fn = filter_pred_none;
    pred->offset = field->offset;
    if (!is_legal_op(field, pred->op)) {
        parse_error(ps, FILT_ERR_ILLEGAL_FIELD_OP, 0);
        return -EINVAL;
    }
    switch (field->filter_type) {
    case FILTER_STATIC_STRING:
        filter_build_regex(pred);
        fn = filter_pred_string;
        pred->regex.field_len = field->size;
        break;
    case FILTER_DYN_STRING:
        filter_build_regex(pred);
        fn = filter_pred_strloc;
        break;
    case FILTER_PTR_STRING:
        filter_build_regex(pred);
        fn = filter_pred_pchar;
        break;
    case FILTER_TRACE_FN:
        if (strcmp(field->name, "ip")) {
            parse_error(ps, FILT_ERR_IP_FIELD_ONLY, 0);
            return -EINVAL;
        }
        break;
    default: {
        int ret;
        if (field->is_signed) {
            long long v;
            ret = kstrtoll(pred->regex.pattern, 0, &v);
            pred->val = (u64)v;
        } else {
            unsigned long long v;
            ret = kstrtoull(pred->regex.pattern, 0, &v);
            pred->val = v;
        }
        if (ret) {
            parse_error(ps, FILT_ERR_ILLEGAL_INTVAL, 0);
            return -EINVAL;
        }
        fn = select_comparison_fn(pred->op, field->size, field->is_signed);
        if (!fn) {
            parse_error(ps, FILT_ERR_INVALID_OP, 0);
            return -EINVAL;
        }
        break;
    }
    }
    if (pred->op == OP_NE)
        pred->not_ ^= 1;
    pred->fn = fn;
    return 0;
}

int create_pred(struct filter_parse_state *ps, struct ftrace_event_call *call, int op,
                const char *operand1, const char *operand2, struct filter_pred *pred)
{
    memset(pred, 0, sizeof(*pred));
    pred->op = op;
    if (op == OP_AND || op == OP_OR)
        return 0;
    if (!operand1 || !operand2) {
        parse_error(ps, FILT_ERR_MISSING_FIELD, 0);
        return -EINVAL;
    }
    struct ftrace_event_field *field = trace_find_event_field(call, operand1);
    if (!field) {
        parse_error(ps, FILT_ERR_FIELD_NOT_FOUND, 0);
        return -EINVAL;
    }
    strlcpy(pred->regex.pattern, operand2, MAX_FILTER_STR_VAL);
    pred->regex.len = (int)strlen(pred->regex.pattern);
    pred->field = field;
    return init_pred(ps, field, pred);
}

struct pred_stack {
    struct filter_pred **preds;
    int index;
};

int push_pred(struct pred_stack *stack, struct filter_pred *pred)
{
    if (WARN_ON(stack->index <= 0))
        return -ENOSPC;
    stack->preds[--stack->index] = pred;
    return 0;
}

struct filter_pred *pop_pred(struct pred_stack *stack, int size)
{
    if (stack->index >= size)
        return nullptr;
    return stack->preds[stack->index++];
}

int filter_set_pred(struct event_filter *filter, int idx, struct pred_stack *stack,
                    int stack_size, struct filter_pred *src)
{
    struct filter_pred *dest = &filter->preds[idx];
    *dest = *src;
    dest->index = (unsigned short)idx;
    if (dest->op == OP_OR || dest->op == OP_AND) {
        struct filter_pred *right = pop_pred(stack, stack_size);
        struct filter_pred *left = pop_pred(stack, stack_size);
        if (!left || !right)
            return -EINVAL;
        auto foldable = [dest](struct filter_pred *child) {
            return (child->index & FILTER_PRED_FOLD) &&
                   (child->left == FILTER_PRED_INVALID || child->op == dest->op);
        };
        if (foldable(left) && foldable(right))
            dest->index |= FILTER_PRED_FOLD;
        dest->left = left->index & ~FILTER_PRED_FOLD;
        dest->right = right->index & ~FILTER_PRED_FOLD;
        left->parent = dest->index & ~FILTER_PRED_FOLD;
        right->parent = dest->index | FILTER_PRED_IS_RIGHT;
    } else {
        dest->left = FILTER_PRED_INVALID;
        dest->index |= FILTER_PRED_FOLD;
    }
    return push_pred(stack, dest);
}

int count_preds(struct filter_parse_state *ps)
{
    int n = 0;
    for (int i = 0; i < ps->n_postfix; i++)
        if (ps->postfix[i].op != OP_NONE)
            n++;
    return n;
}

int check_preds(struct filter_parse_state *ps)
{
    int n_normal = 0, n_logical = 0;
    for (int i = 0; i < ps->n_postfix; i++) {
        int op = ps->postfix[i].op;
        if (op == OP_NONE)
            continue;
        if (op == OP_AND || op == OP_OR)
            n_logical++;
        else
            n_normal++;
    }
    if (!n_normal || n_logical >= n_normal) {
        parse_error(ps, FILT_ERR_INVALID_FILTER, 0);
        return -EINVAL;
    }
    return 0;
}

struct check_pred_data {
    int count;
    int max;
};

int check_pred_tree_cb(enum move_type move, struct filter_pred *pred, int *err, void *data)
{
    auto *d = (struct check_pred_data *)data;
    if (WARN_ON(d->count++ > d->max)) {
        *err = -EINVAL;
        return WALK_PRED_ABORT;
    }
    return WALK_PRED_DEFAULT;
}

int check_pred_tree(struct event_filter *filter, struct filter_pred *root)
{
    struct check_pred_data data = { 0, filter->n_preds * 3 };
    return walk_pred_tree(filter->preds, root, check_pred_tree_cb, &data);
}

int count_leafs_cb(enum move_type move, struct filter_pred *pred, int *err, void *data)
{
    if (move == MOVE_DOWN && pred->left == FILTER_PRED_INVALID)
        (*(int *)data)++;
    return WALK_PRED_DEFAULT;
}

int count_leafs(struct filter_pred *preds, struct filter_pred *root)
{
    int count = 0;
    int ret = walk_pred_tree(preds, root, count_leafs_cb, &count);
    WARN_ON(ret);
    return count;
}

struct fold_pred_data {
    struct filter_pred *root;
    int count;
    int children;
};

int fold_pred_cb(enum move_type move, struct filter_pred *pred, int *err, void *data)
{
    auto *d = (struct fold_pred_data *)data;
    if (move == MOVE_DOWN && pred->left == FILTER_PRED_INVALID) {
        if (WARN_ON(d->count == d->children)) {
            *err = -EINVAL;
            return WALK_PRED_ABORT;
        }
        pred->index &= ~FILTER_PRED_FOLD;
        d->root->ops[d->count++] = pred->index;
    }
    return WALK_PRED_DEFAULT;
}

int fold_pred(struct filter_pred *preds, struct filter_pred *root)
{
    root->index &= ~FILTER_PRED_FOLD;
    if (root->left == FILTER_PRED_INVALID)
        return 0;
    int children = count_leafs(preds, &preds[root->left]) + count_leafs(preds, &preds[root->right]);
    root->ops = (unsigned short *)kcalloc((size_t)children, sizeof(*root->ops), GFP_KERNEL);
    if (!root->ops)
        return -ENOMEM;
    root->val = (u64)children;
    struct fold_pred_data data = { root, 0, children };
    return walk_pred_tree(preds, root, fold_pred_cb, &data);
}

int fold_pred_tree_cb(enum move_type move, struct filter_pred *pred, int *err, void *data)
{
    auto *preds = (struct filter_pred *)data;
    if (move != MOVE_DOWN || !(pred->index & FILTER_PRED_FOLD))
        return WALK_PRED_DEFAULT;
    *err = fold_pred(preds, pred);
    if (*err)
        return WALK_PRED_ABORT;
    // The folded subtree is not entered.
    return WALK_PRED_PARENT;
}

int fold_pred_tree(struct event_filter *filter, struct filter_pred *root)
{
    return walk_pred_tree(filter->preds, root, fold_pred_tree_cb, filter->preds);
}

void free_preds(struct event_filter *filter)
{
    if (filter->preds) {
        for (int i = 0; i < filter->a_preds; i++)
            kfree(filter->preds[i].ops);
        kfree(filter->preds);
        filter->preds = nullptr;
    }
    filter->a_preds = 0;
    filter->n_preds = 0;
}

} // namespace

namespace trace_filter {

void free_filter(struct event_filter *filter)
{
    if (!filter)
        return;
    free_preds(filter);
    kfree(filter->filter_string);
    kfree(filter);
}

extern "C" {

int replace_preds(struct ftrace_event_call *call, struct event_filter *filter,
                  struct filter_parse_state *ps, bool dry_run)
{
    int n_preds = count_preds(ps);
    if (n_preds >= MAX_FILTER_PRED) {
        parse_error(ps, FILT_ERR_TOO_MANY_PREDS, 0);
        return -ENOSPC;
    }
    if (int err = check_preds(ps))
        return err;

    struct pred_stack stack = { nullptr, 0 };
    if (!dry_run) {
        stack.preds = (struct filter_pred **)kcalloc((size_t)n_preds + 1, sizeof(*stack.preds),
                                                     GFP_KERNEL);
        if (!stack.preds)
            return -ENOMEM;
        stack.index = n_preds;
        free_preds(filter);
        filter->preds = (struct filter_pred *)kcalloc((size_t)n_preds, sizeof(*filter->preds),
                                                      GFP_KERNEL);
        if (!filter->preds) {
            kfree(stack.preds);
            return -ENOMEM;
        }
        for (int i = 0; i < n_preds; i++)
            filter->preds[i].fn = filter_pred_none;
        filter->a_preds = n_preds;
        filter->n_preds = 0;
    }

    int err = 0;
    const char *operand1 = nullptr, *operand2 = nullptr;
    int made = 0;
    // Subtrees the stack would hold: a dry run refuses what the build would,
    // as comparisons side by side without a joining && or || ("(a == 1)(b
    // == 2)"), which the operator counts let through.
    int depth = 0;
    struct filter_pred scratch;
    for (int i = 0; i < ps->n_postfix && !err; i++) {
        const struct postfix_elt *elt = &ps->postfix[i];
        if (elt->op == OP_NONE) {
            if (!operand1) {
                operand1 = elt->operand;
            } else if (!operand2) {
                operand2 = elt->operand;
            } else {
                parse_error(ps, FILT_ERR_TOO_MANY_OPERANDS, 0);
                err = -EINVAL;
            }
            continue;
        }
        if (WARN_ON(made++ >= MAX_FILTER_PRED)) {
            parse_error(ps, FILT_ERR_TOO_MANY_PREDS, 0);
            err = -ENOSPC;
            break;
        }
        err = create_pred(ps, call, elt->op, operand1, operand2, &scratch);
        if (!err) {
            bool logical = elt->op == OP_AND || elt->op == OP_OR;
            if (logical && depth < 2) {
                parse_error(ps, FILT_ERR_INVALID_FILTER, 0);
                err = -EINVAL;
            }
            depth += logical ? -1 : 1;
        }
        if (!err && !dry_run) {
            if (WARN_ON(filter->n_preds >= filter->a_preds)) {
                parse_error(ps, FILT_ERR_TOO_MANY_PREDS, 0);
                err = -ENOSPC;
            } else {
                err = filter_set_pred(filter, filter->n_preds, &stack, n_preds, &scratch);
                if (!err)
                    filter->n_preds++;
            }
        }
        operand1 = operand2 = nullptr;
    }

    if (!err && depth != 1) {
        parse_error(ps, FILT_ERR_INVALID_FILTER, 0);
        err = -EINVAL;
    }
    if (!err && !dry_run) {
        struct filter_pred *root = pop_pred(&stack, n_preds);
        if (!root) {
            err = -EINVAL;
        } else if (WARN_ON(pop_pred(&stack, n_preds))) {
            err = -EINVAL;
        } else {
            err = check_pred_tree(filter, root);
            if (!err)
                err = fold_pred_tree(filter, root);
            if (!err)
                WRITE_ONCE(filter->root, root);
        }
    }
    if (err == -EINVAL && !ps->lasterr)
        parse_error(ps, FILT_ERR_INVALID_FILTER, 0);
    kfree(stack.preds);
    return err;
}

void append_filter_err(struct filter_parse_state *ps, struct event_filter *filter)
{
    char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    if (!buf)
        return;
    int pos = ps->lasterr_pos;
    if (pos > 3968)
        pos = 0;
    memset(buf, ' ', (size_t)pos);
    buf[pos] = '^';
    snprintf(buf + pos + 1, PAGE_SIZE - (size_t)pos - 1, "\nparse_error: %s\n",
             err_text[ps->lasterr]);
    size_t old = filter->filter_string ? strlen(filter->filter_string) : 0;
    size_t add = strlen(buf);
    char *text = (char *)kmalloc(old + 1 + add + 1, GFP_KERNEL);
    if (text) {
        if (old)
            memcpy(text, filter->filter_string, old);
        text[old] = '\n';
        memcpy(text + old + 1, buf, add + 1);
        kfree(filter->filter_string);
        filter->filter_string = text;
    }
    kfree(buf);
}

void create_filter_finish(struct filter_parse_state *ps)
{
    if (!ps)
        return;
    kfree(ps->opstack);
    kfree(ps->postfix);
    kfree(ps->pool);
    kfree(ps);
}

int create_filter_start(char *filter_str, bool set_str, struct filter_parse_state **psp,
                        struct event_filter **filterp)
{
    struct event_filter *filter = (struct event_filter *)kzalloc(sizeof(struct event_filter), GFP_KERNEL);
    if (filter && set_str) {
        filter->filter_string = kstrdup(filter_str, GFP_KERNEL);
        if (!filter->filter_string) {
            kfree(filter);
            filter = nullptr;
        }
    }
    struct filter_parse_state *ps = (struct filter_parse_state *)kzalloc(sizeof(struct filter_parse_state), GFP_KERNEL);
    size_t len = strlen(filter_str);
    if (ps) {
        ps->opstack =
            (struct opstack_op *)kmalloc_array(len + 1, sizeof(struct opstack_op), GFP_KERNEL);
        ps->postfix = (struct postfix_elt *)kmalloc_array(len + 1, sizeof(struct postfix_elt),
                                                         GFP_KERNEL);
        ps->pool = (char *)kmalloc(2 * len + 2, GFP_KERNEL);
    }
    if (!filter || !ps || !ps->opstack || !ps->postfix || !ps->pool) {
        free_filter(filter);
        create_filter_finish(ps);
        return -ENOMEM;
    }
    *filterp = filter;
    *psp = ps;
    ps->ops = filter_ops;
    ps->infix.string = filter_str;
    ps->infix.cnt = (unsigned int)len;
    int err = filter_parse(ps);
    if (err && set_str)
        append_filter_err(ps, filter);
    return err;
}

int create_filter(struct ftrace_event_call *call, char *filter_str, bool set_str,
                  struct event_filter **filterp)
{
    struct event_filter *filter = nullptr;
    struct filter_parse_state *ps = nullptr;
    int err = create_filter_start(filter_str, set_str, &ps, &filter);
    if (!err) {
        err = replace_preds(call, filter, ps, false);
        if (err && set_str)
            append_filter_err(ps, filter);
    }
    create_filter_finish(ps);
    *filterp = filter;
    return err;
}

} // extern "C"

} // namespace trace_filter

extern "C" int create_event_filter(struct ftrace_event_call *call, char *filter_str, bool set_str,
                                   struct event_filter **filterp)
{
    return create_filter(call, filter_str, set_str, filterp);
}

extern "C" void free_event_filter(struct event_filter *filter)
{
    free_filter(filter);
}
