#include "client/client_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/json_io.h"

namespace {

// Bytes a text takes once written as a JSON string (quotes not counted).
size_t EscapedLength(const char* s)
{
    size_t n = 0;
    if (!s) return 0;
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
            n += 2;
        else if (c < 0x20)
            n += 6;
        else
            n += 1;
    }
    return n;
}

constexpr unsigned SCRATCH_PER_NUMBER = 24;
constexpr unsigned MAX_NUMBERS = JSON_MAX_NODES;

}  // namespace

bool ClientConfigWholeNumber(const char* text, long long min, long long max, long long* out, std::string* why)
{
    why->clear();
    if (!text) return false;
    errno = 0;
    char* end = nullptr;
    // JSON writes a whole number as 6E4 or 60000.0 as well (a person's
    // editor, a page's script): its value counts. One with a fraction is no
    // count of anything: cut to a whole number it would set what nobody
    // wrote.
    if (strpbrk(text, ".eE") && !strpbrk(text, "xX")) {
        double d = strtod(text, &end);
        if (!end || end == text || *end) {
            *why = "no number";
            return false;
        }
        // What is too small for a double (1E-400) is a fraction too.
        if (d != std::floor(d) || (errno == ERANGE && d == 0)) {
            *why = "no whole number";
            return false;
        }
        if (d < double(min) || d > double(max)) {
            *why = "out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
            return false;
        }
        *out = (long long)d;
        return true;
    }
    long long v = strtoll(text, &end, 0);
    if (!*text || !end || *end) {
        *why = "no number";
        return false;
    }
    if (errno || v < min || v > max) {
        *why = "out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
        return false;
    }
    *out = v;
    return true;
}

const char CLIENT_CONFIG_KIND_STRING[] = "a string";
const char CLIENT_CONFIG_KIND_NUMBER[] = "a number";
const char CLIENT_CONFIG_KIND_BOOL[] = "true or false";
const char CLIENT_CONFIG_KIND_OBJECT[] = "an object";
const char CLIENT_CONFIG_KIND_ARRAY[] = "an array";
const char CLIENT_CONFIG_KIND_SETTING[] = "an object such as {\"value\": ...}";

const char* ClientConfigNodeKind(uint8 type, uint8 flags, const char* value)
{
    if (type == JSON_TYPE_OBJECT) return CLIENT_CONFIG_KIND_OBJECT;
    if (type == JSON_TYPE_ARRAY) return CLIENT_CONFIG_KIND_ARRAY;
    if (flags & JSON_FLAG_QUOTED) return CLIENT_CONFIG_KIND_STRING;
    if (value && !strcmp(value, "true")) return "true";
    if (value && !strcmp(value, "false")) return "false";
    if (value && !strcmp(value, "null")) return "null";
    return CLIENT_CONFIG_KIND_NUMBER;
}

std::string ClientConfigQuoted(const char* text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    unsigned characters = 0;
    for (const char* t = text ? text : ""; *t; t++) {
        unsigned char c = (unsigned char)*t;
        // Characters, not bytes, are counted: a cut falls between two.
        if ((c & 0xc0) != 0x80 && ++characters > 64) {
            out += "...";
            break;
        }
        if (c == '"' || c == '\\') out += '\\', out += char(c);
        else if (c < 0x20) out += "\\u00", out += hex[c >> 4], out += hex[c & 15];
        else out += char(c);
    }
    return out + "\"";
}

