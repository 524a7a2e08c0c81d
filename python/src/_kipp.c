// SPDX-License-Identifier: MIT
// _kipp: the coding of the Python module kipp, over the C interface of libkipp.
//
// Every call of the library runs with the GIL released. The one-shot functions size their
// result with the library's bounds and shrink it afterwards, so that a call makes no copy of
// its output. KippCompressor keeps what it is given (in memory, then in an unnamed temporary
// file), since the encoder reads its input twice; KippDecompressor hands the library the
// archive in pieces no larger than its caller's max_length allows, and finds the archive's end
// from its header and code table itself, so that the bytes behind it become unused_data.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <structmember.h>
#include <unistd.h>

#include "kipp.h"

// The archive's layout, as far as the module needs it to find where an archive ends.
enum {
  kHeaderSize = 9,
  kMaxEntries = 256,
  kMaxCodeBits = 16,
  // The longest code table: 256 entries of 8 + 8 + 16 bits.
  kMaxTableBytes = kMaxEntries * (16 + kMaxCodeBits) / 8,
};

// KippCompressor keeps up to this many bytes in memory, and spools its input to a temporary
// file beyond.
static const size_t kSpoolFrom = (size_t)4 << 20;
// The archive goes to a writer in pieces of about this size.
static const size_t kWritePiece = (size_t)1 << 20;

static PyObject *KippError;

static const char *const kStatusNames[] = {
    "KIPP_OK",
    "KIPP_ERROR_DST_TOO_SMALL",
    "KIPP_ERROR_TOO_LARGE",
    "KIPP_ERROR_NOT_ARCHIVE",
    "KIPP_ERROR_BAD_TABLE",
    "KIPP_ERROR_TRUNCATED",
    "KIPP_ERROR_NO_MATCH",
    "KIPP_ERROR_OUT_OF_MEMORY",
    "KIPP_ERROR_BAD_ARGUMENT",
    "KIPP_ERROR_SINK",
    "KIPP_ERROR_INPUT_CHANGED",
    "KIPP_ERROR_READ",
    "KIPP_ERROR_CHECK",
};

// ---- Errors -----------------------------------------------------------------------------

// Raises the exception for a status of the library: MemoryError when it ran out of memory,
// otherwise KippError with .status and .restored (the `restored` bytes of `size`). Returns NULL.
static PyObject *RaiseStatus(kipp_status status, const char *restored, Py_ssize_t size) {
  if (status == KIPP_ERROR_OUT_OF_MEMORY) return PyErr_NoMemory();
  const size_t count = sizeof kStatusNames / sizeof kStatusNames[0];
  const char *name = (unsigned)status < count ? kStatusNames[status] : "KIPP_ERROR_UNKNOWN";
  PyObject *error = PyObject_CallFunction(KippError, "s", kipp_status_string(status));
  if (error == NULL) return NULL;
  PyObject *status_name = PyUnicode_FromString(name);
  PyObject *restored_bytes = PyBytes_FromStringAndSize(restored, size);
  if (status_name != NULL && restored_bytes != NULL && PyObject_SetAttrString(error, "status", status_name) == 0 &&
      PyObject_SetAttrString(error, "restored", restored_bytes) == 0) {
    PyErr_SetObject(KippError, error);
  }
  Py_XDECREF(status_name);
  Py_XDECREF(restored_bytes);
  Py_DECREF(error);
  return NULL;
}

// The `threads` argument: 0 to UINT_MAX.
static int ThreadsFrom(PyObject *value, unsigned *threads) {
  if (value == NULL) {
    *threads = 0;
    return 0;
  }
  const unsigned long n = PyLong_AsUnsignedLong(value);
  if (n == (unsigned long)-1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_SetString(PyExc_ValueError, "threads must be 0 (the processors) or a positive number");
    }
    return -1;
  }
  if (n > UINT_MAX) {
    PyErr_SetString(PyExc_ValueError, "threads is too large");
    return -1;
  }
  *threads = (unsigned)n;
  return 0;
}

// ---- A growing buffer of bytes ----------------------------------------------------------

typedef struct {
  char *data;
  size_t size;
  size_t capacity;
} Bytes;

// Appends n bytes; 0, or -1 when out of memory. Needs no GIL.
static int BytesAppend(Bytes *b, const void *data, size_t n) {
  if (n > b->capacity - b->size) {
    if (n > SIZE_MAX / 2 - b->size) return -1;
    size_t capacity = b->capacity < 4096 ? 4096 : b->capacity;
    while (capacity - b->size < n) capacity *= 2;
    char *grown = PyMem_RawRealloc(b->data, capacity);
    if (grown == NULL) return -1;
    b->data = grown;
    b->capacity = capacity;
  }
  if (n > 0) memcpy(b->data + b->size, data, n);
  b->size += n;
  return 0;
}

