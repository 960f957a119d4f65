"""The web peer: its page in headless Chromium, with a fake microphone fed
from a speech file, in rooms with peers of the library; its token route; its
own MessagePack and voice datagram code against Python's."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import http.client
import json
import os
import shutil
import subprocess
import time
import uuid
import wave
from collections.abc import AsyncIterator, Iterator
from pathlib import Path
from typing import Any

import msgpack
import numpy as np
import pytest
import vorn_voice as vv
from selenium import webdriver
from conftest import CUSTOMER
from devclient import ServerInfo, joined_client, start_server, stop_server

from vorn_devserver import wire
from vorn_devserver.tokens import AccessKey, KeyRing
from vorn_devserver.webpeer import MAX_TOKEN_BODY, WEB_TOKEN_TTL


CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
WAIT = 20  # every wait on the browser or a room is bounded by this
PESQ_FLOOR = 2.0  # a broken path (wrong format, wrong rate, lost frames) scores far below
SPEECH = "The quick brown fox jumps over the lazy dog. Testing one, two, three, four."
DOCS_SCREENSHOT = Path(__file__).resolve().parents[2] / "docs" / "_static" / "web_peer.png"

# Chromium, its driver and espeak-ng come from scripts/setup.sh
browser = pytest.mark.browser


# the server and its page -----------------------------------------------------------


@pytest.fixture(scope="module")
def web_server(key: AccessKey) -> Iterator[ServerInfo]:
    info = start_server("--access-key", f"{key.text}:{CUSTOMER}")
    previous = os.environ.get("SSL_CERT_FILE")
    os.environ["SSL_CERT_FILE"] = info.ready["ca_file"]  # the library trusts the server's CA
    try:
        yield info
    finally:
        if previous is None:
            os.environ.pop("SSL_CERT_FILE", None)
        else:
            os.environ["SSL_CERT_FILE"] = previous
        log = stop_server(info.process)
        # nothing the page did drew a complaint, and no token reached the log
        assert not any(word in log for word in ("Traceback", " ERROR ", " WARNING ", "eyJ")), log


def web_request(
    info: ServerInfo, method: str, path: str, body: bytes | None = None, headers: dict[str, str | None] | None = None
) -> tuple[int, dict[str, str], bytes]:
    """A request to the page's server as the page's own script would make it;
    ``headers`` change or (with None) leave out the usual ones."""
    address = info.ready["web"].removeprefix("http://").rstrip("/")
    host, port = address.rsplit(":", 1)
    sent = {
        "Host": address,
        "Origin": f"http://{address}",
        "Sec-Fetch-Site": "same-origin",
        "Content-Type": "application/json",
        **(headers or {}),
    }
    conn = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in sent.items():
            if value is not None:
                conn.putheader(name, value)
        conn.putheader("Content-Length", str(len(body or b"")))
        conn.endheaders(body)
        answer = conn.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        conn.close()


# a page's own request, then what a page elsewhere or another client may try
TOKEN_REQUESTS = [
    ({}, b'{"room": "r1"}', 200),
    ({"Origin": None}, b'{"room": "r1"}', 200),  # a same-origin request need not send one
    ({"Sec-Fetch-Site": None}, b'{"room": "r1"}', 403),
    ({"Sec-Fetch-Site": "cross-site"}, b'{"room": "r1"}', 403),
    ({"Sec-Fetch-Site": "same-site"}, b'{"room": "r1"}', 403),
    ({"Origin": "http://evil.example"}, b'{"room": "r1"}', 403),
    ({"Origin": "null"}, b'{"room": "r1"}', 403),
    ({"Host": "evil.example"}, b'{"room": "r1"}', 403),  # a rebound name
    ({"Host": "localhost"}, b'{"room": "r1"}', 403),
    ({"Content-Type": "text/plain"}, b'{"room": "r1"}', 415),
    ({}, b'{"room": "' + b"r" * MAX_TOKEN_BODY + b'"}', 413),
    ({}, b"not json", 400),
    ({}, b'{"room": ""}', 400),
    ({}, b'{"room": 5}', 400),
    ({}, b'{"room": "a\\u0000b"}', 400),
]


@pytest.mark.parametrize("headers, body, status", TOKEN_REQUESTS)
def test_token_route_answers_the_page_only(
    web_server: ServerInfo, key: AccessKey, headers: dict[str, str | None], body: bytes, status: int
) -> None:
    got, answer_headers, answer = web_request(web_server, "POST", "/token", body, headers)
    assert got == status, answer
    assert not any(h.startswith("access-control-") for h in answer_headers)
    if status == 200:
        reply = json.loads(answer)
        verified = KeyRing([key]).verify(reply["token"], audience="sfu", audience_default=False)
        assert verified.rooms == ["r1"] and verified.customer == CUSTOMER
        assert verified.claims["exp"] - time.time() <= WEB_TOKEN_TTL <= 3600
        assert reply["url"].startswith(f"https://{web_server.ready['media']}/?api-version=v2&")
        assert len(reply["cert_hashes"]) == 1


def test_page_server_serves_the_page_only(web_server: ServerInfo) -> None:
    status, headers, page = web_request(web_server, "GET", "/?room=r&name=n", headers={"Sec-Fetch-Site": None})
    assert status == 200 and b'src="app.js"' in page
    csp = headers["content-security-policy"]
    assert "script-src 'self'" in csp and f"https://{web_server.ready['media']}" in csp
    assert headers["x-content-type-options"] == "nosniff"
    for method, path, want in [
        ("GET", "/kick", 404),  # no admin route here
        ("GET", "/rooms", 404),
        ("GET", "/../vorn_devserver/webpeer.py", 404),
        ("GET", "/token", 405),
    ]:
        assert web_request(web_server, method, path)[0] == want, path
    assert web_request(web_server, "GET", "/", headers={"Host": "evil.example"})[0] == 403


def test_server_without_the_page(key: AccessKey) -> None:
    info = start_server("--access-key", key.text, "--no-web")
    try:
        assert info.ready["web"] is None
    finally:
        stop_server(info.process)


# the browser -------------------------------------------------------------------------------


def resample(samples: np.ndarray, rate: int, target: int) -> np.ndarray:
    """Band-limited resampling (by FFT)."""
    if rate == target:
        return samples.astype(np.float32)
    m = int(round(len(samples) * target / rate))
    return (np.fft.irfft(np.fft.rfft(samples), m) * (m / len(samples))).astype(np.float32)


def read_wav(path: Path) -> tuple[np.ndarray, int]:
    with wave.open(str(path)) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return data.astype(np.float32) / 32768, w.getframerate()


@pytest.fixture(scope="module")
def speech_file(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("speech") / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(path), SPEECH], check=True, timeout=60)
    return path


@pytest.fixture(scope="module")
def speech(speech_file: Path) -> np.ndarray:
    """The speech file at 48 kHz."""
    samples, rate = read_wav(speech_file)
    return resample(samples, rate, 48000)


@pytest.fixture(scope="module")
def chromium(speech_file: Path) -> Iterator[Any]:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in (
        # CI runs as root, where Chromium's sandbox cannot start
        "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        # a microphone that speaks the file, over and over, and sound without a click
        "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
        f"--use-file-for-fake-audio-capture={speech_file}", "--autoplay-policy=no-user-gesture-required",
        "--window-size=1000,700",
    ):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # the driver is the system's: naming its path keeps WebDriver from looking for one to download
    driver = webdriver.Chrome(options=options, service=webdriver.ChromeService(executable_path=CHROMEDRIVER))
    try:
        driver.set_script_timeout(WAIT)
        driver.set_page_load_timeout(WAIT)
        yield driver
    finally:
        driver.quit()


class WebPage:
    """The web peer's page in the browser, used off the event loop so that the
    library's peers in the same test keep running."""

    def __init__(self, driver: Any, info: ServerInfo) -> None:
        self.driver = driver
        self.info = info

    async def open(self, query: str = "") -> None:
        await asyncio.to_thread(self.driver.get, self.info.ready["web"] + query)

    async def run(self, script: str, *args: Any) -> Any:
        return await asyncio.to_thread(self.driver.execute_script, script, *args)

    async def state(self) -> dict[str, Any]:
        return dict(await self.run("return window.vornWebPeer.state()"))

    async def until(self, predicate: Any, what: str) -> dict[str, Any]:
        deadline = time.monotonic() + WAIT
        while True:
            state = await self.state()
            if predicate(state):
                return state
            if time.monotonic() > deadline:
                logs = await asyncio.to_thread(self.driver.get_log, "browser")
                raise TimeoutError(f"the page never showed {what}: {state}; console: {logs}")
            await asyncio.sleep(0.1)

    async def click(self, element_id: str) -> None:
        await self.run(f"document.getElementById('{element_id}').click()")

    async def say(self, text: str) -> None:
        await self.run(
            "document.getElementById('say').value = arguments[0];"
            "document.getElementById('chat').requestSubmit()",
            text,
        )

    async def played(self, peer_id: int) -> np.ndarray:
        text = await self.run("return window.vornWebPeer.takePlayed(arguments[0])", peer_id)
        return np.frombuffer(base64.b64decode(text), dtype="<i2").astype(np.float32) / 32768


