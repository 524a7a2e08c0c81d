# SPDX-License-Identifier: MIT
"""What the tests of the module share: the programs of the build tree, the inputs, and a
builder of archives from a readable description."""

import os
import pathlib
import random
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def program(name):
    path = os.environ.get(name.upper() + "_PATH")
    if not path:
        pytest.skip(f"{name.upper()}_PATH is not set (ctest sets it to the {name} of the build tree)")
    return path


def run_kipp(data, tmp_path, *options):
    """The archive that the kipp program writes for a file of these bytes."""
    source = tmp_path / "input"
    archive = tmp_path / "input.kipp"
    source.write_bytes(data)
    archive.unlink(missing_ok=True)
    subprocess.run([program("kipp"), *options, str(source), str(archive)], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return archive.read_bytes()


def run_unkipp(archive, tmp_path):
    """unkipp on these bytes: its exit status and the bytes it leaves in its output."""
    source = tmp_path / "archive.kipp"
    restored = tmp_path / "restored"
    source.write_bytes(archive)
    restored.unlink(missing_ok=True)
    status = subprocess.run([program("unkipp"), str(source), str(restored)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    return status, restored.read_bytes() if restored.exists() else b""


def skewed(size, seed):
    """Bytes with very unequal counts, as text has them."""
    rng = random.Random(seed)
    weights = [1 / (rank + 1) ** 1.3 for rank in range(256)]
    return bytes(rng.choices(range(256), weights, k=size))


def fibonacci_counts():
    """Counts in the Fibonacci sequence: a Huffman tree deeper than 16 levels."""
    a, b, out = 1, 1, bytearray()
    for value in range(24):
        out += bytes([value]) * a
        a, b = b, a + b
    return bytes(out)


# Generated inputs, by name; each small enough to go through the programs quickly.
GENERATED = {
    "empty": b"",
    "one byte": b"a",
    "one value": b"z" * 5000,
    "two values": b"ab" * 777 + b"a",
    "every value": bytes(range(256)) * 3,
    "text": b"the quick brown fox jumps over the lazy dog\n" * 300,
    "random": random.Random(1).randbytes(70_000),
    "skewed": skewed(200_000, 2),
    "deep tree": fibonacci_counts(),
}


def real_inputs():
    """Files of this repository: text, and C++ and Python sources."""
    files = [ROOT / "README.md", ROOT / "lib" / "include" / "kipp.h",
             ROOT / "python" / "kipp" / "__init__.py", ROOT / "CMakeLists.txt"]
    return {path.name: path.read_bytes() for path in files if path.exists()}


INPUTS = {**GENERATED, **real_inputs()}


@pytest.fixture(params=sorted(INPUTS), scope="module")
def sample(request):
    return INPUTS[request.param]


class ArchiveBuilder:
    """An archive from its parts: entries of (byte value, code as a string of 0 and 1), the
    data as codes, and overrides of the header's fields; bit strings are written most
    significant bit first."""

    def __init__(self):
        self.magic = b"ZEPR"
        self.entries = []
        self.data = ""
        self.data_bits = None
        self.count_byte = None

    def entry(self, symbol, code, length=None):
        self.entries.append((symbol, code, len(code) if length is None else length))
        return self

    def codes(self, *codes):
        self.data += "".join(codes)
        return self

    def bits(self):
        stream = ""
        for symbol, code, length in self.entries:
            stream += format(symbol, "08b") + format(length, "08b") + code
        return stream + self.data

    def build(self):
        stream = self.bits()
        stream += "0" * (-len(stream) % 8)
        data_bits = len(self.data) if self.data_bits is None else self.data_bits
        count = len(self.entries) - 1 if self.count_byte is None else self.count_byte
        body = int(stream, 2).to_bytes(len(stream) // 8, "big") if stream else b""
        return self.magic + data_bits.to_bytes(4, "little") + bytes([count % 256]) + body


@pytest.fixture
def builder():
    return ArchiveBuilder()
