/*
 * Checks the local storage functions first with their in-memory store, then with a store installed
 * by the test. Values are read through Get, which turns the C string into a std::string and frees
 * it.
 */
#include "network/local_storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Shows a missing value as "(null)" so it can be told from an empty one.
std::string Get(const char* key)
{
    char* v = local_storage_get(key);
    std::string s = v ? v : "(null)";
    free(v);
    return s;
}

TEST(LocalStorage, InMemoryStore)
{
    EXPECT_EQ(Get("ls.absent"), "(null)");
    local_storage_set("ls.key", "one");
    EXPECT_EQ(Get("ls.key"), "one");
    local_storage_set("ls.key", "two");
    EXPECT_EQ(Get("ls.key"), "two");
    // A key may hold no value.
    local_storage_set("ls.key", nullptr);
    EXPECT_EQ(Get("ls.key"), "(null)");
    local_storage_set("ls.empty", "");
    EXPECT_EQ(Get("ls.empty"), "");

    // Every get is a copy of its own.
    local_storage_set("ls.copy", "abc");
    char* a = local_storage_get("ls.copy");
    char* b = local_storage_get("ls.copy");
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    a[0] = 'X';
    EXPECT_EQ(Get("ls.copy"), "abc");
    free(a);
    free(b);
}

class RecordingStore : public ILocalStorage {
public:
    void Set(const char* key, const char* value) override { values[key] = value ? value : "(null)"; }
    char* Get(const char* key) override
    {
        auto it = values.find(key);
        // Has to come from malloc, as strdup does, because the caller releases the result with
        // free.
        return it == values.end() ? nullptr : strdup(it->second.c_str());
    }
    std::map<std::string, std::string> values;
};

TEST(LocalStorage, InstalledStoreTakesOver)
{
    local_storage_set("ls.before", "memory");
    RecordingStore store;
    local_storage_install(&store);
    local_storage_set("DNS_A_host", "192.0.2.1,192.0.2.2");
    EXPECT_EQ(store.values["DNS_A_host"], "192.0.2.1,192.0.2.2");
    EXPECT_EQ(Get("DNS_A_host"), "192.0.2.1,192.0.2.2");
    // An installed store replaces the memory one entirely: nothing is copied over and absent keys
    // do not fall back.
    EXPECT_EQ(Get("ls.before"), "(null)");
    // The store lives on this stack frame, so it must be uninstalled before the test returns. The
    // old memory values reappear.
    local_storage_install(nullptr);
    EXPECT_EQ(Get("ls.before"), "memory");
    EXPECT_EQ(Get("DNS_A_host"), "(null)");
}

}