@pytest.fixture
def page(chromium: Any, web_server: ServerInfo) -> WebPage:
    return WebPage(chromium, web_server)


def room_name() -> str:
    return "web-" + uuid.uuid4().hex[:8]


def gateway_token(key: AccessKey, user: str, room: str) -> str:
    now = int(time.time())
    return key.sign_claims({"uid": user, "rid": room, "aud": "gateway", "nbf": now - 5, "exp": now + 600})


class LibraryPeer:
    """A peer of the room through the library, with its events kept."""

    def __init__(self, room: Any) -> None:
        self.room = room
        self.events: list[dict[str, Any]] = []
        self.datagrams: list[Any] = []
        self._tasks = [asyncio.ensure_future(self._events()), asyncio.ensure_future(self._datagrams())]

    async def _events(self) -> None:
        async for event in self.room.rpcs():
            self.events.append(event)

    async def _datagrams(self) -> None:
        async for datagram in self.room.datagrams():
            self.datagrams.append(datagram)

    async def until_event(self, predicate: Any, what: str) -> dict[str, Any]:
        deadline = time.monotonic() + WAIT
        while True:
            found = next((e for e in self.events if predicate(e)), None)
            if found is not None:
                return found
            if time.monotonic() > deadline:
                raise TimeoutError(f"the library peer never saw {what}: {self.events}")
            await asyncio.sleep(0.05)

    def close(self) -> None:
        for task in self._tasks:
            task.cancel()
        self.room.close()


