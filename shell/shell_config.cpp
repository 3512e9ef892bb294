#include "shell/shell_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "bridge/ios_data.h"
#include "bridge/shell_json.h"
#include "runtime/debug.h"

namespace {

// Strict UTF-8 to UTF-16: overlong forms, surrogates, code points past
// U+10FFFF and cut sequences fail, as the platform's text reading does.
bool decode_utf8(const std::string& in, std::u16string* out)
{
    out->clear();
    out->reserve(in.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    const unsigned char* end = p + in.size();
    while (p < end) {
        uint32_t c = *p++;
        if (c < 0x80) {
            *out += char16_t(c);
            continue;
        }
        int more;
        uint32_t min;
        if (c >= 0xc2 && c <= 0xdf) {
            c &= 0x1f;
            more = 1;
            min = 0x80;
        }
        else if (c >= 0xe0 && c <= 0xef) {
            c &= 0x0f;
            more = 2;
            min = 0x800;
        }
        else if (c >= 0xf0 && c <= 0xf4) {
            c &= 0x07;
            more = 3;
            min = 0x10000;
        }
        else {
            return false;
        }
        if (end - p < more) return false;
        for (int i = 0; i < more; i++) {
            if ((p[i] & 0xc0) != 0x80) return false;
            c = (c << 6) | (p[i] & 0x3f);
        }
        p += more;
        if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
        if (c >= 0x10000) {
            c -= 0x10000;
            *out += char16_t(0xd800 + (c >> 10));
            *out += char16_t(0xdc00 + (c & 0x3ff));
        }
        else {
            *out += char16_t(c);
        }
    }
    return true;
}

// The parsed file: found is false when the file is missing or is no text.
struct Document {
    bool found = false;
    JsonIo json;
    uint16_t top = JsonIo::NONE;

    explicit Document(const std::string* file)
    {
        std::u16string text;
        if (!file || !decode_utf8(*file, &text)) return;
        found = true;
        // Nodes read before an error are no answer: a broken file has no keys.
        if (json.decode(text)) top = json.get_object(JsonIo::NONE, std::nullopt);
    }
    bool has_top() const { return top != JsonIo::NONE; }
};

// The bare value of member name of base is the word true.
bool bare_true(const JsonIo& json, uint16_t base, const char16_t* name)
{
    JsonText v = json.get_value_view(base, 0, std::u16string_view(name));
    return v && *v == u"true";
}

// Whether the object member name of the top object has "value": true; nothing
// when the member or its "value" is missing.
std::optional<bool> item_value(const Document& doc, const char16_t* name)
{
    if (!doc.has_top()) return std::nullopt;
    uint16_t item = doc.json.get_object(doc.top, std::u16string_view(name));
    if (item == JsonIo::NONE) return std::nullopt;
    JsonText v = doc.json.get_value_view(item, 0, std::u16string_view(u"value"));
    if (!v) return std::nullopt;
    return *v == u"true";
}

}  // namespace

namespace shell_config {

bool push_autostart(const std::string* file)
{
    Document doc(file);
    if (!doc.found) return false;
    std::optional<bool> no = item_value(doc, u"noPushAutostart");
    return !(no && *no);
}

std::optional<std::string> push_password(const std::string* file)
{
    Document doc(file);
    if (!doc.found) {
        debug->printf("no password");
        return std::nullopt;
    }
    std::optional<std::u16string> pwd;
    if (doc.has_top()) pwd = doc.json.get_string(doc.top, std::u16string_view(u"pushPassword"));
    if (!pwd) {
        // The file's text holds other secrets: it never goes to the log.
        debug->printf("no password");
        return std::nullopt;
    }
    return ios_utf8(*pwd);
}

std::optional<std::string> selected_ringtone(const std::string* file)
{
    Document doc(file);
    if (!doc.has_top()) return std::nullopt;
    uint16_t storage = doc.json.get_object(doc.top, std::u16string_view(u"localStorage"));
    if (storage == JsonIo::NONE) return std::nullopt;
    std::optional<std::u16string> inner = doc.json.get_string(storage, std::u16string_view(u"ringerSelectedRingtones"));
    if (!inner) return std::nullopt;
    JsonIo sel;
    if (!sel.decode(*inner)) return std::nullopt;
    uint16_t top = sel.get_object(JsonIo::NONE, std::nullopt);
    uint16_t list = sel.get_array(top, std::u16string_view(u"ringtones"));
    // Without a "ringtones" array the first top-level node is the inner
    // object itself, so its own "ringtone" member answers.
    uint16_t first = sel.get_first(JsonIo::ANY, list);
    if (first == JsonIo::NONE) return std::nullopt;
    std::optional<std::u16string> ringtone = sel.get_string(first, std::u16string_view(u"ringtone"));
    if (!ringtone) return std::nullopt;
    return ios_utf8(*ringtone);
}

bool hide_from_native_call_list(const std::string* file)
{
    Document doc(file);
    std::optional<bool> v = item_value(doc, u"hideFromNativeCallList");
    return v && *v;
}

bool address_book_inaccessible_warned(const std::string* file)
{
    Document doc(file);
    return doc.has_top() && bare_true(doc.json, doc.top, u"addressBookInaccessibleWarned");
}

}  // namespace shell_config

ShellConfig::ShellConfig(std::string documents) : path(std::move(documents) + "/config.json") {}

std::optional<std::string> ShellConfig::Read() const
{
    // Without waiting: a FIFO in the file's place would hold the start for
    // ever (and is then refused as no regular file).
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > SHELL_CONFIG_MAX_FILE) {
        close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buf[16384];
    ssize_t n;
    // The size is checked again while reading: the file may grow meanwhile.
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        if (bytes.size() + size_t(n) > SHELL_CONFIG_MAX_FILE) {
            close(fd);
            return std::nullopt;
        }
        bytes.append(buf, size_t(n));
    }
    close(fd);
    if (n < 0) return std::nullopt;
    // A file saved by an editor that marks UTF-8 begins with the mark; the
    // core reads past it, and so do the keys read here.
    if (bytes.compare(0, 3, "\xef\xbb\xbf") == 0) bytes.erase(0, 3);
    return bytes;
}

bool ShellConfig::push_autostart() const
{
    std::optional<std::string> f = Read();
    return shell_config::push_autostart(f ? &*f : nullptr);
}

std::optional<std::string> ShellConfig::push_password() const
{
    std::optional<std::string> f = Read();
    return shell_config::push_password(f ? &*f : nullptr);
}

std::optional<std::string> ShellConfig::selected_ringtone() const
{
    std::optional<std::string> f = Read();
    return shell_config::selected_ringtone(f ? &*f : nullptr);
}

bool ShellConfig::hide_from_native_call_list() const
{
    std::optional<std::string> f = Read();
    return shell_config::hide_from_native_call_list(f ? &*f : nullptr);
}

bool ShellConfig::address_book_inaccessible_warned() const
{
    std::optional<std::string> f = Read();
    return shell_config::address_book_inaccessible_warned(f ? &*f : nullptr);
}
