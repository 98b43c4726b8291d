// dir_cursor: lists a directory that the caller has opened, in batches read on a worker thread.
//
// A cursor object owns its own descriptor of the caller's directory (a fresh open file description at
// the directory's start where the system allows it) and the directory stream on it. Each read carries
// one fixed-size ReadBatch from the JavaScript thread to a worker and back; the busy flag and a strong
// reference to the cursor object keep the JavaScript thread away from the stream while the worker
// uses it, so there is no lock. The batch's entry objects are made by a small JavaScript function
// compiled once per environment, from all the names at once; where that function cannot be made,
// they are made one by one through Node-API.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <node_api.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace {

constexpr uint32_t kMaxEntries = 128;
// The longest name any supported system hands out: macOS's d_name holds 1023 bytes and a zero byte
// (an APFS name of 255 characters can take several hundred UTF-8 bytes). Linux's limit is 255.
constexpr size_t kMaxNameBytes = 1023;
// Every name of a batch, each followed by a zero byte, packed one after another. The zero byte is
// also what separates the names for the JavaScript builder: no name can hold it.
constexpr size_t kNamesRoom = kMaxEntries * (kMaxNameBytes + 1);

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

struct Cursor {
  DIR* stream;
  uint8_t busy;
  uint8_t closed;
  napi_ref read_ref;
  // Set when the runtime finalized the cursor object while a read was still on the worker thread
  // (possible at environment teardown); the read's completion then releases the record.
  uint8_t orphaned;
};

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

void release_cursor(Cursor* cursor) {
  if (cursor->stream != nullptr) {
    closedir(cursor->stream);
    cursor->stream = nullptr;
    cursor->closed = 1;
  }
  free(cursor);
}

void cursor_finalize(napi_env env, void* data, void* /*hint*/) {
  Cursor* cursor = static_cast<Cursor*>(data);
  if (cursor == nullptr) return;
  if (cursor->read_ref != nullptr) {
    napi_delete_reference(env, cursor->read_ref);
    cursor->read_ref = nullptr;
  }
  if (cursor->busy) {
    // The worker may be inside readdir on this stream right now: leave the stream and the record
    // to read_complete, which runs after the worker is done with them.
    cursor->orphaned = 1;
    return;
  }
  release_cursor(cursor);
}

napi_value CursorRead(napi_env env, napi_callback_info info);
napi_value CursorClose(napi_env env, napi_callback_info info);

