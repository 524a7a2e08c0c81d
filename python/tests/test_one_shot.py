# SPDX-License-Identifier: MIT
"""kipp.compress and kipp.decompress against the programs, and KippError on damaged archives."""

import array
import os
import subprocess
import sys

import pytest

import kipp
from conftest import ArchiveBuilder, program, run_kipp, run_unkipp


def test_compress_writes_the_archive_of_the_program(sample, tmp_path):
    assert kipp.compress(sample) == run_kipp(sample, tmp_path)


def test_decompress_restores_what_unkipp_restores(sample, tmp_path):
    archive = kipp.compress(sample)
    assert kipp.decompress(archive) == sample
    assert run_unkipp(archive, tmp_path) == (0, sample)


def test_the_worked_example_byte_for_byte():
    assert kipp.compress(b"aab") == b"ZEPR\x03\x00\x00\x00\x01\x61\x01\xb1\x00\xb0"
    assert kipp.compress(b"") == kipp.compress(bytearray())
    assert len(kipp.compress(b"")) == 12


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview, lambda b: array.array("B", b)])
def test_any_bytes_like_object(make):
    data = b"abracadabra" * 50
    assert kipp.compress(make(data)) == kipp.compress(data)
    assert kipp.decompress(make(kipp.compress(data))) == data


@pytest.mark.parametrize("call", [kipp.compress, kipp.decompress])
def test_arguments_python_refuses(call):
    with pytest.raises(TypeError):
        call("text is not bytes")
    with pytest.raises(TypeError):
        call(b"", 1)  # threads is keyword-only
    with pytest.raises(TypeError):
        call(b"", threads="2")
    with pytest.raises(ValueError):
        call(b"", threads=-1)


def test_version_is_the_library_s():
    out = subprocess.run([program("kipp"), "--version"], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["kipp", kipp.__version__]


def test_hypothesis_round_trip():
    hypothesis = pytest.importorskip("hypothesis")
    strategies = pytest.importorskip("hypothesis.strategies")

    @hypothesis.settings(max_examples=300, deadline=None, database=None)
    @hypothesis.given(strategies.binary(max_size=3000))
    def round_trip(data):
        archive = kipp.compress(data)
        assert kipp.decompress(archive) == data
        assert kipp.decompress(archive + b"after") == data

    round_trip()


def _archives():
    """(name, archive, status) of damaged and whole archives."""
    whole = (ArchiveBuilder().entry(0x61, "1").entry(0x62, "01").entry(0x63, "00")
             .codes("1", "1", "1", "01", "01", "00") .build())
    assert whole == b"ZEPR\x09\x00\x00\x00\x02\x61\x01\xb1\x01\x2c\x60\x47\x50"
    long_data = ArchiveBuilder().entry(0x61, "1").entry(0x62, "0").codes("10" * 5000)
    cut_data = long_data.build()
    no_match = ArchiveBuilder().entry(0x61, "00").entry(0x62, "01").codes("00", "01" * 300, "11")
    zero_length = ArchiveBuilder().entry(0x61, "", 0).codes("1")
    too_long = ArchiveBuilder().entry(0x61, "0" * 17).codes("0" * 17)
    short_table = ArchiveBuilder().entry(0x61, "1").entry(0x62, "0")
    short_table.count_byte = 5
    return [
        ("whole", whole, "KIPP_OK"),
        ("bytes after the end", whole + b"\xff" * 10, "KIPP_OK"),
        ("empty", b"", "KIPP_ERROR_NOT_ARCHIVE"),
        ("three bytes", b"ZEP", "KIPP_ERROR_NOT_ARCHIVE"),
        ("other magic", b"ZEPX" + whole[4:], "KIPP_ERROR_NOT_ARCHIVE"),
        ("header cut", whole[:7], "KIPP_ERROR_NOT_ARCHIVE"),
        ("header alone", whole[:9], "KIPP_ERROR_TRUNCATED"),
        ("table cut", whole[:11], "KIPP_ERROR_TRUNCATED"),
        ("fewer entries than counted", short_table.build(), "KIPP_ERROR_TRUNCATED"),
        ("data cut", cut_data[: len(cut_data) // 2], "KIPP_ERROR_TRUNCATED"),
        ("code of 17 bits", too_long.build(), "KIPP_ERROR_BAD_TABLE"),
        ("bits that begin no code", no_match.build(), "KIPP_ERROR_NO_MATCH"),
        ("code of length 0", zero_length.build(), "KIPP_ERROR_NO_MATCH"),
    ]


ARCHIVES = _archives()


@pytest.mark.parametrize("name,archive,status", ARCHIVES, ids=[case[0] for case in ARCHIVES])
def test_every_status_as_unkipp_ends(name, archive, status, tmp_path):
    unkipp_status, unkipp_restored = run_unkipp(archive, tmp_path)
    if status == "KIPP_OK":
        assert unkipp_status == 0
        assert kipp.decompress(archive) == unkipp_restored
        return
    with pytest.raises(kipp.KippError) as caught:
        kipp.decompress(archive)
    error = caught.value
    assert isinstance(error, ValueError)
    assert error.status == status
    assert unkipp_status == 1
    assert error.restored == unkipp_restored
    assert str(error)


def test_restored_bytes_of_a_cut_archive_are_its_beginning(tmp_path):
    data = (b"0123456789abcdef" * 4096)
    archive = kipp.compress(data)
    with pytest.raises(kipp.KippError) as caught:
        kipp.decompress(archive[:-100])
    assert caught.value.status == "KIPP_ERROR_TRUNCATED"
    assert 0 < len(caught.value.restored) < len(data)
    assert data.startswith(caught.value.restored)
    assert run_unkipp(archive[:-100], tmp_path) == (1, caught.value.restored)


def test_kipp_error_made_by_hand():
    error = kipp.KippError("message")
    assert error.status is None and error.restored == b""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit allows")
def test_memory_error_where_memory_runs_out():
    # With the address space limited, the output buffers cannot be had: for 64 MiB to
    # compress (kipp_compress_bound: 64 MiB and 17 KiB), and for an archive of 64 MiB of
    # one-bit codes (512 MiB).
    script = """
import resource, kipp
data = bytes(64 << 20)
archive = b"ZEPR\\xff\\xff\\xff\\xff\\x00\\x61\\x01" + data
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (32 << 20), resource.RLIM_INFINITY))
for call, argument in ((kipp.compress, data), (kipp.decompress, archive)):
    try:
        call(argument)
    except MemoryError:
        print("MemoryError")
    except kipp.KippError as error:
        print(error.status)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["MemoryError", "MemoryError"]


def _crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


def test_a_check_trailer_is_checked():
    data = b"abracadabra" * 50
    trailer = b"ZCHK" + len(data).to_bytes(8, "little") + _crc32c(data).to_bytes(4, "little")
    archive = kipp.compress(data)
    assert kipp.decompress(archive + trailer) == data
    damaged = archive + trailer[:-1] + bytes([trailer[-1] ^ 1])
    with pytest.raises(kipp.KippError) as caught:
        kipp.decompress(damaged)
    assert caught.value.status == "KIPP_ERROR_CHECK"
    assert caught.value.restored == data
