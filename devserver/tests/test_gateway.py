"""The gateway's token exchange."""

from __future__ import annotations

import socket
import ssl
import time
import uuid

import pytest
from conftest import CUSTOMER, OTHER_CUSTOMER
from devclient import ServerInfo, client

from vorn_devserver.tokens import AccessKey, KeyRing


def claims(**extra: object) -> dict[str, object]:
    base: dict[str, object] = {"uid": "u", "rid": "r", "exp": int(time.time()) + 600}
    base.update(extra)
    return {k: v for k, v in base.items() if v is not None}


def test_gateway_issues_media_token(server: ServerInfo, key: AccessKey, other_key: AccessKey) -> None:
    now = int(time.time())
    for signer, customer, aud in (
        (key, CUSTOMER, None),
        (key, CUSTOMER, "gateway"),
        (key, CUSTOMER, ["sfu", "gateway"]),
        (other_key, OTHER_CUSTOMER, None),
    ):
        reply = server.gateway(signer.sign_claims(claims(uid="u9", rid=["a", "b"], aud=aud)))
        assert set(reply) == {"jsonrpc", "id", "result"} and reply["id"] == 1
        media = KeyRing([signer]).verify(reply["result"]["token"], audience="sfu", audience_default=False)
        c = media.claims
        assert (c["aud"], c["adr"], c["cid"], c["uid"], c["rid"]) == (
            ["sfu"], server.ready["media"], customer, "u9", ["a", "b"],
        )
        assert now < c["exp"] <= now + 3600


@pytest.mark.parametrize(
    "token, message",
    [
        (lambda k: AccessKey.generate().sign_claims(claims()), "unknown key"),
        (lambda k: k.sign_claims(claims(aud="sfu")), "not meant for the gateway"),
        (lambda k: k.sign_claims(claims(exp=int(time.time()) - 65)), "expired"),
        (lambda k: k.sign_claims(claims(nbf=int(time.time()) + 120)), "not valid yet"),
        (lambda k: k.sign_claims(claims(exp=None)), "no expiry"),
        (lambda k: k.sign_claims(claims(exp=int(time.time()) + 30 * 24 * 3600)), "too far in the future"),
        (lambda k: k.sign_claims(claims(cid="globex")), "customer id does not match"),
        (lambda k: "garbage", "not formatted"),
        (lambda k: None, "missing bearer"),
    ],
)
def test_gateway_refusals(server: ServerInfo, key: AccessKey, token, message: str) -> None:
    reply = server.gateway(token(key))
    assert "result" not in reply and message in reply["error"]["message"]


def test_gateway_bad_requests(server: ServerInfo, key: AccessKey) -> None:
    token = key.sign_claims(claims())
    assert server.gateway(token, b"{not json")["error"]["code"] == -32700
    other = server.gateway(token, b'{"jsonrpc":"2.0","id":5,"method":"Nope"}')
    assert other["id"] == 5 and other["error"]["message"] == "method not found"


@pytest.mark.asyncio
async def test_gateway_token_joins(server: ServerInfo, key: AccessKey) -> None:
    r = "gw-" + uuid.uuid4().hex[:6]
    token = server.gateway(key.sign_claims(claims(rid=r)))["result"]["token"]
    async with client(server) as c:
        assert await c.request_session() == 200
        assert await c.join({"token": token}) == {"Ok": {}}
        assert (await c.next_event("Joined"))["room_id"] == r


def test_gateway_replies_set_by_the_admin_endpoint(fresh_faults: ServerInfo, key: AccessKey) -> None:
    server = fresh_faults
    token = key.sign_claims(claims(aud=["sfu", "gateway"]))
    assert server.admin("/gateway/reply", {"kind": "error", "message": "go away", "count": 2}) == {"ok": True}
    for _ in range(2):
        assert server.gateway(token)["error"]["message"] == "go away"

    server.admin("/gateway/reply", {"kind": "similar"})
    similar = KeyRing([key]).verify(server.gateway(token)["result"]["token"], audience="gateway", audience_default=True)
    original = KeyRing([key]).verify(token, audience="gateway", audience_default=True)
    untimed = {"exp", "nbf", "iat"}
    assert {k: v for k, v in similar.claims.items() if k not in untimed} == {
        k: v for k, v in original.claims.items() if k not in untimed
    }

    server.admin("/gateway/reply", {"kind": "not_json"})
    with pytest.raises(ValueError):
        server.gateway(token)

    # back to normal once the count is used up
    assert "result" in server.gateway(token)
    assert server.admin("/gateway/reply", {"kind": "nonsense"})["http_status"] == 400


def test_a_silent_gateway_never_answers(fresh_faults: ServerInfo, key: AccessKey) -> None:
    server = fresh_faults
    server.admin("/gateway/reply", {"kind": "silent"})
    host, port = server.ready["gateway"].split("//")[1].rstrip("/").rsplit(":", 1)
    ctx = ssl.create_default_context(cafile=server.ready["ca_file"])
    body = b'{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}'
    request = (
        f"POST / HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {key.sign_claims(claims())}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
    ).encode() + body
    with socket.create_connection((host.strip("[]"), int(port)), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname=host.strip("[]")) as tls:
            tls.sendall(request)
            tls.settimeout(1.0)
            with pytest.raises(TimeoutError):
                tls.recv(1)
    # the next request is answered again
    assert "result" in server.gateway(key.sign_claims(claims()))
