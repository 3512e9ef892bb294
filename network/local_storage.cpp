/*
 * Stores string values by key, in the installed storage if there is one and otherwise in a map in
 * memory. The free functions choose the target on each call, so values do not move along when the
 * storage is switched.
 */
#include "network/local_storage.h"

#include <map>
#include <string>

#include "runtime/time_helpers.h"

namespace {

class MemoryStorage : public ILocalStorage {
public:
    void Set(const char* key, const char* value) override
    {
        if (!key) return;
        Value& v = values[key];
        // A null value keeps the key but marks it absent, so Get returns null, whereas an empty
        // string stays a real value.
        v.present = value != nullptr;
        v.text = value ? value : "";
    }

    char* Get(const char* key) override
    {
        if (!key) return nullptr;
        auto it = values.find(key);
        if (it == values.end() || !it->second.present) return nullptr;
        // The caller gets its own copy, unaffected by later Set calls.
        return string_dup(it->second.text.c_str());
    }

private:
    struct Value {
        bool present = false;
        std::string text;
    };
    std::map<std::string, Value> values;
};

MemoryStorage& Memory()
{
    // Never destroyed: a resolver may still write while static objects of
    // other units are torn down.
    static MemoryStorage* memory = new MemoryStorage();
    return *memory;
}

ILocalStorage* installed = nullptr;

ILocalStorage& Current()
{
    return installed ? *installed : static_cast<ILocalStorage&>(Memory());
}

}

void local_storage_install(ILocalStorage* storage)
{
    // Only the pointer is kept; null switches back to the memory map.
    installed = storage;
}

void local_storage_set(const char* key, const char* value)
{
    Current().Set(key, value);
}

char* local_storage_get(const char* key)
{
    return Current().Get(key);
}
