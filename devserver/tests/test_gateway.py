"""The gateway's token exchange."""

from __future__ import annotations

import time
import uuid

import pytest
from conftest import CUSTOMER
from devclient import ServerInfo, client

from vorn_devserver.tokens import AccessKey, KeyRing


def test_gateway_issues_media_token(server: ServerInfo, key: AccessKey) -> None:
    now = int(time.time())
    for aud in (None, "gateway", ["sfu", "gateway"]):
        claims = {"uid": "u9", "rid": ["a", "b"], "exp": now + 60}
        if aud is not None:
            claims["aud"] = aud
        reply = server.gateway(key.sign_claims(claims))
        assert set(reply) == {"jsonrpc", "id", "result"} and reply["id"] == 1
        media = KeyRing([key]).verify(reply["result"]["token"], audience="sfu", audience_default=False)
        c = media.claims
        assert (c["aud"], c["adr"], c["cid"], c["uid"], c["rid"]) == (
            ["sfu"], server.ready["media"], CUSTOMER, "u9", ["a", "b"],
        )
        assert now < c["exp"] <= now + 3600


@pytest.mark.parametrize(
    "token, message",
    [
        (lambda k: AccessKey.generate().sign_claims({"uid": "u", "rid": "r"}), "unknown key"),
        (lambda k: k.sign_claims({"uid": "u", "rid": "r", "aud": "sfu"}), "not meant for the gateway"),
        (lambda k: k.sign_claims({"uid": "u", "rid": "r", "exp": int(time.time()) - 5}), "expired"),
        (lambda k: k.sign_claims({"uid": "u", "rid": "r", "nbf": int(time.time()) + 60}), "not valid yet"),
        (lambda k: "garbage", "not formatted"),
        (lambda k: None, "missing bearer"),
    ],
)
def test_gateway_refusals(server: ServerInfo, key: AccessKey, token, message: str) -> None:
    reply = server.gateway(token(key))
    assert "result" not in reply and message in reply["error"]["message"]


def test_gateway_bad_requests(server: ServerInfo, key: AccessKey) -> None:
    token = key.sign_claims({"uid": "u", "rid": "r"})
    assert server.gateway(token, b"{not json")["error"]["code"] == -32700
    other = server.gateway(token, b'{"jsonrpc":"2.0","id":5,"method":"Nope"}')
    assert other["id"] == 5 and other["error"]["message"] == "method not found"


@pytest.mark.asyncio
async def test_gateway_token_joins(server: ServerInfo, key: AccessKey) -> None:
    r = "gw-" + uuid.uuid4().hex[:6]
    token = server.gateway(key.sign_claims({"uid": "u", "rid": r}))["result"]["token"]
    async with client(server) as c:
        assert await c.request_session() == 200
        assert await c.join({"token": token}) == {"Ok": {}}
        assert (await c.next_event("Joined"))["room_id"] == r
