"""Headless Chromium's own WebTransport as a room peer beside an aioquic one:
the server must speak to an implementation it was not written with."""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import shutil
import time
import uuid
from collections import defaultdict
from collections.abc import AsyncIterator, Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import msgpack
import pytest
import pytest_asyncio
from conftest import CUSTOMER, sfu_claims
from devclient import (
    DEFAULT_PATH,
    WAIT,
    IncomingStream,
    RoomClient,
    ServerInfo,
    joined_client,
    start_server,
    stop_server,
)

from vorn_devserver import wire
from vorn_devserver.tokens import AccessKey

CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
PAGE = Path(__file__).with_name("browser_peer.html").as_uri()
# one bound for every call into the browser and every wait on it
BROWSER_WAIT = 15

pytestmark = [
    pytest.mark.browser,
    pytest.mark.skipif(
        not (Path(CHROMIUM).is_file() and Path(CHROMEDRIVER).is_file()),
        reason=f"needs Chromium and its driver ({CHROMIUM}, {CHROMEDRIVER}): "
        "Debian's chromium and chromium-driver, installed by scripts/setup.sh",
    ),
]


class BrowserPeer:
    """The page's `peer` object, called through WebDriver off the event loop so
    that the aioquic peers in the same test keep running, and what it has
    received so far."""

    SCRIPT = """
        const done = arguments[arguments.length - 1];
        const [name, ...args] = Array.from(arguments).slice(0, -1);
        Promise.resolve().then(() => peer[name](...args)).then(
            (value) => done({value: value === undefined ? null : value}),
            (error) => done({error: String(error)}));
    """

    def __init__(self, driver: Any) -> None:
        self.driver = driver
        self._forget()

    def _forget(self) -> None:
        self.room = msgpack.Unpacker(raw=False, strict_map_key=False)
        self.messages: list[Any] = []  # from the room stream
        self.room_ended = False
        self.datagrams: list[bytes] = []
        self.uni: dict[int, IncomingStream] = defaultdict(IncomingStream)

    async def load(self) -> None:
        await asyncio.to_thread(self.driver.get, PAGE)
        self._forget()

    async def leave_page(self) -> None:
        await asyncio.to_thread(self.driver.get, "about:blank")

    async def call(self, name: str, *args: Any) -> Any:
        result = await asyncio.to_thread(self.driver.execute_async_script, self.SCRIPT, name, *args)
        if "error" in result:
            raise AssertionError(f"page: {name} failed: {result['error']}")
        return result["value"]

    async def until(self, predicate: Callable[[], bool], what: str) -> None:
        """Collect what the page receives until ``predicate`` holds."""
        deadline = time.monotonic() + BROWSER_WAIT
        while True:
            got = await self.call("take")
            assert got["errors"] == [], got["errors"]
            self.room.feed(bytes(got["room"]))
            self.messages.extend(self.room)
            self.room_ended = got["roomEnded"]
            self.datagrams.extend(bytes(d) for d in got["datagrams"])
            for s in got["uni"]:
                self.uni[s["id"]].data += bytes(s["data"])
                self.uni[s["id"]].ended = s["ended"]
            if predicate():
                return
            if time.monotonic() > deadline:
                have = (self.messages, self.datagrams, dict(self.uni))
                raise TimeoutError(f"the page did not get {what}; it has {have}")
            await asyncio.sleep(0.05)

    def event(self, name: str) -> dict[str, Any] | None:
        return next((m[name] for m in self.messages if name in m), None)


def leaf_certificate_hash(chain_file: Path) -> list[int]:
    from cryptography import x509
    from cryptography.hazmat.primitives.serialization import Encoding

    leaf = x509.load_pem_x509_certificates(chain_file.read_bytes())[0]
    return list(hashlib.sha256(leaf.public_bytes(Encoding.DER)).digest())


@pytest.fixture(scope="module")
def browser_server(
    key: AccessKey, tmp_path_factory: pytest.TempPathFactory
) -> Iterator[tuple[ServerInfo, list[int]]]:
    """A server of its own, whose certificate the page trusts by its hash (the
    server makes an ECDSA leaf valid for 7 days, within what the browser takes)."""
    cert_dir = tmp_path_factory.mktemp("browser") / "certs"
    info = start_server("--access-key", f"{key.text}:{CUSTOMER}", "--cert-dir", str(cert_dir))
    yield info, leaf_certificate_hash(cert_dir / "server-chain.pem")
    log = stop_server(info.process)
    # nothing the browser did drew a complaint from the server
    assert not any(word in log for word in ("Traceback", " ERROR ", " WARNING ")), log


