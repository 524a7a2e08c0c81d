# SPDX-License-Identifier: MIT
"""KippFile and kipp.open, beside bz2.BZ2File doing the same on the same bytes."""

import bz2
import io
import pathlib

import pytest

import kipp
from conftest import ArchiveBuilder, run_kipp, run_unkipp, skewed

LINES = b"".join(b"line %d %s\n" % (n, b"x" * (n % 97)) for n in range(20000)) + b"last, no newline"


@pytest.fixture
def pair(tmp_path):
    """A KippFile and a BZ2File over archives of the same bytes, opened for reading."""
    (tmp_path / "a.kipp").write_bytes(kipp.compress(LINES))
    (tmp_path / "a.bz2").write_bytes(bz2.compress(LINES))
    with kipp.KippFile(tmp_path / "a.kipp") as ours, bz2.BZ2File(tmp_path / "a.bz2") as theirs:
        yield ours, theirs


def both(pair, call):
    ours, theirs = pair
    return call(ours), call(theirs)


@pytest.mark.parametrize("sizes", [[-1], [0, 1, 7, 65536, -1], [100000] * 20, [None]])
def test_read(pair, sizes):
    for size in sizes:
        ours, theirs = both(pair, lambda f: (f.read(size), f.tell()))
        assert ours == theirs
    assert both(pair, lambda f: f.read()) == (b"", b"")


def test_readline_and_iteration(pair):
    for size in [-1, 0, 5, 1000]:
        ours, theirs = both(pair, lambda f: [f.readline(size) for _ in range(50)])
        assert ours == theirs
    ours, theirs = both(pair, list)
    assert ours == theirs
    assert ours[-1] == b"last, no newline"
    assert both(pair, lambda f: f.readline()) == (b"", b"")


def test_readinto_peek_and_read1(pair):
    def run(f):
        buffer = bytearray(10000)
        counts = [f.readinto(buffer), f.readinto(memoryview(buffer)[:3])]
        peeked = f.peek()[:1]
        return counts, bytes(buffer), peeked, f.read(1), f.tell()
    ours, theirs = both(pair, run)
    assert ours == theirs
    ours = pair[0].read1(100)
    assert 0 < len(ours) <= 100


@pytest.mark.parametrize("moves", [
    [(1000, 0), (10, 1), (-5, 1), (0, 0)],
    [(500000, 0), (100, 0)],
    [(-10, 2), (0, 0), (-1, 2)],
    [(10 ** 9, 0)],
    [(0, 2), (-100, 1)],
])
def test_seek_and_tell(pair, moves):
    def run(f):
        out = []
        for offset, whence in moves:
            out.append((f.seek(offset, whence), f.tell(), f.read(20), f.readline()))
        return out
    ours, theirs = both(pair, run)
    assert ours == theirs


def test_seek_arguments(pair):
    ours, theirs = pair
    for f in pair:
        with pytest.raises(ValueError):
            f.seek(0, 3)
    assert ours.seekable() and theirs.seekable()


class Unseekable(io.RawIOBase):
    def __init__(self, data):
        self._file = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self._file.readinto(b)


def test_a_file_that_cannot_seek():
    with kipp.KippFile(Unseekable(kipp.compress(LINES))) as f:
        assert not f.seekable()
        assert f.read(10) == LINES[:10]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
        assert f.read() == LINES[10:]


@pytest.mark.parametrize("newline", [None, "", "\n", "\r\n"])
def test_text_mode(tmp_path, newline):
    text = "ab\r\ncd\ref\nünï\n" * 500 + "end"
    with kipp.open(tmp_path / "t.kipp", "wt", encoding="utf-8", newline=newline) as f:
        f.write(text)
    with bz2.open(tmp_path / "t.bz2", "wt", encoding="utf-8", newline=newline) as f:
        f.write(text)
    assert (kipp.decompress((tmp_path / "t.kipp").read_bytes())
            == bz2.decompress((tmp_path / "t.bz2").read_bytes()))
    with kipp.open(tmp_path / "t.kipp", "rt", encoding="utf-8", newline=newline) as ours, \
            bz2.open(tmp_path / "t.bz2", "rt", encoding="utf-8", newline=newline) as theirs:
        assert ours.readline() == theirs.readline()
        assert list(ours) == list(theirs)


