// dir_cursor: lists a directory that the caller has opened, in batches read on a worker thread.
//
// A cursor object owns its own descriptor of the caller's directory (a fresh open file description at
// the directory's start where the system allows it) and the directory stream on it. It can be listed
// two ways, which fill their buffers with the same code and make the same entry objects:
//
// - read(limit): each read carries one fixed-size ReadBatch from the JavaScript thread to a worker and
//   back; the busy flag and a strong reference to the cursor object keep the JavaScript thread away
//   from the stream while the worker uses it, so there is no lock. It never reads ahead.
// - for await: the iteration owns the cursor until it ends, so the worker may read ahead. A trip
//   fills a ring of chunks, one after another, for as long as a chunk is free and its time lasts,
//   while the JavaScript thread makes entries from the chunks before; each chunk is taken as soon as
//   the worker marks it ready, and a JavaScript step waiting for entries is woken through a
//   thread-safe function once two chunks are ready for it, so the worker need not end its trip to
//   hand chunks over. On Linux a trip reads the directory with getdents64 where nothing else uses
//   the cursor's descriptor or its stream.
//
// Entry objects are made by a small JavaScript builder compiled once per environment; where that
// cannot be compiled, through Node-API one by one. Every name is a string of its own.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <node_api.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <atomic>
#include <initializer_list>
#include <new>

namespace {

// What the addon asks of the system beyond the directory stream, in one place. On Linux it keeps to
// what the C library of the oldest system Node.js runs on (glibc 2.28) exports, so that the binary
// built on a newer one still loads there: a file's type through statx (2.28) rather than fstat and
// fstatat (2.33 as today's headers bind them), and getdents64 as the system call (its wrapper is
// 2.30). Elsewhere the plain POSIX calls.
#ifdef __linux__
bool mode_of(int dir_fd, const char* name, int flags, mode_t* mode) {
  struct statx st;
  if (statx(dir_fd, name, flags, STATX_TYPE, &st) != 0 || (st.stx_mask & STATX_TYPE) == 0) return false;
  *mode = st.stx_mode;
  return true;
}
bool fd_mode(int fd, mode_t* mode) { return mode_of(fd, "", AT_EMPTY_PATH, mode); }
bool entry_mode(int dir_fd, const char* name, mode_t* mode) {
  return mode_of(dir_fd, name, AT_SYMLINK_NOFOLLOW, mode);
}
ssize_t read_entries(int fd, void* buffer, size_t size) { return syscall(SYS_getdents64, fd, buffer, size); }
#else
bool fd_mode(int fd, mode_t* mode) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *mode = st.st_mode;
  return true;
}
bool entry_mode(int dir_fd, const char* name, mode_t* mode) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *mode = st.st_mode;
  return true;
}
#endif

constexpr uint32_t kMaxEntries = 128;
// The longest name any supported system hands out: macOS's d_name holds 1023 bytes and a zero byte
// (an APFS name of 255 characters can take several hundred UTF-8 bytes). Linux's limit is 255.
constexpr size_t kMaxNameBytes = 1023;
// Every name of a batch, each followed by a zero byte, packed one after another.
constexpr size_t kNamesRoom = kMaxEntries * (kMaxNameBytes + 1);

// Iteration: the first chunk is small so the first entries come soon, even from a slow directory;
// each further chunk may take twice as many, up to kLongestChunk. A trip ends when the next chunk
// is not free yet, or after kTripBudgetNs on the worker, so a trip never holds a worker thread, a
// teardown or a close for long.
constexpr uint32_t kFirstTrip = 32;
constexpr uint32_t kRingChunks = 4;
// Chunks of 1024 entries keep a waiting JavaScript thread's wake-ups rare, while the pages their
// names touch stay well below what 2048-entry trips touched.
constexpr uint32_t kLongestChunk = 1024;
// A step that waits is woken once this many chunks are ready for it: every wake-up of a thread
// waiting on another core costs the waker far more than a chunk's hand-off.
constexpr uint32_t kWakeChunks = 2;
constexpr size_t kChunkNamesRoom = 64 * 1024;
constexpr int64_t kTripBudgetNs = 4 * 1000 * 1000;
// The first chunk is handed over after at most this long, however slow the directory.
constexpr int64_t kFirstChunkNs = 1 * 1000 * 1000;
// A fill with a deadline reads the clock every kClockEvery entries, and after every entry while it
// makes the first chunk; a fill with getdents64 also after each call of it, where a slow directory
// spends its time.
constexpr uint32_t kClockEvery = 16;
#ifdef __linux__
// What one getdents64 call may read for a trip: as much as the C library's stream reads at a time.
constexpr size_t kRawBytes = 32 * 1024;
#endif
// Where the cursor shares the caller's read position, it takes no more per trip than read(128) would.
constexpr uint32_t kSharedTrip = kMaxEntries;
// Entries made per step on the JavaScript thread, which keeps each step short.
constexpr uint32_t kChunk = 128;

constexpr const char* kErrInvalidFd = "ERR_INVALID_FD";
constexpr const char* kErrNotDirectory = "ERR_NOT_DIRECTORY";
constexpr const char* kErrClosed = "ERR_CLOSED";
constexpr const char* kErrBusy = "ERR_BUSY";
constexpr const char* kErrInvalidLimit = "ERR_INVALID_LIMIT";
constexpr const char* kErrDirectoryRead = "ERR_DIRECTORY_READ";

constexpr const char* kMsgInvalidFd = "invalid directory fd";
constexpr const char* kMsgNotDirectory = "directory fd is not a directory";
constexpr const char* kMsgClosed = "directory cursor is closed";
constexpr const char* kMsgBusy = "directory cursor is busy";
constexpr const char* kMsgInvalidLimit = "invalid directory read limit";
constexpr const char* kMsgDirectoryRead = "directory read failed";

struct Iteration;

struct Cursor {
  DIR* stream;
  uint8_t busy;
  uint8_t closed;
  napi_ref read_ref;
  // Set when the runtime finalized the cursor object while a read or a trip was still on the worker
  // thread (possible at environment teardown); the last completion then releases the record.
  uint8_t orphaned;
  // The system refused the reopen and the stream shares the caller's read position: nothing is
  // read ahead of what the caller asked for.
  uint8_t shared;
  // read() has taken entries through the stream, which may hold more that it read ahead.
  uint8_t read_before;
  // Non-null from the start of an iteration until it has ended and its last trip has come back.
  Iteration* iteration;
};

// What a fill leaves: entries taken, bytes of names used, and how readdir ended, if it did.
struct Filled {
  uint32_t count;
  uint32_t names_used;
  uint8_t at_end;
  int32_t error_number;
};

// What getdents64 read into the worker's own buffer and the trips have not taken yet (Linux only).
struct RawEntries;
#ifdef __linux__
struct RawEntries {
  uint32_t at;
  uint32_t length;
  alignas(8) char bytes[kRawBytes];
};
#endif

// The raw buffer of an iteration that lists with getdents64: where that is safe, a fresh one.
RawEntries* new_raw(const Cursor& cursor);
void delete_raw(RawEntries* raw);

struct ReadBatch {
  Cursor* cursor;
  napi_deferred deferred;
  napi_async_work work;
  uint32_t limit;
  uint32_t count;
  uint8_t at_end;
  int32_t error_number;
  uint32_t names_used;                 // bytes of `names` in use, zero bytes included
  uint16_t name_lengths[kMaxEntries];  // of entry i, without its zero byte
  uint8_t types[kMaxEntries];
  char names[kNamesRoom];  // left uninitialised: only names_used bytes are ever read
};

// One chunk of the ring. While `ready` is 0 the chunk belongs to the worker, which fills it and
// then sets `ready` to 1; from then on it belongs to the JavaScript thread, which reads it after
// loading `ready` (acquire) and hands it back by setting `ready` to 0 (release).
struct Chunk {
  Filled filled;
  std::atomic<uint8_t> ready;
  uint16_t name_lengths[kLongestChunk];
  uint8_t types[kLongestChunk];
  char names[kChunkNamesRoom];  // left uninitialised, like a batch's
};

struct Wake;

struct Iteration {
  Chunk* ring[kRingChunks];  // all made on the JavaScript thread before the first trip goes out
  uint32_t read_slot;        // JavaScript thread: the chunk entries are made from
  uint32_t next_index;       // in that chunk: the next entry to make
  uint32_t next_offset;
  // Trips only; one trip at a time has the stream, and the next goes out after `running` was seen 0.
  uint32_t write_slot;
  uint32_t next_size;  // entries the next chunk may take
  uint32_t in_flight;  // trips whose completion has not run yet
  uint8_t read_ahead;
  RawEntries* raw;  // where trips list with getdents64; null where they use readdir
  uint8_t ended;                   // by its end, an error, return() or close(); nothing more is listed
  std::atomic<uint8_t> stop;       // set on the JavaScript thread: the trip ends at its next entry
  std::atomic<uint8_t> running;    // 1 from a trip's queueing until its last touch of the stream
  std::atomic<uint8_t> finished;   // a trip has made the last chunk (the end, or an error)
  std::atomic<uint8_t> want_wake;  // a step waits for the chunk at read_slot
  napi_deferred waiter;            // settled when a chunk is ready or a trip is back
  napi_ref keep_alive;             // strong, to the cursor object, while any trip is in flight
  napi_ref on_close;               // weak, to the script iterator's function that drops what it holds
  napi_threadsafe_function wake;   // null where none could be made: a waiting step then ends the trip
  Wake* wake_state;
};

