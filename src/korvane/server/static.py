"""The search page: a few fixed files shipped inside the package, read once
and served from memory. A request names a file only by picking one of
these names; nothing else on disk can be reached.

>>> sorted(FILES)
['app.js', 'favicon.svg', 'index.html', 'style.css']
"""

from __future__ import annotations

from functools import lru_cache
from importlib import resources
from typing import Dict, Tuple

from fastapi import APIRouter
from fastapi.responses import Response

from .errors import Refused

__all__ = ["FILES", "router"]

#: The page's files and their media types.
FILES: Dict[str, str] = {
    "index.html": "text/html; charset=utf-8",
    "app.js": "text/javascript; charset=utf-8",
    "style.css": "text/css; charset=utf-8",
    "favicon.svg": "image/svg+xml",
}

#: The page loads nothing but its own files and the API's answers.
_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
           "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'")

router = APIRouter(include_in_schema=False)


@lru_cache(maxsize=None)
def _content(name: str) -> Tuple[bytes, str]:
    return (resources.files(__package__) / "static" / name).read_bytes(), FILES[name]


def _response(name: str) -> Response:
    body, media_type = _content(name)
    return Response(body, media_type=media_type,
                    headers={"Content-Security-Policy": _POLICY, "X-Content-Type-Options": "nosniff",
                             "Cache-Control": "no-cache"})


@router.get("/")
async def page() -> Response:
    return _response("index.html")


@router.get("/static/{name}")
async def static_file(name: str) -> Response:
    if name not in FILES:
        raise Refused(404, f"no such file: {name[:100]}")
    return _response(name)