static void BytesFree(Bytes *b) {
  PyMem_RawFree(b->data);
  b->data = NULL;
  b->size = b->capacity = 0;
}

// ---- Where an archive ends --------------------------------------------------------------

// The first bytes of an archive, up to the end of its longest possible code table, and what
// they tell: the archive's length once the whole table is there.
typedef struct {
  unsigned char bytes[kHeaderSize + kMaxTableBytes];
  size_t size;
  int known;            // `length` holds the archive's length
  int unreadable;       // no magic, or a code length the archive cannot hold: the decoder says
  uint64_t length;      // 9 + ceil((table bits + data bits) / 8)
  uint64_t table_bits;  // the code table's bits
  unsigned shortest;    // the shortest code of the table, 1 to 16
} ArchiveEnd;

// Reads the n bits at bit `at` of the stream after the header; -1 when they are not there.
static long TakeBits(const unsigned char *stream, size_t bytes, uint64_t at, unsigned n) {
  if (at + n > (uint64_t)bytes * 8) return -1;
  unsigned long value = 0;
  for (unsigned i = 0; i < n; ++i, ++at) {
    value = value << 1 | ((stream[at / 8] >> (7 - at % 8)) & 1u);
  }
  return (long)value;
}

// Looks at the first `size` bytes of an archive: its length and its shortest code, once they
// hold the header and the whole code table.
static void FindEnd(ArchiveEnd *end, const unsigned char *archive, size_t size) {
  end->known = end->unreadable = 0;
  if (size < kHeaderSize) return;
  if (memcmp(archive, "ZEPR", 4) != 0) {
    end->unreadable = 1;
    return;
  }
  const uint64_t data_bits =
      (uint64_t)archive[4] | (uint64_t)archive[5] << 8 | (uint64_t)archive[6] << 16 | (uint64_t)archive[7] << 24;
  const unsigned entries = archive[8] + 1u;
  const unsigned char *stream = archive + kHeaderSize;
  const size_t stream_bytes = size - kHeaderSize;
  uint64_t at = 0;
  unsigned shortest = kMaxCodeBits;
  for (unsigned i = 0; i < entries; ++i) {
    const long length = TakeBits(stream, stream_bytes, at + 8, 8);
    if (length < 0) return;
    if (length > kMaxCodeBits) {
      end->unreadable = 1;
      return;
    }
    if (length > 0 && (unsigned)length < shortest) shortest = (unsigned)length;
    at += 16 + (uint64_t)length;
  }
  if (at > (uint64_t)stream_bytes * 8) return;
  end->known = 1;
  end->length = kHeaderSize + (at + data_bits + 7) / 8;
  end->table_bits = at;
  end->shortest = shortest;
}

// Adds the next bytes of an archive to those kept.
static void FindEndOfMore(ArchiveEnd *end, const unsigned char *more, size_t n) {
  if (end->known || end->unreadable || end->size == sizeof end->bytes) return;
  const size_t take = n < sizeof end->bytes - end->size ? n : sizeof end->bytes - end->size;
  memcpy(end->bytes + end->size, more, take);
  end->size += take;
  FindEnd(end, end->bytes, end->size);
}

// ---- One-shot calls ---------------------------------------------------------------------

// A new bytes object of `size` bytes for a one-shot call to write into, shrunk afterwards.
static PyObject *NewOutput(uint64_t size) {
  if (size > PY_SSIZE_T_MAX) return PyErr_NoMemory();
  return PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size);
}

PyDoc_STRVAR(compress__doc__,
             "compress(data, *, threads=0)\n"
             "--\n\n"
             "Compress data (a bytes-like object) into an archive, returned as bytes.\n\n"
             "The archive is byte for byte the one the kipp program writes for a file of these bytes,\n"
             "whatever the number of threads. threads is the number of threads the coder may use;\n"
             "0 means the processors this process may run on.\n\n"
             "Raises KippError (status KIPP_ERROR_TOO_LARGE) when the codes would need 2**32 data bits or\n"
             "more.");

static PyObject *Compress(PyObject *module, PyObject *args, PyObject *kwargs) {
  (void)module;
  static char *keywords[] = {"data", "threads", NULL};
  Py_buffer data;
  PyObject *threads_arg = NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$O:compress", keywords, &data, &threads_arg)) {
    return NULL;
  }
  PyObject *result = NULL;
  unsigned threads;
  if (ThreadsFrom(threads_arg, &threads) < 0) goto done;
  const size_t n = (size_t)data.len;
  const size_t bound = kipp_compress_bound(n);
  result = NewOutput(bound);
  if (result == NULL) goto done;
  size_t written = 0;
  kipp_status status;
  Py_BEGIN_ALLOW_THREADS status = kipp_compress(data.buf, n, PyBytes_AS_STRING(result), bound, &written, threads);
  Py_END_ALLOW_THREADS if (status != KIPP_OK) {
    Py_CLEAR(result);
    RaiseStatus(status, NULL, 0);
    goto done;
  }
  if ((size_t)PyBytes_GET_SIZE(result) != written) _PyBytes_Resize(&result, (Py_ssize_t)written);
