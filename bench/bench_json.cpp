// JSON decode and encode of the message corpus, side by side with RapidJSON
// (in-situ parsing into a document on stack pools, writing with its Writer).
// Prints the speed ratio RapidJSON time / json_io time: 1.0 or more means
// json_io is at least as fast.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "runtime/json_io.h"
#include "tests/runtime/json_corpus.h"

namespace {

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

// Stack pools for RapidJSON, so that neither side allocates per message.
constexpr size_t VALUE_POOL = 256 * 1024;
constexpr size_t PARSE_POOL = 16 * 1024;
typedef rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>>
    PoolDocument;

void BM_Decode_json_io(benchmark::State& state)
{
    const Corpus& c = corpus();
    std::vector<char> buf(c.longest + 1);
    std::unique_ptr<json_io> json(new json_io(nullptr));
    for (auto _ : state) {
        for (const std::string& t : c.texts) {
            memcpy(buf.data(), t.c_str(), t.size() + 1);
            new (json.get()) json_io(buf.data());
            bool ok = json->decode();
            benchmark::DoNotOptimize(ok);
            if (!ok) state.SkipWithError("decode failed");
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * c.bytes));
}

void BM_Decode_RapidJSON(benchmark::State& state)
{
    const Corpus& c = corpus();
    std::vector<char> buf(c.longest + 1);
    std::vector<char> valuePool(VALUE_POOL), parsePool(PARSE_POOL);
    for (auto _ : state) {
        for (const std::string& t : c.texts) {
            memcpy(buf.data(), t.c_str(), t.size() + 1);
            rapidjson::MemoryPoolAllocator<> valueAlloc(valuePool.data(), valuePool.size());
            rapidjson::MemoryPoolAllocator<> parseAlloc(parsePool.data(), parsePool.size());
            PoolDocument doc(&valueAlloc, parsePool.size(), &parseAlloc);
            doc.ParseInsitu(buf.data());
            bool ok = !doc.HasParseError();
            benchmark::DoNotOptimize(ok);
            if (!ok) state.SkipWithError("parse failed");
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * c.bytes));
}

// Encoding writes each decoded message back out as compact text.
void BM_Encode_json_io(benchmark::State& state)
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
        if (!docs.back()->decode()) state.SkipWithError("decode failed");
    }
    std::vector<char> out(c.longest * 2 + 64);
    size_t written = 0;
    for (auto _ : state) {
        for (std::unique_ptr<json_io>& d : docs) {
            char* cursor = out.data();
            d->encode_item(0, &cursor);
            written += (size_t)(cursor - out.data());
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed((int64_t)written);
}

void BM_Encode_RapidJSON(benchmark::State& state)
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
        if (docs.back()->HasParseError()) state.SkipWithError("parse failed");
    }
    rapidjson::StringBuffer out(nullptr, c.longest * 2 + 64);
    size_t written = 0;
    for (auto _ : state) {
        for (std::unique_ptr<rapidjson::Document>& d : docs) {
            out.Clear();
            rapidjson::Writer<rapidjson::StringBuffer> writer(out);
            d->Accept(writer);
            written += out.GetSize();
            benchmark::DoNotOptimize(out.GetString());
        }
    }
    state.SetBytesProcessed((int64_t)written);
}

BENCHMARK(BM_Decode_json_io);
BENCHMARK(BM_Decode_RapidJSON);
BENCHMARK(BM_Encode_json_io);
BENCHMARK(BM_Encode_RapidJSON);

// Keeps the time per iteration of every run for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printf("\ncorpus: %u messages, %zu bytes\n", json_corpus_count, corpus().bytes);
    for (const char* what : { "Decode", "Encode" }) {
        std::string ours = std::string("BM_") + what + "_json_io";
        std::string theirs = std::string("BM_") + what + "_RapidJSON";
        if (!reporter.ns.count(ours) || !reporter.ns.count(theirs)) continue;
        printf("%s: json_io %.0f ns, RapidJSON %.0f ns per corpus pass; speed ratio (RapidJSON / json_io) %.2f\n",
               what, reporter.ns[ours], reporter.ns[theirs], reporter.ns[theirs] / reporter.ns[ours]);
    }
    return 0;
}
