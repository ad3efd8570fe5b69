#!/usr/bin/env python3
"""Prints the first Gaussian values of the StyleTTS2 noise source for the seeds the test
pins, computed independently of the C++ code: SplitMix64, top 53 bits, Box-Muller cosine."""
import math
import struct

MASK = (1 << 64) - 1


def gaussians(seed, count):
    state = seed or 0xDEADBEEFCAFEBABE

    def uniform():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        u = ((z ^ (z >> 31)) >> 11) * 2.0**-53
        return u if u != 0.0 else 2.2250738585072014e-308

    values = []
    for _ in range(count):
        u1 = uniform()
        u2 = uniform()
        g = math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)
        values.append(struct.unpack("f", struct.pack("f", g))[0])  # rounded to float
    return values


for seed in (42, 0xDEADBEEFCAFEBABE):
    print(hex(seed), ", ".join(f"{v:.9g}F" for v in gaussians(seed, 4)))
