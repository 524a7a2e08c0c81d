# SPDX-License-Identifier: MIT
"""Interface to libkipp: static Huffman coding of one file's bytes.

This module provides a file interface, classes for incremental (de)compression, and
functions for one-shot (de)compression, in the manner of the bz2 and lzma modules. The
archives are those of the kipp and unkipp programs: compress() returns the bytes that kipp
writes for a file of the same bytes.
"""

import builtins
import io
import os

from ._kipp import KippCompressor, KippDecompressor, KippError, __version__, compress, decompress

__all__ = ["KippFile", "KippCompressor", "KippDecompressor", "KippError", "open", "compress",
           "decompress", "__version__"]

_MODE_CLOSED = 0
_MODE_READ = 1
_MODE_WRITE = 3

# The archive is read from the underlying file in pieces of this size.
_READ_SIZE = 128 * 1024


class KippFile(io.BufferedIOBase):
    """A file object providing transparent kipp (de)compression.

    A KippFile can act as a wrapper for an existing file object, or refer directly to a
    named file on disk. Note that KippFile provides a *binary* file interface: data read is
    returned as bytes, and data to be written should be given as bytes.
    """

    def __init__(self, filename, mode="r", *, threads=0):
        """Open a kipp archive.

        If filename is a str, bytes, or PathLike object, it gives the name of the file to
        be opened. Otherwise, it should be a file object, which will be used to read or
        write the archive.

        mode can be 'r' for reading (default), 'w' for (over)writing, or 'x' for creating
        exclusively; 'b' may be added to each. An archive holds one file, and readers stop
        at its end, so there is no appending mode.

        In reading mode, seeking backwards starts the decoding again from the start of the
        archive. In writing modes the data is kept (in memory, then in a temporary file)
        and the archive is written when the file is closed: the encoder reads its input
        twice.

        threads is the number of threads the coder may use; 0 means the processors.
        """
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        if mode in ("", "r", "rb"):
            mode = "rb"
            mode_code = _MODE_READ
        elif mode in ("w", "wb"):
            mode = "wb"
            mode_code = _MODE_WRITE
        elif mode in ("x", "xb"):
            mode = "xb"
            mode_code = _MODE_WRITE
        else:
            raise ValueError("Invalid mode: {!r}".format(mode))
        if mode_code == _MODE_READ:
            self._decompressor = KippDecompressor(threads=threads)
        else:
            self._compressor = KippCompressor(threads=threads)
        self._threads = threads

        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, mode)
            self._closefp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")
        self._mode = mode_code
        self._pos = 0          # the position in the restored bytes
        self._buffer = b""     # restored bytes not yet returned, from _offset on
        self._offset = 0
        self._tail = b""       # what the decoder gave at the end of the file, from _tail_offset on
        self._tail_offset = 0
        self._eof = False

    def close(self):
        """Flush and close the file.

        In writing modes this codes the data and writes the archive. May be called more
        than once without error. Once the file is closed, any other operation on it will
        raise a ValueError.
        """
        if self._mode == _MODE_CLOSED:
            return
        try:
            if self._mode == _MODE_WRITE:
                self._compressor._flush_into(self._fp.write)
                self._compressor = None
            else:
                self._decompressor = None
                self._buffer = b""
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._mode = _MODE_CLOSED

    @property
    def closed(self):
        """True if this file is closed."""
        return self._mode == _MODE_CLOSED

    @property
    def name(self):
        self._check_not_closed()
        return self._fp.name

    @property
    def mode(self):
        return "wb" if self._mode == _MODE_WRITE else "rb"

    def fileno(self):
        """Return the file descriptor for the underlying file."""
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self):
        """Return whether the file supports seeking."""
        return self.readable() and self._fp.seekable()

    def readable(self):
        """Return whether the file was opened for reading."""
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self):
        """Return whether the file was opened for writing."""
        self._check_not_closed()
        return self._mode == _MODE_WRITE

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_can_read(self):
        if not self.readable():
            raise io.UnsupportedOperation("File not open for reading")

    def _check_can_write(self):
        if not self.writable():
            raise io.UnsupportedOperation("File not open for writing")

    # ---- Reading ------------------------------------------------------------------------

    def _decode(self, limit):
        """The next restored bytes, at most limit of them (-1: any number); b"" at the end.

        A KippError gets the restored bytes not yet returned in front of its own, so that
        what the caller was given and the error's restored bytes are what unkipp leaves.
        """
        decompressor = self._decompressor
        try:
            while True:
                if self._tail_offset < len(self._tail):
                    end = len(self._tail) if limit < 0 else self._tail_offset + limit
                    data = self._tail[self._tail_offset:end]
                    self._tail_offset += len(data)
                    return data
                if self._eof:
                    return b""
                if decompressor.eof:
                    self._eof = True
                    continue
                raw = b""
                if decompressor.needs_input:
                    raw = self._fp.read(_READ_SIZE)
                    if not raw:
                        # The file ends: what the decoder still holds, or how the archive fails.
                        self._tail, self._tail_offset = decompressor._finish(), 0
                        self._eof = True
                        continue
                data = decompressor.decompress(raw, limit)
                if data:
                    return data
        except KippError as error:
            error.restored = self._buffer[self._offset:] + error.restored
            self._buffer = b""
            self._offset = 0
            raise

    def _take(self, size):
        """Up to size bytes (-1: all) from the buffer, then from the decoder; b"" at the end."""
        if self._offset < len(self._buffer):
            end = len(self._buffer) if size < 0 else self._offset + size
            data = self._buffer[self._offset:end]
            self._offset += len(data)
            if self._offset >= len(self._buffer):
                self._buffer = b""
                self._offset = 0
            return data
        return self._decode(size)

    def read(self, size=-1):
        """Read up to size restored bytes from the file.

        If size is negative or omitted, read until the end of the archive is reached.
        Returns b'' at the end of the archive.
        """
        self._check_can_read()
        if size is None:
            size = -1
        size = size.__index__()
        if size == 0:
            return b""
        chunks = []
        got = 0
        try:
            while size < 0 or got < size:
                data = self._take(-1 if size < 0 else size - got)
                if not data:
                    break
                chunks.append(data)
                got += len(data)
        except KippError as error:
            error.restored = b"".join(chunks) + error.restored
            self._pos += got
            raise
        self._pos += got
        return b"".join(chunks)

    def read1(self, size=-1):
        """Read up to size restored bytes, with at most one read of the underlying file.

        Returns b'' at the end of the archive.
        """
        self._check_can_read()
        if size is None or size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        if size == 0:
            return b""
        data = self._take(size)
        self._pos += len(data)
        return data

    def peek(self, n=0):
        """Return buffered data without advancing the file position.

        Always returns at least one byte of data, unless at the end of the archive. The exact
        number of bytes returned is unspecified.
        """
        self._check_can_read()
        if self._offset >= len(self._buffer):
            self._buffer = self._decode(max(n, io.DEFAULT_BUFFER_SIZE))
            self._offset = 0
        return self._buffer[self._offset:]

    def readinto(self, b):
        """Read bytes into b. Returns the number of bytes read (0 at the end)."""
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[:len(data)] = data
        return len(data)

    def readinto1(self, b):
        """Read bytes into b, with at most one read of the underlying file."""
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read1(len(byte_view))
            byte_view[:len(data)] = data
        return len(data)

    def readline(self, size=-1):
        """Read a line of restored bytes from the file.

        The terminating newline (if present) is retained. If size is non-negative, no more
        than size bytes will be read (in which case the line may be incomplete). Returns
        b'' at the end of the archive.
        """
        self._check_can_read()
        if size is None:
            size = -1
        size = size.__index__()
        chunks = []
        got = 0
        try:
            while size < 0 or got < size:
                if self._offset >= len(self._buffer):
                    self._buffer = self._decode(io.DEFAULT_BUFFER_SIZE * 8)
                    self._offset = 0
                    if not self._buffer:
                        break
                end = self._buffer.find(b"\n", self._offset) + 1
                if end == 0:
                    end = len(self._buffer)
                if size >= 0:
                    end = min(end, self._offset + size - got)
                chunks.append(self._buffer[self._offset:end])
                got += end - self._offset
                self._offset = end
                if self._buffer[end - 1:end] == b"\n":
                    break
        except KippError as error:
            error.restored = b"".join(chunks) + error.restored
            self._pos += got
            raise
        self._pos += got
        return b"".join(chunks)

    # ---- Writing ------------------------------------------------------------------------

    def write(self, data):
        """Write a bytes-like object to the file.

        Returns the number of uncompressed bytes written, which is always the length of
        data in bytes. The archive is written when the file is closed.
        """
        self._check_can_write()
        with memoryview(data) as view:
            size = view.nbytes
        self._compressor.compress(data)
        self._pos += size
        return size

    # ---- Position -----------------------------------------------------------------------

    def _rewind(self):
        self._fp.seek(0)
        self._decompressor = KippDecompressor(threads=self._threads)
        self._pos = 0
        self._buffer = b""
        self._offset = 0
        self._tail = b""
        self._tail_offset = 0
        self._eof = False

    def seek(self, offset, whence=io.SEEK_SET):
        """Change the file position.

        The new position is given by offset, relative to the position given by whence:
        0 (io.SEEK_SET) the start of the restored bytes, 1 (io.SEEK_CUR) the current
        position, 2 (io.SEEK_END) their end. Returns the new position.

        This may be slow: seeking forwards decodes the bytes up to the new position, and
        seeking backwards starts the decoding again from the start of the archive. A
        position past the end stops at the end.
        """
        self._check_can_read()
        if not self._fp.seekable():
            raise io.UnsupportedOperation("The underlying file object does not support seeking")
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset = self._pos + offset
        elif whence == io.SEEK_END:
            while self.read(io.DEFAULT_BUFFER_SIZE * 8):
                pass
            offset = self._pos + offset
        else:
            raise ValueError("Invalid value for whence: {}".format(whence))
        if offset < self._pos:
            self._rewind()
        offset = max(offset, 0)
        while self._pos < offset:
            if not self.read(min(io.DEFAULT_BUFFER_SIZE * 8, offset - self._pos)):
                break
        return self._pos

    def tell(self):
        """Return the current position in the restored bytes (written, in writing modes)."""
        self._check_not_closed()
        return self._pos


def open(file, mode="rb", *, threads=0, encoding=None, errors=None, newline=None):
    """Open a kipp archive in binary or text mode.

    file can be either an actual file name (given as a str, bytes, or PathLike object), in
    which case the named file is opened, or it can be an existing file object to read from
    or write to.

    mode can be 'r', 'rb', 'w', 'wb', 'x' or 'xb' for binary mode, or 'rt', 'wt' or 'xt'
    for text mode. The default is 'rb'. threads is passed to KippFile.

    For binary mode, this function is equivalent to the KippFile constructor:
    KippFile(file, mode, threads=threads). In this case, the encoding, errors and newline
    arguments must not be provided.

    For text mode, a KippFile object is created, and wrapped in an io.TextIOWrapper
    instance with the specified encoding, error handling behavior, and line ending(s).
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: {!r}".format(mode))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")

    binary_file = KippFile(file, mode.replace("t", ""), threads=threads)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary_file, encoding, errors, newline)
    return binary_file
