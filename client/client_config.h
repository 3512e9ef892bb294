// The client's persistent settings: one table of typed items that reads and
// writes the JSON document kept in "config.json".
//
// Local items are plain values the client sets itself. Administrator items
// also carry "set" (the user chose the value) and "force" (the administrator
// forces it). "localStorage" is the key/value store behind local_storage_get
// and local_storage_set.
//
// Loop thread only.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "runtime/int_types.h"

// The kinds of member a setting takes, as the person is told them.
extern const char CLIENT_CONFIG_KIND_STRING[];
extern const char CLIENT_CONFIG_KIND_NUMBER[];
extern const char CLIENT_CONFIG_KIND_BOOL[];
extern const char CLIENT_CONFIG_KIND_OBJECT[];
extern const char CLIENT_CONFIG_KIND_ARRAY[];
// An administrator item's object: fits what CLIENT_CONFIG_KIND_OBJECT does.
extern const char CLIENT_CONFIG_KIND_SETTING[];

class json_io;
class IClientConfigItem;
class IClientConfigItems;

// Where a document being read comes from; it decides what it may change.
enum ClientConfigSource {
    CONFIG_FROM_FILE,    // the stored file: everything, "force" is not read back
    CONFIG_FROM_ADMIN,   // launcher settings of the administrator: may force
    CONFIG_FROM_PAGE,    // a settings page: administrator items only, as the user's choice
};

// Told about every change of one item.
class UClientConfigItem {
public:
    virtual void ClientConfigItemChanged(IClientConfigItem* item) = 0;

protected:
    ~UClientConfigItem() {}
};

// Told about every change of the table (each one asks for a write).
class UClientConfigItems {
public:
    virtual void ClientConfigItemsChanged() = 0;
    // A member of the item's name with a value the item cannot take; what
    // says the member, its value, why it is refused and that the item keeps
    // its value.
    virtual void ClientConfigItemRefused(IClientConfigItem* item, const std::string& what, ClientConfigSource source)
    {
        (void)item;
        (void)what;
        (void)source;
    }
    // A member of the file of another kind than the item takes (a number
    // where a text belongs, a value where an object does): its name, the
    // member that holds it (or null), the kind it should be and the kind
    // it is. The item keeps its value.
    virtual void ClientConfigItemMistyped(const char* name, const char* within, const char* wanted, const char* kind)
    {
        (void)name;
        (void)within;
        (void)wanted;
        (void)kind;
    }

protected:
    ~UClientConfigItems() {}
};

// Builds a document while keeping count of its encoded size, so that a
// document that would not fit in what a reader accepts is cut short on
// purpose rather than by chance.
class ClientConfigWriter {
public:
    ClientConfigWriter(json_io* json, size_t sizeLimit);
    ~ClientConfigWriter();
    ClientConfigWriter(const ClientConfigWriter&) = delete;
    ClientConfigWriter& operator=(const ClientConfigWriter&) = delete;

    // Each returns the new node, or JSON_ID_NONE (nothing written) when it
    // would pass the size limit less the reserve, or the node table is full.
    uint16 Object(uint16 parent, const char* name, size_t reserve = 0);
    uint16 Array(uint16 parent, const char* name, size_t reserve = 0);
    uint16 String(uint16 parent, const char* name, const char* text, size_t reserve = 0);
    uint16 Bool(uint16 parent, const char* name, bool value);
    uint16 Int(uint16 parent, const char* name, int value);
    uint16 Unsigned(uint16 parent, const char* name, unsigned value);
    // Free node slots left in the table.
    unsigned NodesLeft() const;

    json_io* json;
    // Upper bound of the encoded size so far.
    size_t size = 2;

private:
    bool Room(const char* name, const char* text, size_t reserve, size_t* cost) const;
    char* Scratch();

    size_t sizeLimit;
    char* scratch;
    char* cursor;
    char* scratchEnd;
};

class IClientConfigItem {
public:
    IClientConfigItem(IClientConfigItems* table, const char* name, UClientConfigItem* user, bool admin);
    virtual ~IClientConfigItem();
    IClientConfigItem(const IClientConfigItem&) = delete;
    IClientConfigItem& operator=(const IClientConfigItem&) = delete;