const napi_property_descriptor kCursorMethods[2] = {
    {"read", nullptr, CursorRead, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
    {"close", nullptr, CursorClose, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
};

// A number argument read as a double; false for any other type or a failed read.
bool number_argument(napi_env env, napi_value arg, double* value) {
  napi_valuetype type;
  if (napi_typeof(env, arg, &type) != napi_ok || type != napi_number) return false;
  return napi_get_value_double(env, arg, value) == napi_ok;
}

// The cursor's own descriptor of the directory open on fd, close-on-exec like every descriptor the
// runtime opens, so it never leaks into a child process the application starts. Reopening the
// directory gives the cursor its own read position at the start, whatever the caller's descriptor or
// other cursors on it have read. Where the reopen is refused (a descriptor opened for search only, a
// sandbox) a duplicate still lists, though it shares its position with the caller's descriptor.
int own_descriptor(int fd) {
  const int reopened = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (reopened >= 0) return reopened;
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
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

  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != S_IFDIR) {
    return throw_error(env, kErrNotDirectory, kMsgNotDirectory);
  }
  const int own_fd = own_descriptor(fd);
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

  // A cursor without its methods is useless, so a failure here is handled like a failed wrap.
  napi_value object = nullptr;
  if (napi_create_object(env, &object) != napi_ok ||
      napi_define_properties(env, object, 2, kCursorMethods) != napi_ok ||
      napi_wrap(env, object, cursor, cursor_finalize, nullptr, nullptr) != napi_ok) {
    cursor_finalize(env, cursor, nullptr);
    return throw_error(env, kErrInvalidFd, kMsgInvalidFd);
  }
  return object;
}

napi_value CursorClose(napi_env env, napi_callback_info info) {
  napi_value receiver = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &receiver, nullptr) != napi_ok) {
    return throw_error(env, kErrClosed, kMsgClosed);
  }
  void* data = nullptr;
  if (napi_unwrap(env, receiver, &data) != napi_ok || data == nullptr) {
    return throw_error(env, kErrClosed, kMsgClosed);
  }
  Cursor* cursor = static_cast<Cursor*>(data);
  if (cursor->busy) return throw_error(env, kErrBusy, kMsgBusy);
  if (cursor->stream != nullptr) {
    closedir(cursor->stream);
    cursor->stream = nullptr;
    cursor->closed = 1;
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

// Worker thread: no Node-API call and no allocation; touches only the batch and the stream.
void read_execute(napi_env /*env*/, void* data) {
  ReadBatch* batch = static_cast<ReadBatch*>(data);
  if (batch->cursor == nullptr || batch->cursor->stream == nullptr) {
    batch->error_number = EBADF;
    return;
  }
  DIR* stream = batch->cursor->stream;
  const int dir_fd = dirfd(stream);
  struct dirent* entry = nullptr;
  while (batch->count < batch->limit) {
    // Cleared before every call so that only readdir's own failure is taken for one.
    errno = 0;
    entry = readdir(stream);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // No system hands out a longer name; one that claims to is damaged and skipped like an empty one.
    const size_t length = strnlen(name, kMaxNameBytes + 1);
    if (length == 0 || length > kMaxNameBytes) continue;
    char* slot = batch->names + batch->names_used;
    memcpy(slot, name, length);
    slot[length] = '\0';
    batch->names_used += static_cast<uint32_t>(length + 1);
    batch->name_lengths[batch->count] = static_cast<uint16_t>(length);
    uint8_t type = entry->d_type;
    if (type == DT_UNKNOWN && dir_fd >= 0) {
      struct stat st;
      if (fstatat(dir_fd, slot, &st, AT_SYMLINK_NOFOLLOW) == 0) type = type_from_mode(st.st_mode);
    }
    batch->types[batch->count] = type;
    batch->count++;
  }
  if (entry == nullptr) {
    if (errno != 0) {
      batch->error_number = errno;
    } else {
      batch->at_end = 1;
    }
  }
}

// The entry objects in JavaScript, from all of a batch's names in one string: a few Node-API calls per
// batch instead of several per entry. Object literals define own data properties, so nothing an
// application puts on Object.prototype takes part; the string functions are taken when the function is
// made, before the application's code can replace them. A name may be a view into `joined` (see index.d.ts).
constexpr const char kBuilderSource[] = R"js(
(function () {
  'use strict';
  // Not split: it consults Symbol.split, which a program may define on String.prototype.
  const indexOf = Function.prototype.call.bind(String.prototype.indexOf);
  const slice = Function.prototype.call.bind(String.prototype.slice);
  return function buildBatch(joined, types, eof) {
    const count = types.length;
    const entries = [];
    let start = 0;
    for (let i = 0; i < count; i++) {
      const end = i + 1 < count ? indexOf(joined, '\0', start) : joined.length;
      const type = types[i];
      entries[i] = { name: slice(joined, start, end), directory: type === 'd', symlink: type === 'l', file: type === 'f' };
      start = end + 1;
    }
    return { entries, eof };
  };
})()
)js";

// The builder of one environment, kept as its instance data and released with it.
struct Builder {
  napi_ref function;
};

void builder_finalize(napi_env env, void* data, void* /*hint*/) {
  Builder* builder = static_cast<Builder*>(data);
  napi_delete_reference(env, builder->function);
  delete builder;
}

#ifdef DIR_CURSOR_WITHOUT_SCRIPT
constexpr bool kCompileBuilder = false;  // test-only build: as in a runtime that compiles no scripts
#else
constexpr bool kCompileBuilder = true;
#endif