std::string ClientConfigWholeNumberWanted(long long min, long long max)
{
    return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

const char* ClientConfigMemberKind(json_io* json, uint16 node, const char* name, const char* wanted, bool* fits)
{
    *fits = true;
    uint16 child = node;
    uint8 type, flags;
    const char* member;
    const char* value;
    while ((child = json->get_next(node, child, &type, &flags, &member, &value)) != JSON_ID_NONE) {
        if (!member || strcmp(member, name)) continue;
        const char* kind = ClientConfigNodeKind(type, flags, value);
        bool isBool = kind[0] == 't' || kind[0] == 'f';
        *fits = kind == wanted || (isBool && wanted == CLIENT_CONFIG_KIND_BOOL) ||
                (kind == CLIENT_CONFIG_KIND_OBJECT && wanted == CLIENT_CONFIG_KIND_SETTING);
        return kind;
    }
    return nullptr;
}

// ------------------------------------------------------------------ writer

ClientConfigWriter::ClientConfigWriter(json_io* json, size_t sizeLimit) : json(json), sizeLimit(sizeLimit)
{
    scratch = (char*)malloc(SCRATCH_PER_NUMBER * MAX_NUMBERS);
    cursor = scratch;
    scratchEnd = scratch + SCRATCH_PER_NUMBER * MAX_NUMBERS;
}

ClientConfigWriter::~ClientConfigWriter() { free(scratch); }

unsigned ClientConfigWriter::NodesLeft() const { return JSON_MAX_NODES - json->node_count(); }

bool ClientConfigWriter::Room(const char* name, const char* text, size_t reserve, size_t* cost) const
{
    // name, quotes, colon, comma, brackets
    *cost = EscapedLength(name) + EscapedLength(text) + 8;
    return size + *cost + reserve <= sizeLimit && NodesLeft() > 0;
}

char* ClientConfigWriter::Scratch() { return cursor + SCRATCH_PER_NUMBER <= scratchEnd ? cursor : nullptr; }

uint16 ClientConfigWriter::Object(uint16 parent, const char* name, size_t reserve)
{
    size_t cost;
    if (!Room(name, nullptr, reserve, &cost)) return JSON_ID_NONE;
    uint16 n = json->add_object(parent, name);
    if (n != JSON_ID_NONE) size += cost;
    return n;
}

uint16 ClientConfigWriter::Array(uint16 parent, const char* name, size_t reserve)
{
    size_t cost;
    if (!Room(name, nullptr, reserve, &cost)) return JSON_ID_NONE;
    uint16 n = json->add_array(parent, name);
    if (n != JSON_ID_NONE) size += cost;
    return n;
}

uint16 ClientConfigWriter::String(uint16 parent, const char* name, const char* text, size_t reserve)
{
    size_t cost;
    if (!text || !Room(name, text, reserve, &cost)) return JSON_ID_NONE;
    uint16 n = json->add_string(parent, name, text);
    if (n != JSON_ID_NONE) size += cost;
    return n;
}

uint16 ClientConfigWriter::Bool(uint16 parent, const char* name, bool value)
{
    size_t cost;
    if (!Room(name, "false", 0, &cost)) return JSON_ID_NONE;
    uint16 n = json->add_bool(parent, name, value);
    if (n != JSON_ID_NONE) size += cost;
    return n;
}

uint16 ClientConfigWriter::Int(uint16 parent, const char* name, int value)
{
    size_t cost;
    if (!Scratch() || !Room(name, "-2147483648", 0, &cost)) return JSON_ID_NONE;
    uint16 n = json->add_int(parent, name, value, &cursor);
    if (n != JSON_ID_NONE) size += cost;
    return n;
}

uint16 ClientConfigWriter::Unsigned(uint16 parent, const char* name, unsigned value)
{
    size_t cost;
    if (!Scratch() || !Room(name, "4294967295", 0, &cost)) return JSON_ID_NONE;
    uint16 n = json->add_unsigned(parent, name, value, &cursor);
    if (n != JSON_ID_NONE) size += cost;
    return n;
}

// -------------------------------------------------------------- item base

IClientConfigItem::IClientConfigItem(IClientConfigItems* table, const char* name, UClientConfigItem* user,
                                     bool admin)
    : table(table), name(name), user(user)
{
    table->Add(this, admin);
}

IClientConfigItem::~IClientConfigItem() { table->Remove(this); }

void IClientConfigItem::Changed()
{
    table->Changed();
    if (user) user->ClientConfigItemChanged(this);
}

// ------------------------------------------------------------ local items

IClientConfigBool::IClientConfigBool(IClientConfigItems* table, const char* name, UClientConfigItem* user, bool value)
    : IClientConfigItem(table, name, user, false), value(value)
{
}

void IClientConfigBool::Set(bool v)
{
    value = v;
    Changed();
}

void IClientConfigBool::Write(ClientConfigWriter* writer, uint16 parent) { writer->Bool(parent, Name(), value); }

bool IClientConfigBool::Read(json_io* json, uint16 node, ClientConfigSource source)
{
    if (!table->KindFits(this, json, node, Name(), CLIENT_CONFIG_KIND_BOOL, nullptr, source)) return false;
    bool present = false;
    const char* text = json->get_value(node, false, Name(), &present);
    if (!present || !text) return false;
    value = !strcmp(text, "true");
    return true;
}

IClientConfigInt::IClientConfigInt(IClientConfigItems* table, const char* name, UClientConfigItem* user, int value)
    : IClientConfigItem(table, name, user, false), value(value)
{
}

void IClientConfigInt::Set(int v)
{
    value = v;
    Changed();
}

void IClientConfigInt::Write(ClientConfigWriter* writer, uint16 parent) { writer->Int(parent, Name(), value); }

bool IClientConfigInt::Read(json_io* json, uint16 node, ClientConfigSource source)
{
    if (!table->KindFits(this, json, node, Name(), CLIENT_CONFIG_KIND_NUMBER, nullptr, source)) return false;
    const char* text = json->get_value(node, false, Name());
    long long v;
    std::string why;
    if (!ClientConfigWholeNumber(text, INT32_MIN, INT32_MAX, &v, &why)) {
        if (why.empty()) return false;
        if (source == CONFIG_FROM_FILE)
            table->Unusable(Name(), nullptr, ClientConfigWholeNumberWanted(INT32_MIN, INT32_MAX), text, source);
        else
            table->Refused(this, text, why, std::to_string(value), source);
        return false;
    }
    value = (int)v;
    return true;
}

IClientConfigString::IClientConfigString(IClientConfigItems* table, const char* name, UClientConfigItem* user)
    : IClientConfigItem(table, name, user, false)
{
}

void IClientConfigString::Set(const char* v)
{
    present = v != nullptr;
    value = v ? v : "";
    Changed();
}

void IClientConfigString::Write(ClientConfigWriter* writer, uint16 parent)
{
    if (present) writer->String(parent, Name(), value.c_str());
}

bool IClientConfigString::Read(json_io* json, uint16 node, ClientConfigSource source)
{
    if (!table->KindFits(this, json, node, Name(), CLIENT_CONFIG_KIND_STRING, nullptr, source)) return false;
    const char* text = json->get_string(node, Name());
    if (!text) return false;
    present = true;
    value = text;
    return true;
}

IClientConfigKeyValueStore::IClientConfigKeyValueStore(IClientConfigItems* table, const char* name,
                                                       UClientConfigItem* user)
    : IClientConfigItem(table, name, user, false)
{
}

void IClientConfigKeyValueStore::SetValue(const char* key, const char* value)
{
    if (!key) return;
    Entry& e = entries[key];
    e.present = value != nullptr;
    e.value = value ? value : "";
    // The table's user stores the change; nobody watches single keys.
    table->Changed();
}

const char* IClientConfigKeyValueStore::GetValue(const char* key) const
{
    if (!key) return nullptr;
    auto it = entries.find(key);
    if (it == entries.end() || !it->second.present) return nullptr;
    return it->second.value.c_str();
}

void IClientConfigKeyValueStore::Write(ClientConfigWriter* writer, uint16 parent)
{
    bool any = false;
    for (auto& e : entries) any = any || e.second.present;
    if (!any) return;
    // What follows in the document: the other items, the switch and the
    // apps. A store that grew past what a reader accepts loses its last keys
    // rather than the whole file.
    const size_t reserve = 16 * 1024;
    uint16 object = writer->Object(parent, Name(), reserve);
    if (object == JSON_ID_NONE) return;
    for (auto& e : entries) {
        if (!e.second.present) continue;
        if (writer->NodesLeft() < 400) break;
        writer->String(object, e.first.c_str(), e.second.value.c_str(), reserve);
    }
}

bool IClientConfigKeyValueStore::Read(json_io* json, uint16 node, ClientConfigSource source)
{
    if (!table->KindFits(this, json, node, Name(), CLIENT_CONFIG_KIND_OBJECT, nullptr, source)) return false;
    uint16 object = json->get_object(node, Name());
    if (object == JSON_ID_NONE) return false;
    entries.clear();
    uint16 child = object;
    uint8 type, flags;
    const char* key;
    const char* value;
    while ((child = json->get_next(object, child, &type, &flags, &key, &value)) != JSON_ID_NONE) {
        if (type != JSON_TYPE_VALUE || !(flags & JSON_FLAG_QUOTED) || !key || !value) {
            // Only the first of a key given twice counts, as below.
            if (key && !entries.count(key))
                table->KindFits(this, json, object, key, CLIENT_CONFIG_KIND_STRING, Name(), source);
            continue;
        }
        // The first of a key given twice wins.
        entries.emplace(key, Entry{ true, value });
    }
    return true;
}

// ---------------------------------------------------- administrator items

IClientConfigAdminItem::IClientConfigAdminItem(IClientConfigItems* table, const char* name, UClientConfigItem* user)
    : IClientConfigItem(table, name, user, true)
{
}

bool IClientConfigAdminItem::UserSet()
{
    if (force) return false;
    set = true;
    return true;
}

void IClientConfigAdminItem::Write(ClientConfigWriter* writer, uint16 parent)
{
    uint16 object = writer->Object(parent, Name());
    if (object == JSON_ID_NONE) return;
    writer->Bool(object, "set", set);
    writer->Bool(object, "force", force);
    WriteValue(writer, object);
}

bool IClientConfigAdminItem::Read(json_io* json, uint16 node, ClientConfigSource source)
{
    if (!table->KindFits(this, json, node, Name(), CLIENT_CONFIG_KIND_SETTING, nullptr, source)) return false;
    uint16 object = json->get_object(node, Name());
    if (object == JSON_ID_NONE) return false;
    bool wasSet = set, wasForce = force;
    if (source == CONFIG_FROM_ADMIN) {
        // "yes", 1 or "true" is no forcing, as in the file: the setting
        // comes as the administrator's unforced value. Read as false without
        // a word, it would look like a force the program ignores.
        bool fits;
        const char* kind = ClientConfigMemberKind(json, object, "force", CLIENT_CONFIG_KIND_BOOL, &fits);
        // Once until it comes of the right kind again: the PBX sends its
        // settings again with every change of the launcher's model.
        if (!fits && !forceMistypedSaid) table->ForceMistyped(this, kind);
        forceMistypedSaid = !fits;
        force = fits && json->get_bool(object, "force");
        if (force)
            set = false;
        else if (set)
            return wasForce;   // the user's choice stays; only a lifted force counts
        // A value of another kind, or one the setting cannot take (a name
        // its list lacks, no hexadecimal mask), is said; the setting keeps
        // its own. Read, the latter would come as some other value.
        bool read = ValueFits(json, object, source) && ValueUsable(json, object, source) &&
                    ReadValue(json, object, source);
        if (read) table->AdminValueTaken(this);
        if (!read && force == wasForce && set == wasSet) return false;
        return true;
    }
    if (force) return false;
    if (!table->KindFits(this, json, object, "set", CLIENT_CONFIG_KIND_BOOL, Name(), source)) return false;
    if (source == CONFIG_FROM_FILE) table->ForceInFile(Name(), json, object, true);
    else if (!table->KindFits(this, json, object, "force", CLIENT_CONFIG_KIND_BOOL, Name(), source))
        return false;
    bool present = false;
    bool s = json->get_bool(object, "set", &present);
    if (!ValueFits(json, object, source) || !ValueUsable(json, object, source)) return false;
    bool changed = ReadValue(json, object, source);
    // A page changing nothing does not mark the item as chosen.
    if (source == CONFIG_FROM_PAGE && !changed) return false;
    set = present ? s : true;
    return changed || set != wasSet;
}

IClientConfigAdminBool::IClientConfigAdminBool(IClientConfigItems* table, const char* name, UClientConfigItem* user)
    : IClientConfigAdminItem(table, name, user)
{
}

void IClientConfigAdminBool::Set(bool v)
{
    if (!UserSet()) return;
    value = v;
    Changed();
}

void IClientConfigAdminBool::WriteValue(ClientConfigWriter* writer, uint16 object)
{
    writer->Bool(object, "value", value);
}

bool IClientConfigAdminItem::ValueFits(json_io* json, uint16 object, ClientConfigSource source)
{
    return table->KindFits(this, json, object, "value", ValueKind(), Name(), source);
}

bool IClientConfigAdminBool::ReadValue(json_io* json, uint16 object, ClientConfigSource)
{
    bool present = false;
    const char* text = json->get_value(object, false, "value", &present);
    if (!present || !text) return false;
    value = !strcmp(text, "true");
    return true;
}

IClientConfigAdminEnum::IClientConfigAdminEnum(IClientConfigItems* table, const char* name, UClientConfigItem* user,
                                               const ClientConfigEnumName* names)
    : IClientConfigAdminItem(table, name, user), names(names), value(Default())
{
}

int IClientConfigAdminEnum::Default() const
{
    const ClientConfigEnumName* n = names;
    while (n->name) n++;
    return n->value;
}

void IClientConfigAdminEnum::Set(int v)
{
    if (!UserSet()) return;
    value = v;
    Changed();
}

void IClientConfigAdminEnum::WriteValue(ClientConfigWriter* writer, uint16 object)
{
    for (const ClientConfigEnumName* n = names; n->name; n++) {
        if (n->value == value) {
            writer->String(object, "value", n->name);
            return;
        }
    }
}

bool IClientConfigAdminEnum::ValueUsable(json_io* json, uint16 object, ClientConfigSource source)
{
    const char* text = json->get_string(object, "value");
    if (!text) return true;
    std::string list;
    const char* now = "";
    for (const ClientConfigEnumName* n = names; n->name; n++) {
        if (!strcmp(n->name, text)) return true;
        if (n->value == value && !*now) now = n->name;
        list += std::string(n == names ? "" : n[1].name ? ", " : " or ") + ClientConfigQuoted(n->name);
    }
    // From a page too: taken, a name the list lacks would set the default
    // in place of what the person chose.
    if (source == CONFIG_FROM_FILE) table->Unusable("value", Name(), list, ClientConfigQuoted(text), source);
    else table->Refused(this, ClientConfigQuoted(text).c_str(), "not " + list, ClientConfigQuoted(now), source);
    return false;
}

bool IClientConfigAdminEnum::ReadValue(json_io* json, uint16 object, ClientConfigSource)
{
    const char* text = json->get_string(object, "value");
    if (!text) return false;
    value = Default();
    for (const ClientConfigEnumName* n = names; n->name; n++)
        if (!strcmp(n->name, text)) value = n->value;
    return true;
}

IClientConfigAdminUnsigned::IClientConfigAdminUnsigned(IClientConfigItems* table, const char* name,
                                                       UClientConfigItem* user, unsigned value)
    : IClientConfigAdminItem(table, name, user), value(value)
{
}

void IClientConfigAdminUnsigned::Set(unsigned v)
{
    if (!UserSet()) return;
    value = v;
    Changed();
}

void IClientConfigAdminUnsigned::WriteValue(ClientConfigWriter* writer, uint16 object)
{
    writer->Unsigned(object, "value", value);
}

bool IClientConfigAdminUnsigned::ValueUsable(json_io* json, uint16 object, ClientConfigSource source)
{
    const char* text = json->get_value(object, false, "value");
    long long v;
    std::string why;
    if (source != CONFIG_FROM_FILE || ClientConfigWholeNumber(text, 0, UINT32_MAX, &v, &why) || why.empty())
        return true;
    table->Unusable("value", Name(), ClientConfigWholeNumberWanted(0, UINT32_MAX), text, source);
    return false;
}

bool IClientConfigAdminUnsigned::ReadValue(json_io* json, uint16 object, ClientConfigSource source)
{
    const char* text = json->get_value(object, false, "value");
    long long v;
    std::string why;
    if (!ClientConfigWholeNumber(text, 0, UINT32_MAX, &v, &why)) {
        if (!why.empty()) table->Refused(this, text, why, std::to_string(value), source);
        return false;
    }
    value = (unsigned)v;
    return true;
}

IClientConfigAdminString::IClientConfigAdminString(IClientConfigItems* table, const char* name,
                                                   UClientConfigItem* user, const char* value)
    : IClientConfigAdminItem(table, name, user), present(value != nullptr), value(value ? value : "")
{
}

void IClientConfigAdminString::Set(const char* v)
{
    if (!UserSet()) return;
    present = v != nullptr;
    value = v ? v : "";
    Changed();
}

void IClientConfigAdminString::WriteValue(ClientConfigWriter* writer, uint16 object)
{
    if (present) writer->String(object, "value", value.c_str());
}

bool IClientConfigAdminString::ReadValue(json_io* json, uint16 object, ClientConfigSource source)
{
    const char* text = json->get_string(object, "value");
    if (!text) return false;
    if (source == CONFIG_FROM_PAGE && strlen(text) > CLIENT_CONFIG_MAX_PAGE_STRING) {
        table->Refused(this, ("a text of " + std::to_string(strlen(text)) + " bytes").c_str(),
                       "longer than " + std::to_string(CLIENT_CONFIG_MAX_PAGE_STRING),
                       present ? ClientConfigQuoted(value.c_str()) : std::string("unset"), source);
        return false;
    }
    present = true;
    value = text;
    return true;
}

IClientConfigAdminHotkey::IClientConfigAdminHotkey(IClientConfigItems* table, const char* name,
                                                   UClientConfigItem* user)
    : IClientConfigAdminString(table, name, user, "--none--")
{
}

void IClientConfigAdminHotkey::WriteValue(ClientConfigWriter* writer, uint16 object)
{
    IClientConfigAdminString::WriteValue(writer, object);
    if (appLinkPresent) writer->String(object, "appLink", appLink.c_str());
}

bool IClientConfigAdminHotkey::ReadValue(json_io* json, uint16 object, ClientConfigSource source)
{
    // The administrator's key comes without the link the PBX got wrong (which
    // is said); elsewhere the setting is left as it is.
    if (!table->KindFits(this, json, object, "appLink", CLIENT_CONFIG_KIND_STRING, Name(), source) &&
        source != CONFIG_FROM_ADMIN)
        return false;
    bool changed = IClientConfigAdminString::ReadValue(json, object, source);
    const char* link = json->get_string(object, "appLink");
    if (link && !(source == CONFIG_FROM_PAGE && strlen(link) > CLIENT_CONFIG_MAX_PAGE_STRING)) {
        appLinkPresent = true;
        appLink = link;
        changed = true;
    }
    return changed;
}

IClientConfigLocalUlong64::IClientConfigLocalUlong64(IClientConfigItems* table, const char* name,
                                                     UClientConfigItem* user)
    : IClientConfigAdminItem(table, name, user)
{
}

void IClientConfigLocalUlong64::Set(uint64 v)
{
    if (!UserSet()) return;
    value = v;
    Changed();
}

void IClientConfigLocalUlong64::WriteValue(ClientConfigWriter* writer, uint16 object)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) text[i] = hex[(value >> (60 - 4 * i)) & 15];
    text[16] = 0;
    writer->String(object, "value", text);
}