@pytest.fixture(scope="module")
def chromium() -> Iterator[Any]:
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection
    from selenium.webdriver.remote.client_config import ClientConfig

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # CI runs as root, where Chromium's sandbox cannot start
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(arg)
    # the driver is the system's: naming its path keeps WebDriver from looking for one to download
    service = webdriver.ChromeService(executable_path=CHROMEDRIVER)
    service.start()
    try:
        url = service.service_url
        executor = ChromiumRemoteConnection(
            remote_server_addr=url,
            browser_name="chrome",
            vendor_prefix="goog",
            keep_alive=True,
            ignore_proxy=True,
            client_config=ClientConfig(remote_server_addr=url, timeout=2 * BROWSER_WAIT),
        )
        driver = webdriver.Remote(command_executor=executor, options=options)
    except BaseException:
        service.stop()
        raise
    try:
        driver.set_script_timeout(BROWSER_WAIT)
        driver.set_page_load_timeout(BROWSER_WAIT)
        yield driver
    finally:
        driver.quit()
        service.stop()


def new_room() -> str:
    return "browser-" + uuid.uuid4().hex[:8]


def audio(sender: int, payload: bytes) -> bytes:
    """A voice datagram body (after the session prefix) on channel 0."""
    return (
        bytes([wire.KIND_AUDIO])
        + msgpack.packb(sender)
        + msgpack.packb([[]])
        + msgpack.packb({1: 7, 2: 1800, 4: payload})
    )


def socket_hello(peer_id: int, port: int, label: int) -> bytes:
    address = wire.SocketAddress(peer_id=peer_id, port=port, reply=False).pack()
    return wire.pack({"Socket": {"address": address, "priority": 0, "label": label}})


def read_socket_stream(data: bytes) -> tuple[wire.SocketAddress, int, bytes]:
    unpacker = msgpack.Unpacker(raw=False)
    unpacker.feed(data)
    hello = unpacker.unpack()["Socket"]
    return wire.SocketAddress.unpack(hello["address"]), hello["label"], data[unpacker.tell() :]


async def browser_joins(
    page: BrowserPeer, server: ServerInfo, cert_hash: list[int], key: AccessKey, room: str
) -> int:
    """Load the page, open its session and join ``room`` as the client does:
    its query keys on the CONNECT path, the token in the hello. Returns the
    browser's peer id once "Joined" has arrived."""
    await page.load()
    url = f"https://127.0.0.1:{server.media_port}{DEFAULT_PATH.replace('TEST-0001', 'BROWSER-0001')}"
    assert await page.call("open", url, cert_hash) == "ready"
    hello = {"token": key.sign_claims(sfu_claims(room)), "platform_identifiers": ["chromium"]}
    await page.call("openRoom", list(wire.pack({"Room": hello})))
    await page.until(lambda: page.event("Joined") is not None or page.room_ended, "its Joined event")
    joined = page.event("Joined")
    assert joined is not None, page.messages
    return int(joined["own_peer_id"])


async def next_peer_event(c: RoomClient, name: str, peer_id: int) -> dict[str, Any]:
    deadline = time.monotonic() + WAIT
    while True:
        event = await c.next_event(name, timeout=max(0.0, deadline - time.monotonic()))
        if event["peer_id"] == peer_id:
            return event


@dataclass
class BrowserInRoom:
    server: ServerInfo
    cert_hash: list[int]
    room: str
    page: BrowserPeer
    browser_id: int
    py: RoomClient  # an aioquic peer in the same room
    py_id: int


@pytest_asyncio.fixture
async def browser_in_room(
    chromium: Any, browser_server: tuple[ServerInfo, list[int]], key: AccessKey
) -> AsyncIterator[BrowserInRoom]:
    server, cert_hash = browser_server
    page = BrowserPeer(chromium)
    room = new_room()
    async with contextlib.AsyncExitStack() as stack:
        py, py_id = await joined_client(server, stack, {"token": key.sign_claims(sfu_claims(room))})
        browser_id = await browser_joins(page, server, cert_hash, key, room)
        yield BrowserInRoom(server, cert_hash, room, page, browser_id, py, py_id)
        await page.leave_page()