// What the thread-safe function's calls reach: the iteration while it lives. Freed by the function's
// own finalizer, which also runs when the environment tears the function down before the iteration.
struct Wake {
  Iteration* iteration;
};

struct TripWork {
  Cursor* cursor;
  Iteration* iteration;
  napi_async_work work;
};

// Everything before `names` starts zeroed; the name room is written before it is read, so a read
// does not pay for clearing 128 KiB.
ReadBatch* new_batch() {
  ReadBatch* batch = static_cast<ReadBatch*>(malloc(sizeof(ReadBatch)));
  if (batch != nullptr) memset(batch, 0, offsetof(ReadBatch, names));
  return batch;
}

napi_value throw_error(napi_env env, const char* code, const char* message) {
  napi_throw_error(env, code, message);
  return nullptr;
}

// Cursor objects and the iterators made through Node-API both wrap a native record: the tags tell
// them apart, so no method takes one kind of record for the other.
constexpr napi_type_tag kCursorTag = {0x8b1f6c0e4d2a4f13ULL, 0xa57d9e0c3b6f2d41ULL};
constexpr napi_type_tag kIteratorTag = {0x3e6a0d9b7c144e58ULL, 0x91c2f4a8d05b7e36ULL};

// The record wrapped in value, if value carries the tag; else null, nothing thrown.
void* unwrap_tagged(napi_env env, napi_value value, const napi_type_tag& tag) {
  bool tagged = false;
  void* data = nullptr;
  if (value == nullptr || napi_check_object_type_tag(env, value, &tag, &tagged) != napi_ok || !tagged ||
      napi_unwrap(env, value, &data) != napi_ok) {
    return nullptr;
  }
  return data;
}

void clear_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

void close_stream(Cursor* cursor) {
  if (cursor->stream != nullptr) {
    closedir(cursor->stream);
    cursor->stream = nullptr;
  }
  cursor->closed = 1;
}

#ifdef __linux__
// Trips list with getdents64 straight from the cursor's own descriptor, without the C library's
// stream and its lock on every entry, only where nothing else reads that descriptor and the stream
// has read nothing ahead yet: not where the position is shared, nor after read().
RawEntries* new_raw(const Cursor& cursor) {
  if (cursor.shared || cursor.read_before) return nullptr;
  RawEntries* raw = new (std::nothrow) RawEntries;
  if (raw != nullptr) raw->at = raw->length = 0;
  return raw;
}
void delete_raw(RawEntries* raw) { delete raw; }
#else
RawEntries* new_raw(const Cursor& /*cursor*/) { return nullptr; }
void delete_raw(RawEntries* /*raw*/) {}
#endif

// Where the cursor shares its read position with the caller, the stream drops what it read ahead
// and moves the position back to just after the last entry it handed out, so that the caller and
// other cursors on the descriptor go on from there. Only where the C library's stream position is
// the descriptor's own offset, as on Linux.
void leave_shared_position([[maybe_unused]] DIR* stream) {
#ifdef __linux__
  seekdir(stream, telldir(stream));
#endif
}

void free_iteration(napi_env env, Iteration* it) {
  if (it->keep_alive != nullptr) napi_delete_reference(env, it->keep_alive);
  if (it->on_close != nullptr) napi_delete_reference(env, it->on_close);
  if (it->wake != nullptr) {
    // No trip is out, so no worker calls it any more; a call still queued finds no iteration.
    it->wake_state->iteration = nullptr;
    napi_release_threadsafe_function(it->wake, napi_tsfn_release);
  }
  for (Chunk* chunk : it->ring) delete chunk;
  delete_raw(it->raw);
  delete it;
}

void release_cursor(napi_env env, Cursor* cursor) {
  if (cursor->iteration != nullptr) {
    free_iteration(env, cursor->iteration);
    cursor->iteration = nullptr;
  }
  close_stream(cursor);
  free(cursor);
}

void cursor_finalize(napi_env env, void* data, void* /*hint*/) {
  Cursor* cursor = static_cast<Cursor*>(data);
  if (cursor == nullptr) return;
  if (cursor->read_ref != nullptr) {
    napi_delete_reference(env, cursor->read_ref);
    cursor->read_ref = nullptr;
  }
  Iteration* it = cursor->iteration;
  if (it != nullptr && it->keep_alive != nullptr) {
    napi_delete_reference(env, it->keep_alive);
    it->keep_alive = nullptr;
  }
  if (cursor->busy || (it != nullptr && it->in_flight > 0)) {
    // The worker may be inside readdir on this stream right now: leave the stream and the record
    // to the last completion, which runs after the worker is done with them.
    cursor->orphaned = 1;
    if (it != nullptr) it->stop.store(1, std::memory_order_relaxed);
    return;
  }
  release_cursor(env, cursor);
}

napi_value CursorRead(napi_env env, napi_callback_info info);
napi_value CursorClose(napi_env env, napi_callback_info info);
napi_value CursorIterate(napi_env env, napi_callback_info info);