done:
  PyBuffer_Release(&data);
  return result;
}

PyDoc_STRVAR(decompress__doc__,
             "decompress(data, *, threads=0)\n"
             "--\n\n"
             "Restore the bytes of the archive data (a bytes-like object), returned as bytes.\n\n"
             "Bytes after the end of the archive are ignored, as the unkipp program ignores them.\n"
             "Raises KippError on a damaged archive; its restored attribute holds the bytes restored\n"
             "before the failure, the same bytes that unkipp leaves in its output file.");

static PyObject *Decompress(PyObject *module, PyObject *args, PyObject *kwargs) {
  (void)module;
  static char *keywords[] = {"data", "threads", NULL};
  Py_buffer data;
  PyObject *threads_arg = NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$O:decompress", keywords, &data, &threads_arg)) {
    return NULL;
  }
  PyObject *result = NULL;
  unsigned threads;
  if (ThreadsFrom(threads_arg, &threads) < 0) goto done;
  const size_t n = (size_t)data.len;
  // Every restored byte takes a code of `shortest` bits or more, from the data bits that the
  // header counts and that the archive holds behind its table (one more for a last code that
  // the end of the bytes cuts, should the decoder restore it).
  uint64_t bound = 0;
  if (kipp_decompress_bound(data.buf, n, &bound) == KIPP_OK) {
    ArchiveEnd end;
    FindEnd(&end, data.buf, n);
    if (end.known) {
      const uint64_t held = ((uint64_t)n - kHeaderSize) * 8 - end.table_bits;
      if (bound > held) bound = held;
      bound = bound / end.shortest + 1;
    } else if (bound > (uint64_t)n * 8) {
      bound = (uint64_t)n * 8;
    }
  }
  result = NewOutput(bound);
  if (result == NULL) goto done;
  size_t written = 0;
  kipp_status status;
  Py_BEGIN_ALLOW_THREADS status =
      kipp_decompress(data.buf, n, PyBytes_AS_STRING(result), (size_t)bound, &written, threads);
  Py_END_ALLOW_THREADS if (status != KIPP_OK) {
    RaiseStatus(status, PyBytes_AS_STRING(result), (Py_ssize_t)written);
    Py_CLEAR(result);
    goto done;
  }
  if ((size_t)PyBytes_GET_SIZE(result) != written) _PyBytes_Resize(&result, (Py_ssize_t)written);
done:
  PyBuffer_Release(&data);
  return result;
}

// ---- KippCompressor ---------------------------------------------------------------------

typedef struct {
  PyObject_HEAD unsigned threads;
  Bytes memory;     // the input, while it is small
  PyObject *spool;  // then the temporary file that holds it, and its descriptor
  int fd;
  uint64_t size;  // the input's bytes so far
  int flushed;
  int failed;  // a write of the input failed: what is kept is not the input
  PyThread_type_lock lock;
} Compressor;

