// DTMF generation at 8 kHz: our tone generator against spandsp's dtmf_tx,
// both playing "0123456789*#ABCD" with 150 ms on and 150 ms off, counted in
// seconds of audio produced per second of CPU.
// spandsp marks the integer type names this code base also uses as deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <spandsp.h>

#include <vector>

#include "bench/bench_compare.h"
#include "deviceio/tone_generator.h"
#include "media/tones.h"

namespace {

const char KEYS[] = "0123456789*#ABCD";

void queue_keys(ToneGenerator& gen)
{
    for (const char* k = KEYS; *k; k++) {
        ToneSegment s;
        dtmf_tone_segment(*k, &s);
        gen.Play(0, 1, &s);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_tone", argc, argv);
    std::vector<int16> out(8000);
    ToneGenerator gen;
    dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
    dtmf_tx_set_timing(tx, 150, 150);
    volatile int sink = 0;
    if (bench.Wants("DTMF 8 kHz"))
        bench.Compare(
            "DTMF 8 kHz", "audio s/s", BENCH_HIGHER_IS_BETTER,
            [&] {
                return BenchRate(0.3, 1.0, [&] {
                    if (!gen.Active()) queue_keys(gen);
                    gen.Generate(out.data(), 8000, 8000, nullptr, false, 0);
                    sink += out[100];
                });
            },
            {{"spandsp dtmf_tx", [&] {
                  return BenchRate(0.3, 1.0, [&] {
                      int n = dtmf_tx(tx, out.data(), 8000);
                      if (n < 8000) {
                          dtmf_tx_put(tx, KEYS, -1);
                          dtmf_tx(tx, out.data() + n, 8000 - n);
                      }
                      sink += out[100];
                  });
              }, 1.0}});
    dtmf_tx_free(tx);
    return bench.Finish();
}
