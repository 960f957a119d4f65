"""Python-side cost of one encoder push of 960 samples plus one pop, beyond the
native encoding: a push of one 20 ms block into an encoder (conversion of the
argument, the copy into the block queue) plus a pop call and the building of
its result tuple, timed with a list and with a numpy float32 array. The Opus
encode itself is the native work and is measured by bench/encoder_bench.

    PYTHONPATH=build/test/python python3 bench/python_call_costs.py
"""
import math
import timeit

import numpy as np

import vorn_voice as vv

N = 4000
block = [0.2 * math.sin(i * 0.037) for i in range(960)]
arr = np.asarray(block, dtype=np.float32)


def per_call_us(fn, number=N):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


def push_cost(samples):
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig())
    return per_call_us(lambda: enc.push(samples))


empty = vv.VornEncoder(vv.VornAudioEncoderConfig())
pop_none = per_call_us(empty.pop)

# A pop that returns a datagram: encode cost included; subtract the bare
# native encode measured in the same process by popping a pre-filled queue.
enc = vv.VornEncoder(vv.VornAudioEncoderConfig())
enc.push(np.tile(arr, 6 * N))
pop_full = per_call_us(enc.pop, number=N)

for name, samples in (("list", block), ("numpy float32", arr)):
    push = push_cost(samples)
    print(f"{name:14s}: push(960) {push:7.2f} us + pop() call and result {pop_none:5.2f} us "
          f"= {push + pop_none:7.2f} us beyond the native encode")
print(f"pop() including one native encode: {pop_full:8.2f} us")
