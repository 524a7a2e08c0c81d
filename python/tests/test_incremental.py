# SPDX-License-Identifier: MIT
"""KippCompressor and KippDecompressor, fed in pieces, against the one-shot calls and unkipp."""

import tracemalloc

import pytest

import kipp
from conftest import ArchiveBuilder, run_unkipp, skewed

PIECES = [1, 7, 64 * 1024]


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


@pytest.mark.parametrize("size", PIECES)
def test_compressor_in_pieces(sample, size):
    compressor = kipp.KippCompressor()
    assert all(compressor.compress(piece) == b"" for piece in pieces(sample, size))
    assert compressor.flush() == kipp.compress(sample)


def test_compressor_spools_a_large_input():
    # More than the 4 MiB kept in memory: the rest goes to a temporary file.
    data = skewed(1 << 20, 3) * 6 + b"tail"
    compressor = kipp.KippCompressor(threads=1)
    for piece in pieces(data, 1 << 20):
        compressor.compress(memoryview(piece))
    assert compressor.flush() == kipp.compress(data)


def test_compressor_once_flushed():
    compressor = kipp.KippCompressor()
    compressor.compress(b"abc")
    compressor.flush()
    with pytest.raises(ValueError):
        compressor.flush()
    with pytest.raises(ValueError):
        compressor.compress(b"more")
    with pytest.raises(TypeError):
        kipp.KippCompressor().compress("text")
    with pytest.raises(TypeError):
        kipp.KippCompressor(1)


def test_compressor_hands_the_archive_to_a_writer_in_pieces():
    data = skewed(1 << 20, 4) * 5
    written = []
    compressor = kipp.KippCompressor()
    compressor.compress(data)
    assert compressor._flush_into(written.append) == b""
    assert len(written) > 1 and b"".join(written) == kipp.compress(data)

    def refuse(piece):
        raise OSError("disk full")

    compressor = kipp.KippCompressor()
    compressor.compress(data)
    with pytest.raises(OSError, match="disk full"):
        compressor._flush_into(refuse)


@pytest.mark.parametrize("size", PIECES)
def test_decompressor_in_pieces(sample, size):
    archive = kipp.compress(sample)
    decompressor = kipp.KippDecompressor()
    out = []
    for piece in pieces(archive, size):
        assert not decompressor.eof
        out.append(decompressor.decompress(piece))
    assert b"".join(out) == sample
    assert decompressor.eof and not decompressor.needs_input
    assert decompressor.unused_data == b""
    with pytest.raises(EOFError):
        decompressor.decompress(b"")


@pytest.mark.parametrize("size", PIECES)
def test_decompressor_with_max_length(size):
    data = skewed(300_000, 5)
    archive = kipp.compress(data) + b"after the archive"
    decompressor = kipp.KippDecompressor()
    out = [decompressor.decompress(archive, max_length=size)]
    while not decompressor.eof:
        assert not decompressor.needs_input
        out.append(decompressor.decompress(b"", size))
        assert len(out[-1]) <= size
    assert b"".join(out) == data
    assert decompressor.unused_data == b"after the archive"


def test_decompressor_keeps_what_follows_the_archive():
    archive = kipp.compress(b"hello, hello")
    decompressor = kipp.KippDecompressor()
    assert decompressor.decompress(archive[:5]) == b""
    assert decompressor.needs_input and not decompressor.eof
    assert decompressor.decompress(archive[5:] + b"next") == b"hello, hello"
    assert decompressor.eof and decompressor.unused_data == b"next"


@pytest.mark.parametrize("cut", [3, 9, 10, 400])
def test_decompressor_of_a_cut_archive_waits_for_more(cut):
    # _finish() (the end of a file) then ends it as the one-shot call ends the cut archive.
    archive = kipp.compress(skewed(5000, 6))[:cut]
    with pytest.raises(kipp.KippError) as one_shot:
        kipp.decompress(archive)
    decompressor = kipp.KippDecompressor()
    out = decompressor.decompress(archive)
    assert decompressor.needs_input and not decompressor.eof
    with pytest.raises(kipp.KippError) as caught:
        decompressor._finish()
    assert caught.value.status == one_shot.value.status
    assert out + caught.value.restored == one_shot.value.restored


