// Conditional rules: reading the boolean expressions and their rule lists,
// evaluating them and adding the enabled rules to decisions.
#include "conditional.h"
#include "policydb.h"
#include <tovra/printk.h>
#include <tovra/slab.h>

extern "C" int cond_policydb_init(struct policydb *p)
{
    p->bool_val_to_struct = nullptr;
    p->cond_list = nullptr;
    return avtab_init(&p->te_cond_avtab);
}

extern "C" int cond_init_bool_indexes(struct policydb *p)
{
    kfree(p->bool_val_to_struct);
    p->bool_val_to_struct = (cond_bool_datum **)kcalloc(p->symtab[SYM_BOOLS].nprim ?: 1,
                                                        sizeof(*p->bool_val_to_struct), GFP_KERNEL);
    return p->bool_val_to_struct ? 0 : -ENOMEM;
}

namespace {

void av_list_free(cond_av_list *l)
{
    while (l) {
        cond_av_list *next = l->next;
        kfree(l);
        l = next;
    }
}

void cond_node_free(cond_node *n)
{
    for (cond_expr *e = n->expr; e;) {
        cond_expr *next = e->next;
        kfree(e);
        e = next;
    }
    av_list_free(n->true_list);
    av_list_free(n->false_list);
    kfree(n);
}

void cond_list_destroy(cond_node *list)
{
    while (list) {
        cond_node *next = list->next;
        cond_node_free(list);
        list = next;
    }
}

// Result of the postfix expression: 1, 0, or -1 when it is not well formed.
int cond_evaluate_expr(policydb *p, cond_expr *expr)
{
    int s[COND_EXPR_MAXDEPTH];
    int sp = -1;
    for (cond_expr *e = expr; e; e = e->next) {
        switch (e->expr_type) {
        case COND_BOOL:
            if (sp == COND_EXPR_MAXDEPTH - 1)
                return -1;
            // Values are checked at load; a zero operand is refused there too.
            if (e->bool_ < 1 || e->bool_ > p->symtab[SYM_BOOLS].nprim || !p->bool_val_to_struct[e->bool_ - 1])
                return -1;
            s[++sp] = p->bool_val_to_struct[e->bool_ - 1]->state;
            break;
        case COND_NOT:
            if (sp < 0)
                return -1;
            s[sp] = !s[sp];
            break;
        case COND_OR: case COND_AND: case COND_XOR: case COND_EQ: case COND_NEQ: {
            if (sp < 1)
                return -1;
            int b = s[sp--], a = s[sp];
            switch (e->expr_type) {
            case COND_OR:  s[sp] = a || b; break;
            case COND_AND: s[sp] = a && b; break;
            case COND_XOR: s[sp] = a ^ b; break;
            case COND_EQ:  s[sp] = a == b; break;
            default:       s[sp] = a != b; break;
            }
            break;
        }
        default:
            return -1;
        }
    }
    // Exactly one value must be left: anything else has no meaning.
    return sp == 0 ? s[0] : -1;
}

void set_list(cond_av_list *l, bool on)
{
    for (; l; l = l->next) {
        if (on)
            l->node->key.specified |= AVTAB_ENABLED;
        else
            l->node->key.specified &= ~AVTAB_ENABLED;
    }
}

} // namespace

extern "C" int evaluate_cond_node(struct policydb *p, struct cond_node *node)
{
    int v = cond_evaluate_expr(p, node->expr);
    if (v == node->cur_state)
        return 0;
    node->cur_state = v;
    if (v == -1)
        pr_info("SETovra: expression result was undefined - disabling all rules.\n");
    set_list(node->true_list, v == 1);
    set_list(node->false_list, v == 0);
    return 0;
}

extern "C" int cond_insertf(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *ptr)
{
    auto *data = (cond_insertf_data *)ptr;
    policydb *p = data->p;
    if (k->specified & AVTAB_TYPE) {
        if (avtab_search(&p->te_avtab, k)) {
            pr_err("SETovra: type rule already exists outside of a conditional.\n");
            goto err;
        }
        if (data->other) {
            avtab_node *n = avtab_search_node(&p->te_cond_avtab, k);
            if (n) {
                if (avtab_search_node_next(n, k->specified)) {
                    pr_err("SETovra: too many conflicting type rules.\n");
                    goto err;
                }
                bool found = false;
                for (cond_av_list *c = data->other; c; c = c->next)
                    if (c->node == n) {
                        found = true;
                        break;
                    }
                if (!found) {
                    pr_err("SETovra: conflicting type rules.\n");
                    goto err;
                }
            }
        } else if (avtab_search(&p->te_cond_avtab, k)) {
            pr_err("SETovra: conflicting type rules when adding type rule for true.\n");
            goto err;
        }
    }
    {
        avtab_node *n = avtab_insert_nonunique(a, k, d);
        if (!n) {
            pr_err("SETovra: could not insert rule.\n");
            av_list_free(data->head);
            data->head = data->tail = nullptr;
            return -ENOMEM;
        }
        auto *cell = (cond_av_list *)kzalloc(sizeof(cond_av_list), GFP_KERNEL);
        if (!cell) {
            av_list_free(data->head);
            data->head = data->tail = nullptr;
            return -ENOMEM;
        }
        cell->node = n;
        if (data->tail)
            data->tail->next = cell;
        else
            data->head = cell;
        data->tail = cell;
        return 0;
    }
err:
    av_list_free(data->head);
    data->head = data->tail = nullptr;
    return -EINVAL;
}

