#!/usr/bin/env python3
"""Encodes a text into hidden pieces for src/util/hidden_texts.cpp.

Usage: tools/hide_text.py PIECES TEXT
Prints a C++ initializer list of PIECES pieces (the text split into nearly equal
parts of whole characters). Each piece is masked byte by byte with the key
(byte i XOR key[i % 4], counted within the piece) and Base64-encoded over the
program's own alphabet. Alphabet and key must match src/util/hidden.h.
"""
import sys

ALPHABET = "Qm7xK2vTzR9bWcN4pLhJ0sYdF8gEaU3tXkB6nVyC1oM5eHiZqGfDjP+rSw/uAlIO"
KEY = bytes([0x5A, 0xC3, 0x17, 0x8E])


def hide_piece(text: str) -> str:
    raw = bytes(b ^ KEY[i % 4] for i, b in enumerate(text.encode("utf-8")))
    out = []
    for i in range(0, len(raw), 3):
        chunk = raw[i:i + 3]
        n = int.from_bytes(chunk + b"\0" * (3 - len(chunk)), "big")
        symbols = [ALPHABET[(n >> s) & 63] for s in (18, 12, 6, 0)]
        out.extend(symbols[:len(chunk) + 1])
        out.extend("=" * (3 - len(chunk)))
    return "".join(out)


def split(text: str, pieces: int) -> list:
    size = -(-len(text) // pieces)
    parts = [text[i:i + size] for i in range(0, len(text), size)]
    while len(parts) < pieces:
        parts.append("")
    return parts


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    parts = split(sys.argv[2], int(sys.argv[1]))
    print("{" + ", ".join('"%s"' % hide_piece(p) for p in parts) + "}")


if __name__ == "__main__":
    main()
