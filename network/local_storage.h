// The client's small key/value store ("localStorage" of the client
// configuration) as the network layer sees it. The DNS resolver keeps the
// last good addresses of a name here. Until the client core installs its own
// store, backed by the configuration file, the values live in memory.
// Loop thread only.
#pragma once

// The store behind local_storage_set and local_storage_get.
class ILocalStorage {
public:
    // Stores a copy of value under key (value may be null); an existing
    // value is replaced. The owner of the store persists it as it sees fit.
    virtual void Set(const char* key, const char* value) = 0;
    // A malloc'ed copy of the value, or null when the key is absent or holds
    // no value. The caller frees the copy.
    virtual char* Get(const char* key) = 0;

protected:
    ~ILocalStorage() {}
};

// Installs the store that replaces the in-memory one; null goes back to the
// in-memory store. The installed store must outlive its installation.
void local_storage_install(ILocalStorage* storage);

void local_storage_set(const char* key, const char* value);
char* local_storage_get(const char* key);