@contextlib.asynccontextmanager
async def library_peers(info: ServerInfo, key: AccessKey, room: str, names: list[str], **join: Any) -> AsyncIterator[list[LibraryPeer]]:
    async with vv.VornConnectionPool() as pool:
        peers = []
        try:
            for name in names:
                r = pool.join_room(info.ready["gateway"], token=gateway_token(key, name, room), user_data={"name": name}, **join)
                await asyncio.wait_for(r.joined(), WAIT)
                peers.append(LibraryPeer(r))
            yield peers
        finally:
            for peer in peers:
                peer.close()


def peer_joined(name: str) -> Any:
    return lambda e: "PeerJoined" in e and e["PeerJoined"].get("user_data") == {"name": name}


def named(state: dict[str, Any], name: str) -> dict[str, Any] | None:
    return next((p for p in state["peers"] if p["name"] == name), None)


def decode_in_order(datagrams: list[bytes]) -> np.ndarray:
    """What the library's decoder makes of ``datagrams`` at 16 kHz, taken in
    sequence order one 20 ms pop per packet (a gap is concealed), so that the
    figure measures the page's voice and not this machine's timing."""
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig(sample_rate=16000))
    sequences = [audio_fields(bytes(d)[1:])[3][1] for d in datagrams]
    # numbered from the first, which may lie anywhere in the 32-bit range
    by_sequence = sorted(((s - sequences[0]) % (1 << 32), bytes(d)) for s, d in zip(sequences, datagrams))
    heard = []
    for i, (sequence, data) in enumerate(by_sequence):
        gap = sequence - by_sequence[i - 1][0] - 1 if i else 0
        for _ in range(min(gap, 50)):
            heard.append(np.asarray(decoder.pop(320)[0], dtype=np.float32))
        decoder.push(data)
        heard.append(np.asarray(decoder.pop(320)[0], dtype=np.float32))
    return np.concatenate(heard)