// Reads the spooled input for the encoder's passes; may run on several threads at once.
static int64_t ReadSpool(void *opaque, void *buffer, size_t n, uint64_t offset) {
  const Compressor *c = opaque;
  if (c->spool == NULL) {
    if (offset >= c->memory.size) return 0;
    const size_t left = c->memory.size - (size_t)offset;
    const size_t take = n < left ? n : left;
    memcpy(buffer, c->memory.data + offset, take);
    return (int64_t)take;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(c->fd, (char *)buffer + done, n - done, (off_t)(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += (size_t)got;
  }
  return (int64_t)done;
}

// Writes all n bytes to a descriptor; 0, or -1 with errno. Needs no GIL.
static int WriteAll(int fd, const char *data, size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return -1;
    data += put;
    n -= (size_t)put;
  }
  return 0;
}

static int CompressorInit(Compressor *self, PyObject *args, PyObject *kwargs) {
  static char *keywords[] = {"threads", NULL};
  PyObject *threads_arg = NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:KippCompressor", keywords, &threads_arg)) return -1;
  if (ThreadsFrom(threads_arg, &self->threads) < 0) return -1;
  if (self->lock != NULL) {
    PyErr_SetString(PyExc_RuntimeError, "KippCompressor.__init__ called twice");
    return -1;
  }
  self->lock = PyThread_allocate_lock();
  if (self->lock == NULL) {
    PyErr_NoMemory();
    return -1;
  }
  self->fd = -1;
  return 0;
}

static void CompressorDealloc(Compressor *self) {
  BytesFree(&self->memory);
  if (self->spool != NULL) {
    PyObject *closed = PyObject_CallMethod(self->spool, "close", NULL);
    if (closed == NULL) PyErr_Clear();
    Py_XDECREF(closed);
    Py_CLEAR(self->spool);
  }
  if (self->lock != NULL) PyThread_free_lock(self->lock);
  Py_TYPE(self)->tp_free((PyObject *)self);
}

// Moves the input from memory to a new temporary file (one of tempfile.TemporaryFile).
static int StartSpool(Compressor *self) {
  PyObject *tempfile = PyImport_ImportModule("tempfile");
  if (tempfile == NULL) return -1;
  self->spool = PyObject_CallMethod(tempfile, "TemporaryFile", NULL);
  Py_DECREF(tempfile);
  if (self->spool == NULL) return -1;
  PyObject *fileno = PyObject_CallMethod(self->spool, "fileno", NULL);
  if (fileno == NULL) return -1;
  self->fd = (int)PyLong_AsLong(fileno);
  Py_DECREF(fileno);
  if (self->fd < 0 && PyErr_Occurred()) return -1;
  int failed;
  Py_BEGIN_ALLOW_THREADS failed = WriteAll(self->fd, self->memory.data, self->memory.size);
  Py_END_ALLOW_THREADS if (failed) return PyErr_SetFromErrno(PyExc_OSError), -1;
  BytesFree(&self->memory);
  return 0;
}

// Takes the lock of an object whose calls release the GIL: one call at a time.
#define ENTER(self)                                                \
  if (!PyThread_acquire_lock((self)->lock, 0)) {                   \
    Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock((self)->lock, 1); \
    Py_END_ALLOW_THREADS                                           \
  }
#define LEAVE(self) PyThread_release_lock((self)->lock)

PyDoc_STRVAR(compressor_compress__doc__,
             "compress($self, data, /)\n"
             "--\n\n"
             "Give data (a bytes-like object) to the compressor.\n\n"
             "Returns b'': the encoder needs the whole input before it writes the archive, which\n"
             "flush() returns.");

static PyObject *CompressorCompress(Compressor *self, PyObject *arg) {
  Py_buffer data;
  if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) < 0) return NULL;
  PyObject *result = NULL;
  ENTER(self);
  if (self->flushed) {
    PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
    goto done;
  }
  if (self->failed) {
    PyErr_SetString(PyExc_ValueError, "Compressor failed to keep its input earlier");
    goto done;
  }
  const size_t n = (size_t)data.len;
  if (self->spool == NULL && self->memory.size + n > kSpoolFrom && StartSpool(self) < 0) {
    self->failed = 1;
    goto done;
  }
  int failed;
  if (self->spool == NULL) {
    failed = BytesAppend(&self->memory, data.buf, n);
    if (failed) {
      PyErr_NoMemory();
      goto done;
    }
  } else {
    Py_BEGIN_ALLOW_THREADS failed = WriteAll(self->fd, data.buf, n);
    Py_END_ALLOW_THREADS if (failed) {
      PyErr_SetFromErrno(PyExc_OSError);
      self->failed = 1;
      goto done;
    }
  }
  self->size += n;
  result = PyBytes_FromStringAndSize(NULL, 0);
done:
  LEAVE(self);
  PyBuffer_Release(&data);
  return result;
}

// The coding pass's sink: the archive in memory, handed to a writer in pieces of kWritePiece
// where there is one. Runs without the GIL, and takes it back to call the writer.
typedef struct {
  Bytes archive;
  PyObject *write;       // a callable, or NULL to keep the whole archive
  PyThreadState *saved;  // the thread's state while the GIL is released
  int failed;            // the writer raised (its exception is set), or memory ran out
} Output;

static int OutputPush(Output *out) {
  PyEval_RestoreThread(out->saved);
  PyObject *piece = PyBytes_FromStringAndSize(out->archive.data, (Py_ssize_t)out->archive.size);
  PyObject *written = piece == NULL ? NULL : PyObject_CallOneArg(out->write, piece);
  Py_XDECREF(piece);
  Py_XDECREF(written);
  out->saved = PyEval_SaveThread();
  if (written == NULL) return -1;
  out->archive.size = 0;
  return 0;
}

static size_t OutputSink(void *opaque, const void *data, size_t n) {
  Output *out = opaque;
  if (out->failed) return 0;
  if (BytesAppend(&out->archive, data, n) < 0) {
    out->failed = 1;
    return 0;
  }
  if (out->write != NULL && out->archive.size >= kWritePiece && OutputPush(out) < 0) {
    out->failed = 1;
    return 0;
  }
  return n;
}

