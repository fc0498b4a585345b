// The test image's transform pieces: an ESP type (AES-CBC with
// HMAC-SHA1-96), transport and tunnel modes for both families, and the
// keys the host peer (tools/esppeer.py) shares with the tests.
#pragma once
#include <tovra/types.h>

#define TEST_ESP_ICV_LEN 12
#define TEST_ESP_BLOCK 16

// Registers the ESP type, its protocol handlers and the modes once; 0 or
// the first registration's error.
int test_esp_register(void);
int test_modes_register(void);

// The algorithms, apart from the transform code.
struct test_esp_keys;
struct test_esp_piece {
    const void *p;
    unsigned len;
};
int test_esp_keys_new(const u8 *ekey, unsigned elen, const u8 *akey, unsigned alen,
                      struct test_esp_keys **out);
void test_esp_keys_free(struct test_esp_keys *e);
// HMAC-SHA1 of the pieces, cut to TEST_ESP_ICV_LEN bytes.
int test_esp_icv(struct test_esp_keys *e, const struct test_esp_piece *pieces, int n, u8 *out);
// In place; len a multiple of the block.
int test_esp_cbc(struct test_esp_keys *e, const u8 *iv, u8 *data, unsigned len, bool encrypt);
bool test_esp_icv_differs(const u8 *a, const u8 *b);

struct xfrm_policy;
// Inserts a case's policy into its namespace's database (which keeps its
// own reference); a refused one is destroyed. 0 or the error.
int test_policy_insert(int dir, struct xfrm_policy *pol);