def test_open_arguments(tmp_path):
    name = tmp_path / "a.kipp"
    for mode, kwargs in [("rb", {"encoding": "utf-8"}), ("rb", {"errors": "strict"}),
                         ("wb", {"newline": "\n"}), ("rtb", {}), ("a", {}), ("ab", {}),
                         ("r+", {}), ("z", {})]:
        with pytest.raises(ValueError):
            kipp.open(name, mode, **kwargs)
    with pytest.raises(TypeError):
        kipp.KippFile(123)


@pytest.mark.parametrize("kind", ["str", "bytes", "path", "file object"])
def test_names_paths_and_file_objects(tmp_path, kind):
    path = tmp_path / "named.kipp"
    target = {"str": str(path), "bytes": bytes(path), "path": path}.get(kind)
    if target is None:
        stream = io.BytesIO()
        with kipp.KippFile(stream, "wb") as f:
            f.write(LINES)
        assert not stream.closed  # a file object given stays open
        path.write_bytes(stream.getvalue())
        with kipp.KippFile(io.BytesIO(stream.getvalue())) as f:
            assert f.read() == LINES
    else:
        with kipp.open(target, "wb") as f:
            assert f.write(LINES) == len(LINES) and f.tell() == len(LINES)
        with kipp.open(target) as f:
            assert f.read() == LINES
    assert path.read_bytes() == kipp.compress(LINES)


def test_writing_modes(tmp_path):
    path = tmp_path / "w.kipp"
    with kipp.open(path, "xb") as f:
        f.write(b"first")
    with pytest.raises(FileExistsError):
        kipp.open(path, "x")
    with kipp.open(path, "w") as f:
        f.write(memoryview(b"second"))
        f.write(bytearray(b" and third"))
        with pytest.raises(io.UnsupportedOperation):
            f.read()
    assert kipp.decompress(path.read_bytes()) == b"second and third"
    with kipp.open(path, "wb"):
        pass
    assert kipp.decompress(path.read_bytes()) == b""


def test_a_large_archive_written_by_the_file_is_the_program_s(tmp_path):
    data = skewed(1 << 20, 7) * 5 + b"end"
    with kipp.open(tmp_path / "big.kipp", "wb", threads=2) as f:
        for i in range(0, len(data), 100_000):
            f.write(data[i:i + 100_000])
    assert (tmp_path / "big.kipp").read_bytes() == run_kipp(data, tmp_path)
    with kipp.open(tmp_path / "big.kipp") as f:
        assert f.read() == data


def test_closed_files(tmp_path):
    f = kipp.open(tmp_path / "c.kipp", "wb")
    f.close()
    f.close()
    assert f.closed
    for call in [f.read, f.readline, lambda: f.write(b"x"), f.tell, lambda: f.seek(0), f.fileno]:
        with pytest.raises(ValueError):
            call()
    with kipp.open(tmp_path / "c.kipp") as f:
        f.read()
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
    assert f.closed


def _damaged():
    no_match = ArchiveBuilder().entry(0x61, "00").entry(0x62, "01").codes("00", "01" * 70000, "11")
    archive = kipp.compress(LINES)
    return {"no code matches": no_match.build(), "cut": archive[:-1000],
            "table cut": archive[:12], "empty": b""}


DAMAGED = _damaged()


@pytest.mark.parametrize("name", sorted(DAMAGED))
@pytest.mark.parametrize("how", ["read()", "read(n)", "readline", "text"])
def test_damaged_archives_as_unkipp_ends(tmp_path, name, how):
    archive = DAMAGED[name]
    status, unkipp_restored = run_unkipp(archive, tmp_path)
    assert status == 1
    path = tmp_path / "damaged.kipp"
    path.write_bytes(archive)
    returned = []
    with pytest.raises(kipp.KippError) as caught:
        with kipp.open(path) as f:
            if how == "read()":
                f.read()
            elif how == "read(n)":
                while returned.append(f.read(3333)) or returned[-1]:
                    pass
            elif how == "readline":
                for line in f:
                    returned.append(line)
            else:
                io.TextIOWrapper(f, "latin-1").read()
    assert b"".join(returned) + caught.value.restored == unkipp_restored or how == "text"
    with pytest.raises(kipp.KippError):
        kipp.decompress(archive)


def test_reading_ignores_what_follows_the_archive(tmp_path):
    path = pathlib.Path(tmp_path / "after.kipp")
    path.write_bytes(kipp.compress(LINES) + b"garbage after the archive")
    with kipp.open(path) as f:
        assert f.read() == LINES
        assert f.read() == b""
    assert run_unkipp(path.read_bytes(), tmp_path) == (0, LINES)