namespace {

int cond_read_av_list(policydb *p, policy_file *fp, cond_av_list **ret, cond_av_list *other)
{
    *ret = nullptr;
    u32 len;
    if (read_u32s(&len, fp, 1))
        return -EINVAL;
    cond_insertf_data data = { p, other, nullptr, nullptr };
    for (u32 i = 0; i < len; i++) {
        int rc = avtab_read_item(&p->te_cond_avtab, fp, p, cond_insertf, &data);
        if (rc) {
            av_list_free(data.head);
            return rc;
        }
    }
    *ret = data.head;
    return 0;
}

int cond_read_node(policydb *p, cond_node *node, policy_file *fp)
{
    u32 buf[2];
    if (read_u32s(buf, fp, 2))
        return -EINVAL;
    node->cur_state = (int)buf[0];
    // A truth value, or undefined as the writer stores it.
    if (buf[0] > 1 && buf[0] != 0xffffffffu)
        return -EINVAL;
    u32 len = buf[1];
    cond_expr **tail = &node->expr;
    for (u32 i = 0; i < len; i++) {
        if (read_u32s(buf, fp, 2))
            return -EINVAL;
        if (buf[0] < COND_BOOL || buf[0] > COND_LAST) {
            pr_err("SETovra: conditional expressions uses unknown operator.\n");
            return -EINVAL;
        }
        if (buf[0] == COND_BOOL ? (buf[1] < 1 || buf[1] > p->symtab[SYM_BOOLS].nprim)
                                : buf[1] > p->symtab[SYM_BOOLS].nprim) {
            pr_err("SETovra: conditional expressions uses unknown bool.\n");
            return -EINVAL;
        }
        auto *e = (cond_expr *)kzalloc(sizeof(cond_expr), GFP_KERNEL);
        if (!e)
            return -ENOMEM;
        e->expr_type = buf[0];
        e->bool_ = buf[1];
        *tail = e;
        tail = &e->next;
    }
    if (int rc = cond_read_av_list(p, fp, &node->true_list, nullptr))
        return rc;
    return cond_read_av_list(p, fp, &node->false_list, node->true_list);
}

} // namespace

extern "C" int cond_read_list(struct policydb *p, struct policy_file *fp)
{
    u32 len;
    if (read_u32s(&len, fp, 1))
        return -EINVAL;
    if (int rc = avtab_alloc(&p->te_cond_avtab, p->te_avtab.nel))
        return rc;
    cond_node **tail = &p->cond_list;
    for (u32 i = 0; i < len; i++) {
        auto *node = (cond_node *)kzalloc(sizeof(cond_node), GFP_KERNEL);
        if (!node) {
            cond_list_destroy(p->cond_list);
            p->cond_list = nullptr;
            return -ENOMEM;
        }
        int rc = cond_read_node(p, node, fp);
        if (rc) {
            cond_node_free(node);
            cond_list_destroy(p->cond_list);
            p->cond_list = nullptr;
            return rc;
        }
        *tail = node;
        tail = &node->next;
    }
    return 0;
}

namespace {

int write_av_list(policydb *p, cond_av_list *l, policy_file *fp)
{
    u32 n = 0;
    for (cond_av_list *c = l; c; c = c->next)
        n++;
    if (int rc = put_entry(&n, sizeof(u32), 1, fp))
        return rc;
    for (cond_av_list *c = l; c; c = c->next)
        if (int rc = avtab_write_item(p, c->node, fp))
            return rc;
    return 0;
}

} // namespace

extern "C" int cond_write_list(struct policydb *p, struct cond_node *list, struct policy_file *fp)
{
    u32 n = 0;
    for (cond_node *c = list; c; c = c->next)
        n++;
    if (int rc = put_entry(&n, sizeof(u32), 1, fp))
        return rc;
    for (cond_node *c = list; c; c = c->next) {
        u32 ne = 0;
        for (cond_expr *e = c->expr; e; e = e->next)
            ne++;
        u32 hdr[2] = { (u32)c->cur_state, ne };
        if (int rc = put_entry(hdr, sizeof(u32), 2, fp))
            return rc;
        for (cond_expr *e = c->expr; e; e = e->next) {
            u32 b[2] = { e->expr_type, e->bool_ };
            if (int rc = put_entry(b, sizeof(u32), 2, fp))
                return rc;
        }
        if (int rc = write_av_list(p, c->true_list, fp))
            return rc;
        if (int rc = write_av_list(p, c->false_list, fp))
            return rc;
    }
    return 0;
}

extern "C" void cond_compute_av(struct avtab *ctab, struct avtab_key *key, struct av_decision *avd)
{
    if (!ctab || !key || !avd)
        return;
    for (avtab_node *n = avtab_search_node(ctab, key); n; n = avtab_search_node_next(n, key->specified)) {
        if (!(n->key.specified & AVTAB_ENABLED))
            continue;
        u16 kind = n->key.specified & ~AVTAB_ENABLED;
        if (kind == AVTAB_ALLOWED)
            avd->allowed |= n->datum.data;
        else if (kind == AVTAB_AUDITDENY)
            avd->auditdeny &= n->datum.data;
        else if (kind == AVTAB_AUDITALLOW)
            avd->auditallow |= n->datum.data;
    }
}

extern "C" void cond_policydb_destroy(struct policydb *p)
{
    kfree(p->bool_val_to_struct);
    p->bool_val_to_struct = nullptr;
    avtab_destroy(&p->te_cond_avtab);
    cond_list_destroy(p->cond_list);
    p->cond_list = nullptr;
}