def pesq_wb(reference48: np.ndarray, heard: np.ndarray, heard_rate: int) -> float:
    """PESQ-WB of ``heard`` against the stretch of it that best lines up with
    ``reference48`` (the microphone loops its file, so it starts anywhere)."""
    from pesq import pesq

    ref = resample(reference48, 48000, 16000)
    deg = resample(heard, heard_rate, 16000)
    assert len(deg) > len(ref), "not enough audio recorded"
    n = 1 << (len(deg) + len(ref)).bit_length()
    correlation = np.fft.irfft(np.fft.rfft(deg, n) * np.conj(np.fft.rfft(ref, n)), n)
    offset = int(np.argmax(correlation[: len(deg) - len(ref) + 1]))
    return float(pesq(16000, ref, deg[offset : offset + len(ref)], "wb"))


@browser
@pytest.mark.asyncio
async def test_page_and_library_peer_hear_each_other(
    page: WebPage, web_server: ServerInfo, key: AccessKey, speech: np.ndarray
) -> None:
    room = room_name()
    async with library_peers(web_server, key, room, ["bot"]) as (bot,):
        # the file straight, without the processing a page played through speakers needs
        await page.open(f"?room={room}&name=Ann&processing=off")
        state = await page.until(lambda s: s["joined"] and named(s, "bot"), "the library peer")
        web_id = state["ownId"]
        await bot.until_event(peer_joined("Ann"), "the page join")

        loop = asyncio.get_running_loop()
        seconds = len(speech) / 48000

        async def bot_speaks() -> bool:
            encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=48000))
            silence = np.zeros(48000, dtype=np.float32)
            source = np.concatenate([silence, speech, silence])
            start = loop.time() + 0.05
            seen_speaking = False
            for i in range(len(source) // 960):
                await asyncio.sleep(max(0.0, start + i * 0.02 - loop.time()))
                encoder.push(source[i * 960 : (i + 1) * 960])
                while (popped := encoder.pop()) is not None:
                    bot.room.send_datagram(popped[0])
                if i % 25 == 0 and not seen_speaking:
                    seen_speaking = bool((named(await page.state(), "bot") or {}).get("speaking"))
            return seen_speaking

        # both ways at once: the bot speaks, and hears the page's microphone,
        # which loops its file, long enough for one whole pass
        await page.run("window.vornWebPeer.record()")
        first_heard = len(bot.datagrams)
        bot_was_speaking = await bot_speaks()
        await asyncio.sleep(max(0.3, seconds - 1))
        heard_by_page = await page.played(bot.room.own_peer_id)
        heard_by_bot = decode_in_order([d.data for d in bot.datagrams[first_heard:] if d.peer_id == web_id])

    page_to_bot = pesq_wb(speech, heard_by_bot, 16000)
    bot_to_page = pesq_wb(speech, heard_by_page, 48000)
    print(f"PESQ-WB page -> library {page_to_bot:.2f}, library -> page {bot_to_page:.2f}")
    assert page_to_bot >= PESQ_FLOOR and bot_to_page >= PESQ_FLOOR
    assert bot_was_speaking  # the speaking indicator lit


@browser
@pytest.mark.asyncio
async def test_page_shows_peers_and_chat_mutes_leaves_and_rejoins(
    page: WebPage, web_server: ServerInfo, key: AccessKey
) -> None:
    room = room_name()
    async with library_peers(web_server, key, room, ["alice", "bob"]) as (alice, bob):
        await page.open(f"?room={room}&name=Ann")
        state = await page.until(lambda s: s["joined"] and named(s, "alice") and named(s, "bob"), "both peers")
        web_id = state["ownId"]

        # chat both ways
        alice.room.send_rpc({"SendMessage": {"message": "hello, web"}})
        await page.until(lambda s: "alice: hello, web" in s["chat"], "alice's message")
        await page.say("hi from the page")
        for peer in (alice, bob):
            got = await peer.until_event(
                lambda e: e.get("MessageReceived", {}).get("sender_peer_id") == web_id, "the page's message"
            )
            assert got["MessageReceived"]["message"] == "hi from the page"

        # a peer leaving shows
        bob.close()
        await page.until(lambda s: named(s, "bob") is None and "bob left" in s["chat"], "bob leave")

        # muted, the page sends nothing more, and its last packet ends the spurt
        await page.click("mute")
        await page.until(lambda s: s["muted"], "muted")
        await asyncio.sleep(0.3)
        count = len(alice.datagrams)
        await asyncio.sleep(0.5)
        assert len(alice.datagrams) == count and count > 0
        # (the library hands datagrams on with their session prefix)
        kind, sender, _, content = audio_fields(bytes(alice.datagrams[-1].data)[1:])
        assert (kind, sender, content.get(3)) == (1, web_id, True)
        await page.click("mute")

        # leave and rejoin: a new peer id, seen by the room
        await page.click("leave")
        await alice.until_event(lambda e: e.get("PeerLeft", {}).get("peer_id") == web_id, "the page leave")
        await page.until(lambda s: not s["joined"], "left")
        await page.click("rejoin")
        state = await page.until(lambda s: s["joined"] and named(s, "alice"), "the rejoin")
        assert state["ownId"] != web_id
        await alice.until_event(lambda e: e.get("PeerJoined", {}).get("peer_id") == state["ownId"], "the rejoin")


@browser
@pytest.mark.asyncio
async def test_page_says_it_cannot_take_part_in_an_encrypted_room(
    page: WebPage, web_server: ServerInfo, key: AccessKey
) -> None:
    room = room_name()
    async with library_peers(web_server, key, room, ["secret"], cipher=vv.VornCipher("pw")):
        # joined through the form this time
        await page.open()
        await page.run(
            "document.getElementById('room').value = arguments[0];"
            "document.getElementById('name').value = 'Ann';"
            "document.getElementById('join').click()",
            room,
        )
        state = await page.until(lambda s: s["joined"] and s["encrypted"], "the encrypted-room notice")
        assert await page.run("return !document.getElementById('notice').hidden")
        assert "encrypted" in await page.run("return document.getElementById('notice').textContent")
        assert len(state["peers"]) == 1
        # the address now joins this room again, to share or reload
        assert await page.run("return location.search") == f"?room={room}&name=Ann"


@browser
@pytest.mark.asyncio
async def test_screenshot_of_a_room_with_two_library_peers(
    page: WebPage, web_server: ServerInfo, key: AccessKey, speech: np.ndarray
) -> None:
    """The scene of the picture in the docs, which VORN_UPDATE_SCREENSHOT=1
    writes anew."""
    room = "standup"
    async with library_peers(web_server, key, room, ["Build bot", "Grace"]) as (bot, grace):
        await page.open(f"?room={room}&name=Ann")
        await page.until(lambda s: len(s["peers"]) == 2, "both peers")
        grace.room.send_rpc({"SendMessage": {"message": "Morning! The build is green."}})
        await page.say("Great, thanks.")
        encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=48000))
        loop = asyncio.get_running_loop()
        start = loop.time()
        for i in range(75):
            await asyncio.sleep(max(0.0, start + i * 0.02 - loop.time()))
            encoder.push(speech[(i + 25) * 960 : (i + 26) * 960])
            while (popped := encoder.pop()) is not None:
                bot.room.send_datagram(popped[0])
        await page.until(lambda s: (named(s, "Build bot") or {}).get("speaking"), "the speaking bot")
        if os.environ.get("VORN_UPDATE_SCREENSHOT"):
            DOCS_SCREENSHOT.parent.mkdir(parents=True, exist_ok=True)
            assert await asyncio.to_thread(page.driver.save_screenshot, str(DOCS_SCREENSHOT))