const napi_property_descriptor kCursorMethods[2] = {
    {"read", nullptr, CursorRead, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
    {"close", nullptr, CursorClose, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
};

// ---- What one environment keeps: the builder's functions, the native helpers the script iterator
// calls, and the well-known symbols a cursor is defined with. Taken once, when the addon is loaded,
// before the application's code can replace any of them.

struct Shared {
  napi_ref batch_fn;    // script: (types, eof, ...names) => { entries, eof }
  napi_ref chunk_fn;    // script: (types, ...names) => entries
  napi_ref iterate_fn;  // script: (cursor, pull, finish) => [iterator, onClose]
  napi_ref pull_fn;
  napi_ref finish_fn;
  napi_ref then_fn;  // Promise.prototype.then, for the iterator made through Node-API
  napi_ref async_iterator_symbol;
  napi_ref async_dispose_symbol;
  napi_ref dispose_symbol;
  napi_ref cursor_key;  // a symbol of our own: where that iterator keeps its cursor object
};

void shared_finalize(napi_env env, void* data, void* /*hint*/) {
  Shared* shared = static_cast<Shared*>(data);
  for (napi_ref ref : {shared->batch_fn, shared->chunk_fn, shared->iterate_fn, shared->pull_fn,
                       shared->finish_fn, shared->then_fn, shared->async_iterator_symbol,
                       shared->async_dispose_symbol, shared->dispose_symbol, shared->cursor_key}) {
    if (ref != nullptr) napi_delete_reference(env, ref);
  }
  delete shared;
}

Shared* shared_of(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<Shared*>(data);
}

// The value behind one of the environment's references, or null.
napi_value shared_value(napi_env env, napi_ref Shared::*field) {
  Shared* shared = shared_of(env);
  if (shared == nullptr || shared->*field == nullptr) return nullptr;
  napi_value value = nullptr;
  if (napi_get_reference_value(env, shared->*field, &value) != napi_ok) return nullptr;
  return value;
}

// A number argument read as a double; false for any other type or a failed read.
bool number_argument(napi_env env, napi_value arg, double* value) {
  napi_valuetype type;
  if (napi_typeof(env, arg, &type) != napi_ok || type != napi_number) return false;
  return napi_get_value_double(env, arg, value) == napi_ok;
}

// Whether fd was opened for search only (O_PATH, O_SEARCH): no read of it can ever list.
bool search_only(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return true;
#ifdef O_PATH
  if ((flags & O_PATH) != 0) return true;
#endif
#ifdef O_EXEC
  if ((flags & O_EXEC) != 0) return true;
#endif
  return false;
}

// The cursor's own descriptor of the directory open on fd, close-on-exec like every descriptor the
// runtime opens, so it never leaks into a child process the application starts. Reopening the
// directory gives the cursor its own read position at the start, whatever the caller's descriptor or
// other cursors on it have read; a descriptor opened for search only lists this way too, where the
// user may read the directory. Where the reopen is refused (a sandbox) a duplicate still lists,
// though it shares its position with the caller's descriptor; a duplicate of a search-only
// descriptor could not, so that is refused like a descriptor that cannot be duplicated (-1).
int own_descriptor(int fd, bool* shared) {
  const int reopened = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *shared = reopened < 0;
  if (reopened >= 0) return reopened;
  if (search_only(fd)) return -1;
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Defines Symbol.asyncIterator (and, where the runtime has them, Symbol.asyncDispose and
// Symbol.dispose as the very close function) on a new cursor object: not enumerable, fixed.
bool define_symbol_methods(napi_env env, napi_value object) {
  napi_value async_iterator = shared_value(env, &Shared::async_iterator_symbol);
  if (async_iterator == nullptr) return true;  // a runtime without it has no for await either
  napi_property_descriptor methods[3] = {
      {nullptr, async_iterator, CursorIterate, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  size_t count = 1;
  napi_value close = nullptr;
  if (napi_get_named_property(env, object, "close", &close) != napi_ok) return false;
  for (napi_ref Shared::*field : {&Shared::async_dispose_symbol, &Shared::dispose_symbol}) {
    napi_value symbol = shared_value(env, field);
    if (symbol != nullptr)
      methods[count++] = {nullptr, symbol, nullptr, nullptr, nullptr, close, napi_default, nullptr};
  }
  return napi_define_properties(env, object, count, methods) == napi_ok;
}

napi_value Open(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  if (napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr) != napi_ok || argc == 0) {
    return throw_error(env, kErrInvalidFd, kMsgInvalidFd);
  }
  double value = 0.0;
  if (!number_argument(env, arg, &value)) return throw_error(env, kErrInvalidFd, kMsgInvalidFd);
  // Written so that NaN fails the comparison.
  if (!(value >= 0.0 && value <= 2147483647.0)) {
    return throw_error(env, kErrInvalidFd, kMsgInvalidFd);
  }
  const int32_t fd = static_cast<int32_t>(value);
  if (static_cast<double>(fd) != value) {
    return throw_error(env, kErrInvalidFd, kMsgInvalidFd);
  }

  mode_t mode = 0;
  if (!fd_mode(fd, &mode) || (mode & S_IFMT) != S_IFDIR) {
    return throw_error(env, kErrNotDirectory, kMsgNotDirectory);
  }
  bool shared = false;
  const int own_fd = own_descriptor(fd, &shared);
  if (own_fd < 0) {
    return throw_error(env, kErrInvalidFd, kMsgInvalidFd);
  }
  DIR* stream = fdopendir(own_fd);
  if (stream == nullptr) {
    close(own_fd);
    return throw_error(env, kErrNotDirectory, kMsgNotDirectory);
  }
  Cursor* cursor = static_cast<Cursor*>(calloc(1, sizeof(Cursor)));
  if (cursor == nullptr) {
    closedir(stream);
    return throw_error(env, kErrInvalidFd, kMsgInvalidFd);
  }
  cursor->stream = stream;
  cursor->shared = shared ? 1 : 0;

  // A cursor without its methods is useless, so a failure here is handled like a failed wrap.
  napi_value object = nullptr;
  if (napi_create_object(env, &object) != napi_ok ||
      napi_define_properties(env, object, 2, kCursorMethods) != napi_ok ||
      !define_symbol_methods(env, object) || napi_type_tag_object(env, object, &kCursorTag) != napi_ok ||
      napi_wrap(env, object, cursor, cursor_finalize, nullptr, nullptr) != napi_ok) {
    cursor_finalize(env, cursor, nullptr);
    return throw_error(env, kErrInvalidFd, kMsgInvalidFd);
  }
  return object;
}

// Ends an iteration for good: the cursor is closed at once for the JavaScript thread, and its stream
// as soon as no trip is on a worker any more (else by the last trip's completion).
void end_iteration(napi_env env, Cursor* cursor) {
  Iteration* it = cursor->iteration;
  it->ended = 1;
  it->stop.store(1, std::memory_order_relaxed);
  cursor->closed = 1;
  if (it->in_flight == 0) {
    free_iteration(env, it);
    cursor->iteration = nullptr;
    close_stream(cursor);
  }
}

napi_value CursorClose(napi_env env, napi_callback_info info) {
  napi_value receiver = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &receiver, nullptr) != napi_ok) {
    return throw_error(env, kErrClosed, kMsgClosed);
  }
  Cursor* cursor = static_cast<Cursor*>(unwrap_tagged(env, receiver, kCursorTag));
  if (cursor == nullptr) return throw_error(env, kErrClosed, kMsgClosed);
  if (cursor->busy) return throw_error(env, kErrBusy, kMsgBusy);
  Iteration* it = cursor->iteration;
  if (it != nullptr && !it->ended) {
    // Closing ends the iteration; the script iterator drops the entries it still holds, so the
    // next step reports the closed cursor.
    napi_value on_close = nullptr;
    if (it->on_close != nullptr) napi_get_reference_value(env, it->on_close, &on_close);
    end_iteration(env, cursor);
    if (on_close != nullptr) {
      napi_value undefined = nullptr;
      napi_value ignored = nullptr;
      napi_get_undefined(env, &undefined);
      if (napi_call_function(env, undefined, on_close, 0, nullptr, &ignored) != napi_ok) clear_exception(env);
    }
  } else if (!cursor->closed) {
    // A stream whose iteration has ended waits for its last trip and is closed then, not here.
    close_stream(cursor);
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

uint8_t type_from_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return DT_LNK;
    case S_IFREG:
      return DT_REG;
    case S_IFDIR:
      return DT_DIR;
    default:
      return DT_UNKNOWN;
  }
}

#ifndef DIR_CURSOR_TEST_CLOCK
int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
#else
// The unit tests, which compile this file into their own binary, name a clock they drive, so that
// where a trip's deadlines cut it does not depend on how busy the machine is.
int64_t DIR_CURSOR_TEST_CLOCK();
int64_t monotonic_ns() { return DIR_CURSOR_TEST_CLOCK(); }
#endif

// Where a fill puts what the directory hands out.
struct Slots {
  char* names;
  size_t room;
  uint16_t* name_lengths;
  uint8_t* types;
  uint32_t limit;
};

// Where a fill stands: entries taken and name bytes used so far, and when to look at the clock.
struct FillState {
  const Slots& slots;
  int dir_fd;
  uint32_t count;
  size_t used;
  int64_t deadline;  // monotonic; 0 for none
  uint32_t clock_every;
  uint32_t since_clock;

  bool has_room() const { return count < slots.limit && slots.room - used >= kMaxNameBytes + 1; }

  // One entry as the directory handed it out, its name at most `bound` bytes long (a record's end;
  // the zero byte may come sooner): taken into the slots unless it is "." or "..", empty or longer
  // than any system's names (a damaged entry, skipped like an empty one).
  void take(const char* name, size_t bound, uint8_t type) {
    const bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    const size_t length = dots ? 0 : strnlen(name, bound < kMaxNameBytes + 1 ? bound : kMaxNameBytes + 1);
    if (length == 0 || length > kMaxNameBytes || length == bound) return;
    char* slot = slots.names + used;
    memcpy(slot, name, length);
    slot[length] = '\0';
    used += length + 1;
    slots.name_lengths[count] = static_cast<uint16_t>(length);
    if (type == DT_UNKNOWN && dir_fd >= 0) {
      mode_t mode = 0;
      if (entry_mode(dir_fd, slot, &mode)) type = type_from_mode(mode);
    }
    slots.types[count] = type;
    count++;
  }

  // Whether the deadline has passed, looked at every clock_every entries: on a quick disk a read of
  // the clock costs a tenth of an entry's listing.
  bool out_of_time() {
    if (deadline == 0 || ++since_clock < clock_every) return false;
    since_clock = 0;
    return monotonic_ns() >= deadline;
  }
};


// Worker thread, for reads and trips alike: no Node-API call and no allocation. Takes entries from
// the stream (or, with `raw`, from the stream's descriptor with getdents64) until `limit` are in,
// the room left could not hold the longest name, `deadline` (monotonic; 0 for none; looked at every
// `clock_every` entries) has passed once at least one entry is in, or `stop` is set. at_end or
// error_number are set only when the directory itself ended, so a fill that stops early leaves the
// stream just after its last entry.
void fill(DIR* stream, RawEntries* raw, const Slots& slots, int64_t deadline, uint32_t clock_every,
          const std::atomic<uint8_t>* stop, Filled* out) {
  FillState state{slots, dirfd(stream), 0, 0, deadline, clock_every, 0};
  while (state.has_room()) {
#ifdef __linux__
    if (raw != nullptr) {
      if (raw->at == raw->length) {
        const ssize_t got = read_entries(state.dir_fd, raw->bytes, sizeof raw->bytes);
        raw->at = raw->length = 0;
        if (got <= 0) {
          // A directory removed while it is listed may report ENOENT: its end, as readdir takes it.
          if (got < 0 && errno != ENOENT) {
            out->error_number = errno;
          } else {
            out->at_end = 1;
          }
          break;
        }
        raw->length = static_cast<uint32_t>(got);
        state.since_clock = state.clock_every - 1;  // the clock is read after this entry
      }
      const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(raw->bytes + raw->at);
      constexpr size_t kHead = offsetof(struct dirent64, d_name);
      const uint32_t record = entry->d_reclen;
      if (record <= kHead || record > raw->length - raw->at) {
        // A record that does not fit what was read: nothing after it can be trusted.
        raw->at = raw->length;
        out->error_number = EIO;
        break;
      }
      raw->at += record;
      state.take(entry->d_name, record - kHead, entry->d_type);
    } else
#else
    (void)raw;
#endif
    {
      // Cleared before every call so that only readdir's own failure is taken for one.
      errno = 0;
      const struct dirent* entry = readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) {
          out->error_number = errno;
        } else {
          out->at_end = 1;
        }
        break;
      }
      state.take(entry->d_name, kMaxNameBytes + 1, entry->d_type);
    }
    if (state.count > 0 && state.out_of_time()) break;
    if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) break;
  }
  out->count = state.count;
  out->names_used = static_cast<uint32_t>(state.used);
}

