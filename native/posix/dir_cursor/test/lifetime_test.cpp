// Lifetimes of the cursor record, its stream and a read's batch on paths that no runtime takes on
// demand: the cursor object finalized while its read is still on a worker thread (as an environment
// teardown may do), and Node-API calls failing while `open` or `read` sets up. The addon's routines
// are driven directly against a small recording double of the Node-API calls they make, and their
// deadlines against a clock the cases drive. Under the sanitizers anything released too early is a
// use after free, and anything never released a leak.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#define DIR_CURSOR_TEST_CLOCK test_clock_ns
#include "../src/dir_cursor.cpp"

namespace {

// The clock the addon's deadlines read. It stands still, so that no deadline cuts a trip however
// slowly the machine runs it, unless a case sets a step: then every look at it finds that much more
// time gone, as on a directory slow to list.
std::atomic<int64_t> clock_now;
std::atomic<int64_t> clock_step;
int64_t test_clock_ns() { return clock_now.fetch_add(clock_step.load()); }

struct Recorder {
  std::string failing;  // the Node-API call that fails; every other one succeeds
  double number = 0;    // what napi_get_value_double reads
  void* wrapped = nullptr;
  napi_async_execute_callback execute = nullptr;
  napi_async_complete_callback complete = nullptr;
  void* work_data = nullptr;
  std::vector<void*> works;  // the data of every work made, in order
  std::string thrown;        // code of the last error thrown
  int references_made = 0;   // to the cursor object
  int references_deleted = 0;
  int works_made = 0;
  int works_deleted = 0;
  int resolved = 0;
  int rejected = 0;
  uint32_t elements_stored = 0;      // entries stored into the result's array
  bool has_builder = false;          // whether the environment has a compiled builder
  std::vector<std::string> strings;  // every string made with an explicit length
  std::vector<std::string> latin1;   // those of them made as Latin-1
  int builder_calls = 0;
  // The iteration's thread-safe function: made unless the case fails it; its calls are counted and
  // run only when the case says so, as the JavaScript thread would run them later.
  napi_threadsafe_function_call_js wake_call = nullptr;
  napi_finalize wake_finalize = nullptr;
  void* wake_context = nullptr;
  int wakes = 0;
  int wakes_released = 0;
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
napi_status napi_type_tag_object(napi_env, napi_value, const napi_type_tag*) {
  return result_of("napi_type_tag_object");
}
napi_status napi_check_object_type_tag(napi_env, napi_value, const napi_type_tag*, bool* result) {
  *result = true;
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
  rec.works.push_back(data);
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
char builder_ref_token;
Shared fake_shared = {reinterpret_cast<napi_ref>(&builder_ref_token),
                      reinterpret_cast<napi_ref>(&builder_ref_token)};
napi_status napi_get_instance_data(napi_env, void** data) {
  *data = rec.has_builder ? &fake_shared : nullptr;
  return napi_ok;
}
napi_status napi_get_reference_value(napi_env, napi_ref, napi_value* result) {
  FAKE_VALUE_OUT("napi_get_reference_value", result);
}
napi_status napi_create_string_latin1(napi_env, const char* bytes, size_t length, napi_value* result) {
  rec.strings.emplace_back(bytes, length);
  rec.latin1.emplace_back(bytes, length);
  FAKE_VALUE_OUT("napi_create_string_latin1", result);
}
char wake_token;
napi_status napi_create_threadsafe_function(napi_env, napi_value, napi_value, napi_value, size_t, size_t,
                                            void*, napi_finalize finalize, void* context,
                                            napi_threadsafe_function_call_js call_js,
                                            napi_threadsafe_function* result) {
  if (result_of("napi_create_threadsafe_function") != napi_ok) return napi_generic_failure;
  rec.wake_call = call_js;
  rec.wake_finalize = finalize;
  rec.wake_context = context;
  *result = reinterpret_cast<napi_threadsafe_function>(&wake_token);
  return napi_ok;
}
napi_status napi_call_threadsafe_function(napi_threadsafe_function, void*,
                                          napi_threadsafe_function_call_mode) {
  rec.wakes++;
  return napi_ok;
}
napi_status napi_unref_threadsafe_function(napi_env, napi_threadsafe_function) { return napi_ok; }
napi_status napi_release_threadsafe_function(napi_threadsafe_function,
                                             napi_threadsafe_function_release_mode) {
  // The last release finalizes the function once its queue is empty.
  rec.wakes_released++;
  rec.wake_finalize(fake_env(), rec.wake_context, nullptr);
  return napi_ok;
}
napi_status napi_call_function(napi_env, napi_value, napi_value, size_t, const napi_value*,
                               napi_value* result) {
  rec.builder_calls++;
  FAKE_VALUE_OUT("napi_call_function", result);
}
napi_status napi_run_script(napi_env, napi_value, napi_value*) { return napi_generic_failure; }
napi_status napi_get_named_property(napi_env, napi_value, const char*, napi_value* result) {
  FAKE_VALUE_OUT("napi_get_named_property", result);
}
napi_status napi_get_global(napi_env, napi_value* result) { FAKE_VALUE_OUT("napi_get_global", result); }
napi_status napi_create_symbol(napi_env, napi_value, napi_value* result) {
  FAKE_VALUE_OUT("napi_create_symbol", result);
}
napi_status napi_get_element(napi_env, napi_value, uint32_t, napi_value* result) {
  FAKE_VALUE_OUT("napi_get_element", result);
}
napi_status napi_get_array_length(napi_env, napi_value, uint32_t* result) {
  *result = 0;
  return result_of("napi_get_array_length");
}
napi_status napi_get_null(napi_env, napi_value* result) { FAKE_VALUE_OUT("napi_get_null", result); }
napi_status napi_throw(napi_env, napi_value) {
  rec.thrown = "ERR_DIRECTORY_READ";
  return napi_ok;
}
napi_status napi_set_property(napi_env, napi_value, napi_value, napi_value) {
  return result_of("napi_set_property");
}
napi_status napi_get_property(napi_env, napi_value, napi_value, napi_value* result) {
  FAKE_VALUE_OUT("napi_get_property", result);
}
napi_status napi_set_instance_data(napi_env, void*, napi_finalize, void*) { return napi_generic_failure; }
}  // extern "C"

namespace {

class LifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = Recorder{};
    clock_now = 1000 * 1000 * 1000;
    clock_step = 0;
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
  for (const char* failing :
       {"napi_create_object", "napi_define_properties", "napi_type_tag_object", "napi_wrap"}) {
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

// With a builder, a batch goes to it as one string of its type letters and each name as a string of
// its own (a name made as part of a larger string would keep all of it alive); any failure on the way
// rejects the read, and every path frees the batch and the work.
TEST_F(LifetimeTest, BuilderGetsEachNameOnItsOwnAndFailuresReject) {
  struct Case {
    const char* failing;
    int resolved, rejected;
  };
  const Case cases[] = {
      {"", 1, 0},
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
      std::vector<std::string> names = rec.strings;
      std::sort(names.begin(), names.end());
      // The type letters and the three names, all ASCII and so all Latin-1.
      EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "fff"}));
      EXPECT_EQ(rec.latin1.size(), 4u);
    }
    cursor_finalize(fake_env(), cursor, nullptr);
  }
}