@browser
@pytest.mark.asyncio
async def test_page_survives_a_peer_sending_anything(
    page: WebPage, web_server: ServerInfo, key: AccessKey, speech: np.ndarray
) -> None:
    room = room_name()
    async with library_peers(web_server, key, room, ["bot"]) as (bot,), contextlib.AsyncExitStack() as stack:
        now = int(time.time())
        rogue, rogue_id = await joined_client(web_server, stack, {
            "token": key.sign_claims({"uid": "rogue", "rid": room, "aud": ["sfu"], "exp": now + 600}),
            "user_data": msgpack.packb({"name": ["not", "text"]}),
        })
        await page.open(f"?room={room}&name=Ann")
        state = await page.until(lambda s: s["joined"] and len(s["peers"]) == 2, "both peers")
        assert named(state, f"peer {rogue_id}") is not None  # a name that is not text is not shown

        def voice(payload: bytes, sequence: int) -> bytes:
            return bytes([1]) + msgpack.packb(rogue_id) + msgpack.packb([[]]) + msgpack.packb({1: sequence, 2: 1800 * sequence, 4: payload})

        # datagrams the relay passes on (it checks the format, not the Opus
        # inside) carrying what no decoder takes, and voice from the bot
        encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=48000))
        loop = asyncio.get_running_loop()
        start = loop.time()
        for i in range(100):
            await asyncio.sleep(max(0.0, start + i * 0.02 - loop.time()))
            rogue.send_datagram(voice(bytes([0xFF] * (i % 40)), i))
            rogue.send_datagram(voice(b"", (1 << 32) - 50 + i))  # empty, around the wrap
            encoder.push(speech[(i + 25) * 960 : (i + 26) * 960])
            while (popped := encoder.pop()) is not None:
                bot.room.send_datagram(popped[0])
        state = await page.until(lambda s: (named(s, "bot") or {}).get("speaking"), "the bot speaking")
        rogue.call({"SendMessage": {"peer_ids": [], "message": b"\xc1\xc1"}})
        bot.room.send_rpc({"SendMessage": {"message": "still here"}})
        state = await page.until(lambda s: "bot: still here" in s["chat"], "the bot's message")
        assert state["joined"] and state["stats"]["received"] > 0