// Codes the input given so far into `out`, with the GIL released. Raises and returns -1 on a
// failure.
static int CompressorCode(Compressor *self, Output *out) {
  kipp_status status = KIPP_OK;
  int pushed = 0;
  out->saved = PyEval_SaveThread();
  if (self->spool == NULL) {
    // All in memory: the one-shot call, into a buffer of the bound.
    const size_t bound = kipp_compress_bound(self->memory.size);
    out->archive.data = PyMem_RawMalloc(bound ? bound : 1);
    if (out->archive.data == NULL) {
      status = KIPP_ERROR_OUT_OF_MEMORY;
    } else {
      out->archive.capacity = bound;
      status = kipp_compress(self->memory.data, self->memory.size, out->archive.data, bound, &out->archive.size,
                             self->threads);
    }
  } else {
    kipp_encoder *encoder = kipp_encoder_create(self->threads);
    if (encoder == NULL) status = KIPP_ERROR_OUT_OF_MEMORY;
    if (status == KIPP_OK) status = kipp_encoder_set_sink(encoder, OutputSink, out);
    if (status == KIPP_OK) status = kipp_encoder_count_from(encoder, ReadSpool, self);
    if (status == KIPP_OK) status = kipp_encoder_build(encoder);
    if (status == KIPP_OK) status = kipp_encoder_code_from(encoder, ReadSpool, self);
    kipp_encoder_free(encoder);
  }
  if (status == KIPP_OK && out->write != NULL && out->archive.size > 0) {
    pushed = OutputPush(out);
  }
  PyEval_RestoreThread(out->saved);
  if (status == KIPP_ERROR_SINK && out->failed) {
    // The writer's exception is set already, or memory ran out.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return -1;
  }
  if (status == KIPP_ERROR_READ) {
    PyErr_SetFromErrno(PyExc_OSError);  // a read of the temporary file failed
    return -1;
  }
  if (status != KIPP_OK) return RaiseStatus(status, NULL, 0), -1;
  return pushed;
}

// flush() and _flush_into(write): the archive, returned or handed to write.
static PyObject *CompressorFinish(Compressor *self, PyObject *write) {
  PyObject *result = NULL;
  ENTER(self);
  if (self->flushed) {
    PyErr_SetString(PyExc_ValueError, "Repeated call to flush()");
    goto done;
  }
  if (self->failed) {
    PyErr_SetString(PyExc_ValueError, "Compressor failed to keep its input earlier");
    goto done;
  }
  self->flushed = 1;
  Output out = {{NULL, 0, 0}, write, NULL, 0};
  if (CompressorCode(self, &out) == 0) {
    result = write != NULL ? PyBytes_FromStringAndSize(NULL, 0)
                           : PyBytes_FromStringAndSize(out.archive.data, (Py_ssize_t)out.archive.size);
  }
  BytesFree(&out.archive);
  BytesFree(&self->memory);
  if (self->spool != NULL) {
    PyObject *closed = PyObject_CallMethod(self->spool, "close", NULL);
    if (closed == NULL && result != NULL) Py_CLEAR(result);
    Py_XDECREF(closed);
    Py_CLEAR(self->spool);
    self->fd = -1;
  }
done:
  LEAVE(self);
  return result;
}

PyDoc_STRVAR(compressor_flush__doc__,
             "flush($self, /)\n"
             "--\n\n"
             "Finish the compression and return the whole archive as bytes.\n\n"
             "The compressor cannot be used after this call.");

static PyObject *CompressorFlush(Compressor *self, PyObject *unused) {
  (void)unused;
  return CompressorFinish(self, NULL);
}

PyDoc_STRVAR(compressor_flush_into__doc__,
             "_flush_into($self, write, /)\n"
             "--\n\n"
             "Finish the compression as flush() does, handing the archive to write() in pieces.");

static PyObject *CompressorFlushInto(Compressor *self, PyObject *write) {
  if (!PyCallable_Check(write)) {
    PyErr_SetString(PyExc_TypeError, "write must be callable");
    return NULL;
  }
  return CompressorFinish(self, write);
}

static PyMethodDef CompressorMethods[] = {
    {"compress", (PyCFunction)CompressorCompress, METH_O, compressor_compress__doc__},
    {"flush", (PyCFunction)CompressorFlush, METH_NOARGS, compressor_flush__doc__},
    {"_flush_into", (PyCFunction)CompressorFlushInto, METH_O, compressor_flush_into__doc__},
    {NULL, NULL, 0, NULL},
};

PyDoc_STRVAR(compressor__doc__,
             "KippCompressor(*, threads=0)\n"
             "--\n\n"
             "Create a compressor object for compressing data incrementally.\n\n"
             "The encoder reads its input twice (it counts the byte values before it codes them), so\n"
             "the compressor keeps all the data it is given: in memory up to 4 MiB, and beyond that in\n"
             "an unnamed temporary file of the tempfile module. compress() therefore returns b'', and\n"
             "the whole archive comes out of flush().\n\n"
             "threads is the number of threads the coder may use; 0 means the processors.\n\n"
             "For one-shot compression, use the compress() function instead.");

static PyTypeObject CompressorType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "kipp.KippCompressor",
    .tp_basicsize = sizeof(Compressor),
    .tp_dealloc = (destructor)CompressorDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = compressor__doc__,
    .tp_methods = CompressorMethods,
    .tp_init = (initproc)CompressorInit,
    .tp_new = PyType_GenericNew,
};