namespace {

// A mask as the file holds it: 16 hexadecimal digits.
std::string MaskText(uint64 v)
{
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; i++) text += hex[(v >> (60 - 4 * i)) & 15];
    return text;
}

}  // namespace

bool IClientConfigLocalUlong64::ValueUsable(json_io* json, uint16 object, ClientConfigSource source)
{
    const char* text = json->get_string(object, "value");
    if (!text) return true;
    // What the program writes (16 digits), or fewer, with 0x or without:
    // anything else would be read as some other mask than the one meant
    // (from a page too).
    const char* t = text;
    if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t += 2;
    size_t digits = strspn(t, "0123456789abcdefABCDEF");
    const std::string now = ClientConfigQuoted(MaskText(value).c_str());
    if (digits >= 1 && digits <= 16 && !t[digits]) {
        // A bit that is none of the settings page's flags is masked away
        // (the lines of the runtime's own classes, which --log-flags turns
        // on, are not the settings' to turn on): the file, written again,
        // would hold another mask than the person's. It is said and the file
        // kept, while the known flags of it count. A page's is refused as
        // its other values the setting cannot take are: masked, "4" would
        // quietly become no flag at all.
        uint64 v = strtoull(t, nullptr, 16);
        if (source == CONFIG_FROM_ADMIN || !(v & ~known)) return true;
        const std::string flags = "a mask of the settings page's log flags (those of " + MaskText(known);
        const std::string further = "the further bits --log-flags takes are for the command line)";
        if (source == CONFIG_FROM_FILE) {
            table->Unusable("value", Name(), flags + "; only they count meanwhile: " + further,
                            ClientConfigQuoted(text), source);
            return true;
        }
        table->Refused(this, ClientConfigQuoted(text).c_str(), "not " + flags + "; " + further, now, source);
        return false;
    }
    const std::string wanted = "1 to 16 hexadecimal digits (0 to 9 and a to f, 0x in front or not)";
    if (source == CONFIG_FROM_FILE) {
        table->Unusable("value", Name(), wanted, ClientConfigQuoted(text), source);
        return false;
    }
    table->Refused(this, ClientConfigQuoted(text).c_str(), "not " + wanted, now, source);
    return false;
}