    const char* Name() const { return name.c_str(); }
    virtual void Write(ClientConfigWriter* writer, uint16 parent) = 0;
    // Reads the item's member of node; returns true when it changed the
    // item (the users are then told).
    virtual bool Read(json_io* json, uint16 node, ClientConfigSource source) = 0;
    // Tells the item's user (after a read).
    void NotifyUser()
    {
        if (user) user->ClientConfigItemChanged(this);
    }

protected:
    void Changed();

    IClientConfigItems* table;
    std::string name;
    UClientConfigItem* user;
};

// ----------------------------------------------------------- local items

class IClientConfigBool : public IClientConfigItem {
public:
    IClientConfigBool(IClientConfigItems* table, const char* name, UClientConfigItem* user, bool value = false);
    void Set(bool v);
    bool Get() const { return value; }
    void Write(ClientConfigWriter* writer, uint16 parent) override;
    bool Read(json_io* json, uint16 node, ClientConfigSource source) override;

private:
    bool value;
};

class IClientConfigInt : public IClientConfigItem {
public:
    IClientConfigInt(IClientConfigItems* table, const char* name, UClientConfigItem* user, int value = 0);
    void Set(int v);
    int Get() const { return value; }
    void Write(ClientConfigWriter* writer, uint16 parent) override;
    bool Read(json_io* json, uint16 node, ClientConfigSource source) override;

private:
    int value;
};

class IClientConfigString : public IClientConfigItem {
public:
    IClientConfigString(IClientConfigItems* table, const char* name, UClientConfigItem* user);
    // Null: no value (no member in the file).
    void Set(const char* v);
    const char* Get() const { return present ? value.c_str() : nullptr; }
    // Replaces the value without telling anyone (a passing copy).
    void Replace(bool p, const std::string& v)
    {
        present = p;
        value = v;
    }
    void Write(ClientConfigWriter* writer, uint16 parent) override;
    bool Read(json_io* json, uint16 node, ClientConfigSource source) override;

private:
    bool present = false;
    std::string value;
};

class IClientConfigKeyValueStore : public IClientConfigItem {
public:
    IClientConfigKeyValueStore(IClientConfigItems* table, const char* name, UClientConfigItem* user);
    // Null value: the key is kept without a value (and not written).
    void SetValue(const char* key, const char* value);
    // The value, or null when the key is absent or has no value.
    const char* GetValue(const char* key) const;
    // Replaces the value of a present key without telling anyone.
    void ReplaceValue(const char* key, const std::string& value)
    {
        auto it = entries.find(key);
        if (it != entries.end() && it->second.present) it->second.value = value;
    }
    void Write(ClientConfigWriter* writer, uint16 parent) override;
    bool Read(json_io* json, uint16 node, ClientConfigSource source) override;

private:
    struct Entry {
        bool present;
        std::string value;
    };
    std::map<std::string, Entry> entries;
};

// ---------------------------------------------------- administrator items

class IClientConfigAdminItem : public IClientConfigItem {
public:
    IClientConfigAdminItem(IClientConfigItems* table, const char* name, UClientConfigItem* user);
    bool IsSet() const { return set; }
    bool IsForced() const { return force; }
    void Write(ClientConfigWriter* writer, uint16 parent) override;
    // The set/force rules; the value itself through ReadValue.
    bool Read(json_io* json, uint16 node, ClientConfigSource source) override;

protected:
    // A user's Set: ignored while forced.
    bool UserSet();
    virtual void WriteValue(ClientConfigWriter* writer, uint16 object) = 0;
    // Reads "value" (and siblings) of the item's object; false leaves the
    // value as it was (absent or unusable).
    virtual bool ReadValue(json_io* json, uint16 object, ClientConfigSource source) = 0;
    // The kind of "value" the item takes (a CLIENT_CONFIG_KIND text).
    virtual const char* ValueKind() const = 0;
    // Whether the object's "value", when there is one, is of that kind.
    bool ValueFits(json_io* json, uint16 object, ClientConfigSource source);
    // Whether the "value" of a fitting kind is one the item can take (a name
    // of its table, hexadecimal digits, a number in its range); one it cannot
    // is told to the table's user, as unusable from the file and as refused
    // from elsewhere. Numbers from other sources are judged by ReadValue.
    virtual bool ValueUsable(json_io*, uint16, ClientConfigSource) { return true; }