// ---- KippDecompressor -------------------------------------------------------------------

typedef struct {
  PyObject_HEAD kipp_decoder *decoder;
  PyThread_type_lock lock;
  ArchiveEnd end;
  uint64_t taken;      // archive bytes handed to the decoder
  Bytes input;         // bytes given but not yet handed to the decoder
  size_t input_start;  // where they begin in `input`
  Bytes restored;      // restored bytes not yet returned, from restored_start on
  size_t restored_start;
  kipp_status failure;  // the status that ended a failed run, or KIPP_OK
  char ended;           // the archive has ended (eof once its bytes have all been returned)
  char eof;
  char needs_input;
  PyObject *unused_data;
} Decompressor;

static size_t RestoredSink(void *opaque, const void *data, size_t n) {
  Decompressor *d = opaque;
  return BytesAppend(&d->restored, data, n) == 0 ? n : 0;
}

static int DecompressorInit(Decompressor *self, PyObject *args, PyObject *kwargs) {
  static char *keywords[] = {"threads", NULL};
  PyObject *threads_arg = NULL;
  unsigned threads;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:KippDecompressor", keywords, &threads_arg)) return -1;
  if (ThreadsFrom(threads_arg, &threads) < 0) return -1;
  if (self->decoder != NULL || self->lock != NULL) {
    PyErr_SetString(PyExc_RuntimeError, "KippDecompressor.__init__ called twice");
    return -1;
  }
  self->lock = PyThread_allocate_lock();
  self->decoder = kipp_decoder_create(threads);
  if (self->lock == NULL || self->decoder == NULL) {
    PyErr_NoMemory();
    return -1;
  }
  kipp_decoder_set_sink(self->decoder, RestoredSink, self);
  self->needs_input = 1;
  self->unused_data = PyBytes_FromStringAndSize(NULL, 0);
  return self->unused_data == NULL ? -1 : 0;
}

static void DecompressorDealloc(Decompressor *self) {
  kipp_decoder_free(self->decoder);
  if (self->lock != NULL) PyThread_free_lock(self->lock);
  BytesFree(&self->input);
  BytesFree(&self->restored);
  Py_XDECREF(self->unused_data);
  Py_TYPE(self)->tp_free((PyObject *)self);
}

// The restored bytes not yet returned, as a bytes object of up to `limit` of them (all for -1).
static PyObject *TakeRestored(Decompressor *self, Py_ssize_t limit) {
  size_t have = self->restored.size - self->restored_start;
  if (limit >= 0 && (size_t)limit < have) have = (size_t)limit;
  PyObject *result = PyBytes_FromStringAndSize(self->restored.data + self->restored_start, (Py_ssize_t)have);
  if (result == NULL) return NULL;
  self->restored_start += have;
  if (self->restored_start == self->restored.size) self->restored.size = self->restored_start = 0;
  self->eof = self->ended && self->restored.size == 0;
  return result;
}

// Raises the failure that ended the run, with the restored bytes not yet returned.
static PyObject *RaiseFailure(Decompressor *self) {
  RaiseStatus(self->failure, self->restored.data + self->restored_start,
              (Py_ssize_t)(self->restored.size - self->restored_start));
  BytesFree(&self->restored);
  self->restored_start = 0;
  return NULL;
}

// Hands the decoder the given bytes from `bytes` (n of them), while fewer than `limit` restored
// bytes wait to be returned (no limit for -1): all of them with no limit, else each piece small
// enough that it restores at most about the bytes still wanted (a code takes one bit at least).
// Ends the run where the archive ends. Returns the number of bytes taken; the GIL is released.
static size_t Feed(Decompressor *self, const unsigned char *bytes, size_t n, Py_ssize_t limit) {
  size_t used = 0;
  while (used < n && !self->ended && self->failure == KIPP_OK) {
    const size_t waiting = self->restored.size - self->restored_start;
    if (limit >= 0 && waiting >= (size_t)limit) break;
    size_t piece = n - used;
    if (limit >= 0) {
      const size_t wanted = ((size_t)limit - waiting + 7) / 8;
      if (piece > wanted) piece = wanted;
    }
    FindEndOfMore(&self->end, bytes + used, piece);
    if (self->end.known && self->taken + piece > self->end.length) {
      piece = (size_t)(self->end.length - self->taken);
    }
    kipp_status status = kipp_decoder_update(self->decoder, bytes + used, piece);
    used += piece;
    self->taken += piece;
    if (status == KIPP_OK && self->end.known && self->taken == self->end.length) {
      status = kipp_decoder_finish(self->decoder);
      if (status == KIPP_OK) self->ended = 1;
    }
    if (status != KIPP_OK) self->failure = status == KIPP_ERROR_SINK ? KIPP_ERROR_OUT_OF_MEMORY : status;
  }
  return used;
}