// ---- Iteration: trips on the worker.

class TripTest : public LifetimeTest {
 protected:
  void SetUp() override {
    LifetimeTest::SetUp();
    rec.has_builder = true;
    for (int i = 0; i < 1000; ++i) {
      std::FILE* f = std::fopen((dir_ + "/f" + std::to_string(i)).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
  }

  Cursor* iterating_cursor(bool shared) {
    Cursor* cursor = new_cursor();
    cursor->shared = shared;
    Iteration* it = new Iteration{};
    it->read_ahead = shared ? 0 : 1;
    it->next_size = kFirstTrip;
    cursor->iteration = it;
    make_wake(fake_env(), it);
    return cursor;
  }

  static TripWork* work(size_t i) { return static_cast<TripWork*>(rec.works.at(i)); }
  static void run_on_worker(size_t i) {
    std::thread worker([i] { trip_execute(fake_env(), work(i)); });
    worker.join();
  }
  static void complete(size_t i, napi_status status = napi_ok) { trip_complete(fake_env(), status, work(i)); }
  // Runs and completes, in order, every trip that went out from the first-th on, as a runtime would
  // before the cursor can be released; returns how many went out in all.
  static size_t run_trips_from(size_t first) {
    for (; first < rec.works.size(); ++first) {
      run_on_worker(first);
      complete(first);
    }
    return first;
  }

  Pulled pull(Cursor* cursor) {
    napi_value out = nullptr;
    return pull_entries(fake_env(), cursor, fake_receiver(), &out);
  }
  static std::vector<uint32_t> ready_counts(const Iteration* it) {
    std::vector<uint32_t> counts;
    for (const Chunk* chunk : it->ring) {
      if (chunk->ready.load()) counts.push_back(chunk->filled.count);
    }
    return counts;
  }
};

// On its own open file description, the cursor reads ahead: one trip fills the ring with growing
// chunks and stops when it is full; the next goes out once half the ring has been made into entries,
// not for every chunk handed back.
TEST_F(TripTest, ATripFillsTheRingAndTheNextGoesOutWhenHalfIsFree) {
  Cursor* cursor = iterating_cursor(false);
  ASSERT_TRUE(queue_trip(fake_env(), cursor, fake_receiver()));
  EXPECT_EQ(rec.references_made, 1) << "cursor object held while a trip is out";
  run_on_worker(0);
  EXPECT_EQ(ready_counts(cursor->iteration),
            (std::vector<uint32_t>{kFirstTrip, kFirstTrip * 2, kFirstTrip * 4, kFirstTrip * 8}));
  EXPECT_EQ(cursor->iteration->running.load(), 0);
  complete(0);
  EXPECT_EQ(rec.references_deleted, 1) << "cursor object still held with no trip out";
  EXPECT_EQ(pull(cursor), Pulled::kEntries);  // the first chunk, whole
  EXPECT_EQ(pull(cursor), Pulled::kEntries);  // the second: one chunk free, no trip yet
  EXPECT_EQ(rec.works_made, 1);
  EXPECT_EQ(pull(cursor), Pulled::kEntries);  // the third: two free, so the worker reads on
  ASSERT_EQ(rec.works_made, 2);
  run_on_worker(1);
  EXPECT_EQ(ready_counts(cursor->iteration).size(), 4u);
  complete(1);
  EXPECT_EQ(rec.wakes, 0) << "woken with no step waiting";
  cursor_finalize(fake_env(), cursor, nullptr);
  EXPECT_EQ(rec.wakes_released, 1);
}

// A step that finds no chunk ready waits; the worker wakes it as soon as it has filled one and reads
// on. Without a thread-safe function, the trip ends there instead, and its return wakes the step.
TEST_F(TripTest, AWaitingStepIsWokenByTheChunkItWaitsFor) {
  for (const bool with_wake : {true, false}) {
    SCOPED_TRACE(with_wake ? "thread-safe function" : "none");
    rec = Recorder{};
    rec.has_builder = true;
    if (!with_wake) rec.failing = "napi_create_threadsafe_function";
    Cursor* cursor = iterating_cursor(false);
    rec.failing = "";
    EXPECT_EQ(pull(cursor), Pulled::kWait);
    ASSERT_EQ(rec.works_made, 1);
    run_on_worker(0);
    const size_t chunks = ready_counts(cursor->iteration).size();
    if (with_wake) {
      EXPECT_EQ(rec.wakes, 1);
      EXPECT_EQ(rec.resolved, 0);
      rec.wake_call(fake_env(), nullptr, rec.wake_context, nullptr);
      EXPECT_EQ(rec.resolved, 1) << "waiting step not woken by its chunk";
      EXPECT_EQ(chunks, size_t{kRingChunks}) << "trip ended at the wake";
    } else {
      EXPECT_EQ(chunks, 1u) << "trip went on with nobody to wake the step";
    }
    complete(0);
    EXPECT_EQ(rec.resolved, 1);
    EXPECT_EQ(pull(cursor), Pulled::kEntries);
    run_trips_from(1);
    cursor_finalize(fake_env(), cursor, nullptr);
    EXPECT_EQ(rec.wakes_released, with_wake ? 1 : 0);
  }
}

// Sharing the caller's read position, the cursor sends a trip out only when asked, of one chunk of
// at most what read(128) takes, and none while it still holds entries.
TEST_F(TripTest, ASharedCursorTakesNothingAhead) {
  Cursor* cursor = iterating_cursor(true);
  EXPECT_EQ(pull(cursor), Pulled::kWait);
  ASSERT_EQ(rec.works_made, 1);
  run_on_worker(0);
  EXPECT_EQ(ready_counts(cursor->iteration), std::vector<uint32_t>{kSharedTrip});
  rec.wake_call(fake_env(), nullptr, rec.wake_context, nullptr);
  complete(0);
  EXPECT_EQ(rec.resolved, 1);
  EXPECT_EQ(pull(cursor), Pulled::kEntries);
  EXPECT_EQ(rec.works_made, 1);
  EXPECT_EQ(pull(cursor), Pulled::kWait);
  EXPECT_EQ(rec.works_made, 2);
  run_on_worker(1);
  EXPECT_EQ(ready_counts(cursor->iteration), std::vector<uint32_t>{kSharedTrip});
  complete(1);
  cursor_finalize(fake_env(), cursor, nullptr);
}

// On a directory slow to list, the deadlines cut the trips however much room is left: the first
// chunk is handed over once its time is up, with at least one entry however late that is, and a trip
// ends once its own time is, ring full or not. Every trip after a cut goes on just where it stopped,
// through the stream or with getdents64, so the listing holds every name once.
TEST_F(TripTest, DeadlinesCutASlowListingWithoutLosingAnEntry) {
  std::vector<std::string> expected;
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    expected.push_back(entry.path().filename());
  std::sort(expected.begin(), expected.end());
  struct Case {
    const char* what;
    int64_t step;  // time gone at each look at the clock
  };
  for (const Case& c : {Case{"slow", kFirstChunkNs / 4}, Case{"every look late", kTripBudgetNs}}) {
    for (const bool raw : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (raw ? ", getdents64" : ", readdir"));
      rec = Recorder{};  // entries made through Node-API: every name made is recorded
      clock_step = c.step;
      Cursor* cursor = iterating_cursor(false);
      if (raw) cursor->iteration->raw = new_raw(*cursor);
      EXPECT_EQ(pull(cursor), Pulled::kWait);
      run_on_worker(0);
      const std::vector<uint32_t> counts = ready_counts(cursor->iteration);
      ASSERT_FALSE(counts.empty());
      EXPECT_GE(counts[0], 1u) << "first chunk handed over empty";
      // The clock is looked at after each of the first chunk's entries.
      EXPECT_LE(int64_t{counts[0]}, std::max<int64_t>(1, kFirstChunkNs / c.step))
          << "first chunk not cut at its deadline";
      EXPECT_LT(counts.size(), size_t{kRingChunks}) << "trip not ended at its deadline";
      complete(0);
      // The rest of the listing, each trip run as soon as it goes out.
      for (size_t ran = 1;;) {
        ran = run_trips_from(ran);
        const Pulled pulled = pull(cursor);
        ASSERT_NE(pulled, Pulled::kThrown);
        if (pulled == Pulled::kDone) break;
        ASSERT_LT(ran, 2 * expected.size()) << "listing does not end";
      }
      EXPECT_GT(rec.works_made, 2) << "listing not cut into several trips";
      std::vector<std::string> names = rec.strings;
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, expected);
      cursor_finalize(fake_env(), cursor, nullptr);
    }
  }
}

