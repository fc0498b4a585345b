// DMA pools on a registered device: blocks within their boundaries and
// their device addresses, the "pools" file, reports of bad frees and busy
// destruction, and several CPUs sharing one pool.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_dma.h>
#include <tovra/dmapool.h>
#include <tovra/dma-mapping.h>
#include <tovra/platform_device.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

// A registered platform device with a 32-bit mask: pools show in its
// "pools" file.
struct pool_dev {
    ktest_fs::mounted_fs sys{"/ktdmapool", "sysfs"};
    struct platform_device *pdev;
    char path[64];
    explicit pool_dev(int id)
    {
        pdev = platform_device_alloc("ktest-dmapool", id);
        if (!pdev)
            return;
        pdev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
        pdev->dev.dma_mask = &pdev->dev.coherent_dma_mask;
        if (platform_device_add(pdev)) {
            platform_device_put(pdev);
            pdev = nullptr;
        }
        snprintf(path, sizeof(path), "/ktdmapool/devices/platform/ktest-dmapool.%d/pools", id);
    }
    ~pool_dev()
    {
        if (pdev)
            platform_device_unregister(pdev);
    }
    struct device *dev() { return &pdev->dev; }
    // The file's text, or empty when it cannot be read.
    const char *pools(char *buf, size_t n)
    {
        memset(buf, 0, n);
        if (ktest_fs::path_io(path, O_RDONLY, buf, n - 1) < 0)
            buf[0] = 0;
        return buf;
    }
};

struct block {
    void *v;
    dma_addr_t h;
};

} // namespace

KTEST(dmapool, blocks_stay_within_their_boundary)
{
    pool_dev d(1);
    KASSERT(d.pdev != nullptr);
    struct dma_pool *pool = dma_pool_create("ktest-b1024", d.dev(), 64, 0, 1024);
    KASSERT(pool != nullptr);
    constexpr int N = 150;      // 60 blocks a chunk: three chunks
    static block got[N];
    for (int i = 0; i < N; i++) {
        got[i].v = dma_pool_alloc(pool, GFP_KERNEL, &got[i].h);
        KASSERT(got[i].v != nullptr, "block %d", i);
        dma_addr_t h = got[i].h;
        KEXPECT_EQ(h, virt_to_phys(got[i].v), "block %d", i);
        KEXPECT_EQ(h / 1024, (h + 63) / 1024, "block %d at %llx", i, h);
        memset(got[i].v, i, 64);
    }
    for (int i = 0; i < N; i++) {
        const unsigned char *p = (const unsigned char *)got[i].v;
        KEXPECT(p[0] == (unsigned char)i && p[63] == (unsigned char)i, "block %d overlaps", i);
    }
    char buf[256];
    KEXPECT(strstr(d.pools(buf, sizeof(buf)), "ktest-b1024       150  192   64  3\n"), "%s", buf);

    // Freed blocks are handed out again before any chunk is added.
    for (int i = 0; i < N; i += 2)
        dma_pool_free(pool, got[i].v, got[i].h);
    for (int i = 0; i < N; i += 2) {
        dma_addr_t h;
        void *v = dma_pool_alloc(pool, GFP_KERNEL, &h);
        KEXPECT(v != nullptr);
        got[i] = { v, h };
    }
    KEXPECT(strstr(d.pools(buf, sizeof(buf)), "ktest-b1024       150  192   64  3\n"), "%s", buf);
    for (auto &b : got)
        dma_pool_free(pool, b.v, b.h);
    dma_pool_destroy(pool);
    KEXPECT_EQ(d.pools(buf, sizeof(buf))[0], 0);
}

// One pool of 64-byte blocks with two chunks and 10 blocks in use, next to
// a second pool; the file goes with the last pool.
KTEST(dmapool, pools_file_shows_every_pool_of_the_device)
{
    pool_dev d(2);
    KASSERT(d.pdev != nullptr);
    struct dma_pool *a = dma_pool_create("ktest-pool64", d.dev(), 64, 0, 0);
    struct dma_pool *b = dma_pool_create("ktest-pool-with-a-long-name-cut-here", d.dev(), 2, 0, 0);
    KASSERT(a && b);
    KEXPECT_EQ(b->size, 4u);
    KEXPECT_EQ(strlen(b->name), 31u);
    static block got[64];
    for (auto &g : got)
        KASSERT((g.v = dma_pool_alloc(a, GFP_KERNEL, &g.h)) != nullptr);
    for (int i = 10; i < 64; i++)
        dma_pool_free(a, got[i].v, got[i].h);
    char buf[512];
    d.pools(buf, sizeof(buf));
    KEXPECT(!strncmp(buf, "poolinfo - 0.1\n", 15), "%s", buf);
    KEXPECT(strstr(buf, "\nktest-pool64       10  128   64  2\n"), "%s", buf);
    KEXPECT(strstr(buf, "\nktest-pool-with-a-long-name-cut    0    0    4  0\n"), "%s", buf);

    dma_pool_destroy(b);
    KEXPECT(strstr(d.pools(buf, sizeof(buf)), "ktest-pool64"), "%s", buf);
    for (int i = 0; i < 10; i++)
        dma_pool_free(a, got[i].v, got[i].h);
    dma_pool_destroy(a);
    KEXPECT_EQ(d.pools(buf, sizeof(buf))[0], 0);

    // Refused shapes make no pool and no file.
    const size_t bad[][3] = { { 48, 3, 0 }, { 0, 0, 0 }, { 64, 0, 32 }, { 64, 0, 96 } };
    for (const auto &s : bad)
        KEXPECT(dma_pool_create("ktest-bad", d.dev(), s[0], s[1], s[2]) == nullptr,
                "%zu/%zu/%zu", s[0], s[1], s[2]);
    KEXPECT_EQ(d.pools(buf, sizeof(buf))[0], 0);
}