// Worker thread: no Node-API call and no allocation; touches only the batch and the stream.
void read_execute(napi_env /*env*/, void* data) {
  ReadBatch* batch = static_cast<ReadBatch*>(data);
  if (batch->cursor == nullptr || batch->cursor->stream == nullptr) {
    batch->error_number = EBADF;
    return;
  }
  // The loop never reads ahead: a batch that reaches its limit stops there.
  Filled filled{};
  fill(batch->cursor->stream, nullptr,
       Slots{batch->names, kNamesRoom, batch->name_lengths, batch->types, batch->limit}, 0, 0, nullptr, &filled);
  if (batch->cursor->shared) leave_shared_position(batch->cursor->stream);
  batch->count = filled.count;
  batch->names_used = filled.names_used;
  batch->at_end = filled.at_end;
  batch->error_number = filled.error_number;
}

// ---- Making entries. The builder makes the entry objects in JavaScript from the names passed as
// arguments, a few Node-API calls per batch instead of several per entry. Object literals define own
// data properties, so nothing an application puts on Object.prototype takes part; everything the
// builder uses is taken when it is compiled, before the application's code can replace it. Each name
// is made as a string of its own: a part of a larger string would keep all of it alive.
//
// The iterator it makes hands out what the native side has made, one entry per step, and goes back to
// the native side (pull) for the next entries, or a promise of them. After about half a millisecond of
// steps without the event loop turning (the consumer's time included), it lets the loop turn once.
constexpr const char kBuilderSource[] = R"js(
(function () {
  'use strict';
  const P = Promise;
  const then = Function.prototype.call.bind(P.prototype.then);
  const resolve = P.resolve.bind(P);
  const reject = P.reject.bind(P);
  const isArray = Array.isArray;
  const now = typeof performance === 'object' && performance !== null && typeof performance.now === 'function'
    ? performance.now.bind(performance) : Date.now;
  const soon = typeof setImmediate === 'function' ? setImmediate : (f) => setTimeout(f, 0);
  const asyncIteratorPrototype = Object.getPrototypeOf(Object.getPrototypeOf((async function* () {}).prototype));
  const SLICE_MS = 0.5;
  const none = [];
  // The entries take the names' places in the array the names came in, which is the builder's own.
  function make(types, names) {
    const count = names.length;
    for (let i = 0; i < count; i++) {
      const type = types[i];
      names[i] = { name: names[i], directory: type === 'd', symlink: type === 'l', file: type === 'f' };
    }
    return names;
  }
  return {
    batch(types, eof, ...names) {
      return { entries: make(types, names), eof };
    },
    chunk(types, ...names) {
      return make(types, names);
    },
    iterate(cursor, pull, finish) {
      let chunk = none;
      let i = 0;
      let ended = false;
      let waiting = false;
      let pending = 0;
      let tail = null;
      let sliceStart = now();
      const done = (value) => ({ value, done: true });
      const dropHeld = () => {
        chunk = none;
        i = 0;
      };
      function resumed() {
        sliceStart = now();
        return answer();
      }
      // A result, or (with `waiting` set) a promise of one.
      function answer() {
        for (;;) {
          if (ended) return done(undefined);
          if (i < chunk.length) {
            if ((i & 63) === 0 && now() - sliceStart > SLICE_MS) {
              waiting = true;
              return then(new P((go) => soon(go)), resumed);
            }
            const value = chunk[i];
            chunk[i++] = undefined;  // handed out: kept no longer by the iterator
            return { value, done: false };
          }
          let got;
          try {
            got = pull(cursor);
          } catch (err) {
            ended = true;
            dropHeld();
            throw err;
          }
          if (got === null) {
            ended = true;
            dropHeld();
            return done(undefined);
          }
          if (isArray(got)) {
            chunk = got;
            i = 0;
            continue;
          }
          waiting = true;
          return then(got, resumed);
        }
      }
      function settled(result) {
        if (--pending === 0) tail = null;
        return result;
      }
      function failed(err) {
        if (--pending === 0) tail = null;
        throw err;
      }
      const iterator = {
        __proto__: asyncIteratorPrototype,
        // Steps asked for before an earlier one has settled are answered in order, after it.
        next() {
          // The common step: an entry at hand, no step before it unsettled, not a time-slice check.
          if (pending === 0 && i < chunk.length && (i & 63) !== 0) {
            const value = chunk[i];
            chunk[i++] = undefined;
            return resolve({ value, done: false });
          }
          let result;
          if (pending > 0) {
            result = then(tail, answer, answer);
          } else {
            waiting = false;
            try {
              result = answer();
            } catch (err) {
              return reject(err);
            }
            if (!waiting) return resolve(result);
          }
          pending++;
          return (tail = then(result, settled, failed));
        },
        return(value) {
          if (!ended) {
            ended = true;
            dropHeld();
            finish(cursor);
          }
          return resolve(done(value));
        },
      };
      return [iterator, dropHeld];
    },
  };
})()
)js";

#ifdef DIR_CURSOR_WITHOUT_SCRIPT
constexpr bool kCompileBuilder = false;  // test-only build: as in a runtime that compiles no scripts
#else
constexpr bool kCompileBuilder = true;
#endif

char type_letter(uint8_t type) {
  switch (type) {
    case DT_DIR:
      return 'd';
    case DT_LNK:
      return 'l';
    case DT_REG:
      return 'f';
    default:
      return 'o';
  }
}

// Whether the `count` names packed from `names` (each followed by a zero byte) are all ASCII.
bool all_ascii(const char* names, const uint16_t* lengths, uint32_t count) {
  size_t bytes = 0;
  for (uint32_t i = 0; i < count; ++i) bytes += lengths[i] + 1u;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(names);
  const unsigned char* end = p + bytes;
  uint64_t high = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    high |= word;
  }
  for (; p < end; ++p) high |= *p;
  return (high & 0x8080808080808080ULL) == 0;
}

// The entries of `count` names packed from `names` (each followed by a zero byte) as an array, or
// null if any part fails. With a builder, `prefix` arguments come before the names.
napi_value make_entries(napi_env env, napi_value builder, napi_value* args, size_t prefix, const char* names,
                        const uint16_t* lengths, const uint8_t* types, uint32_t count) {
  if (builder != nullptr) {
    char letters[kChunk] = {};  // cleared: GCC cannot tell that only `count` of them are read
    for (uint32_t i = 0; i < count; ++i) letters[i] = type_letter(types[i]);
    if (napi_create_string_latin1(env, letters, count, &args[0]) != napi_ok) return nullptr;
    // ASCII is the same text as Latin-1 and as UTF-8, and Latin-1 is only copied, not decoded.
    auto make = all_ascii(names, lengths, count) ? napi_create_string_latin1 : napi_create_string_utf8;
    for (uint32_t i = 0; i < count; ++i) {
      if (make(env, names, lengths[i], &args[prefix + i]) != napi_ok) return nullptr;
      names += lengths[i] + 1;
    }
    napi_value undefined = nullptr;
    napi_value result = nullptr;
    if (napi_get_undefined(env, &undefined) != napi_ok ||
        napi_call_function(env, undefined, builder, prefix + count, args, &result) != napi_ok) {
      return nullptr;
    }
    return result;
  }

  // The same objects through Node-API, one entry at a time. Defined rather than stored, so that, as
  // with the object literals, setters on Object.prototype take no part. The keys and the two booleans
  // are made once per call.
  static constexpr const char* kKeyNames[4] = {"name", "directory", "symlink", "file"};
  napi_value keys[4];
  for (int k = 0; k < 4; ++k) {
    if (napi_create_string_utf8(env, kKeyNames[k], NAPI_AUTO_LENGTH, &keys[k]) != napi_ok) return nullptr;
  }
  napi_value yes = nullptr;
  napi_value no = nullptr;
  if (napi_get_boolean(env, true, &yes) != napi_ok || napi_get_boolean(env, false, &no) != napi_ok) {
    return nullptr;
  }
  constexpr napi_property_attributes kData = napi_default_jsproperty;
  napi_value entries = nullptr;
  if (napi_create_array_with_length(env, count, &entries) != napi_ok) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    napi_value entry = nullptr;
    napi_value name = nullptr;
    if (napi_create_object(env, &entry) != napi_ok || entry == nullptr ||
        napi_create_string_utf8(env, names, lengths[i], &name) != napi_ok) {
      return nullptr;
    }
    names += lengths[i] + 1;
    const uint8_t type = types[i];
    const napi_property_descriptor fields[4] = {
        {nullptr, keys[0], nullptr, nullptr, nullptr, name, kData, nullptr},
        {nullptr, keys[1], nullptr, nullptr, nullptr, type == DT_DIR ? yes : no, kData, nullptr},
        {nullptr, keys[2], nullptr, nullptr, nullptr, type == DT_LNK ? yes : no, kData, nullptr},
        {nullptr, keys[3], nullptr, nullptr, nullptr, type == DT_REG ? yes : no, kData, nullptr},
    };
    if (napi_define_properties(env, entry, 4, fields) != napi_ok ||
        napi_set_element(env, entries, i, entry) != napi_ok) {
      return nullptr;
    }
  }
  return entries;
}

