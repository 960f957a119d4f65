from __future__ import annotations

import base64
import json

import pytest

from vorn_devserver.tokens import (
    AccessKey,
    KeyRing,
    TokenError,
    b64url_encode,
    crc8,
)


def test_crc8_check_value() -> None:
    assert crc8(b"123456789") == 0xF7


def test_access_key_round_trip_and_corruption() -> None:
    key = AccessKey.generate()
    raw = base64.b64decode(key.text)
    assert len(key.text) == 44 and len(raw) == 33 and raw[0] == 1
    again = AccessKey.parse(key.text)
    assert (again.key_id, again.public_key_text) == (key.key_id, key.public_key_text)
    assert len(key.key_id) == 12 and len(key.public_key_text) == 43
    for i in (1, 17, 32):
        bad = bytearray(raw)
        bad[i] ^= 0x01
        with pytest.raises(TokenError):
            AccessKey.parse(base64.b64encode(bytes(bad)).decode())


def test_signed_token_layout() -> None:
    key = AccessKey.generate()
    header, payload, signature = key.sign("x").split(".")
    assert payload == "eA"
    assert json.loads(base64.urlsafe_b64decode(header + "==")) == {
        "alg": "EdDSA",
        "kid": key.key_id,
    }
    key.public_key.verify(
        base64.urlsafe_b64decode(signature + "=="), f"{header}.{payload}".encode()
    )


def _forge(header: dict, claims: dict) -> str:
    return (
        b64url_encode(json.dumps(header).encode())
        + "."
        + b64url_encode(json.dumps(claims).encode())
        + "."
    )


NOW = 1_800_000_000
GOOD = {"uid": "u", "rid": "r", "aud": "sfu"}


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda k, o: o.sign_claims(GOOD), "unknown key"),
        (lambda k, o: _forge({"alg": "none", "kid": k.key_id}, GOOD), "algorithm"),
        (lambda k, o: _forge({"alg": "HS256", "kid": k.key_id}, GOOD), "algorithm"),
        (lambda k, o: k.sign_claims(GOOD)[:-4] + "AAAA", "signature"),
        (lambda k, o: k.sign_claims({**GOOD, "exp": NOW}), "expired"),
        (lambda k, o: k.sign_claims({**GOOD, "nbf": NOW + 60}), "not valid yet"),
        (lambda k, o: k.sign_claims({**GOOD, "aud": ["gateway"]}), "not meant for the sfu"),
        (lambda k, o: k.sign_claims({"uid": "u", "rid": "r"}), "not meant for the sfu"),
        (lambda k, o: k.sign_claims({"rid": "r", "aud": "sfu"}), "user id"),
        (lambda k, o: k.sign_claims({"uid": "u", "rid": 5, "aud": "sfu"}), "room id"),
        (lambda k, o: k.sign_claims(GOOD) + "=", "padding"),
        (lambda k, o: "a.b", "not formatted"),
    ],
)
def test_verify_refusals(make, message: str) -> None:
    key, other = AccessKey.generate(), AccessKey.generate()
    with pytest.raises(TokenError, match=message):
        KeyRing([key]).verify(make(key, other), audience="sfu", audience_default=False, now=NOW)


def test_verify_accepts_and_reads_customer() -> None:
    key = AccessKey.generate("acme")
    ring = KeyRing([key])
    token = key.sign_claims({**GOOD, "exp": NOW + 1, "nbf": NOW, "rid": ["a", "b"]})
    verified = ring.verify(token, audience="sfu", audience_default=False, now=NOW)
    assert verified.customer == "acme" and verified.rooms == ["a", "b"]
    with_cid = key.sign_claims({**GOOD, "cid": "other"})
    assert ring.verify(with_cid, audience="sfu", audience_default=False).customer == "other"
    # no audience admits the gateway, never the media server
    bare = key.sign_claims({"uid": "u", "rid": "r"})
    assert ring.verify(bare, audience="gateway", audience_default=True).user_id == "u"