// Keeps the bytes from `bytes` on that Feed did not take (all of `input` when they are its own).
static int KeepInput(Decompressor *self, const unsigned char *bytes, size_t n, size_t used) {
  if (bytes == (const unsigned char *)self->input.data + self->input_start) {
    self->input_start += used;
    if (self->input_start == self->input.size) self->input.size = self->input_start = 0;
    return 0;
  }
  return BytesAppend(&self->input, bytes + used, n - used);
}

// After the archive's end: what is left over joins unused_data.
static int SetUnused(Decompressor *self) {
  const size_t left = self->input.size - self->input_start;
  if (left == 0) return 0;
  const Py_ssize_t had = PyBytes_GET_SIZE(self->unused_data);
  PyObject *unused = PyBytes_FromStringAndSize(NULL, had + (Py_ssize_t)left);
  if (unused == NULL) return -1;
  memcpy(PyBytes_AS_STRING(unused), PyBytes_AS_STRING(self->unused_data), (size_t)had);
  memcpy(PyBytes_AS_STRING(unused) + had, self->input.data + self->input_start, left);
  Py_SETREF(self->unused_data, unused);
  BytesFree(&self->input);
  self->input_start = 0;
  return 0;
}

PyDoc_STRVAR(decompressor_decompress__doc__,
             "decompress($self, /, data, max_length=-1)\n"
             "--\n\n"
             "Decompress data (a bytes-like object), returning the restored bytes as bytes.\n\n"
             "If max_length is non-negative, returns at most max_length bytes. If this limit is reached\n"
             "and further output can be produced, needs_input is False, and the next call may give b''\n"
             "as data to obtain more of the output. The restored bytes that the object holds stay\n"
             "within max_length and a bounded amount more (the decoder's blocks of 64 KiB), whatever\n"
             "the archive.\n\n"
             "Data after the end of the archive is kept in unused_data. Raises EOFError once the archive\n"
             "has ended, and KippError on a damaged archive; its restored attribute holds the bytes\n"
             "restored before the failure and not yet returned.");

static PyObject *DecompressorDecompress(Decompressor *self, PyObject *args, PyObject *kwargs) {
  static char *keywords[] = {"data", "max_length", NULL};
  Py_buffer data;
  Py_ssize_t max_length = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", keywords, &data, &max_length)) return NULL;
  if (max_length < 0) max_length = -1;
  PyObject *result = NULL;
  ENTER(self);
  if (self->eof) {
    PyErr_SetString(PyExc_EOFError, "End of stream already reached");
    goto done;
  }
  if (self->failure != KIPP_OK) {
    RaiseFailure(self);
    goto done;
  }
  // The bytes kept from earlier calls come first; without them, the caller's are used in place.
  const unsigned char *bytes = data.buf;
  size_t n = (size_t)data.len;
  if (self->input.size > self->input_start) {
    if (BytesAppend(&self->input, data.buf, n) < 0) {
      PyErr_NoMemory();
      goto done;
    }
    bytes = (const unsigned char *)self->input.data + self->input_start;
    n = self->input.size - self->input_start;
  }
  size_t used;
  Py_BEGIN_ALLOW_THREADS used = Feed(self, bytes, n, max_length);
  Py_END_ALLOW_THREADS if (self->failure != KIPP_OK) {
    RaiseFailure(self);
    goto done;
  }
  if (KeepInput(self, bytes, n, used) < 0) {
    PyErr_NoMemory();
    goto done;
  }
  if (self->ended && SetUnused(self) < 0) goto done;
  result = TakeRestored(self, max_length);
  self->needs_input =
      !self->ended && self->input.size == self->input_start && self->restored.size == self->restored_start;
done:
  LEAVE(self);
  PyBuffer_Release(&data);
  return result;
}

PyDoc_STRVAR(decompressor_finish__doc__,
             "_finish($self, /)\n"
             "--\n\n"
             "The archive ends after the data given: restore the rest and return it.\n\n"
             "Raises KippError when the archive is not complete (KIPP_ERROR_TRUNCATED, or\n"
             "KIPP_ERROR_NOT_ARCHIVE for fewer bytes than a header).");

static PyObject *DecompressorFinish(Decompressor *self, PyObject *unused) {
  (void)unused;
  PyObject *result = NULL;
  ENTER(self);
  if (self->failure == KIPP_OK && !self->ended) {
    const unsigned char *bytes = (const unsigned char *)self->input.data + self->input_start;
    const size_t n = self->input.size - self->input_start;
    size_t used;
    Py_BEGIN_ALLOW_THREADS used = Feed(self, bytes, n, -1);
    if (self->failure == KIPP_OK && !self->ended) {
      const kipp_status status = kipp_decoder_finish(self->decoder);
      if (status == KIPP_OK) self->ended = 1;
      self->failure = status == KIPP_ERROR_SINK ? KIPP_ERROR_OUT_OF_MEMORY : status;
    }
    Py_END_ALLOW_THREADS KeepInput(self, bytes, n, used);
    if (self->ended && SetUnused(self) < 0) goto done;
  }
  if (self->failure != KIPP_OK) {
    RaiseFailure(self);
  } else {
    result = TakeRestored(self, -1);
    self->needs_input = 0;
  }
done:
  LEAVE(self);
  return result;
}

