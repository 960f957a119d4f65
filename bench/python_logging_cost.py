"""Cost of the audio path with log forwarding off and on at warning level:
one 20 ms push plus pop through an encoder with a voice activity effect, and
one decoder push plus pop. At warning level the audio path's debug records
are refused before they are formatted, so both columns should agree within
noise.

    PYTHONPATH=build/test/python python3 bench/python_logging_cost.py
"""
import logging
import math
import time
import timeit

import numpy as np

import vorn_voice as vv

N = 500
block = np.asarray([0.2 * math.sin(i * 0.037) for i in range(960)], dtype=np.float32)


def round_trip_us():
    """Best of five runs of N steps, in microseconds per step."""
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig.voice_mono(48000))
    encoder.pipeline.insert_vad(0, vv.VornVadConfig())
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())

    def step():
        encoder.push(block)
        while (popped := encoder.pop()) is not None:
            decoder.push(popped[0])
        decoder.pop(960)

    # CPU time of this thread: less disturbed by other work on the machine.
    return min(timeit.repeat(step, number=N, repeat=5, timer=time.thread_time)) / N * 1e6


# Alternate the two settings so that a busy machine weighs on both alike.
logging.basicConfig(level=logging.WARNING)
off, on = [], []
for _ in range(4):
    vv.disable_logging()
    off.append(round_trip_us())
    vv.enable_logging(logging.WARNING)
    on.append(round_trip_us())
off, on = min(off), min(on)
print(f"encode+decode 20 ms: logging off {off:.1f} us, on at WARNING {on:.1f} us ({(on / off - 1) * 100:+.1f}%)")
