#!/usr/bin/env python3
"""Writes the calls of the synchronous client from the asyncio one.

The methods of ``aio.Gate`` and ``aio.Session`` between the markers ``# <calls>`` and
``# </calls>`` are the source: this program drops ``async`` and ``await`` from them (moving
continuation lines by as much) and puts the result between the same markers of ``client.py``.
Edit the calls in ``aio.py``, then run it; ``--check`` only tells whether ``client.py`` is up to
date (the tests run that).

    python3 clients/python/tools/make_sync.py [--check]
"""

from __future__ import annotations

import io
import sys
import tokenize
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[1] / "src" / "vardlen_gate"
BEGIN = "# <calls>"
END = "# </calls>"


def _blocks(text: str) -> list[tuple[int, int]]:
    """(first, end) line indexes of each marked block's contents."""
    lines = text.splitlines(keepends=True)
    found, start = [], None
    for i, line in enumerate(lines):
        if line.strip().startswith(BEGIN):
            start = i + 1
        elif line.strip().startswith(END) and start is not None:
            found.append((start, i))
            start = None
    return found


def to_sync(source: str) -> str:
    """The block without async and await; continuation lines keep their alignment."""
    lines = source.splitlines(keepends=True)
    shift = [0] * len(lines)
    first_rows: dict[int, int] = {}  # physical row -> first row of its logical line
    start = None
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if start is None and token.type not in (tokenize.NL, tokenize.COMMENT,
                                                tokenize.INDENT, tokenize.DEDENT):
            start = token.start[0]
        if token.type == tokenize.NEWLINE and start is not None:
            for row in range(start, token.end[0] + 1):
                first_rows[row] = start
            start = None
    out = []
    for index, line in enumerate(lines):
        row = index + 1
        first = first_rows.get(row, row)
        if first == row:
            new = line.replace("async def ", "def ", 1).replace("await ", "", 1)
            shift[index] = len(line) - len(new)
            out.append(new)
        else:
            cut = shift[first - 1]
            out.append(line[cut:] if line[:cut].strip() == "" else line)
    return "".join(out)


def generate(aio_text: str, client_text: str) -> str:
    sources, targets = _blocks(aio_text), _blocks(client_text)
    if len(sources) != len(targets) or not sources:
        raise SystemExit("make_sync: aio.py and client.py must have the same marked blocks")
    aio_lines = aio_text.splitlines(keepends=True)
    client_lines = client_text.splitlines(keepends=True)
    # From the last block up, so that the earlier indexes stay valid.
    for (s0, s1), (t0, t1) in reversed(list(zip(sources, targets))):
        client_lines[t0:t1] = to_sync("".join(aio_lines[s0:s1])).splitlines(keepends=True)
    return "".join(client_lines)


def main(argv: list[str]) -> int:
    aio_path, client_path = PACKAGE / "aio.py", PACKAGE / "client.py"
    current = client_path.read_text(encoding="utf-8")
    wanted = generate(aio_path.read_text(encoding="utf-8"), current)
    if "--check" in argv:
        if wanted != current:
            print("client.py is not up to date with aio.py: run tools/make_sync.py",
                  file=sys.stderr)
            return 1
        return 0
    if wanted != current:
        client_path.write_text(wanted, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
