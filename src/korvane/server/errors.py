"""Refused requests as JSON: ``{"detail": "what was wrong"}`` with a 4xx
status, for every kind of bad input; and the limit on request bodies.

A query RDKit cannot parse, a threshold outside 0..1, a k over the server's
limit: 400. An unknown id or page: 404. A body over the limit or a batch
too long: 413. A parameter of the wrong type or a malformed body: 422.
"""

from __future__ import annotations

import json
import logging
from typing import Any, Awaitable, Callable, Dict, MutableMapping

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from starlette.exceptions import HTTPException as StarletteHTTPException

__all__ = ["Refused", "BodyLimit", "install_handlers"]

log = logging.getLogger("korvane.server")

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]


class Refused(Exception):
    """A request the server will not answer: ``status`` (4xx) and a message
    naming the problem."""

    def __init__(self, status: int, detail: str) -> None:
        super().__init__(detail)
        self.status, self.detail = status, detail


def _where(loc: Any) -> str:
    # ("query", "threshold") -> "threshold"; ("body", "queries", 3) -> "queries[3]"
    parts = [p for p in loc if p not in ("query", "body", "path")]
    text = ""
    for p in parts:
        text += f"[{p}]" if isinstance(p, int) else (f".{p}" if text else str(p))
    return text or "request"


def validation_message(errors: Any) -> str:
    """One line naming each field that failed validation and why."""
    parts = []
    for e in errors:
        if e.get("type") == "json_invalid":
            parts.append(f"the request body is not valid JSON ({e.get('ctx', {}).get('error', 'cannot decode')})")
        else:
            parts.append(f"{_where(e.get('loc', ()))}: {e.get('msg', 'invalid')}")
    return "; ".join(parts)


def install_handlers(app: FastAPI) -> None:
    """Makes every refusal a JSON ``{"detail": ...}`` answer."""

    @app.exception_handler(Refused)
    async def refused(request: Request, exc: Refused) -> JSONResponse:
        return JSONResponse({"detail": exc.detail}, status_code=exc.status)

    @app.exception_handler(RequestValidationError)
    async def invalid(request: Request, exc: RequestValidationError) -> JSONResponse:
        return JSONResponse({"detail": validation_message(exc.errors())}, status_code=422)

    @app.exception_handler(StarletteHTTPException)
    async def http_error(request: Request, exc: StarletteHTTPException) -> JSONResponse:
        detail = exc.detail if isinstance(exc.detail, str) else json.dumps(exc.detail)
        if exc.status_code == 404 and detail == "Not Found":
            detail = f"no such page: {request.url.path}"
        return JSONResponse({"detail": detail}, status_code=exc.status_code, headers=getattr(exc, "headers", None))


class BodyLimit:
    """ASGI middleware refusing request bodies over ``max_bytes`` with 413,
    by their Content-Length or, for a body sent in chunks, as soon as it
    grows past the limit."""

    def __init__(self, app: Any, max_bytes: int) -> None:
        self.app, self.max_bytes = app, max_bytes

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        headers: Dict[bytes, bytes] = dict(scope.get("headers") or [])
        length = headers.get(b"content-length")
        if length is not None and (not length.isdigit() or int(length) > self.max_bytes):
            await self._refuse(send)
            return
        received = 0
        started = False

        async def limited_receive() -> Message:
            nonlocal received
            message = await receive()
            if message["type"] == "http.request":
                received += len(message.get("body", b""))
                if received > self.max_bytes:
                    raise _TooLarge(self.max_bytes)
            return message

        async def tracking_send(message: Message) -> None:
            nonlocal started
            if message["type"] == "http.response.start":
                started = True
            await send(message)

        try:
            await self.app(scope, limited_receive, tracking_send)
        except _TooLarge:
            if not started:
                await self._refuse(send)

    async def _refuse(self, send: Send) -> None:
        body = json.dumps({"detail": _too_large(self.max_bytes)}).encode()
        await send({"type": "http.response.start", "status": 413,
                    "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
                                (b"connection", b"close")]})
        await send({"type": "http.response.body", "body": body})


def _too_large(max_bytes: int) -> str:
    return f"the request body is larger than this server takes ({max_bytes} bytes)"


class _TooLarge(StarletteHTTPException):
    """Raised while the app reads a body that grows past the limit: an HTTP
    error, so that the app answers it as one (413) wherever it reads. The
    answer closes the connection: kept open, it would go on reading the
    rest of the body, which may never end."""

    def __init__(self, max_bytes: int) -> None:
        super().__init__(413, _too_large(max_bytes), headers={"Connection": "close"})
