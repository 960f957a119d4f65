"""VornTokenGenerator, checked against Ed25519 and JWT implementations we did not write."""

import base64
import hashlib
import inspect
import json
import threading

import jwt
import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

import vorn_voice
from vorn_voice import VornError, VornTokenGenerator


def crc8(data: bytes) -> int:
    """Bitwise CRC-8 (poly 0x31, init 0xFF, no reflection, no final XOR)."""
    c = 0xFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = ((c << 1) ^ 0x31) & 0xFF if c & 0x80 else (c << 1) & 0xFF
    return c


def make_key(body: bytes) -> str:
    return base64.b64encode(b"\x01" + body + bytes([crc8(body)])).decode()


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


KEY = make_key(bytes(range(1, 32)))


def expected_public_and_kid(access_key: str) -> tuple[str, str]:
    seed = base64.b64decode(access_key)[1:]
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key()
    raw = public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    digest = hashlib.sha512(raw).digest()
    folded = bytes(b"\x01") + bytes(
        digest[i] ^ digest[8 + i] ^ digest[16 + i] ^ digest[24 + i] ^ digest[32 + i] ^ digest[40 + i]
        ^ digest[48 + i] ^ digest[56 + i]
        for i in range(8)
    )
    return base64.urlsafe_b64encode(raw).decode().rstrip("="), base64.b64encode(folded).decode()


def public_key_of(generator) -> Ed25519PublicKey:
    return Ed25519PublicKey.from_public_bytes(b64url_decode(generator.public_key))


def test_key_pair_and_key_id_match_independent_derivation():
    gen = VornTokenGenerator.from_access_key(KEY)
    assert gen.access_key == KEY
    assert (gen.public_key, gen.key_id) == expected_public_and_kid(KEY)
    assert (gen.public_key, gen.key_id) == ("0E8ADa08-FjT08hcFCWxo8XE9qOZE2U7kXKDmSQO9oA", "AeOybGAz08Hw")


def test_generated_keys_have_the_format_and_reload():
    seen = set()
    for _ in range(20):
        gen = VornTokenGenerator.generate()
        key = gen.access_key
        raw = base64.b64decode(key, validate=True)
        assert len(key) == 44 and len(raw) == 33
        assert raw[0] == 0x01 and raw[32] == crc8(raw[1:32])
        assert len(gen.key_id) == 12 and len(gen.public_key) == 43
        assert (gen.public_key, gen.key_id) == expected_public_and_kid(key)
        again = VornTokenGenerator.from_access_key(key)
        assert (again.access_key, again.key_id, again.public_key) == (key, gen.key_id, gen.public_key)
        seen.add(key)
    assert len(seen) == 20


@pytest.mark.parametrize(
    "payload",
    [
        '{"rid":"test","uid":"user1","aud":"gateway"}',
        '{ "uid" : "ü", "rid" : ["a", "b"], "exp": 4102444800 }',
    ],
)
def test_signed_token_verifies_with_pyjwt(payload):
    gen = VornTokenGenerator.generate()
    token = gen.sign(payload)
    assert jwt.get_unverified_header(token) == {"alg": "EdDSA", "kid": gen.key_id}
    decoded = jwt.decode(token, public_key_of(gen), algorithms=["EdDSA"], options={"verify_aud": False})
    assert decoded == json.loads(payload)
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(token, public_key_of(VornTokenGenerator.generate()), algorithms=["EdDSA"],
                   options={"verify_aud": False})


def test_token_parts_are_written_byte_for_byte():
    gen = VornTokenGenerator.from_access_key(KEY)
    for payload in ["x", '{"b":1,  "a":2}', "not json at all", "ünïcødé 🎙", ""]:
        token = gen.sign(payload)
        header, body, signature = token.split(".")
        for part in (header, body, signature):
            assert "=" not in part and "+" not in part and "/" not in part
        assert b64url_decode(header) == ('{"alg":"EdDSA","kid":"%s"}' % gen.key_id).encode()
        assert b64url_decode(body) == payload.encode("utf-8")
        raw_signature = b64url_decode(signature)
        assert len(raw_signature) == 64
        public_key_of(gen).verify(raw_signature, f"{header}.{body}".encode("ascii"))
        with pytest.raises(InvalidSignature):
            public_key_of(gen).verify(raw_signature, f"{header}.{body}x".encode("ascii"))
    assert gen.sign("x").split(".")[1] == "eA"