@pytest.mark.asyncio
async def test_browser_peer_joins_and_exchanges_datagrams_and_socket_streams(
    browser_in_room: BrowserInRoom,
) -> None:
    b = browser_in_room
    page, py, browser_id, py_id = b.page, b.py, b.browser_id, b.py_id

    # session, room stream and hello: the answer, then the join events
    assert page.messages[:2] == [
        {"Ok": {}},
        {"Joined": {"own_peer_id": browser_id, "room_id": b.room, "customer": CUSTOMER}},
    ]
    assert (await next_peer_event(py, "PeerJoined", browser_id))["user_id"] == "u1"
    await page.until(lambda: page.event("PeerJoined") is not None, "the other peer")
    assert (page.event("PeerJoined") or {}).get("peer_id") == py_id

    # calls after the hello travel on the same stream
    await page.call("sendRoom", list(wire.pack({"Ping": {"id": 41}})))
    await page.until(lambda: page.event("Pong") is not None, "a Pong")
    assert page.event("Pong") == {"id": 41}

    # voice datagrams both ways, through the relay
    from_browser = audio(browser_id, b"opus from the browser")
    await page.call("sendDatagram", list(from_browser))
    assert await py.next_datagram() == from_browser
    from_py = audio(py_id, b"opus from aioquic")
    py.send_datagram(from_py)
    await page.until(lambda: bool(page.datagrams), "a datagram")
    assert page.datagrams == [from_py]

    # socket streams both ways: the server names the sender in the hello it relays
    await page.call("sendUni", list(socket_hello(py_id, port=7, label=3) + b"from the browser"), False)
    await py.wait_for(lambda: any(s.ended for s in py.uni_streams.values()))
    (stream,) = py.uni_streams.values()
    assert read_socket_stream(bytes(stream.data)) == (
        wire.SocketAddress(browser_id, 7, False), 3, b"from the browser"
    )
    py.open_uni(socket_hello(browser_id, port=9, label=4) + b"from aioquic")
    await page.until(lambda: any(s.ended for s in page.uni.values()), "a socket stream")
    assert [read_socket_stream(bytes(s.data)) for s in page.uni.values()] == [
        (wire.SocketAddress(py_id, 9, False), 4, b"from aioquic")
    ]


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["session closed", "page left"])
async def test_browser_going_away_mid_stream_leaves_the_room_served(
    browser_in_room: BrowserInRoom, key: AccessKey, how: str
) -> None:
    b = browser_in_room
    page, py = b.page, b.py
    # a socket stream each way, left open halfway
    await page.call("sendUni", list(socket_hello(b.py_id, port=5, label=0) + b"half of it"), True)
    await py.wait_for(lambda: any(s.data.endswith(b"half of it") for s in py.uni_streams.values()))
    to_browser = py.open_uni(socket_hello(b.browser_id, port=6, label=0) + b"half of this", end=False)
    await page.until(
        lambda: any(s.data.endswith(b"half of this") for s in page.uni.values()), "half a stream"
    )

    if how == "session closed":
        await page.call("close", 4000, "going away")
    else:
        await page.leave_page()

    # the room hears the browser leave; the stream it was sending is reset,
    # the one it was receiving stopped
    await next_peer_event(py, "PeerLeft", b.browser_id)
    await py.wait_for(lambda: all(s.ended for s in py.uni_streams.values()) and to_browser in py.stops)

    # and a second join, from the same browser, is served as the first was
    second_id = await browser_joins(page, b.server, b.cert_hash, key, b.room)
    assert page.messages[0] == {"Ok": {}} and second_id != b.browser_id
    await next_peer_event(py, "PeerJoined", second_id)


@pytest.mark.asyncio
async def test_browser_sending_garbage_datagrams_leaves_the_room_served(
    browser_in_room: BrowserInRoom,
) -> None:
    b = browser_in_room
    page, py = b.page, b.py
    valid = audio(b.browser_id, b"opus")
    garbage = [
        b"", b"\xc1", b"\x01", bytes(range(256)), valid[:-1], valid + b"\x00",
        audio(b.py_id, b"in another's name"), audio(b.browser_id, b"x")[:4] + b"\xdd\xff\xff\xff\xff",
    ]
    for body in garbage * 20:
        await page.call("sendDatagram", list(body))
    await page.call("sendDatagram", list(valid))
    # the other peer gets the valid one only, and the room goes on
    assert await py.next_datagram() == valid
    with pytest.raises(TimeoutError):
        await py.next_datagram(0.3)
    await page.call("sendRoom", list(wire.pack({"Ping": {"id": 5}})))
    await page.until(lambda: page.event("Pong") is not None, "a Pong")
    stats = (await b.server.aadmin("/stats"))["relay"]
    # (the browser may drop some of them when its queue is full)
    assert stats["malformed"] > 0 and stats["wrong_sender"] > 0


@pytest.mark.asyncio
async def test_browser_that_stops_reading_is_closed_and_the_room_goes_on(
    chromium: Any, key: AccessKey, tmp_path: Path
) -> None:
    cert_dir = tmp_path / "certs"
    server = start_server("--access-key", f"{key.text}:{CUSTOMER}", "--cert-dir", str(cert_dir), "--slow-peer-timeout", "1")
    page = BrowserPeer(chromium)
    room = new_room()
    try:
        async with contextlib.AsyncExitStack() as stack:
            a, pa = await joined_client(server, stack, {"token": key.sign_claims(sfu_claims(room))})
            browser_id = await browser_joins(page, server, leaf_certificate_hash(cert_dir / "server-chain.pem"), key, room)
            await page.call("stopReadingRoom")
            blob = bytes(256 * 1024)
            for _ in range(64):  # 16 MiB of PeerChanged toward the page, more than it buffers
                a.call({"ChangeSelf": {"user_data": blob}})
            # (the sender's upload through Python's QUIC takes its time)
            assert (await a.next_event("PeerLeft", timeout=90))["peer_id"] == browser_id
            # the room goes on for the others (the Ping follows the rest of the upload)
            a.call({"Ping": {"id": 9}})
            assert await a.next_event("Pong", timeout=90) == {"id": 9}
            await page.leave_page()
    finally:
        log = stop_server(server.process)
    assert f"closing peer {browser_id}" in log and "too slow" in log and "Traceback" not in log