// A free outside every chunk is reported and ignored; destroying a pool
// whose blocks are still in use reports the chunk and leaves its memory to
// the device.
KTEST(dmapool, bad_frees_and_busy_chunks_are_reported)
{
    pool_dev d(3);
    KASSERT(d.pdev != nullptr);
    struct dma_pool *with_dev = dma_pool_create("ktest-busy", d.dev(), 128, 16, 0);
    struct dma_pool *without = dma_pool_create("ktest-nodev", nullptr, 128, 16, 0);
    KASSERT(with_dev && without);
    dma_addr_t h1, h2;
    void *v1 = dma_pool_alloc(with_dev, GFP_KERNEL, &h1);
    void *v2 = dma_pool_alloc(without, GFP_KERNEL, &h2);
    KASSERT(v1 && v2);
    KEXPECT_EQ((unsigned long)v1 % 16, 0u);

    ktest_console_capture cap;
    dma_pool_free(with_dev, v1, h1 + 4096);
    dma_pool_free(without, v2, h2 - 1);
    char busy[96];
    snprintf(busy, sizeof(busy), "dma_pool_destroy ktest-busy, %p busy", v1);
    dma_pool_destroy(with_dev);
    dma_pool_destroy(without);
    const char *text = cap.finish();
    KEXPECT(strstr(text, "ktest-dmapool.3: dma_pool_free ktest-busy,"), "%s", text);
    KEXPECT(strstr(text, "dma_pool_free ktest-nodev,"), "%s", text);
    KEXPECT(strstr(text, "(bad dma)"), "%s", text);
    KEXPECT(strstr(text, busy), "%s", text);
    KEXPECT(strstr(text, "dma_pool_destroy ktest-nodev,"), "%s", text);
    // The leaked chunk still holds what the device may write.
    memset(v1, 0x5a, 128);
}

namespace {

// Each block carries its owner's tag while held; another owner's write
// shows as a changed tag.
int share_body(struct ktest_racer *r)
{
    auto *pool = (struct dma_pool *)r->ctx;
    int bad = 0;
    block held[16];
    for (int round = 0; round < 300; round++) {
        for (int i = 0; i < 16; i++) {
            held[i].v = dma_pool_alloc(pool, GFP_KERNEL, &held[i].h);
            if (!held[i].v) {
                bad++;
                continue;
            }
            u32 tag = (u32)(r->id << 24 | round << 8 | i);
            for (int k = 0; k < 24; k++)
                ((u32 *)held[i].v)[k] = tag;
        }
        if (round % 8 == 0)
            cond_resched();
        for (int i = 0; i < 16; i++) {
            if (!held[i].v)
                continue;
            u32 tag = (u32)(r->id << 24 | round << 8 | i);
            for (int k = 0; k < 24; k++)
                if (((u32 *)held[i].v)[k] != tag) {
                    bad++;
                    break;
                }
            dma_pool_free(pool, held[i].v, held[i].h);
        }
    }
    return bad;
}

} // namespace

KTEST(dmapool, cpus_share_a_pool)
{
    pool_dev d(4);
    KASSERT(d.pdev != nullptr);
    struct dma_pool *pool = dma_pool_create("ktest-shared", d.dev(), 96, 32, 2048);
    KASSERT(pool != nullptr);
    static ktest_racer r[4];
    KASSERT(ktest_race(r, 4, share_body, pool));
    for (auto &x : r)
        KEXPECT_EQ(x.bad, 0, "thread %d", x.id);
    char buf[256];
    d.pools(buf, sizeof(buf));
    KEXPECT(strstr(buf, "ktest-shared        0 "), "%s", buf);
    dma_pool_destroy(pool);
}
