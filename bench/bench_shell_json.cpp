// The shell's JSON reader and writer (JsonIo) on the three kinds of
// document the shell handles, side by side with RapidJSON doing the same
// work on the same UTF-16 text: decode, the lookups the shell makes, encode
// back to compact UTF-16 text.
//  - RapidJSON: GenericDocument<UTF16<char16_t>> parsing with
//    kParseNumbersAsStringsFlag (JsonIo keeps numbers as their text), its
//    default pool allocator, lookups with FindMember, a Writer over a UTF-16
//    string buffer;
//  - documents: a 6 KB config.json, a push payload with 4 KB of hex, a
//    SearchResult of 300 contacts.
//
//   scripts/bench bench_shell_json [--rounds N]
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench/bench_compare.h"
#include "bridge/shell_json.h"

namespace {

// Both sides get this same value for each BenchRate call, so neither is measured under a different
// setting.
constexpr double SECONDS = 0.2;
// RapidJSON's UTF16 defaults to wchar_t, so char16_t is named here to let the parser read the same
// std::u16string that JsonIo gets.
typedef rapidjson::GenericDocument<rapidjson::UTF16<char16_t>> Doc16;
typedef rapidjson::GenericValue<rapidjson::UTF16<char16_t>> Value16;
typedef rapidjson::GenericStringBuffer<rapidjson::UTF16<char16_t>> Buffer16;

std::u16string u16(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

std::string ConfigJson()
{
    std::string s = "{";
    // The size is checked before an entry is added, so the text ends a little above 6000
    // characters once the tail is appended. The index picks the kind of entry: 40 % 4 is 0, which
    // is why the lookups can ask for setting40.
    for (int i = 0; s.size() < 6000; i++) {
        if (i) s += ",";
        std::string n = std::to_string(i);
        switch (i % 4) {
        case 0: s += "\"setting" + n + "\":{\"value\":\"text value " + n + "\",\"set\":true,\"force\":false}"; break;
        // The appended 0 makes the value ten times the index, so number1 holds 10 and number5
        // holds 50.
        case 1: s += "\"number" + n + "\":{\"value\":" + n + "0,\"force\":false}"; break;
        case 2: s += "\"flag" + n + "\":{\"value\":true}"; break;
        default: s += "\"list" + n + "\":[\"a\",\"b\\u00e9\",\"c\\n\"]"; break;
        }
    }
    s += ",\"signalingApp\":{\"value\":true},\"localStorage\":{\"k\":\"v\"},\"pushPassword\":\"secret\"}";
    return s;
}

std::string PushPayload()
{
    std::string hex;
    // Each pass adds two digits, giving 4096 in all. The text starts 0f7e: i = 0 picks 0 and f, i
    // = 1 picks 7 and e.
    for (int i = 0; i < 2048; i++) hex += "0123456789abcdef"[(i * 7) % 16], hex += "fedcba9876543210"[i % 16];
    return "{\"aps\":{\"content-available\":1},\"data\":{\"payloadData\":{\"type\":\"call\",\"salt\":\"a1b2c3d4e5f6\","
           "\"data\":\"" + hex + "\",\"badge\":3}}}";
}

std::string SearchResult()
{
    std::string s = "{\"mt\":\"SearchResult\",\"src\":\"s12\",\"result\":[";
    for (int i = 0; i < 300; i++) {
        std::string n = std::to_string(i);
        if (i) s += ",";
        // Quotes and ü stay escaped in the text, so a reader has to unescape every name.
        s += "{\"name\":\"Contact \\\"" + n + "\\\" M\\u00fcller\",\"company\":\"Firm " + n +
             "\",\"numbers\":[{\"type\":\"mobile\",\"number\":\"+49 170 " + n +
             "\"},{\"type\":\"work\",\"number\":\"07031 " + n + "\"}],\"email\":\"c" + n + "@example.com\"}";
    }
    return s + "]}";
}

// Returns 0 only when decoding fails. Otherwise the length of the encoded text is part of the sum,
// whatever the lookups found.
size_t ours_work(const std::u16string& text, int kind)
{
    JsonIo j;
    if (!j.decode(text)) return 0;
    size_t found = 0;
    uint16_t root = j.get_object(JsonIo::NONE, std::nullopt);
    if (kind == 0) {
        for (const char16_t* name : {u"setting0", u"number1", u"flag2", u"setting40", u"signalingApp"}) {
            uint16_t o = j.get_object(root, std::u16string_view(name));
            if (o != JsonIo::NONE && j.get_value_view(o, 0, std::u16string_view(u"value"))) found++;
            if (o != JsonIo::NONE && j.get_value_view(o, JsonIo::FLAG_STRING, std::u16string_view(u"value"))) found++;
        }
        if (j.get_string(root, std::u16string_view(u"pushPassword"))) found++;
    }
    else if (kind == 1) {
        uint16_t p = j.get_object(j.get_object(root, std::u16string_view(u"data")), std::u16string_view(u"payloadData"));
        for (const char16_t* name : {u"type", u"salt", u"data"})
            if (auto v = j.get_string(p, std::u16string_view(name))) found += v->size();
        if (j.get_value_view(p, 0, std::u16string_view(u"badge"))) found++;
    }
    else {
        uint16_t list = j.get_array(root, std::u16string_view(u"result"));
        // The walk hands the list and the current element back to get_next, and ends when it
        // yields NONE.
        for (uint16_t c = j.get_first(JsonIo::OBJECT, list); c != JsonIo::NONE; c = j.get_next(JsonIo::OBJECT, list, c))
            if (auto v = j.get_string(c, std::u16string_view(u"name"))) found += v->size();
    }
    std::u16string out;
    // Only a capacity hint taken from the input length; the string can still grow past it.
    out.reserve(text.size());
    j.encode(out);
    return found + out.size();
}

size_t anchor_work(const std::u16string& text, int kind)
{
    // The document is local, so setting up and freeing its pool counts as part of each pass.
    Doc16 d;
    d.Parse<rapidjson::kParseNumbersAsStringsFlag>(text.c_str());
    if (d.HasParseError()) return 0;
    size_t found = 0;
    // FindMember may only be called on an object, hence the check first. The returned pointer
    // refers into the document and is valid only while d lives unchanged.
    auto member = [](const Value16& o, const char16_t* name) -> const Value16* {
        if (!o.IsObject()) return nullptr;
        auto m = o.FindMember(name);
        return m == o.MemberEnd() ? nullptr : &m->value;
    };
    if (kind == 0) {
        for (const char16_t* name : {u"setting0", u"number1", u"flag2", u"setting40", u"signalingApp"}) {
            const Value16* o = member(d, name);
            const Value16* v = o ? member(*o, u"value") : nullptr;
            // Exactly one of these two tests holds for a value that exists, so each name adds one.
            // Number1 counts as a string because of the parse flag.
            if (v && !v->IsString()) found++;
            if (v && v->IsString()) found++;
        }
        if (const Value16* v = member(d, u"pushPassword")) found += v->IsString();
    }
    else if (kind == 1) {
        const Value16* data = member(d, u"data");
        const Value16* p = data ? member(*data, u"payloadData") : nullptr;
        if (p) {
            // The three strings add 4 + 12 + 4096 = 4112, and badge makes it 4113. Each is copied
            // into a string, so the copy is part of the work.
            for (const char16_t* name : {u"type", u"salt", u"data"})
                if (const Value16* v = member(*p, name))
                    if (v->IsString()) found += std::u16string(v->GetString(), v->GetStringLength()).size();
            if (member(*p, u"badge")) found++;
        }
    }
    else {
        const Value16* list = member(d, u"result");
        if (list && list->IsArray())
            for (auto& c : list->GetArray())
                if (const Value16* v = member(c, u"name"))
                    if (v->IsString()) found += std::u16string(v->GetString(), v->GetStringLength()).size();
    }
    Buffer16 buffer;
    // Both encodings are spelled out because the Writer defaults to UTF-8 on either side.
    rapidjson::Writer<Buffer16, rapidjson::UTF16<char16_t>, rapidjson::UTF16<char16_t>> writer(buffer);
    d.Accept(writer);
    // GetSize counts bytes; dividing gives UTF-16 units, the same measure as out.size() in
    // ours_work.
    return found + buffer.GetSize() / sizeof(char16_t);
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_shell_json", argc, argv);
    struct Document {
        const char* name;
        // The order is fixed: the index is passed as kind and selects the lookups that fit the
        // document.
        std::u16string text;
    } docs[] = {
        {"config.json 6 KB", u16(ConfigJson())},
        {"push payload 4 KB hex", u16(PushPayload())},
        {"SearchResult 300 contacts", u16(SearchResult())},
    };
    for (int kind = 0; kind < 3; kind++) {
        const Document& d = docs[kind];
        if (!bench.Wants(d.name)) continue;
        // One run of each side before measuring; a document that either cannot parse ends the
        // whole program with status 1.
        if (!ours_work(d.text, kind) || !anchor_work(d.text, kind)) {
            fprintf(stderr, "%s: a side could not read the document\n", d.name);
            return 1;
        }
        // Two bytes per UTF-16 unit, so 6000 units make 0.012 MB per pass.
        double mb = d.text.size() * 2 / 1e6;
        bench.Compare(d.name, "MB/s", BENCH_HIGHER_IS_BETTER,
                      [&] { return BenchRate(SECONDS, mb, [&] { ours_work(d.text, kind); }); },
                      {{"RapidJSON UTF-16 DOM, numbers as text",
                        [&] { return BenchRate(SECONDS, mb, [&] { anchor_work(d.text, kind); }); }, 0.8}});
    }
    return bench.Finish();
}