    bool set = false;
    bool force = false;
    // The administrator's last "force" was of another kind, and was said.
    bool forceMistypedSaid = false;
};

class IClientConfigAdminBool : public IClientConfigAdminItem {
public:
    IClientConfigAdminBool(IClientConfigItems* table, const char* name, UClientConfigItem* user);
    void Set(bool v);
    bool Get() const { return value; }

protected:
    void WriteValue(ClientConfigWriter* writer, uint16 object) override;
    bool ReadValue(json_io* json, uint16 object, ClientConfigSource source) override;
    const char* ValueKind() const override { return CLIENT_CONFIG_KIND_BOOL; }

private:
    bool value = false;
};

struct ClientConfigEnumName {
    int value;
    const char* name;   // null ends the table; its value is the default
};

class IClientConfigAdminEnum : public IClientConfigAdminItem {
public:
    IClientConfigAdminEnum(IClientConfigItems* table, const char* name, UClientConfigItem* user,
                           const ClientConfigEnumName* names);
    void Set(int v);
    int Get() const { return value; }

protected:
    void WriteValue(ClientConfigWriter* writer, uint16 object) override;
    bool ReadValue(json_io* json, uint16 object, ClientConfigSource source) override;
    const char* ValueKind() const override { return CLIENT_CONFIG_KIND_STRING; }
    bool ValueUsable(json_io* json, uint16 object, ClientConfigSource source) override;

private:
    int Default() const;
    const ClientConfigEnumName* names;
    int value;
};

class IClientConfigAdminUnsigned : public IClientConfigAdminItem {
public:
    IClientConfigAdminUnsigned(IClientConfigItems* table, const char* name, UClientConfigItem* user,
                               unsigned value);
    void Set(unsigned v);
    unsigned Get() const { return value; }

protected:
    void WriteValue(ClientConfigWriter* writer, uint16 object) override;
    bool ReadValue(json_io* json, uint16 object, ClientConfigSource source) override;
    const char* ValueKind() const override { return CLIENT_CONFIG_KIND_NUMBER; }
    bool ValueUsable(json_io* json, uint16 object, ClientConfigSource source) override;

private:
    unsigned value;
};

class IClientConfigAdminString : public IClientConfigAdminItem {
public:
    // value null: none.
    IClientConfigAdminString(IClientConfigItems* table, const char* name, UClientConfigItem* user,
                             const char* value);
    void Set(const char* v);
    const char* Get() const { return present ? value.c_str() : nullptr; }

protected:
    void WriteValue(ClientConfigWriter* writer, uint16 object) override;
    bool ReadValue(json_io* json, uint16 object, ClientConfigSource source) override;
    const char* ValueKind() const override { return CLIENT_CONFIG_KIND_STRING; }

    bool present;
    std::string value;
};

class IClientConfigAdminHotkey : public IClientConfigAdminString {
public:
    IClientConfigAdminHotkey(IClientConfigItems* table, const char* name, UClientConfigItem* user);
    const char* GetAppLink() const { return appLinkPresent ? appLink.c_str() : nullptr; }

protected:
    void WriteValue(ClientConfigWriter* writer, uint16 object) override;
    bool ReadValue(json_io* json, uint16 object, ClientConfigSource source) override;

private:
    bool appLinkPresent = false;
    std::string appLink;
};

// 64 bits written as 16 lower-case hexadecimal digits.
class IClientConfigLocalUlong64 : public IClientConfigAdminItem {
public:
    IClientConfigLocalUlong64(IClientConfigItems* table, const char* name, UClientConfigItem* user);
    void Set(uint64 v);
    uint64 Get() const { return value; }
    // Replaces the value without counting as the user's choice (a mask).
    void Replace(uint64 v) { value = v; }
    // The bits a value of the file may have (all by default): one with
    // others is said, and only these bits of it are taken.
    void SetKnown(uint64 mask) { known = mask; }

protected:
    void WriteValue(ClientConfigWriter* writer, uint16 object) override;
    bool ReadValue(json_io* json, uint16 object, ClientConfigSource source) override;
    const char* ValueKind() const override { return CLIENT_CONFIG_KIND_STRING; }
    bool ValueUsable(json_io* json, uint16 object, ClientConfigSource source) override;

private:
    uint64 value = 0;
    uint64 known = ~0ULL;
    char text[17];
};

