"""No secret ever reaches a log line, the native output or an exception text:
joins (one through the gateway), an encrypted room with a password change,
token signing, a failing join and bad tokens, all with the most verbose
logging forwarded."""

from __future__ import annotations

import base64
import hashlib
import json
import logging
import re
import time
from collections.abc import Iterator
from typing import Any

import pytest

import vorn_voice as vv
from test_rooms import eventually, named, next_matching, voice_datagram, within

Status = vv.VornCryptoPeerStatus

# A compact JWS token: a JSON header ("{" encodes as "eyJ"), a payload and a
# signature of 64 bytes (86 characters), whoever signed it.
TOKEN_SHAPE = re.compile(r"eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*\.[A-Za-z0-9_-]{40,}")
MARKER_RATE = 22050  # an encoder at this rate logs a line that ends the capture
MARKER = f"creating ingress resampler with {MARKER_RATE} Hz"


def encodings(secret: bytes) -> set[str]:
    """The forms in which bytes could show up in a text."""
    standard = base64.b64encode(secret).decode()
    url_safe = base64.urlsafe_b64encode(secret).decode()
    forms = {secret.hex(), secret.hex().upper(), standard, standard.rstrip("="), url_safe, url_safe.rstrip("="),
             secret.decode("latin-1"), repr(secret)[2:-1]}
    return {form for form in forms if len(form) >= 8}


def master_key(password: str | bytes) -> bytes:
    raw = password.encode() if isinstance(password, str) else password
    return hashlib.pbkdf2_hmac("sha256", raw, b"quill_harbor_lens_tide", 600_000, 32)


def access_key_secrets(access_key: str) -> set[str]:
    binary = base64.b64decode(access_key)
    return {access_key} | encodings(binary) | encodings(binary[1:])  # the key, and the signing seed


def token_secrets(token: str) -> set[str]:
    return {token, token.rsplit(".", 1)[1]}  # the whole token, and its signature alone


@pytest.fixture
def verbose(caplog: pytest.LogCaptureFixture) -> Iterator[pytest.LogCaptureFixture]:
    caplog.set_level(logging.DEBUG)
    vv.enable_logging(logging.DEBUG)
    yield caplog
    vv.disable_logging()
    logging.getLogger("vorn_voice").setLevel(logging.NOTSET)


def claims(room: str, user: str, **extra: Any) -> str:
    now = int(time.time())
    return json.dumps({"uid": user, "rid": room, "nbf": now - 5, "exp": now + 3600, **extra})


@pytest.mark.asyncio
async def test_no_secret_in_any_log_line_or_error(
    room_server: Any, verbose: pytest.LogCaptureFixture, capfd: pytest.CaptureFixture[str]
) -> None:
    password, new_password = "correct horse battery staple", b"\x00second password\xff"
    secrets: dict[str, set[str]] = {
        "server access key": access_key_secrets(room_server.signer.access_key),
        "password": {password} | encodings(password.encode()),
        "new password": encodings(new_password),
        "master key": encodings(master_key(password)),
        "new master key": encodings(master_key(new_password)),
    }
    texts: list[str] = []  # exception texts, reprs and dumps

    def raised(error: BaseException) -> None:
        texts.extend([str(error), repr(error)])

    # Token signing, with a key of our own that the server does not know.
    signer = vv.VornTokenGenerator.generate()
    secrets["own access key"] = access_key_secrets(signer.access_key)
    stranger = signer.sign(claims("secrets", "mallory", aud="gateway"))
    secrets["stranger's token"] = token_secrets(stranger)
    texts.append(repr(signer))
    broken_keys = [signer.access_key[:-1], signer.access_key[:20] + "!" + signer.access_key[21:],
                   base64.b64encode(b"\x02" + base64.b64decode(signer.access_key)[1:]).decode()]
    for broken in broken_keys:
        secrets[f"broken key {broken[-4:]}"] = {broken}
        with pytest.raises(vv.VornError) as info:
            vv.VornTokenGenerator.from_access_key(broken)
        raised(info.value)
    with pytest.raises(TypeError) as type_info:
        signer.sign(b"{}")  # type: ignore[arg-type]
    raised(type_info.value)

    async with vv.VornConnectionPool() as pool:
        # One peer through the gateway exchange, one direct; both encrypted.
        gateway_token = room_server.token("secrets", "alice", via_gateway=True)
        direct_token = room_server.token("secrets", "bob")
        secrets["gateway token"] = token_secrets(gateway_token)
        secrets["direct token"] = token_secrets(direct_token)
        alice_cipher, bob_cipher = vv.VornCipher(password), vv.VornCipher(password)
        alice = pool.join_room(room_server.gateway, token=gateway_token, cipher=alice_cipher,
                               user_data={"name": "alice"})
        bob = pool.join_room(room_server.gateway, token=direct_token, cipher=bob_cipher, user_data={"name": "bob"})
        alice_id = (await within(alice.joined()))[0]
        bob_id = (await within(bob.joined()))[0]
        await eventually(lambda: alice_cipher.peer_status(bob_id) == bob_cipher.peer_status(alice_id)
                         == Status.Encrypted)
        bob_events = bob.rpcs()
        alice.send_rpc({"SendMessage": {"message": {"text": "hello"}}})
        await next_matching(bob_events, named("MessageReceived"))
        for _ in range(3):  # one is enough, should the loopback lose one
            alice.send_datagram(voice_datagram())
        await within(anext(bob.datagrams()))
        alice_cipher.set_password(new_password)
        await eventually(lambda: bob_cipher.peer_status(alice_id) == Status.PasswordMismatch)
        for item in (alice, bob, alice_cipher, bob_cipher):
            texts.append(repr(item))
        texts.extend(json.dumps(room.dump()) for room in (alice, bob))

        # A join that fails at the gateway: the server does not know the key.
        failing = pool.join_room(room_server.gateway, token=stranger, cipher=vv.VornCipher(password))
        with pytest.raises(vv.VornError) as info:
            await within(failing.joined())
        raised(info.value)
        texts.append(json.dumps(failing.dump()))

        # Bad tokens: each fails, at once or on joining.
        for bad in (direct_token[:-10], direct_token.replace(".", "", 1), f"{password}.{password}.{password}"):
            try:
                room = pool.join_room(room_server.gateway, token=bad)
                await within(room.joined())
            except vv.VornError as error:
                raised(error)
            else:
                pytest.fail("a bad token joined")

    # Records arrive in order: once the marker is in, everything before it is.
    vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=MARKER_RATE))
    await eventually(lambda: any(MARKER in r.getMessage() for r in verbose.records))
    lines = [f"{r.name}: {r.getMessage()}" for r in verbose.records]
    native = capfd.readouterr()
    lines += native.out.splitlines() + native.err.splitlines()

    # The capture is complete and covers the exchange and the rooms.
    assert not [line for line in lines if "log messages dropped" in line]
    logged = "\n".join(lines)
    for expected in ("requesting token from gateway at", "received token from gateway", "connecting to sfu"):
        assert expected in logged, expected
    leaks = sorted({name for name, forms in secrets.items() for form in forms for text in lines + texts
                    if form in text})
    assert leaks == []
    assert [m.group() for text in lines + texts for m in TOKEN_SHAPE.finditer(text)] == []
