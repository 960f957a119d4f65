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
DAY = 24 * 3600
GOOD = {"uid": "u", "rid": "r", "aud": "sfu", "exp": NOW + 600}
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def _unused_bits_set(text: str) -> str:
    """``text`` with its last character changed only in bits that Base64
    leaves unused: the same bytes, in a non-canonical text."""
    assert len(text) % 4 in (2, 3)
    return text[:-1] + ALPHABET[ALPHABET.index(text[-1]) | 1]


def _noncanonical_signature(key: AccessKey) -> str:
    header, payload, signature = key.sign_claims(GOOD).split(".")
    return f"{header}.{payload}.{_unused_bits_set(signature)}"


def _noncanonical_payload(key: AccessKey) -> str:
    """A validly signed token whose payload text is non-canonical."""
    header = key.sign_claims(GOOD).split(".")[0]
    claims = json.dumps({**GOOD, "pad": ""}).encode()
    claims += b" " * (-len(claims) % 3 + 1)  # leaves bits unused in the last character
    payload = _unused_bits_set(b64url_encode(claims))
    signature = key.private_key.sign(f"{header}.{payload}".encode())
    return f"{header}.{payload}.{b64url_encode(signature)}"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda k, o: o.sign_claims(GOOD), "unknown key"),
        (lambda k, o: _forge({"alg": "none", "kid": k.key_id}, GOOD), "algorithm"),
        (lambda k, o: _forge({"alg": "HS256", "kid": k.key_id}, GOOD), "algorithm"),
        (lambda k, o: k.sign_claims(GOOD)[:-4] + "AAAA", "signature"),
        (lambda k, o: _noncanonical_signature(k), "non-canonical"),
        (lambda k, o: _noncanonical_payload(k), "non-canonical"),
        (lambda k, o: k.sign_claims({**GOOD, "exp": NOW - 60}), "expired"),
        (lambda k, o: k.sign_claims({**GOOD, "nbf": NOW + 61}), "not valid yet"),
        (lambda k, o: k.sign_claims({k: v for k, v in GOOD.items() if k != "exp"}), "no expiry"),
        (lambda k, o: k.sign_claims({**GOOD, "exp": NOW + DAY + 61}), "too far in the future"),
        (lambda k, o: k.sign_claims({**GOOD, "exp": str(NOW + 60)}), "not an integer"),
        (lambda k, o: k.sign_claims({**GOOD, "cid": "beta"}), "customer id does not match"),
        (lambda k, o: k.sign_claims({**GOOD, "cid": 7}), "customer id is invalid"),
        (lambda k, o: k.sign_claims({**GOOD, "aud": ["gateway"]}), "not meant for the sfu"),
        (lambda k, o: k.sign_claims({"uid": "u", "rid": "r", "exp": NOW + 60}), "not meant for the sfu"),
        (lambda k, o: k.sign_claims({"rid": "r", "aud": "sfu"}), "user id"),
        (lambda k, o: k.sign_claims({"uid": "u", "rid": 5, "aud": "sfu"}), "room id"),
        (lambda k, o: k.sign_claims(GOOD) + "=", "padding"),
        (lambda k, o: "a.b", "not formatted"),
    ],
)
def test_verify_refusals(make, message: str) -> None:
    key, other = AccessKey.generate("alpha"), AccessKey.generate("beta")
    with pytest.raises(TokenError, match=message):
        KeyRing([key, other] if "customer" in message else [key]).verify(
            make(key, other), audience="sfu", audience_default=False, now=NOW
        )


@pytest.mark.parametrize(
    "claims, max_lifetime, accepted",
    [
        # up to a minute of clock difference either way
        ({"exp": NOW - 59}, DAY, True),
        ({"nbf": NOW + 60}, DAY, True),
        ({"exp": NOW + DAY + 60}, DAY, True),
        ({"exp": NOW + DAY + 61}, DAY, False),
        # the longest lifetime is a setting
        ({"exp": NOW + 3660}, 3600, True),
        ({"exp": NOW + 3661}, 3600, False),
    ],
)
def test_time_claims_leeway_and_lifetime(claims: dict, max_lifetime: int, accepted: bool) -> None:
    key = AccessKey.generate()
    token = key.sign_claims({**GOOD, **claims})
    ring = KeyRing([key], max_lifetime=max_lifetime)
    if accepted:
        ring.verify(token, audience="sfu", audience_default=False, now=NOW)
    else:
        with pytest.raises(TokenError, match="too far"):
            ring.verify(token, audience="sfu", audience_default=False, now=NOW)


def test_verify_accepts_and_takes_customer_from_key() -> None:
    key = AccessKey.generate("acme")
    ring = KeyRing([key, AccessKey.generate("globex")])
    token = key.sign_claims({**GOOD, "nbf": NOW, "rid": ["a", "b"]})
    verified = ring.verify(token, audience="sfu", audience_default=False, now=NOW)
    assert verified.customer == "acme" and verified.rooms == ["a", "b"]
    # a cid claim may repeat the key's customer
    same = key.sign_claims({**GOOD, "cid": "acme"})
    assert ring.verify(same, audience="sfu", audience_default=False, now=NOW).customer == "acme"
    # no audience admits the gateway, never the media server
    bare = key.sign_claims({"uid": "u", "rid": "r", "exp": NOW + 60})
    assert ring.verify(bare, audience="gateway", audience_default=True, now=NOW).user_id == "u"