napi_value build_result_or_null(napi_env env, const ReadBatch* batch) {
  napi_value eof = nullptr;
  if (napi_get_boolean(env, batch->at_end != 0, &eof) != napi_ok) return nullptr;
  napi_value builder = shared_value(env, &Shared::batch_fn);
  napi_value args[2 + kMaxEntries];
  args[1] = eof;
  napi_value made =
      make_entries(env, builder, args, 2, batch->names, batch->name_lengths, batch->types, batch->count);
  if (builder != nullptr || made == nullptr) return made;
  napi_value keys[2];
  if (napi_create_string_utf8(env, "entries", NAPI_AUTO_LENGTH, &keys[0]) != napi_ok ||
      napi_create_string_utf8(env, "eof", NAPI_AUTO_LENGTH, &keys[1]) != napi_ok) {
    return nullptr;
  }
  const napi_property_descriptor fields[2] = {
      {nullptr, keys[0], nullptr, nullptr, nullptr, made, napi_default_jsproperty, nullptr},
      {nullptr, keys[1], nullptr, nullptr, nullptr, eof, napi_default_jsproperty, nullptr},
  };
  napi_value result = nullptr;
  if (napi_create_object(env, &result) != napi_ok ||
      napi_define_properties(env, result, 2, fields) != napi_ok) {
    return nullptr;
  }
  return result;
}

// Builds { entries, eof }, or returns null if any part fails. A failure may leave an exception
// pending (the runtime refusing to allocate while it shuts down, say); it is dropped so that the
// rejection can still be made and nothing surfaces as an uncaught error.
napi_value build_result(napi_env env, const ReadBatch* batch) {
  napi_value result = build_result_or_null(env, batch);
  if (result == nullptr) clear_exception(env);
  return result;
}

napi_value directory_read_error(napi_env env) {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value error = nullptr;
  napi_create_string_utf8(env, kErrDirectoryRead, NAPI_AUTO_LENGTH, &code);
  napi_create_string_utf8(env, kMsgDirectoryRead, NAPI_AUTO_LENGTH, &message);
  napi_create_error(env, code, message, &error);
  return error;
}

// JavaScript thread.
void read_complete(napi_env env, napi_status status, void* data) {
  ReadBatch* batch = static_cast<ReadBatch*>(data);
  Cursor* cursor = batch->cursor;
  if (cursor != nullptr) {
    // Idle before the promise settles, so its handlers may read again or close.
    cursor->busy = 0;
    if (cursor->read_ref != nullptr) {
      napi_delete_reference(env, cursor->read_ref);
      cursor->read_ref = nullptr;
    }
    if (cursor->orphaned) {
      release_cursor(env, cursor);
      batch->cursor = nullptr;
    }
  }
  napi_value result = nullptr;
  if (status == napi_ok && batch->error_number == 0) result = build_result(env, batch);
  if (result != nullptr) {
    napi_resolve_deferred(env, batch->deferred, result);
  } else {
    napi_reject_deferred(env, batch->deferred, directory_read_error(env));
  }
  napi_delete_async_work(env, batch->work);
  free(batch);
}

// Settles a promise that was never handed out, so the runtime can release its deferred. Resolving
// rather than rejecting: nobody can observe it, and a rejection would be reported as unhandled.
void discard_deferred(napi_env env, napi_deferred deferred) {
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  napi_resolve_deferred(env, deferred, undefined);
}

napi_value CursorRead(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  napi_value receiver = nullptr;
  if (napi_get_cb_info(env, info, &argc, &arg, &receiver, nullptr) != napi_ok) {
    return throw_error(env, kErrInvalidLimit, kMsgInvalidLimit);
  }
  Cursor* cursor = static_cast<Cursor*>(unwrap_tagged(env, receiver, kCursorTag));
  if (cursor == nullptr) return throw_error(env, kErrClosed, kMsgClosed);
  if (cursor->closed || cursor->stream == nullptr) return throw_error(env, kErrClosed, kMsgClosed);
  // An iteration owns the cursor until it ends.
  if (cursor->busy || cursor->iteration != nullptr) return throw_error(env, kErrBusy, kMsgBusy);
  if (argc == 0) return throw_error(env, kErrInvalidLimit, kMsgInvalidLimit);
  double value = 0.0;
  if (!number_argument(env, arg, &value)) return throw_error(env, kErrInvalidLimit, kMsgInvalidLimit);
  if (!(value >= 1.0 && value <= static_cast<double>(kMaxEntries))) {
    return throw_error(env, kErrInvalidLimit, kMsgInvalidLimit);
  }
  const uint32_t limit = static_cast<uint32_t>(value);
  if (static_cast<double>(limit) != value) return throw_error(env, kErrInvalidLimit, kMsgInvalidLimit);

  ReadBatch* batch = new_batch();
  if (batch == nullptr) return throw_error(env, kErrDirectoryRead, kMsgDirectoryRead);
  batch->cursor = cursor;
  batch->limit = limit;
  napi_value promise = nullptr;
  if (napi_create_promise(env, &batch->deferred, &promise) != napi_ok) {
    free(batch);
    return throw_error(env, kErrDirectoryRead, kMsgDirectoryRead);
  }
  napi_value resource_name = nullptr;
  napi_create_string_utf8(env, "DirCursorRead", NAPI_AUTO_LENGTH, &resource_name);
  if (napi_create_async_work(env, nullptr, resource_name, read_execute, read_complete, batch, &batch->work) !=
      napi_ok) {
    discard_deferred(env, batch->deferred);
    free(batch);
    return throw_error(env, kErrDirectoryRead, kMsgDirectoryRead);
  }
  if (napi_create_reference(env, receiver, 1, &cursor->read_ref) != napi_ok) {
    cursor->read_ref = nullptr;
    napi_delete_async_work(env, batch->work);
    discard_deferred(env, batch->deferred);
    free(batch);
    return throw_error(env, kErrDirectoryRead, kMsgDirectoryRead);
  }
  cursor->busy = 1;
  cursor->read_before = 1;
  if (napi_queue_async_work(env, batch->work) != napi_ok) {
    cursor->busy = 0;
    napi_delete_reference(env, cursor->read_ref);
    cursor->read_ref = nullptr;
    napi_delete_async_work(env, batch->work);
    discard_deferred(env, batch->deferred);
    free(batch);
    return throw_error(env, kErrDirectoryRead, kMsgDirectoryRead);
  }
  return promise;
}

// ---- Iteration: trips on the worker.