bool IClientConfigLocalUlong64::ReadValue(json_io* json, uint16 object, ClientConfigSource)
{
    const char* t = json->get_string(object, "value");
    if (!t) return false;
    if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t += 2;
    // Hexadecimal digits up to the first other character; more than
    // sixteen cannot be a 64-bit value.
    uint64 v = 0;
    int digits = 0;
    for (; *t; t++, digits++) {
        int d;
        if (*t >= '0' && *t <= '9') d = *t - '0';
        else if (*t >= 'a' && *t <= 'f') d = *t - 'a' + 10;
        else if (*t >= 'A' && *t <= 'F') d = *t - 'A' + 10;
        else break;
        if (digits == 16) return false;
        v = (v << 4) | (uint64)d;
    }
    value = v;
    return true;
}

// ------------------------------------------------------------------ table

IClientConfigItems::IClientConfigItems(UClientConfigItems* user) : user(user) {}

IClientConfigItems::~IClientConfigItems() {}

void IClientConfigItems::Add(IClientConfigItem* item, bool isAdmin)
{
    (isAdmin ? admin : local)[item->Name()] = item;
}

void IClientConfigItems::Remove(IClientConfigItem* item)
{
    local.erase(item->Name());
    admin.erase(item->Name());
}

bool IClientConfigItems::KindFits(IClientConfigItem* item, json_io* json, uint16 node, const char* name,
                                  const char* wanted, const char* within, ClientConfigSource source)
{
    bool fits;
    const char* kind = ClientConfigMemberKind(json, node, name, wanted, &fits);
    if (source == CONFIG_FROM_ADMIN && item) {
        // Not taken, it would look like a setting the program ignores. Once
        // until that member comes of its kind again: the PBX sends its
        // settings again with every change of the launcher's model.
        const std::string key = within ? std::string(within) + "\n" + name : std::string(name);
        if (fits) {
            if (kind) adminMistypedSaid.erase(key);
        }
        else {
            std::string what = "\"" + std::string(name) + "\"" + (within ? " in \"" + std::string(within) + "\"" : "") +
                               " should be " + wanted + ", not " + kind + ": it is not taken";
            auto said = adminMistypedSaid.find(key);
            if (said == adminMistypedSaid.end() || said->second != what) {
                user->ClientConfigItemRefused(item, what, source);
                adminMistypedSaid[key] = what;
            }
        }
    }
    if (fits) return true;
    // The file is what a person may have typed: it is kept. A page sends
    // what its script composed, and one of another kind is refused in words
    // as a value the setting cannot take is; the administrator's settings
    // are the PBX's.
    if (source == CONFIG_FROM_FILE) user->ClientConfigItemMistyped(name, within, wanted, kind);
    else if (source == CONFIG_FROM_PAGE && item) {
        std::string what = !within ? "\"" + std::string(name) + "\""
                           : !strcmp(name, "value") ? "\"" + std::string(within) + "\""
                                                    : "\"" + std::string(name) + "\" in \"" + within + "\"";
        user->ClientConfigItemRefused(item, what + " is " + kind + ", not " + wanted + ": it is not taken", source);
    }
    return false;
}

