#!/usr/bin/python3
"""Level and SINAD of a sequence of tones in a 16-bit mono WAV.

usage: tone_analysis.py WAV SECONDS_PER_TONE FREQ...

The tones follow each other, SECONDS_PER_TONE each, from the first 10 ms
that rise above -36 dBFS. Each whole second inside a tone, a quarter of a
second clear of its ends, is one window: the tone is fitted there by least
squares at each of the given frequencies, the strongest fit is taken, and
its amplitude (dBFS, peak) and SINAD (everything against what the fit
leaves) are printed, one line a window:
    window TONE_INDEX START_SECONDS FREQ LEVEL_DB SINAD_DB
then "median_sinad DB". Nothing found: "no_signal".
"""
import sys
import wave

import numpy as np


def main():
    path, per_tone = sys.argv[1], float(sys.argv[2])
    freqs = [float(f) for f in sys.argv[3:]]
    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    block = rate // 100
    blocks = len(x) // block
    if blocks == 0:
        print("no_signal")
        return
    rms = np.sqrt(np.mean(x[: blocks * block].reshape(blocks, block) ** 2, axis=1))
    loud = np.nonzero(rms > 32768 * 10 ** (-36 / 20))[0]
    if len(loud) == 0:
        print("no_signal")
        return
    onset = int(loud[0]) * block
    sinads = []
    for k in range(len(freqs)):
        start = onset + k * per_tone * rate + rate // 4
        end = onset + (k + 1) * per_tone * rate - rate // 4
        while start + rate <= min(end, len(x)):
            a, b = int(start), int(start) + rate
            seg = x[a:b]
            t = np.arange(a, b) / rate
            best = None
            for f in freqs:
                m = np.column_stack([np.sin(2 * np.pi * f * t), np.cos(2 * np.pi * f * t), np.ones_like(t)])
                coef, *_ = np.linalg.lstsq(m, seg, rcond=None)
                amplitude = float(np.hypot(coef[0], coef[1]))
                if best is None or amplitude > best[1]:
                    best = (f, amplitude, seg - m @ coef)
            f, amplitude, residual = best
            total = float(np.sum((seg - seg.mean()) ** 2))
            left = max(float(np.sum(residual ** 2)), 1e-9)
            sinad = 10 * np.log10(max(total, 1e-9) / left)
            level = 20 * np.log10(max(amplitude, 1e-9) / 32768)
            print("window %d %.2f %g %.2f %.2f" % (k, a / rate, f, level, sinad))
            sinads.append(sinad)
            start += rate
    print("median_sinad %.2f" % (float(np.median(sinads)) if sinads else -100.0))


main()
