// JSON decode and encode of the message corpus (tests/runtime/json_corpus.h)
// with json_io, side by side with RapidJSON doing the same work:
//  - decode: in-situ parsing into a document on stack pools (neither side
//    allocates per message), with kParseNumbersAsStringsFlag: json_io keeps
//    numbers as their text and converts them only when asked, so RapidJSON
//    keeps them as text too (it still checks their syntax); and simdjson,
//    the decode anchor: its DOM parser, reused from message to message as
//    its documentation advises, parsing each message (held with simdjson's
//    padding, made before timing) into its tape of every value, strings
//    unescaped and numbers converted. The DOM parser picks its fastest
//    kernel for this processor at run time. Its On-Demand front end picks
//    one when it is compiled (for a release build for any x86-64, its
//    scalar fallback), and walking every value of these short messages
//    through it measured slower than the DOM parser even when built for
//    AVX2, so the DOM parser is the stronger anchor;
//  - encode: each decoded message written back out as compact text, with
//    RapidJSON's Writer over its Document. Its Document holds numbers in
//    binary, so it prints them where json_io copies their text; the output
//    says how many numbers the corpus has.
//
//   scripts/bench bench_json [--rounds N]
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "bench/bench_compare.h"
#include "runtime/json_io.h"
#include "tests/runtime/json_corpus.h"

namespace {

constexpr double SECONDS = 0.2;

struct Corpus {
    std::vector<std::string> texts;
    size_t bytes = 0;
    size_t longest = 0;