// Collected or ended while a trip is on the worker: the stream stays open under it and is closed,
// with everything else, by the trip's completion, whatever its status.
TEST_F(TripTest, FinalizedOrEndedDuringATripReleasesOnItsReturn) {
  for (const bool finalize : {true, false}) {
    for (const napi_status status : {napi_ok, napi_cancelled}) {
      SCOPED_TRACE(std::string(finalize ? "finalized" : "ended") +
                   (status == napi_ok ? ", ran" : ", cancelled"));
      rec = Recorder{};
      rec.has_builder = true;
      Cursor* cursor = iterating_cursor(false);
      const int fd = dirfd(cursor->stream);
      ASSERT_TRUE(queue_trip(fake_env(), cursor, fake_receiver()));
      if (finalize) {
        cursor_finalize(fake_env(), cursor, nullptr);
        EXPECT_EQ(rec.references_deleted, 1);
      } else {
        end_iteration(fake_env(), cursor);
        EXPECT_EQ(cursor->closed, 1);
      }
      EXPECT_TRUE(fd_open(fd)) << "stream closed under the worker";
      if (status == napi_ok) run_on_worker(0);
      complete(0, status);
      EXPECT_FALSE(fd_open(fd)) << "stream left open after the trip's return";
      EXPECT_EQ(rec.works_deleted, 1);
      EXPECT_EQ(rec.references_deleted, 1) << "reference deleted twice, or never";
      if (!finalize) {
        EXPECT_EQ(cursor->iteration, nullptr);
        cursor_finalize(fake_env(), cursor, nullptr);
      }
    }
  }
}

}  // namespace
