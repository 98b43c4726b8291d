// The cursor record's lifetime when the runtime finalizes a cursor object while its read is still on
// a worker thread, as an environment teardown may do. No runtime does that on demand, so the addon's
// routines are driven directly here, against a small recording double of the Node-API calls they
// make. Under the sanitizers a record or stream released under the worker is a use after free, and
// one never released is a leak.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "../src/dir_cursor.cpp"

namespace {

struct Recorder {
  int references_deleted = 0;
  int works_deleted = 0;
  int resolved = 0;
  int rejected = 0;
  size_t call_args = 0;  // arguments of the last call made to build a result
};
Recorder rec;

// Opaque handles the double hands out; only their identity matters.
char token;
napi_value fake_value() { return reinterpret_cast<napi_value>(&token); }
napi_env fake_env() { return reinterpret_cast<napi_env>(&token); }

}  // namespace

// The calls read_complete and cursor_finalize make succeed and are recorded.
extern "C" {
napi_status napi_delete_reference(napi_env, napi_ref) {
  rec.references_deleted++;
  return napi_ok;
}
napi_status napi_delete_async_work(napi_env, napi_async_work) {
  rec.works_deleted++;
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
napi_status napi_create_object(napi_env, napi_value* result) {
  *result = fake_value();
  return napi_ok;
}
napi_status napi_create_string_utf8(napi_env, const char*, size_t, napi_value* result) {
  *result = fake_value();
  return napi_ok;
}
napi_status napi_get_boolean(napi_env, bool, napi_value* result) {
  *result = fake_value();
  return napi_ok;
}
napi_status napi_define_properties(napi_env, napi_value, size_t, const napi_property_descriptor*) {
  return napi_ok;
}
napi_status napi_set_named_property(napi_env, napi_value, const char*, napi_value) { return napi_ok; }
napi_status napi_create_error(napi_env, napi_value, napi_value, napi_value* result) {
  *result = fake_value();
  return napi_ok;
}
napi_status napi_get_undefined(napi_env, napi_value* result) {
  *result = fake_value();
  return napi_ok;
}

napi_status napi_create_string_latin1(napi_env, const char*, size_t, napi_value* result) {
  *result = fake_value();
  return napi_ok;
}
napi_status napi_get_instance_data(napi_env, void** data) {
  *data = nullptr;
  return napi_ok;
}
napi_status napi_run_script(napi_env, napi_value, napi_value* result) {
  *result = fake_value();
  return napi_ok;
}
napi_status napi_call_function(napi_env, napi_value, napi_value, size_t argc, const napi_value*,
                               napi_value* result) {
  rec.call_args = argc;
  *result = fake_value();
  return napi_ok;
}
napi_status napi_is_exception_pending(napi_env, bool* result) {
  *result = false;
  return napi_ok;
}
napi_status napi_get_and_clear_last_exception(napi_env, napi_value* result) {
  *result = fake_value();
  return napi_ok;
}

// The rest of the surface is not reached from these tests, or fails so that nothing outlives a test.
napi_status napi_set_instance_data(napi_env, void*, napi_finalize, void*) { return napi_generic_failure; }
napi_status napi_get_reference_value(napi_env, napi_ref, napi_value*) { return napi_generic_failure; }
napi_status napi_throw_error(napi_env, const char*, const char*) { return napi_generic_failure; }
napi_status napi_get_cb_info(napi_env, napi_callback_info, size_t*, napi_value*, napi_value*, void**) {
  return napi_generic_failure;
}
napi_status napi_typeof(napi_env, napi_value, napi_valuetype*) { return napi_generic_failure; }
napi_status napi_get_value_double(napi_env, napi_value, double*) { return napi_generic_failure; }
napi_status napi_wrap(napi_env, napi_value, void*, napi_finalize, void*, napi_ref*) {
  return napi_generic_failure;
}
napi_status napi_unwrap(napi_env, napi_value, void**) { return napi_generic_failure; }
napi_status napi_create_promise(napi_env, napi_deferred*, napi_value*) { return napi_generic_failure; }
napi_status napi_create_async_work(napi_env, napi_value, napi_value, napi_async_execute_callback,
                                   napi_async_complete_callback, void*, napi_async_work*) {
  return napi_generic_failure;
}
napi_status napi_create_reference(napi_env, napi_value, uint32_t, napi_ref*) { return napi_generic_failure; }
napi_status napi_queue_async_work(napi_env, napi_async_work) { return napi_generic_failure; }
napi_status napi_create_function(napi_env, const char*, size_t, napi_callback, void*, napi_value*) {
  return napi_generic_failure;
}
}  // extern "C"

namespace {

class TeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = Recorder{};
    char pattern[] = "/tmp/dir_cursor_teardown.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* name : {"a", "b", "c"}) {
      std::FILE* f = std::fopen((dir_ + "/" + name).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A cursor in the reading state, as CursorRead leaves it, with its batch.
  ReadBatch* start_read(Cursor** out) {
    Cursor* cursor = static_cast<Cursor*>(calloc(1, sizeof(Cursor)));
    cursor->stream = opendir(dir_.c_str());
    cursor->busy = 1;
    cursor->read_ref = reinterpret_cast<napi_ref>(&token);
    ReadBatch* batch = static_cast<ReadBatch*>(calloc(1, sizeof(ReadBatch)));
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
TEST_F(TeardownTest, FinalizeDuringReadDefersReleaseToCompletion) {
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
    if (c.status == napi_ok) EXPECT_EQ(rec.call_args, 2u + 3u) << "kinds, eof and the three names";
  }
}

// The ordinary order: the read completes, then the cursor is collected and released at once.
TEST_F(TeardownTest, FinalizeAfterCompletionReleasesAtOnce) {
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

}  // namespace