# the page's own code against Python's ------------------------------------------------------

MSGPACK_VALUES: list[Any] = [
    None, True, False, 0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**53, 2**64 - 1,
    -1, -32, -33, -128, -129, -32768, -32769, -(2**31), -(2**31) - 1, -(2**63),
    1.5, -0.25, 1e300, "", "a" * 31, "b" * 32, "é" * 200, "c" * 256, "d" * 70_000, "日本語",
    b"", b"\x00" * 255, b"\x01" * 256, b"\x02" * 70_000,
    [], list(range(15)), list(range(16)), list(range(70_000)),
    {}, {str(i): i for i in range(15)}, {str(i): i for i in range(16)},
    {"Room": {"token": "t", "user_data": b"\x81\xa4name\xa3Ann", "platform_identifiers": ["web"]}},
    [[[[[]]]]], {"a": [1, {"b": None}]},
]
# forms Python's writer does not choose, read all the same
MSGPACK_READ_ONLY: list[tuple[str, Any]] = [
    ("cd0005", 5), ("ce00000005", 5), ("d0ff", -1), ("ca3fc00000", 1.5), ("da00026869", "hi"),
    ("dc0001c3", [True]), ("de0001a161c0", {"a": None}), ("8201a1610202", {"1": "a", "2": 2}),
    ("d40102", {"ext": 1, "data": "02"}), ("c70201aabb", {"ext": 1, "data": "aabb"}),
]
MSGPACK_BAD = ["c1", "92c3", "a36162", "dd7fffffff", "c4ff00", "d9", "81c0"]

JS_MSGPACK = """
const done = arguments[arguments.length - 1];
const [values, readOnly, bad] = arguments;
const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
const bytes = (h) => new Uint8Array((h.match(/../g) || []).map((x) => parseInt(x, 16)));
const view = (v) => {
  if (v instanceof Uint8Array) return {bin: hex(v)};
  if (typeof v === "bigint") return {int: v.toString()};
  if (Array.isArray(v)) return v.map(view);
  if (v !== null && typeof v === "object") {
    if ("ext" in v && v.data instanceof Uint8Array) return {ext: v.ext, data: hex(v.data)};
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, view(x)]));
  }
  return v;
};
import("./msgpack.js").then((m) => {
  const out = {roundTrips: [], reads: [], errors: [], stream: null, deep: null};
  for (const h of values) out.roundTrips.push(hex(m.encode(m.decode(bytes(h)))));
  for (const h of readOnly) out.reads.push(view(m.decode(bytes(h))));
  for (const h of bad) {
    try { m.decode(bytes(h)); out.errors.push(null); } catch (e) {
      out.errors.push(e instanceof m.Incomplete ? "incomplete" : e instanceof m.MsgpackError ? "invalid" : String(e));
    }
  }
  // a stream of two messages in three uneven chunks
  const s = new m.StreamReader();
  const all = bytes(values[values.length - 1]);
  const both = new Uint8Array([...all, ...all]);
  const got = [...s.feed(both.subarray(0, 3)), ...s.feed(both.subarray(3, all.length + 2)), ...s.feed(both.subarray(all.length + 2))];
  out.stream = got.map((v) => hex(m.encode(v)));
  let deep = new Uint8Array(70).fill(0x91);
  try { m.decode(new Uint8Array([...deep, 0x90])); out.deep = "read"; } catch (e) { out.deep = e.message; }
  done(out);
}, (e) => done({error: String(e)}));
"""