void IClientConfigItems::Unusable(const char* name, const char* within, const std::string& wanted,
                                  const std::string& value, ClientConfigSource source)
{
    if (source == CONFIG_FROM_FILE) user->ClientConfigItemMistyped(name, within, wanted.c_str(), value.c_str());
}

void IClientConfigItems::ForceMistyped(IClientConfigItem* item, const char* kind)
{
    user->ClientConfigItemRefused(item,
                                  "\"force\" in \"" + std::string(item->Name()) + "\" should be " +
                                      CLIENT_CONFIG_KIND_BOOL + ", not " + kind + ": the setting is not forced",
                                  CONFIG_FROM_ADMIN);
}

void IClientConfigItems::ForceInFile(const char* name, json_io* json, uint16 object, bool savedForced)
{
    // Not read back (only the administrator's settings force a setting), but
    // what a person wrote there is theirs all the same: true, "yes" or 1,
    // taken as false and written over with it, would be lost without a word.
    uint16 child = object;
    uint8 type, flags;
    const char* member;
    const char* value;
    while ((child = json->get_next(object, child, &type, &flags, &member, &value)) != JSON_ID_NONE) {
        if (!member || strcmp(member, "force")) continue;
        const char* kind = ClientConfigNodeKind(type, flags, value);
        if (kind[0] == 'f') return;
        // The program writes a setting the administrator forced so, with the
        // set flag cleared: its own file, read at the next start.
        const char* setText = savedForced ? json->get_value(object, false, "set") : nullptr;
        if (kind[0] == 't' && setText && !strcmp(setText, "false")) return;
        const std::string written = kind == CLIENT_CONFIG_KIND_STRING ? ClientConfigQuoted(value)
                                    : type == JSON_TYPE_VALUE        ? std::string(value ? value : "")
                                                                     : std::string(kind);
        user->ClientConfigItemMistyped(
            "force", name, "false",
            (written + ": a person's own config.json cannot force a setting, only the administrator's settings can")
                .c_str());
        return;
    }
}