def test_decompressor_memory_stays_bounded_by_max_length():
    # An archive of one repeated byte restores to 8 times its size; taken 64 KiB at a time
    # and read 1000 bytes at a time, the object holds little of it at any moment.
    archive = kipp.compress(b"\0" * (40 << 20))
    decompressor = kipp.KippDecompressor()
    restored = 0
    position = 0
    tracemalloc.start()
    try:
        while not decompressor.eof and restored < (4 << 20):
            piece = b""
            if decompressor.needs_input:
                piece = archive[position:position + 65536]
                position += len(piece)
            restored += len(decompressor.decompress(piece, 1000))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert restored >= (4 << 20)
    assert peak < (1 << 20)


def test_decompressor_failure_as_unkipp_ends(tmp_path):
    archive = (ArchiveBuilder().entry(0x61, "00").entry(0x62, "01")
               .codes("00", "01" * 5000, "11", "00").build())
    status, unkipp_restored = run_unkipp(archive, tmp_path)
    assert status == 1
    for size in PIECES:
        decompressor = kipp.KippDecompressor()
        out = []
        with pytest.raises(kipp.KippError) as caught:
            for piece in pieces(archive, size):
                out.append(decompressor.decompress(piece, 100))
        assert caught.value.status == "KIPP_ERROR_NO_MATCH"
        assert b"".join(out) + caught.value.restored == unkipp_restored
        # The run stays ended.
        with pytest.raises(kipp.KippError):
            decompressor.decompress(b"")


def test_decompressor_arguments():
    with pytest.raises(TypeError):
        kipp.KippDecompressor().decompress("text")
    with pytest.raises(TypeError):
        kipp.KippDecompressor(2)
    with pytest.raises(kipp.KippError) as caught:
        kipp.KippDecompressor().decompress(b"ZEPX" + bytes(20))
    assert caught.value.status == "KIPP_ERROR_NOT_ARCHIVE"


def test_hypothesis_pieces_and_limits():
    hypothesis = pytest.importorskip("hypothesis")
    st = pytest.importorskip("hypothesis.strategies")

    @hypothesis.settings(max_examples=200, deadline=None, database=None)
    @hypothesis.given(st.binary(max_size=5000), st.lists(st.integers(1, 700), min_size=1),
                      st.integers(-1, 300).filter(lambda n: n != 0), st.binary(max_size=20))
    def same_bytes(data, sizes, max_length, after):
        compressor = kipp.KippCompressor()
        archive, at, i = kipp.compress(data), 0, 0
        while at < len(data):
            compressor.compress(data[at:at + sizes[i % len(sizes)]])
            at += sizes[i % len(sizes)]
            i += 1
        assert compressor.flush() == archive
        stream = archive + after
        decompressor = kipp.KippDecompressor()
        out, at, i = [], 0, 0
        while not decompressor.eof:
            piece = b""
            if decompressor.needs_input:
                assert at < len(stream), "the decompressor wants more than the archive"
                piece = stream[at:at + sizes[i % len(sizes)]]
                at += len(piece)
                i += 1
            out.append(decompressor.decompress(piece, max_length))
            assert max_length < 0 or len(out[-1]) <= max_length
            assert piece or out[-1], "a call with no input gave nothing"
        assert b"".join(out) == data
        assert decompressor.unused_data + stream[at:] == after

    same_bytes()


def test_compressor_whose_spool_cannot_be_written():
    # The temporary file may not grow past 5 MiB: the input's write fails, and the compressor
    # refuses to go on rather than make an archive of part of its input.
    script = """
import resource, signal, kipp
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (5 << 20, 5 << 20))
compressor = kipp.KippCompressor()
compressor.compress(b"a" * (3 << 20))
try:
    compressor.compress(b"b" * (3 << 20))
except OSError as error:
    print("OSError", error.errno)
for call in (lambda: compressor.compress(b"c"), compressor.flush):
    try:
        call()
    except ValueError as error:
        print("ValueError")
"""
    import errno
    import os
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=os.environ, check=True).stdout.split("\n")
    assert out[:3] == [f"OSError {errno.EFBIG}", "ValueError", "ValueError"]