def audio_fields(body: bytes) -> list[Any]:
    """Kind, sender, positions and audio content of a datagram body."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(body)
    return list(unpacker)


def python_view(value: Any) -> Any:
    if isinstance(value, bytes):
        return {"bin": value.hex()}
    if isinstance(value, list):
        return [python_view(v) for v in value]
    if isinstance(value, dict):
        return {str(k): python_view(v) for k, v in value.items()}
    return value


@browser
def test_page_messagepack_matches_pythons(chromium: Any, web_server: ServerInfo) -> None:
    chromium.get(web_server.ready["web"])
    packed = [msgpack.packb(v, use_bin_type=True) for v in MSGPACK_VALUES]
    out = chromium.execute_async_script(
        JS_MSGPACK, [p.hex() for p in packed], [h for h, _ in MSGPACK_READ_ONLY], MSGPACK_BAD
    )
    assert "error" not in out, out
    for value, original, again in zip(MSGPACK_VALUES, packed, out["roundTrips"], strict=True):
        assert again == original.hex(), repr(value)[:80]
    assert out["reads"] == [python_view(v) for _, v in MSGPACK_READ_ONLY]
    assert out["errors"] == ["invalid", "incomplete", "incomplete", "incomplete", "incomplete", "incomplete", "incomplete"]
    assert out["stream"] == [packed[-1].hex()] * 2
    assert out["deep"] == "value nested too deeply"


JS_VOICE = """
const done = arguments[arguments.length - 1];
const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
import("./voice.js").then((v) => {
  const datagrams = [
    v.audioDatagram({sender: 0, sequence: 0x01020304, timePoint: 5, endOfSpurt: false, payload: new Uint8Array([7, 8, 9])}),
    v.audioDatagram({sender: 300, sequence: 0xffffffff, timePoint: 1800, endOfSpurt: true, payload: new Uint8Array(400)}),
  ].map(hex);
  // a spurt: 4 comes too late to be played; 6 comes late: it is waited for,
  // and a frame more is kept from then on; 7 ends the spurt; then a burst of
  // 10 (after the longer delay) is worked off down to 5 waiting (11 and 13 go)
  const j = new v.JitterBuffer({delayFrames: 2, idleAfter: 3});
  const steps = [];
  const take = () => { const s = j.take(); steps.push(s === null ? "idle" : s.missing ? "missing" : s.packet.sequence); };
  const p = (sequence, endOfSpurt = false) => j.push({sequence, endOfSpurt});
  p(1); take(); p(2); take(); take(); p(3); p(5); take(); take(); p(4); take(); take(); p(6); p(7, true); take(); take(); take();
  for (let s = 10; s < 20; s++) p(s);
  take(); take(); take(); take(); take(); take();
  done({datagrams, steps, stats: j.stats});
}, (e) => done({error: String(e)}));
"""


@browser
def test_page_voice_datagrams_and_jitter_buffer(chromium: Any, web_server: ServerInfo) -> None:
    chromium.get(web_server.ready["web"])
    out = chromium.execute_async_script(JS_VOICE)
    assert "error" not in out, out
    first, second = (bytes.fromhex(h) for h in out["datagrams"])
    # the example datagram, after its session prefix
    assert first == bytes.fromhex("01009190" "8301ce01020304" "02ce00000005" "04c403070809")
    wire.parse_datagram(second)  # as the relay checks it
    assert audio_fields(second) == [1, 300, [[]], {1: 0xFFFFFFFF, 2: 1800, 3: True, 4: bytes(400)}]
    assert out["steps"] == ["idle", 1, 2, 3, "missing", 5, "missing", 6, 7, "idle"] + ["idle", "idle", 10, 12, 14, 15]
    assert (out["stats"]["late"], out["stats"]["dropped"]) == (1, 2)
