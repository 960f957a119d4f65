"""Access keys, key IDs and signed tokens (JWS compact form, Ed25519).

An access key is 33 bytes: a version byte 0x01, 31 random bytes and a CRC-8
check byte over the random bytes; its text form is standard Base64 (44
characters). Bytes 1 to 32 are the Ed25519 seed. The key ID is 0x01 followed by
the SHA-512 digest of the public key folded to 8 bytes with XOR.

Nothing in this module logs; callers must never log key or token text.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import json
import os
import time
from dataclasses import dataclass, field
from typing import Any

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey,
    Ed25519PublicKey,
)
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

ACCESS_KEY_VERSION = 0x01
ACCESS_KEY_LEN = 33
DEFAULT_CUSTOMER = "default"

AUD_SFU = "sfu"
AUD_GATEWAY = "gateway"


def _crc8_table() -> list[int]:
    table = []
    for byte in range(256):
        c = byte
        for _ in range(8):
            c = ((c << 1) ^ 0x31) & 0xFF if c & 0x80 else (c << 1) & 0xFF
        table.append(c)
    return table


_CRC8 = _crc8_table()


def crc8(data: bytes) -> int:
    """CRC-8 with polynomial 0x31, initial value 0xFF, no reflection, no final XOR."""
    c = 0xFF
    for b in data:
        c = _CRC8[c ^ b]
    return c


def b64url_encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    """Decode canonical URL-safe Base64 without padding: padding, stray
    characters and unused bits that are not zero all fail, so that each byte
    string has exactly one accepted text."""
    if "=" in text:
        raise TokenError("token contains base64 padding")
    try:
        raw = text.encode("ascii")
    except UnicodeEncodeError as exc:
        raise TokenError("token contains invalid base64 encoding") from exc
    if len(raw) % 4 == 1:
        raise TokenError("token contains invalid base64 encoding")
    try:
        data = base64.b64decode(
            raw.replace(b"-", b"+").replace(b"_", b"/") + b"=" * (-len(raw) % 4),
            validate=True,
        )
    except binascii.Error as exc:
        raise TokenError("token contains invalid base64 encoding") from exc
    if b64url_encode(data) != text:
        raise TokenError("token contains non-canonical base64 encoding")
    return data


class TokenError(Exception):
    """A token or access key was refused; the text is safe to show and log."""


@dataclass(frozen=True)
class AccessKey:
    """One signing key; ``text`` is secret and must never be logged."""

    text: str = field(repr=False)
    private_key: Ed25519PrivateKey = field(repr=False)
    public_key: Ed25519PublicKey
    key_id: str
    customer: str = DEFAULT_CUSTOMER

    @staticmethod
    def parse(text: str, customer: str = DEFAULT_CUSTOMER) -> AccessKey:
        try:
            raw = base64.b64decode(text.encode("ascii"), validate=True)
        except (binascii.Error, UnicodeEncodeError) as exc:
            raise TokenError("access key is not valid base64") from exc
        if (
            len(raw) != ACCESS_KEY_LEN
            or raw[0] != ACCESS_KEY_VERSION
            or raw[32] != crc8(raw[1:32])
        ):
            raise TokenError("access key is not formatted correctly")
        private_key = Ed25519PrivateKey.from_private_bytes(raw[1:33])
        public_key = private_key.public_key()
        return AccessKey(
            text=text,
            private_key=private_key,
            public_key=public_key,
            key_id=key_id_of(public_key),
            customer=customer,
        )

    @staticmethod
    def generate(customer: str = DEFAULT_CUSTOMER) -> AccessKey:
        body = os.urandom(31)
        raw = bytes([ACCESS_KEY_VERSION]) + body + bytes([crc8(body)])
        return AccessKey.parse(base64.b64encode(raw).decode("ascii"), customer)

    @property
    def public_key_text(self) -> str:
        return b64url_encode(self.public_key.public_bytes(Encoding.Raw, PublicFormat.Raw))

    def sign(self, payload: str) -> str:
        header = json.dumps(
            {"alg": "EdDSA", "kid": self.key_id}, separators=(",", ":")
        )
        signing_input = (
            b64url_encode(header.encode()) + "." + b64url_encode(payload.encode("utf-8"))
        )
        signature = self.private_key.sign(signing_input.encode("ascii"))
        return signing_input + "." + b64url_encode(signature)

    def sign_claims(self, claims: dict[str, Any]) -> str:
        return self.sign(json.dumps(claims, separators=(",", ":")))


def key_id_of(public_key: Ed25519PublicKey) -> str:
    digest = hashlib.sha512(public_key.public_bytes(Encoding.Raw, PublicFormat.Raw)).digest()
    folded = bytearray(8)
    for i in range(0, 64, 8):
        for j in range(8):
            folded[j] ^= digest[i + j]
    return base64.b64encode(b"\x01" + bytes(folded)).decode("ascii")


@dataclass(frozen=True)
class VerifiedToken:
    claims: dict[str, Any]
    key: AccessKey

    @property
    def user_id(self) -> str:
        return str(self.claims["uid"])

    @property
    def customer(self) -> str:
        """The customer of the key that verified the token; a ``cid`` claim can
        only repeat it (``KeyRing.verify`` refuses any other)."""
        return self.key.customer

    @property
    def rooms(self) -> list[str]:
        rid = self.claims["rid"]
        return [rid] if isinstance(rid, str) else list(rid)

    def admits_audience(self, audience: str, default: bool) -> bool:
        aud = self.claims.get("aud")
        if aud is None:
            return default
        if isinstance(aud, str):
            return aud == audience
        return audience in aud


CLOCK_LEEWAY = 60  # seconds of clock difference allowed on exp and nbf
DEFAULT_MAX_LIFETIME = 24 * 3600  # the furthest exp may lie ahead, before the leeway


class KeyRing:
    """The access keys this server accepts, looked up by key ID, and the
    longest token lifetime it admits."""

    def __init__(
        self, keys: list[AccessKey] | None = None, *, max_lifetime: int = DEFAULT_MAX_LIFETIME
    ) -> None:
        if max_lifetime <= 0:
            raise ValueError("the longest token lifetime must be positive")
        self.max_lifetime = max_lifetime
        self._by_kid: dict[str, AccessKey] = {}
        for key in keys or []:
            self.add(key)

    def add(self, key: AccessKey) -> None:
        self._by_kid[key.key_id] = key

    def __len__(self) -> int:
        return len(self._by_kid)

    def first(self) -> AccessKey | None:
        return next(iter(self._by_kid.values()), None)

    def get(self, kid: str) -> AccessKey | None:
        return self._by_kid.get(kid)

    def verify(
        self,
        token: str,
        *,
        audience: str,
        audience_default: bool,
        now: float | None = None,
    ) -> VerifiedToken:
        """Check signature, key, customer, audience and time claims; raise TokenError."""
        parts = token.split(".")
        if len(parts) != 3:
            raise TokenError("token is not formatted correctly")
        header_b64, payload_b64, sig_b64 = parts
        header = _json_object(b64url_decode(header_b64), "header")
        alg = header.get("alg")
        if alg != "EdDSA":
            raise TokenError("token algorithm is not supported")
        kid = header.get("kid")
        if not isinstance(kid, str):
            raise TokenError("token has no key id")
        key = self.get(kid)
        if key is None:
            raise TokenError("token is signed by an unknown key")
        try:
            key.public_key.verify(
                b64url_decode(sig_b64), (header_b64 + "." + payload_b64).encode("ascii")
            )
        except (InvalidSignature, ValueError) as exc:
            raise TokenError("token signature is invalid") from exc
        claims = _json_object(b64url_decode(payload_b64), "claims")
        _check_claims(claims)
        if claims.get("cid", key.customer) != key.customer:
            raise TokenError("token customer id does not match its key")
        verified = VerifiedToken(claims=claims, key=key)
        if not verified.admits_audience(audience, audience_default):
            raise TokenError(f"token is not meant for the {audience}")
        _check_times(claims, time.time() if now is None else now, self.max_lifetime)
        return verified


def _json_object(raw: bytes, what: str) -> dict[str, Any]:
    try:
        value = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise TokenError(f"token {what} is not valid json") from exc
    if not isinstance(value, dict):
        raise TokenError(f"token {what} is not a json object")
    return value


def _check_claims(claims: dict[str, Any]) -> None:
    if not isinstance(claims.get("uid"), str):
        raise TokenError("token has no user id")
    rid = claims.get("rid")
    if not (
        isinstance(rid, str)
        or (isinstance(rid, list) and all(isinstance(r, str) for r in rid))
    ):
        raise TokenError("token has no room id")
    aud = claims.get("aud")
    if aud is not None and not (
        isinstance(aud, str)
        or (isinstance(aud, list) and all(isinstance(a, str) for a in aud))
    ):
        raise TokenError("token audience is invalid")
    cid = claims.get("cid")
    if cid is not None and not isinstance(cid, str):
        raise TokenError("token customer id is invalid")


def _time_claim(claims: dict[str, Any], name: str) -> int | None:
    value = claims.get(name)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TokenError(f"token claim {name} is not an integer")
    return value


def _check_times(claims: dict[str, Any], now: float, max_lifetime: int) -> None:
    exp = _time_claim(claims, "exp")
    nbf = _time_claim(claims, "nbf")
    if exp is None:
        raise TokenError("token has no expiry")
    if now >= exp + CLOCK_LEEWAY:
        raise TokenError("token has expired")
    if exp > now + max_lifetime + CLOCK_LEEWAY:
        raise TokenError("token expires too far in the future")
    if nbf is not None and now + CLOCK_LEEWAY < nbf:
        raise TokenError("token is not valid yet")


def server_token_claims(
    *,
    user_id: str,
    customer: str,
    rooms: str | list[str],
    address: str,
    ttl: int,
    now: float | None = None,
) -> dict[str, Any]:
    """Claims of a media-server token for this server."""
    issued = int(time.time() if now is None else now)
    return {
        "uid": user_id,
        "cid": customer,
        "rid": rooms,
        "aud": [AUD_SFU],
        "adr": address,
        "nbf": issued - 5,
        "exp": issued + ttl,
        "tsp": issued,
    }
