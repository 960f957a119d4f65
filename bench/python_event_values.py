"""Time per room event made a Python dict, before and after events stopped
travelling as JSON text, for a typical "MessageReceived" (a chat message
packed by a peer) and a "PeerJoined" with user data, plus a large message.

    before: the JSON text read into Python objects (two passes of the JSON
            reader), after the room wrote the text on the pool's thread
    after:  the dict built straight from the MessagePack value

The Python side is timed here; the pool thread's side (writing the text
before, measuring the value now) by bench/room_event_bench. Both events pass
the room's incoming rules first, as in a room; the timed calls start from
the kept event.

    PYTHONPATH=build/test/python python3 bench/python_event_values.py
"""
import timeit

import msgpack

import vorn_event_check as check

MESSAGE = msgpack.packb({"type": "chat", "text": "hello everyone, can you hear me now?", "sent_at": 1734000000123})
USER_DATA = msgpack.packb({"name": "a peer with a name", "avatar": "https://example.com/a.png",
                           "position": [1.5, 2.0, -3.25], "muted": False})
EVENTS = {
    "MessageReceived": msgpack.packb({"MessageReceived": {"sender_peer_id": 12, "message": MESSAGE}}),
    "PeerJoined": msgpack.packb({"PeerJoined": {"peer_id": 1234, "user_data": USER_DATA, "tags": ["a", "b"]}}),
    "MessageReceived 64 KiB": msgpack.packb({"MessageReceived": {"sender_peer_id": 12, "message": bytes(65536)}}),
}


def per_call_us(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=7)) / number * 1e6


print(f"{'event':24s} {'before (us)':>12s} {'after (us)':>11s} {'ratio':>6s}")
for name, data in EVENTS.items():
    event = check.read_event(data)
    text = event.json
    assert check.before(event) == check.after(event)
    number = 200 if len(data) > 10000 else 20000
    before = per_call_us(lambda: check.text_before(text), number)
    after = per_call_us(lambda: check.after(event), number)
    print(f"{name:24s} {before:12.2f} {after:11.2f} {before / after:6.1f}")
