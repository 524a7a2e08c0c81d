# SPDX-License-Identifier: MIT
"""The coding runs without the GIL, and gives the same bytes on any number of threads."""

import threading
import time

import pytest

import kipp
from conftest import skewed

# Large enough that the library splits the work between its threads.
LARGE = skewed(1 << 20, 8) * 24


@pytest.fixture(scope="module")
def large_archive():
    return kipp.compress(LARGE, threads=1)


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_the_same_bytes_on_any_number_of_threads(threads, large_archive):
    assert kipp.compress(LARGE, threads=threads) == large_archive
    assert kipp.decompress(large_archive, threads=threads) == LARGE
    compressor = kipp.KippCompressor(threads=threads)
    compressor.compress(LARGE)
    assert compressor.flush() == large_archive
    decompressor = kipp.KippDecompressor(threads=threads)
    assert decompressor.decompress(large_archive) == LARGE


def counts_through(call):
    """Whether a second Python thread goes on counting through the middle half of call().

    The counter notes the time every 1000 counts. Holding the GIL for the length of a
    coding call, the call would leave no note in the middle of its time; the switches that
    the interpreter makes around the call fall at its ends.
    """
    notes = []
    started = threading.Event()
    stop = False

    def counter():
        count = 0
        started.set()
        while not stop:
            count += 1
            if count % 1000 == 0:
                notes.append(time.perf_counter())

    thread = threading.Thread(target=counter)
    thread.start()
    started.wait()
    begin = time.perf_counter()
    try:
        call()
    finally:
        end = time.perf_counter()
        stop = True
        thread.join()
    quarter = (end - begin) / 4
    return any(begin + quarter <= note <= end - quarter for note in notes)


FIFTY_MB = skewed(1 << 20, 9) * 50


def feed_decompressor(archive):
    decompressor = kipp.KippDecompressor(threads=1)
    decompressor.decompress(archive)


def flush_compressor(data):
    compressor = kipp.KippCompressor(threads=1)
    compressor.compress(data)
    compressor.flush()


@pytest.mark.parametrize("name", ["compress", "decompress", "KippCompressor", "KippDecompressor"])
def test_the_gil_is_released(name):
    archive = kipp.compress(FIFTY_MB) if "decompress" in name.lower() else None
    call = {
        "compress": lambda: kipp.compress(FIFTY_MB, threads=1),
        "decompress": lambda: kipp.decompress(archive, threads=1),
        "KippCompressor": lambda: flush_compressor(FIFTY_MB),
        "KippDecompressor": lambda: feed_decompressor(archive),
    }[name]
    assert counts_through(call)