def test_every_changed_byte_is_rejected():
    raw = base64.b64decode(KEY)
    for i in range(1, 33):
        changed = bytearray(raw)
        changed[i] ^= 0x01
        if i < 32 and changed[32] == crc8(bytes(changed[1:32])):
            continue
        text = base64.b64encode(bytes(changed)).decode()
        with pytest.raises(VornError) as info:
            VornTokenGenerator.from_access_key(text)
        assert info.value.args == ("invalid access key: token is not formatted correctly",)
    with pytest.raises(VornError, match=r"^invalid access key: token is not formatted correctly$"):
        VornTokenGenerator.from_access_key(base64.b64encode(b"\x02" + raw[1:]).decode())


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "invalid access key: token is not formatted correctly"),
        (KEY[:-4], "invalid access key: token is not formatted correctly"),
        (KEY[:-1], "invalid access key: token contains invalid base64 encoding (invalid length)"),
        (KEY + "AAAA", "invalid access key: token is not formatted correctly"),
        ("-" + KEY[1:], "invalid access key: token contains invalid base64 encoding (invalid character at offset 0)"),
        (" " + KEY[1:], "invalid access key: token contains invalid base64 encoding (invalid character at offset 0)"),
        ("\ud800" * 44, "invalid access key: token contains invalid base64 encoding (invalid character)"),
    ],
)
def test_bad_keys_raise_vorn_error_without_the_key(text, message):
    with pytest.raises(VornError) as info:
        VornTokenGenerator.from_access_key(access_key=text)
    assert info.value.args == (message,)
    if text:
        assert text not in str(info.value) and text[1:-1] not in str(info.value)


def test_argument_errors_name_the_argument_and_never_echo_the_key():
    secret = KEY
    calls = [
        lambda: VornTokenGenerator.from_access_key(secret.encode()),
        lambda: VornTokenGenerator.from_access_key(None),
        lambda: VornTokenGenerator.from_access_key(),
        lambda: VornTokenGenerator.from_access_key(secret, secret),
        lambda: VornTokenGenerator.from_access_key(key=secret),
        lambda: VornTokenGenerator.from_access_key(secret, access_key=secret),
    ]
    for call in calls:
        with pytest.raises(TypeError) as info:
            call()
        text = str(info.value)
        assert "from_access_key()" in text
        assert secret not in text and repr(secret.encode()) not in text
    with pytest.raises(TypeError, match="access_key.*must be str, not bytes"):
        VornTokenGenerator.from_access_key(secret.encode())

    gen = VornTokenGenerator.from_access_key(KEY)
    payload = '{"uid": "secret-user-7f3a", "rid": "r"}'
    calls = [
        lambda: gen.sign(payload.encode()),
        lambda: gen.sign(bytearray(payload.encode())),
        lambda: gen.sign([payload]),
        lambda: gen.sign(payload, payload),
        lambda: gen.sign(payload=payload.encode()),
        lambda: gen.sign(claims=payload),
        lambda: gen.sign(payload, payload=payload),
        lambda: gen.sign(),
    ]
    for call in calls:
        with pytest.raises(TypeError) as info:
            call()
        text = str(info.value)
        assert "secret-user-7f3a" not in text and KEY not in text
        assert text.startswith("sign() ")
    for bad, name in ((b"x", "bytes"), (1, "int"), (None, "NoneType")):
        with pytest.raises(TypeError, match=rf"^sign\(\) argument 'payload' must be str, not {name}$"):
            gen.sign(bad)
    assert gen.sign(payload="x") == gen.sign("x")
    with pytest.raises(VornError, match="^payload is not valid UTF-8$"):
        gen.sign("\ud800")


def test_repr_shows_key_id_not_access_key():
    gen = VornTokenGenerator.generate()
    assert repr(gen) == f"VornTokenGenerator(key_id='{gen.key_id}')"
    assert gen.access_key not in repr(gen) and gen.access_key not in str(gen)


def test_class_surface():
    gen = VornTokenGenerator.from_access_key(KEY)
    for name in ("access_key", "key_id", "public_key"):
        with pytest.raises(AttributeError):
            setattr(gen, name, "x")
    with pytest.raises(TypeError):
        VornTokenGenerator()
    assert str(inspect.signature(VornTokenGenerator.from_access_key)) == "(access_key)"
    assert str(inspect.signature(VornTokenGenerator.generate)) == "()"
    assert str(inspect.signature(gen.sign)) == "(payload)"
    assert VornTokenGenerator.sign.__doc__.startswith("Sign a token payload and return the complete JWT.")
    assert "secret" in VornTokenGenerator.access_key.__doc__
    assert "44-character" in VornTokenGenerator.access_key.__doc__
    assert "public key" in VornTokenGenerator.key_id.__doc__
    assert "verify" in VornTokenGenerator.public_key.__doc__

    names = [n for n in vars(vorn_voice) if n.startswith("Vorn")]
    position = names.index("VornTokenGenerator")
    assert names[position - 1] == "VornEffectType"
    assert names.index("VornCryptoPeerStatus") > position


def test_sign_from_other_threads():
    gen = VornTokenGenerator.generate()
    tokens = {}

    def work(i):
        tokens[i] = gen.sign(json.dumps({"uid": str(i), "rid": "r"}))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert sorted(tokens) == [0, 1, 2, 3]
    for i, token in tokens.items():
        assert jwt.decode(token, public_key_of(gen), algorithms=["EdDSA"])["uid"] == str(i)
