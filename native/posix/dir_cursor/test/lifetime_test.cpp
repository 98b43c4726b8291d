// Lifetimes of the cursor record, its stream and a read's batch on paths that no runtime takes on
// demand: the cursor object finalized while its read is still on a worker thread (as an environment
// teardown may do), and Node-API calls failing while `open` or `read` sets up. The addon's routines
// are driven directly against a small recording double of the Node-API calls they make. Under the
// sanitizers anything released too early is a use after free, and anything never released a leak.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../src/dir_cursor.cpp"

namespace {

struct Recorder {
  std::string failing;  // the Node-API call that fails; every other one succeeds
  double number = 0;    // what napi_get_value_double reads
  void* wrapped = nullptr;
  napi_async_execute_callback execute = nullptr;
  napi_async_complete_callback complete = nullptr;
  void* work_data = nullptr;
  std::string thrown;       // code of the last error thrown
  int references_made = 0;  // to the cursor object
  int references_deleted = 0;
  int works_made = 0;
  int works_deleted = 0;
  int resolved = 0;
  int rejected = 0;
  uint32_t elements_stored = 0;  // entries stored into the result's array
  bool has_builder = false;      // whether the environment has a compiled builder
  std::vector<std::string> strings;  // every string made with an explicit length
  int builder_calls = 0;
};
Recorder rec;

// Opaque handles the double hands out; only their identity matters. The receiver, and the reference
// to it that a read holds, are told apart from everything else.
char token;
char receiver_token;
char receiver_ref_token;
char other_ref_token;
napi_value fake_value() { return reinterpret_cast<napi_value>(&token); }
napi_value fake_receiver() { return reinterpret_cast<napi_value>(&receiver_token); }
napi_ref receiver_ref() { return reinterpret_cast<napi_ref>(&receiver_ref_token); }
napi_env fake_env() { return reinterpret_cast<napi_env>(&token); }
napi_callback_info fake_info() { return reinterpret_cast<napi_callback_info>(&token); }

napi_status result_of(const char* call) { return rec.failing == call ? napi_generic_failure : napi_ok; }

}  // namespace

#define FAKE_VALUE_OUT(call, out)                                \
  do {                                                           \
    if (result_of(call) != napi_ok) return napi_generic_failure; \
    *(out) = fake_value();                                       \
    return napi_ok;                                              \
  } while (0)