    Corpus()
    {
        for (unsigned i = 0; i < json_corpus_count; i++) {
            texts.push_back(json_corpus[i]);
            bytes += texts.back().size();
            if (texts.back().size() > longest) longest = texts.back().size();
        }
    }
};

const Corpus& corpus()
{
    static Corpus c;
    return c;
}

constexpr size_t VALUE_POOL = 256 * 1024;
constexpr size_t PARSE_POOL = 16 * 1024;
typedef rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>>
    PoolDocument;

double DecodeJsonIo()
{
    const Corpus& c = corpus();
    std::vector<char> buf(c.longest + 1);
    std::unique_ptr<json_io> json(new json_io(nullptr));
    bool failed = false;
    double rate = BenchRate(SECONDS, c.bytes / 1e6, [&] {
        for (const std::string& t : c.texts) {
            memcpy(buf.data(), t.c_str(), t.size() + 1);
            new (json.get()) json_io(buf.data());
            failed |= !json->decode();
        }
    });
    return failed ? BenchFail("json_io decode failed") : rate;
}

double DecodeRapidJson()
{
    const Corpus& c = corpus();
    std::vector<char> buf(c.longest + 1);
    std::vector<char> valuePool(VALUE_POOL), parsePool(PARSE_POOL);
    bool failed = false;
    double rate = BenchRate(SECONDS, c.bytes / 1e6, [&] {
        for (const std::string& t : c.texts) {
            memcpy(buf.data(), t.c_str(), t.size() + 1);
            rapidjson::MemoryPoolAllocator<> valueAlloc(valuePool.data(), valuePool.size());
            rapidjson::MemoryPoolAllocator<> parseAlloc(parsePool.data(), parsePool.size());
            PoolDocument doc(&valueAlloc, parsePool.size(), &parseAlloc);
            doc.ParseInsitu<rapidjson::kParseNumbersAsStringsFlag>(buf.data());
            failed |= doc.HasParseError();
        }
    });
    return failed ? BenchFail("RapidJSON parse failed") : rate;
}

double DecodeSimdjson()
{
    const Corpus& c = corpus();
    std::vector<simdjson::padded_string> texts;
    for (const std::string& t : c.texts) texts.emplace_back(t);
    simdjson::dom::parser parser;
    bool failed = false;
    double rate = BenchRate(SECONDS, c.bytes / 1e6, [&] {
        for (const simdjson::padded_string& t : texts) {
            simdjson::dom::element root;
            failed |= parser.parse(t).get(root) != simdjson::SUCCESS;
            __asm__ volatile("" : : "r"(&root) : "memory");
        }
    });
    return failed ? BenchFail("simdjson parse failed") : rate;
}

double EncodeJsonIo()
{
    const Corpus& c = corpus();
    std::vector<std::vector<char>> texts;
    std::vector<std::unique_ptr<json_io>> docs;
    for (const std::string& t : c.texts) {
        texts.emplace_back(t.begin(), t.end());
        texts.back().push_back(0);
    }
    for (std::vector<char>& t : texts) {
        docs.emplace_back(new json_io(t.data()));
        if (!docs.back()->decode()) return BenchFail("json_io decode failed");
    }
    std::vector<char> out(c.longest * 2 + 64);
    size_t perPass = 0;
    for (std::unique_ptr<json_io>& d : docs) {
        char* cursor = out.data();
        d->encode_item(0, &cursor);
        perPass += (size_t)(cursor - out.data());
    }
    return BenchRate(SECONDS, perPass / 1e6, [&] {
        for (std::unique_ptr<json_io>& d : docs) {
            char* cursor = out.data();
            d->encode_item(0, &cursor);
            __asm__ volatile("" : : "r"(out.data()) : "memory");
        }
    });
}

double EncodeRapidJson()
{
    const Corpus& c = corpus();
    std::vector<std::vector<char>> texts;
    std::vector<std::unique_ptr<rapidjson::Document>> docs;
    for (const std::string& t : c.texts) {
        texts.emplace_back(t.begin(), t.end());
        texts.back().push_back(0);
    }
    for (std::vector<char>& t : texts) {
        docs.emplace_back(new rapidjson::Document);
        docs.back()->ParseInsitu(t.data());
        if (docs.back()->HasParseError()) return BenchFail("RapidJSON parse failed");
    }
    rapidjson::StringBuffer out(nullptr, c.longest * 2 + 64);
    size_t perPass = 0;
    for (std::unique_ptr<rapidjson::Document>& d : docs) {
        out.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        d->Accept(writer);
        perPass += out.GetSize();
    }
    return BenchRate(SECONDS, perPass / 1e6, [&] {
        for (std::unique_ptr<rapidjson::Document>& d : docs) {
            out.Clear();
            rapidjson::Writer<rapidjson::StringBuffer> writer(out);
            d->Accept(writer);
            __asm__ volatile("" : : "r"(out.GetString()) : "memory");
        }
    });
}

// Counts the values of the corpus, and of them the numbers.
struct CountValues : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CountValues> {
    unsigned values = 0;
    unsigned numbers = 0;
    bool Default()
    {
        values++;
        return true;
    }
    bool RawNumber(const char*, rapidjson::SizeType, bool)
    {
        values++;
        numbers++;
        return true;
    }
    bool StartObject() { return true; }
    bool EndObject(rapidjson::SizeType) { return true; }
    bool StartArray() { return true; }
    bool EndArray(rapidjson::SizeType) { return true; }
    bool Key(const char*, rapidjson::SizeType, bool) { return true; }
};

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_json", argc, argv);
    CountValues count;
    for (const std::string& t : corpus().texts) {
        rapidjson::Reader reader;
        rapidjson::StringStream s(t.c_str());
        reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(s, count);
    }
    bench.Note("corpus: " + std::to_string(json_corpus_count) + " messages, " + std::to_string(corpus().bytes) +
               " bytes, " + std::to_string(count.values) + " values of which " + std::to_string(count.numbers) +
               " numbers");
    bench.Note("decode anchor: RapidJSON ParseInsitu on pool allocators, numbers kept as text "
               "(kParseNumbersAsStringsFlag), as json_io keeps them");
    bench.Note("decode anchor: simdjson " + std::to_string(simdjson::SIMDJSON_VERSION_MAJOR) + "." +
               std::to_string(simdjson::SIMDJSON_VERSION_MINOR) + " DOM parser, reused, kernel " +
               simdjson::get_active_implementation()->name() + "; messages padded before timing");
    bench.Note("encode anchor: RapidJSON Writer over its Document (prints its numbers from binary)");
    if (bench.Wants("decode"))
        bench.Compare("decode", "MB/s", BENCH_HIGHER_IS_BETTER, DecodeJsonIo,
                      {{"simdjson (DOM parser)", DecodeSimdjson, 1.0},
                       {"RapidJSON (in situ, numbers as text)", DecodeRapidJson, 1.0}});
    if (bench.Wants("encode"))
        bench.Compare("encode", "MB/s", BENCH_HIGHER_IS_BETTER, EncodeJsonIo, {{"RapidJSON (Writer)", EncodeRapidJson, 1.0}});
    return bench.Finish();
}