// Worker thread: like read_execute, chunk after chunk. Each chunk is marked ready as soon as it is
// filled; the trip goes on into the next chunk while that one is free and the trip's time lasts. A
// step waiting for entries is woken once kWakeChunks chunks are ready for it, or the first chunk
// of the listing is; when the trip ends, its completion wakes the step instead, so a hand-off costs
// one wake-up, not two. Clearing `running` is the trip's last touch of the iteration.
void trip_execute(napi_env /*env*/, void* data) {
  TripWork* work = static_cast<TripWork*>(data);
  Iteration* it = work->iteration;
  DIR* stream = work->cursor->stream;
  const int64_t start = monotonic_ns();
  const int64_t deadline = start + kTripBudgetNs;
  while (it->finished.load(std::memory_order_relaxed) == 0) {
    Chunk* chunk = it->ring[it->write_slot];
    if (chunk->ready.load(std::memory_order_acquire) != 0) break;  // not yet made into entries
    chunk->filled = Filled{};
    if (stream == nullptr) {
      chunk->filled.error_number = EBADF;
    } else {
      const uint32_t want = it->read_ahead ? it->next_size : kSharedTrip;
      const bool first = it->read_ahead && it->next_size == kFirstTrip;
      fill(stream, it->raw, Slots{chunk->names, kChunkNamesRoom, chunk->name_lengths, chunk->types, want},
           first ? start + kFirstChunkNs : deadline, first ? 1 : kClockEvery, &it->stop, &chunk->filled);
      if (work->cursor->shared) leave_shared_position(stream);
    }
    const bool last = chunk->filled.at_end != 0 || chunk->filled.error_number != 0;
    if (last) it->finished.store(1, std::memory_order_relaxed);
    const bool first_chunk = it->next_size == kFirstTrip;
    it->write_slot = (it->write_slot + 1) % kRingChunks;
    if (it->read_ahead && it->next_size < kLongestChunk) it->next_size *= 2;
    // Ordered against the waiting step's own store and load (in pull_entries): either it sees
    // this chunk ready, or this sees it waiting.
    chunk->ready.store(1, std::memory_order_seq_cst);
    uint32_t ready = 0;
    for (Chunk* c : it->ring) ready += c->ready.load(std::memory_order_relaxed);
    const bool ending = last || !it->read_ahead || it->stop.load(std::memory_order_relaxed) != 0 ||
                        ready == kRingChunks || monotonic_ns() >= deadline;
    if (!ending && (first_chunk || ready >= kWakeChunks) &&
        it->want_wake.exchange(0, std::memory_order_seq_cst) != 0) {
      // Without a thread-safe function only the trip's end wakes the step.
      if (it->wake == nullptr ||
          napi_call_threadsafe_function(it->wake, nullptr, napi_tsfn_nonblocking) != napi_ok)
        break;
    }
    if (ending) break;
  }
  // A step still waiting is woken by this trip's completion, which settles the waiter.
  it->want_wake.store(0, std::memory_order_seq_cst);
  it->running.store(0, std::memory_order_release);
}

void resolve_waiter(napi_env env, Iteration* it) {
  if (it->waiter == nullptr) return;
  discard_deferred(env, it->waiter);
  it->waiter = nullptr;
}

// JavaScript thread, through the thread-safe function: a chunk a step waits for is ready.
void wake_call(napi_env env, napi_value /*js_callback*/, void* context, void* /*data*/) {
  Wake* wake = static_cast<Wake*>(context);
  if (env == nullptr || wake == nullptr || wake->iteration == nullptr) return;
  resolve_waiter(env, wake->iteration);
}

void wake_finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  Wake* wake = static_cast<Wake*>(data);
  if (wake->iteration != nullptr) wake->iteration->wake = nullptr;
  delete wake;
}

// The iteration's thread-safe function, not keeping the event loop alive: trips in flight do.
// Without one, iteration still works, woken only as trips come back.
void make_wake(napi_env env, Iteration* it) {
  Wake* wake = new (std::nothrow) Wake{it};
  if (wake == nullptr) return;
  napi_value name = nullptr;
  napi_create_string_utf8(env, "DirCursorWake", NAPI_AUTO_LENGTH, &name);
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, wake, wake_finalize, wake, wake_call,
                                      &it->wake) != napi_ok) {
    it->wake = nullptr;
    delete wake;
    return;
  }
  it->wake_state = wake;
  napi_unref_threadsafe_function(env, it->wake);
}

// JavaScript thread. The chunks a trip filled may have been taken already; what is left is to wake a
// step waiting for it and, after the last trip, to finish what an ended iteration or a collected
// cursor left to it.
void trip_complete(napi_env env, napi_status status, void* data) {
  TripWork* work = static_cast<TripWork*>(data);
  Cursor* cursor = work->cursor;
  Iteration* it = work->iteration;
  if (status != napi_ok && it->running.load(std::memory_order_acquire) != 0) {
    // Never ran (cancelled): it fails like a failed readdir, with nothing taken from the stream.
    Chunk* chunk = it->ring[it->write_slot];
    if (chunk->ready.load(std::memory_order_acquire) == 0) {
      chunk->filled = Filled{};
      chunk->filled.error_number = ECANCELED;
      it->finished.store(1, std::memory_order_relaxed);
      it->write_slot = (it->write_slot + 1) % kRingChunks;
      chunk->ready.store(1, std::memory_order_release);
    }
    it->running.store(0, std::memory_order_release);
  }
  napi_delete_async_work(env, work->work);
  delete work;
  it->in_flight--;
  // A step waiting goes on: to what the trip made, or to send out the next trip.
  resolve_waiter(env, it);
  if (it->in_flight > 0) return;
  if (it->keep_alive != nullptr) {
    napi_delete_reference(env, it->keep_alive);
    it->keep_alive = nullptr;
  }
  if (cursor->orphaned) {
    release_cursor(env, cursor);
  } else if (it->ended) {
    free_iteration(env, it);
    cursor->iteration = nullptr;
    close_stream(cursor);
  }
}

// Hands the next trip to a worker. The cursor object is held strongly while any trip is out.
bool queue_trip(napi_env env, Cursor* cursor, napi_value cursor_object) {
  Iteration* it = cursor->iteration;
  for (Chunk*& chunk : it->ring) {
    if (chunk != nullptr) continue;
    chunk = new (std::nothrow) Chunk;
    if (chunk == nullptr) return false;
    chunk->ready.store(0, std::memory_order_relaxed);
  }
  TripWork* work = new (std::nothrow) TripWork{cursor, it, nullptr};
  if (work == nullptr) return false;
  napi_value resource_name = nullptr;
  napi_create_string_utf8(env, "DirCursorIterate", NAPI_AUTO_LENGTH, &resource_name);
  if (napi_create_async_work(env, nullptr, resource_name, trip_execute, trip_complete, work, &work->work) !=
      napi_ok) {
    delete work;
    return false;
  }
  if (it->keep_alive == nullptr && napi_create_reference(env, cursor_object, 1, &it->keep_alive) != napi_ok) {
    it->keep_alive = nullptr;
    napi_delete_async_work(env, work->work);
    delete work;
    return false;
  }
  it->running.store(1, std::memory_order_relaxed);
  if (napi_queue_async_work(env, work->work) != napi_ok) {
    it->running.store(0, std::memory_order_relaxed);
    if (it->in_flight == 0) {
      napi_delete_reference(env, it->keep_alive);
      it->keep_alive = nullptr;
    }
    napi_delete_async_work(env, work->work);
    delete work;
    return false;
  }
  it->in_flight++;
  return true;
}

// Reading ahead, a trip goes out again once half the ring is free, so that the worker reads on
// while the JavaScript thread makes entries, without a trip for every chunk handed back.
void read_on(napi_env env, Cursor* cursor, napi_value cursor_object) {
  Iteration* it = cursor->iteration;
  if (!it->read_ahead || it->running.load(std::memory_order_acquire) != 0 ||
      it->finished.load(std::memory_order_acquire) != 0) {
    return;
  }
  uint32_t free_chunks = 0;
  for (Chunk* chunk : it->ring) free_chunks += chunk->ready.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  if (free_chunks >= kRingChunks / 2) queue_trip(env, cursor, cursor_object);
}

enum class Pulled { kEntries, kDone, kWait, kThrown };

// The next entries of an iteration: up to kChunk entries as an array; the end (the cursor is closed);
// a promise that settles once more entries may be had; or a thrown error (after a directory error
// the cursor is closed too). Errors come after every entry that readdir gave before them.
Pulled pull_entries(napi_env env, Cursor* cursor, napi_value cursor_object, napi_value* out) {
  Iteration* it = cursor->iteration;
  if (it == nullptr || it->ended || cursor->closed) {
    throw_error(env, kErrClosed, kMsgClosed);
    return Pulled::kThrown;
  }
  for (;;) {
    Chunk* chunk = it->ring[it->read_slot];
    if (chunk != nullptr && chunk->ready.load(std::memory_order_acquire) != 0) {
      const uint32_t left = chunk->filled.count - it->next_index;
      if (left > 0) {
        // The worker reads on before this chunk's entries are made.
        read_on(env, cursor, cursor_object);
        const uint32_t count = left < kChunk ? left : kChunk;
        napi_value args[1 + kChunk];
        const uint32_t first = it->next_index;
        *out =
            make_entries(env, shared_value(env, &Shared::chunk_fn), args, 1, chunk->names + it->next_offset,
                         chunk->name_lengths + first, chunk->types + first, count);
        if (*out == nullptr) break;
        for (uint32_t i = first; i < first + count; ++i) it->next_offset += chunk->name_lengths[i] + 1u;
        it->next_index += count;
        return Pulled::kEntries;
      }
      if (chunk->filled.error_number != 0) break;
      if (chunk->filled.at_end != 0) {
        end_iteration(env, cursor);
        return Pulled::kDone;
      }
      // Made into entries: back to the worker.
      chunk->ready.store(0, std::memory_order_release);
      it->read_slot = (it->read_slot + 1) % kRingChunks;
      it->next_index = 0;
      it->next_offset = 0;
      continue;
    }
    if (it->running.load(std::memory_order_acquire) == 0) {
      // No trip is out (or the last one is just ending): the chunk wanted comes from a new one.
      if (!queue_trip(env, cursor, cursor_object)) break;
    }
    if (it->waiter != nullptr) {
      // Only one step waits at a time; both iterators ask again only once it has settled.
      throw_error(env, kErrBusy, kMsgBusy);
      return Pulled::kThrown;
    }
    // Ordered against the worker's store of `ready` and its exchange of `want_wake`.
    it->want_wake.store(1, std::memory_order_seq_cst);
    if (it->ring[it->read_slot]->ready.load(std::memory_order_seq_cst) != 0) {
      it->want_wake.store(0, std::memory_order_relaxed);
      continue;
    }
    if (napi_create_promise(env, &it->waiter, out) != napi_ok) {
      it->waiter = nullptr;
      break;
    }
    return Pulled::kWait;
  }
  clear_exception(env);
  end_iteration(env, cursor);
  napi_throw(env, directory_read_error(env));
  return Pulled::kThrown;
}