extern "C" {
napi_status napi_get_cb_info(napi_env, napi_callback_info, size_t* argc, napi_value* argv, napi_value* self,
                             void**) {
  if (result_of("napi_get_cb_info") != napi_ok) return napi_generic_failure;
  if (argc != nullptr) {
    if (*argc > 0) argv[0] = fake_value();
    *argc = 1;
  }
  if (self != nullptr) *self = fake_receiver();
  return napi_ok;
}
napi_status napi_typeof(napi_env, napi_value, napi_valuetype* result) {
  *result = napi_number;
  return result_of("napi_typeof");
}
napi_status napi_get_value_double(napi_env, napi_value, double* result) {
  *result = rec.number;
  return result_of("napi_get_value_double");
}
napi_status napi_throw_error(napi_env, const char* code, const char*) {
  rec.thrown = code;
  return napi_ok;
}
napi_status napi_create_object(napi_env, napi_value* result) { FAKE_VALUE_OUT("napi_create_object", result); }
napi_status napi_define_properties(napi_env, napi_value, size_t, const napi_property_descriptor*) {
  return result_of("napi_define_properties");
}
napi_status napi_wrap(napi_env, napi_value, void* data, napi_finalize, void*, napi_ref*) {
  if (result_of("napi_wrap") != napi_ok) return napi_generic_failure;
  rec.wrapped = data;
  return napi_ok;
}
napi_status napi_unwrap(napi_env, napi_value, void** result) {
  *result = rec.wrapped;
  return result_of("napi_unwrap");
}
napi_status napi_create_promise(napi_env, napi_deferred* deferred, napi_value* promise) {
  if (result_of("napi_create_promise") != napi_ok) return napi_generic_failure;
  *deferred = reinterpret_cast<napi_deferred>(&token);
  *promise = fake_value();
  return napi_ok;
}
napi_status napi_create_async_work(napi_env, napi_value, napi_value, napi_async_execute_callback execute,
                                   napi_async_complete_callback complete, void* data,
                                   napi_async_work* result) {
  if (result_of("napi_create_async_work") != napi_ok) return napi_generic_failure;
  rec.execute = execute;
  rec.complete = complete;
  rec.work_data = data;
  rec.works_made++;
  *result = reinterpret_cast<napi_async_work>(&token);
  return napi_ok;
}
napi_status napi_queue_async_work(napi_env, napi_async_work) { return result_of("napi_queue_async_work"); }
napi_status napi_delete_async_work(napi_env, napi_async_work) {
  rec.works_deleted++;
  return napi_ok;
}
napi_status napi_create_reference(napi_env, napi_value value, uint32_t, napi_ref* result) {
  if (value != fake_receiver()) {
    *result = reinterpret_cast<napi_ref>(&other_ref_token);
    return napi_ok;
  }
  if (result_of("napi_create_reference") != napi_ok) return napi_generic_failure;
  rec.references_made++;
  *result = receiver_ref();
  return napi_ok;
}
napi_status napi_delete_reference(napi_env, napi_ref ref) {
  if (ref == receiver_ref()) rec.references_deleted++;
  return napi_ok;
}
napi_status napi_resolve_deferred(napi_env, napi_deferred, napi_value) {
  rec.resolved++;
  return napi_ok;
}
napi_status napi_reject_deferred(napi_env, napi_deferred, napi_value) {
  rec.rejected++;
  return napi_ok;
}
napi_status napi_create_string_utf8(napi_env, const char* bytes, size_t length, napi_value* result) {
  if (length != NAPI_AUTO_LENGTH) rec.strings.emplace_back(bytes, length);
  FAKE_VALUE_OUT("napi_create_string_utf8", result);
}
napi_status napi_get_boolean(napi_env, bool, napi_value* result) {
  FAKE_VALUE_OUT("napi_get_boolean", result);
}
napi_status napi_get_undefined(napi_env, napi_value* result) { FAKE_VALUE_OUT("napi_get_undefined", result); }
napi_status napi_create_error(napi_env, napi_value, napi_value, napi_value* result) {
  FAKE_VALUE_OUT("napi_create_error", result);
}
napi_status napi_create_array_with_length(napi_env, size_t, napi_value* result) {
  FAKE_VALUE_OUT("napi_create_array_with_length", result);
}
napi_status napi_set_element(napi_env, napi_value, uint32_t, napi_value) {
  ++rec.elements_stored;
  return result_of("napi_set_element");
}
napi_status napi_is_exception_pending(napi_env, bool* result) {
  *result = false;
  return napi_ok;
}
napi_status napi_get_and_clear_last_exception(napi_env, napi_value* result) {
  *result = fake_value();
  return napi_ok;
}
napi_status napi_set_named_property(napi_env, napi_value, const char*, napi_value) { return napi_ok; }
napi_status napi_create_function(napi_env, const char*, size_t, napi_callback, void*, napi_value*) {
  return napi_generic_failure;
}
// The environment's builder, when the case gives it one; otherwise entries are made through
// Node-API, one by one.
Builder fake_builder;
napi_status napi_get_instance_data(napi_env, void** data) {
  *data = rec.has_builder ? &fake_builder : nullptr;
  return napi_ok;
}
napi_status napi_get_reference_value(napi_env, napi_ref, napi_value* result) {
  FAKE_VALUE_OUT("napi_get_reference_value", result);
}
napi_status napi_create_string_latin1(napi_env, const char*, size_t, napi_value* result) {
  FAKE_VALUE_OUT("napi_create_string_latin1", result);
}
napi_status napi_call_function(napi_env, napi_value, napi_value, size_t, const napi_value*, napi_value* result) {
  rec.builder_calls++;
  FAKE_VALUE_OUT("napi_call_function", result);
}
napi_status napi_run_script(napi_env, napi_value, napi_value*) { return napi_generic_failure; }
napi_status napi_set_instance_data(napi_env, void*, napi_finalize, void*) { return napi_generic_failure; }
}  // extern "C"

