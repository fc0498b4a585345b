// Balloon pages made movable. A page in the balloon has the balloon mapping,
// no flags and one reference; isolating it for migration adds a second one.
// The page lock with that count test keeps a page from being isolated twice
// or isolated while the driver takes it out of the balloon.
#include <tovra/balloon_compaction.h>
#include <tovra/fs_inode.h>
#include <tovra/pagemap.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/panic.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" {

struct balloon_dev_info *balloon_devinfo_alloc(void *balloon_dev_descriptor)
{
    auto *b_dev_info = (struct balloon_dev_info *)kmalloc(sizeof(struct balloon_dev_info),
                                                          GFP_KERNEL);
    if (!b_dev_info)
        return (struct balloon_dev_info *)ERR_PTR(-ENOMEM);
    b_dev_info->balloon_device = balloon_dev_descriptor;
    b_dev_info->mapping = nullptr;
    b_dev_info->isolated_pages = 0;
    spin_lock_init(&b_dev_info->pages_lock);
    INIT_LIST_HEAD(&b_dev_info->pages);
    return b_dev_info;
}
EXPORT_SYMBOL_GPL(balloon_devinfo_alloc);

struct address_space *balloon_mapping_alloc(struct balloon_dev_info *b_dev_info,
                                            const struct address_space_operations *a_ops)
{
    auto *mapping = (struct address_space *)kmalloc(sizeof(struct address_space), GFP_KERNEL);
    if (!mapping)
        return (struct address_space *)ERR_PTR(-ENOMEM);
    memset(mapping, 0, sizeof(*mapping));
    address_space_init_once(mapping);
    set_bit(AS_BALLOON_MAP, &mapping->flags);
    mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE);
    mapping->a_ops = a_ops;
    mapping->private_data = b_dev_info;
    b_dev_info->mapping = mapping;
    return mapping;
}
EXPORT_SYMBOL_GPL(balloon_mapping_alloc);

void balloon_mapping_free(struct address_space *balloon_mapping)
{
    kfree(balloon_mapping);
}
EXPORT_SYMBOL_GPL(balloon_mapping_free);

static struct balloon_dev_info *balloon_page_device(struct page *page)
{
    struct address_space *mapping = page->mapping;
    return mapping ? (struct balloon_dev_info *)mapping->private_data : nullptr;
}

struct page *balloon_page_enqueue(struct balloon_dev_info *b_dev_info)
{
    struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_NOMEMALLOC | __GFP_NORETRY);
    if (!page)
        return nullptr;
    // Nobody else knows the page yet.
    BUG_ON(!trylock_page(page));
    {
        spin_guard g(&b_dev_info->pages_lock);
        page->mapping = b_dev_info->mapping;
        list_add(&page->lru, &b_dev_info->pages);
    }
    unlock_page(page);
    return page;
}
EXPORT_SYMBOL_GPL(balloon_page_enqueue);

struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info)
{
    bool dequeued = false;
    struct page *page = nullptr, *t;
    {
        spin_guard g(&b_dev_info->pages_lock);
        list_for_each_entry_safe(page, t, &b_dev_info->pages, lru) {
            // A locked page is being isolated or put back: try the next.
            if (!trylock_page(page))
                continue;
            // The reference keeps compaction from isolating it any more.
            get_page(page);
            page->mapping = nullptr;
            list_del(&page->lru);
            unlock_page(page);
            dequeued = true;
            break;
        }
    }
    if (dequeued)
        return page;
    // Nothing isolated and nothing listed: the driver asked for more pages
    // than it put in.
    {
        spin_guard g(&b_dev_info->pages_lock);
        if (list_empty(&b_dev_info->pages) && !b_dev_info->isolated_pages)
            panic("balloon: dequeue from an empty balloon");
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(balloon_page_dequeue);

bool balloon_page_isolate(struct page *page)
{
    if (!get_page_unless_zero(page))
        return false;
    if (trylock_page(page)) {
        // Still a balloon page, and nobody but the balloon and us holds it.
        if (__is_movable_balloon_page(page) && page_count(page) == 2) {
            struct balloon_dev_info *b_dev_info = balloon_page_device(page);
            {
                spin_guard g(&b_dev_info->pages_lock);
                list_del(&page->lru);
                b_dev_info->isolated_pages++;
            }
            unlock_page(page);
            return true;
        }
        unlock_page(page);
    }
    put_page(page);
    return false;
}

void balloon_page_putback(struct page *page)
{
    lock_page(page);
    if (__is_movable_balloon_page(page)) {
        struct balloon_dev_info *b_dev_info = balloon_page_device(page);
        {
            spin_guard g(&b_dev_info->pages_lock);
            list_add(&page->lru, &b_dev_info->pages);
            b_dev_info->isolated_pages--;
        }
        put_page(page);
    } else {
        WARN_ON(1);
        dump_page(page, "not movable balloon page");
    }
    unlock_page(page);
}

int balloon_page_migrate(struct page *newpage, struct page *page, enum migrate_mode mode)
{
    // Only the migration knows the new page.
    BUG_ON(!trylock_page(newpage));
    int rc = -EAGAIN;
    if (WARN_ON(!__is_movable_balloon_page(page))) {
        dump_page(page, "not movable balloon page");
    } else {
        struct address_space *mapping = page->mapping;
        if (mapping && mapping->a_ops->migratepage)
            rc = mapping->a_ops->migratepage(mapping, newpage, page, mode);
    }
    unlock_page(newpage);
    return rc;
}

} // extern "C"