// ------------------------------------------------------------- the table

class IClientConfigItems {
public:
    explicit IClientConfigItems(UClientConfigItems* user);
    ~IClientConfigItems();

    // Every local item in ascending name order, then every administrator item.
    // skip: null-ended list of items left out (or null).
    void Write(ClientConfigWriter* writer, uint16 parent, IClientConfigItem* const* skip = nullptr);
    // The items named in node (an object). A name given twice counts once:
    // the first member wins.
    void Read(json_io* json, uint16 node, ClientConfigSource source);
    IClientConfigItem* Find(const char* name) const;

    void Add(IClientConfigItem* item, bool admin);
    void Remove(IClientConfigItem* item);
    void Changed() { user->ClientConfigItemsChanged(); }
    // An item's refusal of the unquoted value text (why: what is wrong with
    // it; kept: the item's value, as text), for the table's user; one of the
    // administrator's settings once until a value of it is taken
    // (AdminValueTaken).
    void Refused(IClientConfigItem* item, const char* text, const std::string& why, const std::string& kept,
                 ClientConfigSource source);
    void AdminValueTaken(IClientConfigItem* item);
    // Checks that the member name of node (the first of the name) is of the
    // kind wanted (one of the CLIENT_CONFIG_KIND texts); true when it is or
    // when there is none. A member of another kind read from the file is
    // told to the table's user (within: the enclosing member, or null), and
    // so is one of the administrator's settings, once until it comes of its
    // kind again.
    bool KindFits(IClientConfigItem* item, json_io* json, uint16 node, const char* name, const char* wanted,
                  const char* within, ClientConfigSource source);
    // A "force" of another kind (kind: what it is) in the administrator's
    // settings, which does not force the item: told to the table's user in
    // the words the file's gets.
    void ForceMistyped(IClientConfigItem* item, const char* kind);
    // The "force" member of a setting's object (name) in the file: anything
    // but false (or true beside "set": false where savedForced, as the
    // program writes a setting the administrator forced) is told to the
    // table's user, as a member of the wrong kind is; it forces nothing
    // either way.
    void ForceInFile(const char* name, json_io* json, uint16 object, bool savedForced);
    // A member of the file of the right kind whose content the item cannot
    // use: told to the table's user as a member of the wrong kind is, with
    // what it should be (wanted) and what it is (value, as written).
    void Unusable(const char* name, const char* within, const std::string& wanted, const std::string& value,
                  ClientConfigSource source);

private:
    UClientConfigItems* user;
    // What was said of a member of another kind in the administrator's
    // settings, by setting (and member within it).
    std::map<std::string, std::string> adminMistypedSaid;
    // What was said of a value of the administrator's settings that its
    // setting cannot take, by setting.
    std::map<std::string, std::string> adminRefusedSaid;
    std::map<std::string, IClientConfigItem*> local;
    std::map<std::string, IClientConfigItem*> admin;
};

// A whole number of a setting from text, the unquoted value of a member:
// decimal as JSON writes it (60000, 6E4 and 60000.0 alike) or hexadecimal
// after 0x. False for null text (no such member) and, with why saying what
// is wrong, for no number, a number with a fraction or one outside
// [min, max]: cut to a whole number it would set what nobody wrote.
bool ClientConfigWholeNumber(const char* text, long long min, long long max, long long* out, std::string* why);

// What the member name of node (the first of that name) is, as a person
// names it ("a string", "a number", "true", "null", "an object", ...), and
// whether it is of the kind wanted; null when node has no such member.
const char* ClientConfigMemberKind(json_io* json, uint16 node, const char* name, const char* wanted, bool* fits);
// What a node of the given type, flags and value text is, named as above.
const char* ClientConfigNodeKind(uint8 type, uint8 flags, const char* value);
// A text as it stands in a JSON document, in double quotes, cut after 64
// characters: to show a person the value that is not taken.
std::string ClientConfigQuoted(const char* text);
// What a whole-number setting of [min, max] should be, as a person is told.
std::string ClientConfigWholeNumberWanted(long long min, long long max);

// Strings longer than this from a settings page are refused.
constexpr size_t CLIENT_CONFIG_MAX_PAGE_STRING = 4096;
// A configuration file longer than this is not read.
constexpr size_t CLIENT_CONFIG_MAX_FILE = 1024 * 1024;
