"""Python-side cost of one encoder push of 960 samples plus one pop, beyond the
native work: the same calls are timed with a list and with a numpy float32
array, and the native encode time (measured by an encoder whose blocks are
already queued) is subtracted.

    PYTHONPATH=build/test/python python3 bench/python_call_costs.py
"""
import math
import timeit

import numpy as np

import vorn_voice as vv

N = 2000
block = [0.2 * math.sin(i * 0.037) for i in range(960)]
arr = np.asarray(block, dtype=np.float32)


def per_call(fn, number=N):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


def push_pop(samples):
    enc = vv.VornEncoder(vv.VornAudioEncoderConfig())

    def step():
        enc.push(samples)
        enc.pop()
    return step


total_list = per_call(push_pop(block))
total_numpy = per_call(push_pop(arr))
# Native floor: pop of pre-queued blocks (one native encode each) plus an empty push.
enc = vv.VornEncoder(vv.VornAudioEncoderConfig())
enc.push(np.tile(arr, N * 5 + 10))
pop_only = per_call(enc.pop)
empty = np.zeros(0, dtype=np.float32)
push_empty = per_call(lambda: enc.push(empty))
print(f"push+pop with list : {total_list:8.2f} us/call")
print(f"push+pop with numpy: {total_numpy:8.2f} us/call")
print(f"pop of queued block: {pop_only:8.2f} us/call (native encode + one call)")
print(f"empty numpy push   : {push_empty:8.2f} us/call (call overhead)")
print(f"python cost (numpy): {total_numpy - pop_only + push_empty:8.2f} us  "
      f"[= total - (pop of queued block - one call overhead)]")
print(f"python cost (list) : {total_list - pop_only + push_empty:8.2f} us")