// The cursor behind a value, or null (nothing thrown).
Cursor* cursor_of(napi_env env, napi_value value) {
  return static_cast<Cursor*>(unwrap_tagged(env, value, kCursorTag));
}

// pull(cursor), for the script iterator: an array of entries, null at the end, or a promise.
napi_value Pull(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  if (napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr) != napi_ok) {
    return throw_error(env, kErrClosed, kMsgClosed);
  }
  Cursor* cursor = cursor_of(env, arg);
  if (cursor == nullptr) return throw_error(env, kErrClosed, kMsgClosed);
  napi_value out = nullptr;
  switch (pull_entries(env, cursor, arg, &out)) {
    case Pulled::kEntries:
    case Pulled::kWait:
      return out;
    case Pulled::kDone:
      napi_get_null(env, &out);
      return out;
    case Pulled::kThrown:
      break;
  }
  return nullptr;
}

// finish(cursor): the iteration was left early (break, return, a throw in the loop's body).
napi_value Finish(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  if (napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr) != napi_ok) return undefined;
  Cursor* cursor = cursor_of(env, arg);
  if (cursor != nullptr && cursor->iteration != nullptr && !cursor->iteration->ended)
    end_iteration(env, cursor);
  return undefined;
}

// ---- The iterator made through Node-API alone, where no script can be compiled: the same steps as
// the script's, one native call and one promise per entry.

struct NativeIterator {
  Cursor* cursor;  // alive as long as the iterator: the iterator object holds the cursor object
  napi_ref chunk;
  uint32_t index;
  uint32_t length;
  uint8_t ended;
  uint32_t pending;
  napi_ref tail;
  napi_ref self;  // weak: every step function still to run holds the iterator object
};

void native_iterator_finalize(napi_env env, void* data, void* /*hint*/) {
  NativeIterator* ni = static_cast<NativeIterator*>(data);
  if (ni->chunk != nullptr) napi_delete_reference(env, ni->chunk);
  if (ni->tail != nullptr) napi_delete_reference(env, ni->tail);
  if (ni->self != nullptr) napi_delete_reference(env, ni->self);
  delete ni;
}

napi_value iterator_result(napi_env env, napi_value value, bool done) {
  napi_value result = nullptr;
  napi_value flag = nullptr;
  if (value == nullptr) napi_get_undefined(env, &value);
  if (napi_create_object(env, &result) != napi_ok || napi_get_boolean(env, done, &flag) != napi_ok ||
      napi_set_named_property(env, result, "value", value) != napi_ok ||
      napi_set_named_property(env, result, "done", flag) != napi_ok) {
    return nullptr;
  }
  return result;
}

napi_value settled_promise(napi_env env, napi_value value, bool fulfilled) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) return nullptr;
  if (fulfilled) {
    napi_resolve_deferred(env, deferred, value);
  } else {
    napi_reject_deferred(env, deferred, value);
  }
  return promise;
}

void drop_chunk(napi_env env, NativeIterator* ni) {
  if (ni->chunk != nullptr) napi_delete_reference(env, ni->chunk);
  ni->chunk = nullptr;
  ni->index = ni->length = 0;
}

napi_value NativeStep(napi_env env, napi_callback_info info);

// promise.then(step, step) with the step bound to this iterator; the step function holds the
// iterator object, so a step still waiting keeps it alive.
napi_value then_step(napi_env env, napi_value iterator, NativeIterator* ni, napi_value promise) {
  napi_value then = shared_value(env, &Shared::then_fn);
  napi_value step = nullptr;
  napi_value key = shared_value(env, &Shared::cursor_key);
  if (then == nullptr || key == nullptr ||
      napi_create_function(env, "step", NAPI_AUTO_LENGTH, NativeStep, ni, &step) != napi_ok ||
      napi_set_property(env, step, key, iterator) != napi_ok) {
    return nullptr;
  }
  napi_value args[2] = {step, step};
  napi_value result = nullptr;
  if (napi_call_function(env, promise, then, 2, args, &result) != napi_ok) return nullptr;
  return result;
}

// A result, or a promise of one (with *later set), or null with an exception pending.
napi_value native_answer(napi_env env, napi_value iterator, NativeIterator* ni, bool* later) {
  napi_value key = shared_value(env, &Shared::cursor_key);
  napi_value cursor_object = nullptr;
  if (key == nullptr || napi_get_property(env, iterator, key, &cursor_object) != napi_ok) return nullptr;
  for (;;) {
    if (ni->ended) return iterator_result(env, nullptr, true);
    // Closed by close(): what is held is dropped, and the pull reports the closed cursor.
    if (ni->cursor->closed) drop_chunk(env, ni);
    if (ni->index < ni->length) {
      napi_value chunk = nullptr;
      napi_value entry = nullptr;
      if (napi_get_reference_value(env, ni->chunk, &chunk) != napi_ok ||
          napi_get_element(env, chunk, ni->index, &entry) != napi_ok) {
        return nullptr;
      }
      ni->index++;
      return iterator_result(env, entry, false);
    }
    drop_chunk(env, ni);
    napi_value got = nullptr;
    switch (pull_entries(env, ni->cursor, cursor_object, &got)) {
      case Pulled::kEntries:
        if (napi_create_reference(env, got, 1, &ni->chunk) != napi_ok ||
            napi_get_array_length(env, got, &ni->length) != napi_ok) {
          return nullptr;
        }
        ni->index = 0;
        continue;
      case Pulled::kDone:
        ni->ended = 1;
        return iterator_result(env, nullptr, true);
      case Pulled::kWait:
        *later = true;
        return then_step(env, iterator, ni, got);
      case Pulled::kThrown:
        ni->ended = 1;
        return nullptr;
    }
  }
}

NativeIterator* native_iterator_of(napi_env env, napi_value value) {
  return static_cast<NativeIterator*>(unwrap_tagged(env, value, kIteratorTag));
}

void set_tail(napi_env env, NativeIterator* ni, napi_value promise) {
  if (ni->tail != nullptr) napi_delete_reference(env, ni->tail);
  ni->tail = nullptr;
  if (promise != nullptr && napi_create_reference(env, promise, 1, &ni->tail) != napi_ok) ni->tail = nullptr;
}

// The callback of a promise the iterator waits on; what it returns settles that step's promise.
napi_value NativeStep(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok) return nullptr;
  NativeIterator* ni = static_cast<NativeIterator*>(data);
  napi_value iterator = nullptr;
  if (napi_get_reference_value(env, ni->self, &iterator) != napi_ok || iterator == nullptr) return nullptr;
  ni->pending--;
  bool later = false;
  napi_value result = native_answer(env, iterator, ni, &later);
  if (later && result != nullptr) {
    ni->pending++;
  } else if (ni->pending == 0) {
    set_tail(env, ni, nullptr);
  }
  return result;
}

napi_value NativeNext(napi_env env, napi_callback_info info) {
  napi_value iterator = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &iterator, nullptr) != napi_ok) return nullptr;
  NativeIterator* ni = native_iterator_of(env, iterator);
  if (ni == nullptr) return throw_error(env, kErrClosed, kMsgClosed);
  napi_value result = nullptr;
  if (ni->pending > 0) {
    // Answered in order, after the step before it.
    napi_value tail = nullptr;
    if (napi_get_reference_value(env, ni->tail, &tail) != napi_ok) return nullptr;
    result = then_step(env, iterator, ni, tail);
  } else {
    bool later = false;
    result = native_answer(env, iterator, ni, &later);
    if (result == nullptr) {
      napi_value error = nullptr;
      bool pending = false;
      if (napi_is_exception_pending(env, &pending) != napi_ok || !pending ||
          napi_get_and_clear_last_exception(env, &error) != napi_ok) {
        error = directory_read_error(env);
      }
      return settled_promise(env, error, false);
    }
    if (!later) return settled_promise(env, result, true);
  }
  if (result == nullptr) return nullptr;
  ni->pending++;
  set_tail(env, ni, result);
  return result;
}