// Compiles the builder for this environment. On any failure (a runtime that refuses to compile
// scripts, say) the environment has no builder and entries are made through Node-API instead.
void make_builder(napi_env env) {
  if (!kCompileBuilder) return;
  napi_value source = nullptr;
  napi_value function = nullptr;
  napi_valuetype type = napi_undefined;
  Builder* builder = nullptr;
  if (napi_create_string_utf8(env, kBuilderSource, sizeof kBuilderSource - 1, &source) == napi_ok &&
      napi_run_script(env, source, &function) == napi_ok && napi_typeof(env, function, &type) == napi_ok &&
      type == napi_function && (builder = new (std::nothrow) Builder{}) != nullptr &&
      napi_create_reference(env, function, 1, &builder->function) == napi_ok) {
    if (napi_set_instance_data(env, builder, builder_finalize, nullptr) == napi_ok) return;
    napi_delete_reference(env, builder->function);
  }
  delete builder;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// This environment's builder function, or null when it has none.
napi_value builder_function(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return nullptr;
  napi_value function = nullptr;
  if (napi_get_reference_value(env, static_cast<Builder*>(data)->function, &function) != napi_ok)
    return nullptr;
  return function;
}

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

// One string of all names, separated by the zero byte behind each (the last one left off), and one
// letter per entry for its type; decoding the names together gives the strings that decoding each
// would, since the zero byte ends any broken UTF-8 sequence before it.
napi_value build_with_script(napi_env env, napi_value builder, const ReadBatch* batch) {
  char letters[kMaxEntries];
  for (uint32_t i = 0; i < batch->count; ++i) letters[i] = type_letter(batch->types[i]);
  napi_value args[3];
  const size_t joined_length = batch->names_used > 0 ? batch->names_used - 1 : 0;
  if (napi_create_string_utf8(env, batch->names, joined_length, &args[0]) != napi_ok ||
      napi_create_string_latin1(env, letters, batch->count, &args[1]) != napi_ok ||
      napi_get_boolean(env, batch->at_end != 0, &args[2]) != napi_ok) {
    return nullptr;
  }
  napi_value undefined = nullptr;
  napi_value result = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, builder, 3, args, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

// The same objects through Node-API, one entry at a time. Defined rather than stored, so that, as
// with the object literals, setters on Object.prototype take no part. The keys and the two booleans
// are made once per batch.
napi_value build_with_napi(napi_env env, const ReadBatch* batch) {
  static constexpr const char* kKeyNames[6] = {"name", "directory", "symlink", "file", "entries", "eof"};
  napi_value keys[6];
  for (int k = 0; k < 6; ++k) {
    if (napi_create_string_utf8(env, kKeyNames[k], NAPI_AUTO_LENGTH, &keys[k]) != napi_ok) return nullptr;
  }
  napi_value yes = nullptr;
  napi_value no = nullptr;
  if (napi_get_boolean(env, true, &yes) != napi_ok || napi_get_boolean(env, false, &no) != napi_ok) {
    return nullptr;
  }
  constexpr napi_property_attributes kData = napi_default_jsproperty;
  napi_value entries = nullptr;
  if (napi_create_array_with_length(env, batch->count, &entries) != napi_ok) return nullptr;
  const char* name_bytes = batch->names;
  for (uint32_t i = 0; i < batch->count; ++i) {
    napi_value entry = nullptr;
    napi_value name = nullptr;
    if (napi_create_object(env, &entry) != napi_ok || entry == nullptr ||
        napi_create_string_utf8(env, name_bytes, batch->name_lengths[i], &name) != napi_ok) {
      return nullptr;
    }
    name_bytes += batch->name_lengths[i] + 1;
    const uint8_t type = batch->types[i];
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

  const napi_property_descriptor fields[2] = {
      {nullptr, keys[4], nullptr, nullptr, nullptr, entries, kData, nullptr},
      {nullptr, keys[5], nullptr, nullptr, nullptr, batch->at_end != 0 ? yes : no, kData, nullptr},
  };
  napi_value result = nullptr;
  if (napi_create_object(env, &result) != napi_ok ||
      napi_define_properties(env, result, 2, fields) != napi_ok) {
    return nullptr;
  }
  return result;
}

napi_value build_result_or_null(napi_env env, const ReadBatch* batch) {
  napi_value builder = builder_function(env);
  return builder != nullptr ? build_with_script(env, builder, batch) : build_with_napi(env, batch);
}

// Builds { entries, eof }, or returns null if any part fails. A failure may leave an exception
// pending (the runtime refusing to allocate while it shuts down, say); it is dropped so that the
// rejection can still be made and nothing surfaces as an uncaught error.
napi_value build_result(napi_env env, const ReadBatch* batch) {
  napi_value result = build_result_or_null(env, batch);
  bool pending = false;
  if (result == nullptr && napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  return result;
}

void reject_read(napi_env env, napi_deferred deferred) {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value error = nullptr;
  napi_create_string_utf8(env, kErrDirectoryRead, NAPI_AUTO_LENGTH, &code);
  napi_create_string_utf8(env, kMsgDirectoryRead, NAPI_AUTO_LENGTH, &message);
  napi_create_error(env, code, message, &error);
  napi_reject_deferred(env, deferred, error);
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
      release_cursor(cursor);
      batch->cursor = nullptr;
    }
  }
  napi_value result = nullptr;
  if (status == napi_ok && batch->error_number == 0) result = build_result(env, batch);
  if (result != nullptr) {
    napi_resolve_deferred(env, batch->deferred, result);
  } else {
    reject_read(env, batch->deferred);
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
  void* data = nullptr;
  if (napi_unwrap(env, receiver, &data) != napi_ok || data == nullptr) {
    return throw_error(env, kErrClosed, kMsgClosed);
  }
  Cursor* cursor = static_cast<Cursor*>(data);
  if (cursor->closed || cursor->stream == nullptr) return throw_error(env, kErrClosed, kMsgClosed);
  if (cursor->busy) return throw_error(env, kErrBusy, kMsgBusy);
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

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  make_builder(env);
  napi_value open = nullptr;
  napi_create_function(env, "open", NAPI_AUTO_LENGTH, Open, nullptr, &open);
  napi_set_named_property(env, exports, "open", open);
  return exports;
}

}  // extern "C"