namespace {

class LifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = Recorder{};
    char pattern[] = "/tmp/dir_cursor_lifetime.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* name : {"a", "b", "c"}) {
      std::FILE* f = std::fopen((dir_ + "/" + name).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A cursor as Open leaves it, on its own stream.
  Cursor* new_cursor() {
    Cursor* cursor = static_cast<Cursor*>(calloc(1, sizeof(Cursor)));
    cursor->stream = opendir(dir_.c_str());
    return cursor;
  }

  // A cursor in the reading state, as CursorRead leaves it, with its batch.
  ReadBatch* start_read(Cursor** out) {
    Cursor* cursor = new_cursor();
    cursor->busy = 1;
    cursor->read_ref = receiver_ref();
    ReadBatch* batch = new_batch();
    batch->cursor = cursor;
    batch->limit = 128;
    batch->work = reinterpret_cast<napi_async_work>(&token);
    batch->deferred = reinterpret_cast<napi_deferred>(&token);
    *out = cursor;
    return batch;
  }

  static bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

  std::string dir_;
};

// Finalized mid-read: the worker still reads through the record and the stream, and the completion
// releases both, whatever its status.
TEST_F(LifetimeTest, FinalizeDuringReadDefersReleaseToCompletion) {
  struct Case {
    napi_status status;
    int resolved, rejected;
  };
  for (const Case& c : {Case{napi_ok, 1, 0}, Case{napi_cancelled, 0, 1}}) {
    SCOPED_TRACE(c.status);
    rec = Recorder{};
    Cursor* cursor = nullptr;
    ReadBatch* batch = start_read(&cursor);
    const int fd = dirfd(cursor->stream);

    cursor_finalize(fake_env(), cursor, nullptr);
    EXPECT_EQ(rec.references_deleted, 1);
    EXPECT_TRUE(fd_open(fd)) << "stream closed under the worker";

    std::thread worker([batch] { read_execute(fake_env(), batch); });
    worker.join();
    EXPECT_EQ(batch->count, 3u);
    EXPECT_EQ(batch->at_end, 1);
    EXPECT_EQ(batch->error_number, 0);

    read_complete(fake_env(), c.status, batch);
    EXPECT_FALSE(fd_open(fd)) << "stream left open after completion";
    EXPECT_EQ(rec.references_deleted, 1) << "reference deleted twice";
    EXPECT_EQ(rec.resolved, c.resolved);
    EXPECT_EQ(rec.rejected, c.rejected);
    EXPECT_EQ(rec.works_deleted, 1);
    if (c.status == napi_ok) {
      EXPECT_EQ(rec.elements_stored, 3u) << "one element per entry";
    }
  }
}

// The ordinary order: the read completes, then the cursor is collected and released at once.
TEST_F(LifetimeTest, FinalizeAfterCompletionReleasesAtOnce) {
  Cursor* cursor = nullptr;
  ReadBatch* batch = start_read(&cursor);
  const int fd = dirfd(cursor->stream);
  read_execute(fake_env(), batch);
  read_complete(fake_env(), napi_ok, batch);
  EXPECT_EQ(rec.references_deleted, 1);
  EXPECT_EQ(cursor->busy, 0);
  EXPECT_TRUE(fd_open(fd));
  cursor_finalize(fake_env(), cursor, nullptr);
  EXPECT_FALSE(fd_open(fd));
  EXPECT_EQ(rec.references_deleted, 1);
}

// Set-up of a read failing at each step: the error is thrown, everything made so far is undone
// (the deferred settled so the runtime can drop it), and the cursor stays idle.
TEST_F(LifetimeTest, ReadSetupFailureUndoesEverything) {
  struct Case {
    const char* failing;
    int works_made, references_made, resolved;
  };
  const Case cases[] = {
      {"napi_create_promise", 0, 0, 0},
      {"napi_create_async_work", 0, 0, 1},
      {"napi_create_reference", 1, 0, 1},
      {"napi_queue_async_work", 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    rec = Recorder{};
    Cursor* cursor = new_cursor();
    rec.wrapped = cursor;
    rec.number = 4;
    rec.failing = c.failing;

    EXPECT_EQ(CursorRead(fake_env(), fake_info()), nullptr);
    EXPECT_EQ(rec.thrown, "ERR_DIRECTORY_READ");
    EXPECT_EQ(rec.works_made, c.works_made);
    EXPECT_EQ(rec.works_deleted, c.works_made);
    EXPECT_EQ(rec.references_made, c.references_made);
    EXPECT_EQ(rec.references_deleted, c.references_made);
    EXPECT_EQ(rec.resolved, c.resolved);
    EXPECT_EQ(rec.rejected, 0);
    EXPECT_EQ(cursor->busy, 0);
    EXPECT_EQ(cursor->read_ref, nullptr);
    cursor_finalize(fake_env(), cursor, nullptr);
  }
}

// A read that sets up: busy with the reference held until completion; the batch is freed there.
TEST_F(LifetimeTest, ReadSetUpThenCompletes) {
  Cursor* cursor = new_cursor();
  rec.wrapped = cursor;
  rec.number = 2;
  EXPECT_NE(CursorRead(fake_env(), fake_info()), nullptr);
  EXPECT_EQ(rec.thrown, "");
  EXPECT_EQ(cursor->busy, 1);
  EXPECT_NE(cursor->read_ref, nullptr);
  rec.execute(fake_env(), rec.work_data);
  rec.complete(fake_env(), napi_ok, rec.work_data);
  EXPECT_EQ(cursor->busy, 0);
  EXPECT_EQ(cursor->read_ref, nullptr);
  EXPECT_EQ(rec.resolved, 1);
  EXPECT_EQ(rec.elements_stored, 2u);
  EXPECT_EQ(rec.works_deleted, 1);
  cursor_finalize(fake_env(), cursor, nullptr);
}

// Open failing once the stream exists: the stream and the duplicate are closed, the caller's
// descriptor is not, and the record is freed.
TEST_F(LifetimeTest, OpenFailureAfterTheStreamReleasesIt) {
  for (const char* failing : {"napi_create_object", "napi_define_properties", "napi_wrap"}) {
    SCOPED_TRACE(failing);
    rec = Recorder{};
    const int caller_fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(caller_fd, 0);
    rec.number = caller_fd;
    rec.failing = failing;
    // The duplicate takes the lowest free number, which is free again afterwards.
    const int next_fd = dup(caller_fd);
    close(next_fd);

    EXPECT_EQ(Open(fake_env(), fake_info()), nullptr);
    EXPECT_EQ(rec.thrown, "ERR_INVALID_FD");
    EXPECT_FALSE(fd_open(next_fd)) << "duplicate left open";
    EXPECT_TRUE(fd_open(caller_fd));
    close(caller_fd);
  }
}

// With a builder, a batch goes to it as one string of the names separated by zero bytes; any failure
// on the way rejects the read, and every path frees the batch and the work.
TEST_F(LifetimeTest, BuilderGetsTheJoinedNamesAndFailuresReject) {
  struct Case {
    const char* failing;
    int resolved, rejected;
  };
  const Case cases[] = {
      {"", 1, 0},
      {"napi_create_string_utf8", 0, 1},
      {"napi_create_string_latin1", 0, 1},
      {"napi_call_function", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    rec = Recorder{};
    rec.has_builder = true;
    Cursor* cursor = nullptr;
    ReadBatch* batch = start_read(&cursor);
    read_execute(fake_env(), batch);
    rec.failing = c.failing;
    read_complete(fake_env(), napi_ok, batch);
    EXPECT_EQ(rec.resolved, c.resolved);
    EXPECT_EQ(rec.rejected, c.rejected);
    EXPECT_EQ(rec.works_deleted, 1);
    EXPECT_EQ(rec.elements_stored, 0u) << "entries made one by one despite the builder";
    if (c.resolved == 1) {
      EXPECT_EQ(rec.builder_calls, 1);
      ASSERT_EQ(rec.strings.size(), 1u);
      std::string joined = rec.strings[0];
      EXPECT_EQ(joined.size(), 5u);
      std::sort(joined.begin(), joined.end());
      EXPECT_EQ(joined, std::string("\0\0abc", 5));
    }
    cursor_finalize(fake_env(), cursor, nullptr);
  }
}

}  // namespace