napi_value NativeReturn(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value value = nullptr;
  napi_value iterator = nullptr;
  if (napi_get_cb_info(env, info, &argc, &value, &iterator, nullptr) != napi_ok) return nullptr;
  NativeIterator* ni = native_iterator_of(env, iterator);
  if (ni == nullptr) return throw_error(env, kErrClosed, kMsgClosed);
  if (!ni->ended) {
    ni->ended = 1;
    drop_chunk(env, ni);
    Cursor* cursor = ni->cursor;
    if (cursor->iteration != nullptr && !cursor->iteration->ended) end_iteration(env, cursor);
  }
  return settled_promise(env, iterator_result(env, argc > 0 ? value : nullptr, true), true);
}

napi_value NativeSelf(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr);
  return self;
}

napi_value make_native_iterator(napi_env env, Cursor* cursor, napi_value cursor_object) {
  napi_value key = shared_value(env, &Shared::cursor_key);
  napi_value async_iterator = shared_value(env, &Shared::async_iterator_symbol);
  napi_value iterator = nullptr;
  if (key == nullptr || async_iterator == nullptr || napi_create_object(env, &iterator) != napi_ok)
    return nullptr;
  const napi_property_descriptor methods[4] = {
      {"next", nullptr, NativeNext, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"return", nullptr, NativeReturn, nullptr, nullptr, nullptr, napi_default, nullptr},
      {nullptr, async_iterator, NativeSelf, nullptr, nullptr, nullptr, napi_default, nullptr},
      {nullptr, key, nullptr, nullptr, nullptr, cursor_object, napi_default, nullptr},
  };
  if (napi_define_properties(env, iterator, 4, methods) != napi_ok) return nullptr;
  NativeIterator* ni = new (std::nothrow) NativeIterator{};
  if (ni == nullptr) return nullptr;
  ni->cursor = cursor;
  if (napi_type_tag_object(env, iterator, &kIteratorTag) != napi_ok ||
      napi_wrap(env, iterator, ni, native_iterator_finalize, nullptr, nullptr) != napi_ok) {
    delete ni;
    return nullptr;
  }
  if (napi_create_reference(env, iterator, 0, &ni->self) != napi_ok) {
    ni->self = nullptr;
    return nullptr;
  }
  return iterator;
}

// cursor[Symbol.asyncIterator](): the iteration takes the cursor over until it ends.
napi_value CursorIterate(napi_env env, napi_callback_info info) {
  napi_value receiver = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &receiver, nullptr) != napi_ok) {
    return throw_error(env, kErrClosed, kMsgClosed);
  }
  Cursor* cursor = cursor_of(env, receiver);
  if (cursor == nullptr || cursor->closed || cursor->stream == nullptr)
    return throw_error(env, kErrClosed, kMsgClosed);
  if (cursor->busy || cursor->iteration != nullptr) return throw_error(env, kErrBusy, kMsgBusy);
  Iteration* it = new (std::nothrow) Iteration{};
  if (it == nullptr) return throw_error(env, kErrDirectoryRead, kMsgDirectoryRead);
  it->read_ahead = cursor->shared ? 0 : 1;
  it->raw = new_raw(*cursor);
  it->next_size = kFirstTrip;
  cursor->iteration = it;
  make_wake(env, it);

  napi_value iterator = nullptr;
  napi_value iterate = shared_value(env, &Shared::iterate_fn);
  if (iterate != nullptr) {
    napi_value args[3] = {receiver, shared_value(env, &Shared::pull_fn),
                          shared_value(env, &Shared::finish_fn)};
    napi_value undefined = nullptr;
    napi_value pair = nullptr;
    napi_value on_close = nullptr;
    if (args[1] != nullptr && args[2] != nullptr && napi_get_undefined(env, &undefined) == napi_ok &&
        napi_call_function(env, undefined, iterate, 3, args, &pair) == napi_ok &&
        napi_get_element(env, pair, 0, &iterator) == napi_ok &&
        napi_get_element(env, pair, 1, &on_close) == napi_ok &&
        napi_create_reference(env, on_close, 0, &it->on_close) == napi_ok) {
    } else {
      it->on_close = nullptr;
      iterator = nullptr;
    }
  } else {
    iterator = make_native_iterator(env, cursor, receiver);
  }
  if (iterator == nullptr) {
    clear_exception(env);
    free_iteration(env, it);
    cursor->iteration = nullptr;
    return throw_error(env, kErrDirectoryRead, kMsgDirectoryRead);
  }
  // The first trip goes out at once; where the cursor shares the caller's position, only when asked.
  if (it->read_ahead) queue_trip(env, cursor, receiver);
  return iterator;
}

// ---- Registration.

napi_value property_of(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  if (object == nullptr || napi_get_named_property(env, object, name, &value) != napi_ok) return nullptr;
  return value;
}

// A reference to value in *ref, when value is of the given type.
void keep(napi_env env, napi_value value, napi_valuetype want, napi_ref* ref) {
  napi_valuetype type = napi_undefined;
  if (value == nullptr || napi_typeof(env, value, &type) != napi_ok || type != want) return;
  if (napi_create_reference(env, value, 1, ref) != napi_ok) *ref = nullptr;
}

// Takes what every cursor of this environment needs and compiles the builder. Where the builder
// cannot be made (a runtime that refuses to compile scripts, say) entries are made through Node-API.
void make_shared(napi_env env) {
  Shared* shared = new (std::nothrow) Shared{};
  if (shared == nullptr) return;
  napi_value global = nullptr;
  napi_get_global(env, &global);
  napi_value symbol = property_of(env, global, "Symbol");
  keep(env, property_of(env, symbol, "asyncIterator"), napi_symbol, &shared->async_iterator_symbol);
  keep(env, property_of(env, symbol, "asyncDispose"), napi_symbol, &shared->async_dispose_symbol);
  keep(env, property_of(env, symbol, "dispose"), napi_symbol, &shared->dispose_symbol);
  napi_value promise_prototype = property_of(env, property_of(env, global, "Promise"), "prototype");
  keep(env, property_of(env, promise_prototype, "then"), napi_function, &shared->then_fn);
  napi_value key = nullptr;
  if (napi_create_symbol(env, nullptr, &key) == napi_ok) keep(env, key, napi_symbol, &shared->cursor_key);
  clear_exception(env);

  napi_value source = nullptr;
  napi_value builder = nullptr;
  if (kCompileBuilder &&
      napi_create_string_utf8(env, kBuilderSource, sizeof kBuilderSource - 1, &source) == napi_ok &&
      napi_run_script(env, source, &builder) == napi_ok) {
    napi_ref batch = nullptr;
    napi_ref chunk = nullptr;
    napi_ref iterate = nullptr;
    napi_ref pull = nullptr;
    napi_ref finish = nullptr;
    napi_value pull_fn = nullptr;
    napi_value finish_fn = nullptr;
    keep(env, property_of(env, builder, "batch"), napi_function, &batch);
    keep(env, property_of(env, builder, "chunk"), napi_function, &chunk);
    keep(env, property_of(env, builder, "iterate"), napi_function, &iterate);
    if (napi_create_function(env, "pull", NAPI_AUTO_LENGTH, Pull, nullptr, &pull_fn) == napi_ok) {
      keep(env, pull_fn, napi_function, &pull);
    }
    if (napi_create_function(env, "finish", NAPI_AUTO_LENGTH, Finish, nullptr, &finish_fn) == napi_ok) {
      keep(env, finish_fn, napi_function, &finish);
    }
    if (batch != nullptr && chunk != nullptr && iterate != nullptr && pull != nullptr && finish != nullptr) {
      shared->batch_fn = batch;
      shared->chunk_fn = chunk;
      shared->iterate_fn = iterate;
      shared->pull_fn = pull;
      shared->finish_fn = finish;
    } else {
      for (napi_ref ref : {batch, chunk, iterate, pull, finish}) {
        if (ref != nullptr) napi_delete_reference(env, ref);
      }
    }
  }
  clear_exception(env);
  if (napi_set_instance_data(env, shared, shared_finalize, nullptr) != napi_ok)
    shared_finalize(env, shared, nullptr);
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  make_shared(env);
  napi_value open = nullptr;
  napi_create_function(env, "open", NAPI_AUTO_LENGTH, Open, nullptr, &open);
  napi_set_named_property(env, exports, "open", open);
  return exports;
}

}  // extern "C"