void IClientConfigItems::Refused(IClientConfigItem* item, const char* text, const std::string& why,
                                 const std::string& kept, ClientConfigSource source)
{
    const std::string what = "\"" + std::string(item->Name()) + "\" is " + text + ", " + why + ": it stays " + kept;
    if (source == CONFIG_FROM_ADMIN) {
        // Once until a value of it is taken: the PBX sends its settings
        // again with every change of the launcher's model.
        std::string& said = adminRefusedSaid[item->Name()];
        if (said == what) return;
        said = what;
    }
    user->ClientConfigItemRefused(item, what, source);
}

void IClientConfigItems::AdminValueTaken(IClientConfigItem* item)
{
    adminRefusedSaid.erase(item->Name());
}

IClientConfigItem* IClientConfigItems::Find(const char* name) const
{
    auto it = local.find(name);
    if (it != local.end()) return it->second;
    it = admin.find(name);
    return it != admin.end() ? it->second : nullptr;
}

void IClientConfigItems::Write(ClientConfigWriter* writer, uint16 parent, IClientConfigItem* const* skip)
{
    auto skipped = [skip](IClientConfigItem* item) {
        for (IClientConfigItem* const* s = skip; s && *s; s++)
            if (*s == item) return true;
        return false;
    };
    for (auto& i : local)
        if (!skipped(i.second)) i.second->Write(writer, parent);
    for (auto& i : admin)
        if (!skipped(i.second)) i.second->Write(writer, parent);
}

void IClientConfigItems::Read(json_io* json, uint16 node, ClientConfigSource source)
{
    // Members are found by name, and the first member of a name is the one
    // found: a key given twice counts once.
    if (source != CONFIG_FROM_PAGE) {
        for (auto& i : local)
            if (i.second->Read(json, node, source)) {
                // Reading the file is no change worth storing again.
                if (source != CONFIG_FROM_FILE) user->ClientConfigItemsChanged();
                i.second->NotifyUser();
            }
    }
    for (auto& i : admin)
        if (i.second->Read(json, node, source)) {
            if (source != CONFIG_FROM_FILE) user->ClientConfigItemsChanged();
            i.second->NotifyUser();
        }
}