static PyMethodDef DecompressorMethods[] = {
    {"decompress", (PyCFunction)(void (*)(void))DecompressorDecompress, METH_VARARGS | METH_KEYWORDS,
     decompressor_decompress__doc__},
    {"_finish", (PyCFunction)DecompressorFinish, METH_NOARGS, decompressor_finish__doc__},
    {NULL, NULL, 0, NULL},
};

PyDoc_STRVAR(decompressor_eof__doc__, "True once the end of the archive has been reached.");
PyDoc_STRVAR(decompressor_needs_input__doc__,
             "False if decompress() can return more restored bytes before it is given more input.");
PyDoc_STRVAR(decompressor_unused_data__doc__, "Data found after the end of the archive.");

static PyMemberDef DecompressorMembers[] = {
    {"eof", T_BOOL, offsetof(Decompressor, eof), READONLY, decompressor_eof__doc__},
    {"needs_input", T_BOOL, offsetof(Decompressor, needs_input), READONLY, decompressor_needs_input__doc__},
    {"unused_data", T_OBJECT_EX, offsetof(Decompressor, unused_data), READONLY, decompressor_unused_data__doc__},
    {NULL, 0, 0, 0, NULL},
};

PyDoc_STRVAR(decompressor__doc__,
             "KippDecompressor(*, threads=0)\n"
             "--\n\n"
             "Create a decompressor object for decompressing data incrementally.\n\n"
             "An archive holds one file; data after its end is kept in unused_data, as the unkipp\n"
             "program ignores it. threads is the number of threads the coder may use; 0 means the\n"
             "processors.\n\n"
             "For one-shot decompression, use the decompress() function instead.");

static PyTypeObject DecompressorType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "kipp.KippDecompressor",
    .tp_basicsize = sizeof(Decompressor),
    .tp_dealloc = (destructor)DecompressorDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = decompressor__doc__,
    .tp_methods = DecompressorMethods,
    .tp_members = DecompressorMembers,
    .tp_init = (initproc)DecompressorInit,
    .tp_new = PyType_GenericNew,
};

// ---- The module -------------------------------------------------------------------------

static PyMethodDef ModuleMethods[] = {
    {"compress", (PyCFunction)(void (*)(void))Compress, METH_VARARGS | METH_KEYWORDS, compress__doc__},
    {"decompress", (PyCFunction)(void (*)(void))Decompress, METH_VARARGS | METH_KEYWORDS, decompress__doc__},
    {NULL, NULL, 0, NULL},
};

PyDoc_STRVAR(module__doc__, "The coding of the kipp module, over libkipp.");

static struct PyModuleDef Module = {
    PyModuleDef_HEAD_INIT, "_kipp", module__doc__, -1, ModuleMethods, NULL, NULL, NULL, NULL,
};

PyDoc_STRVAR(error__doc__,
             "Raised on a damaged archive, and for any other failure that libkipp reports.\n\n"
             "status is the name of the library's status, such as 'KIPP_ERROR_TRUNCATED'; restored holds\n"
             "the bytes restored before the failure that were not returned yet.");

PyMODINIT_FUNC PyInit__kipp(void) {
  if (PyType_Ready(&CompressorType) < 0 || PyType_Ready(&DecompressorType) < 0) return NULL;
  PyObject *module = PyModule_Create(&Module);
  if (module == NULL) return NULL;
  PyObject *defaults = Py_BuildValue("{s:O,s:y#}", "status", Py_None, "restored", "", (Py_ssize_t)0);
  if (defaults == NULL) goto fail;
  KippError = PyErr_NewExceptionWithDoc("kipp.KippError", error__doc__, PyExc_ValueError, defaults);
  Py_DECREF(defaults);
  if (KippError == NULL) goto fail;
  Py_INCREF(KippError);
  if (PyModule_AddObject(module, "KippError", KippError) < 0) goto fail;
  Py_INCREF(&CompressorType);
  if (PyModule_AddObject(module, "KippCompressor", (PyObject *)&CompressorType) < 0) goto fail;
  Py_INCREF(&DecompressorType);
  if (PyModule_AddObject(module, "KippDecompressor", (PyObject *)&DecompressorType) < 0) goto fail;
  if (PyModule_AddStringConstant(module, "__version__", kipp_version_string()) < 0) goto fail;
  return module;
fail:
  Py_DECREF(module);
  return NULL;
}
