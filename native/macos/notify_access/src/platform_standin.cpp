// The platform on systems other than macOS. By default an unbundled process: no bundle
// identifier, so the core never reaches the notification centre. Tests configure it through the
// test-only module: a bundle identifier and whether it is an application's, the answers, exceptions,
// and when and on which thread the handlers run. It counts every touch of the centre.

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform.h"
#include "standin_control.h"

namespace notify_access {
namespace {

using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;

// Platform threads: a small pool that runs handlers when they fall due. The threads are never
// stopped; like the platform's own, they may outlive every environment.
class Dispatcher {
 public:
  void post(Task task, int delay_ms, int threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (started_ < threads) {
      std::thread([this] { run(); }).detach();
      ++started_;
    }
    queue_.emplace(Clock::now() + std::chrono::milliseconds(delay_ms), std::move(task));
    wake_.notify_one();
  }

  bool wait_idle(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return queue_.empty() && running_ == 0; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto due = queue_.begin()->first;
      if (due > Clock::now()) {
        wake_.wait_until(lock, due);
        continue;
      }
      Task task = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // Another task may be due as well.
      if (!queue_.empty()) {
        wake_.notify_one();
      }
      ++running_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) {
        idle_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::multimap<Clock::time_point, Task> queue_;  // equal times keep their order
  int started_ = 0;
  int running_ = 0;
};

struct State {
  std::mutex mutex;
  standin::Config config;
  standin::Counters counters;
  std::set<std::thread::id> delivery_threads;
  std::vector<Task> held;
  Dispatcher dispatcher;
};

// Never destroyed: platform threads may still run while the process exits.
State& state() {
  static State* instance = new State;
  return *instance;
}

standin::Config snapshot() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.config;
}

template <typename Change>
void record(Change change) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  change(s.counters);
}

// Hands the handler over to the platform as configured.
void accept(Task deliver, const standin::Config& config) {
  Task run = [deliver = std::move(deliver)] {
    {
      State& s = state();
      std::lock_guard<std::mutex> lock(s.mutex);
      ++s.counters.handler_runs;
      s.delivery_threads.insert(std::this_thread::get_id());
    }
    deliver();
  };
  for (int i = 0; i < config.repeat; ++i) {
    switch (config.delivery) {
      case standin::Delivery::thread:
        state().dispatcher.post(run, config.delay_ms, config.threads);
        break;
      case standin::Delivery::sync:
        run();
        break;
      case standin::Delivery::held: {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.held.push_back(run);
        break;
      }
      case standin::Delivery::never:
        break;
    }
  }
}

platform::Issued raised(const standin::Config& config) {
  return platform::Issued{true, config.exception_name};
}

// Issues one query: obtain the centre, send it the query, maybe raise on the way.
platform::Issued issue(const standin::Config& config, void (*count_query)(standin::Counters&), Task deliver) {
  record([](standin::Counters& c) { ++c.centre_obtained; });
  if (config.raise == standin::Raise::centre) {
    return raised(config);
  }
  record(count_query);
  if (config.raise == standin::Raise::query) {
    return raised(config);
  }
  accept(std::move(deliver), config);
  if (config.raise == standin::Raise::after_accept) {
    return raised(config);
  }
  return {};
}

}  // namespace

namespace platform {

bool main_bundle_has_identifier() {
  record([](standin::Counters& c) { ++c.bundle_checks; });
  return snapshot().bundle_identifier.has_value();
}

bool main_bundle_is_application() {
  record([](standin::Counters& c) { ++c.application_checks; });
  return snapshot().application_bundle;
}

std::optional<std::string> image_path_of(const void* address) {
  record([](standin::Counters& c) { ++c.image_lookups; });
  Dl_info info{};
  if (snapshot().fail_image_lookup || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  return std::string(info.dli_fname);
}

void keep_image_loaded(const std::string& path) {
  if (dlopen(path.c_str(), RTLD_LAZY | RTLD_NODELETE) != nullptr) {
    record([&](standin::Counters& c) {
      ++c.images_pinned;
      c.pinned_path = path;
    });
  }
}

Issued query_notification_settings(SettingsHandler handler) {
  standin::Config config = snapshot();
  std::optional<std::int64_t> status = config.authorization_status;
  return issue(
      config, [](standin::Counters& c) { ++c.settings_queries; },
      [handler = std::move(handler), status] { handler(status); });
}

Issued request_notification_authorization(std::uint64_t options, AuthorizationHandler handler) {
  standin::Config config = snapshot();
  record([&](standin::Counters& c) { c.last_options = options; });
  return issue(
      config, [](standin::Counters& c) { ++c.authorization_requests; },
      [handler = std::move(handler), config] {
        if (!config.error) {
          handler(config.granted, nullptr);
          return;
        }
        Error error{config.error_domain ? config.error_domain->c_str() : nullptr, config.error_code};
        handler(config.granted, &error);
      });
}

void tally(Tally what) {
  record([what](standin::Counters& c) {
    switch (what) {
      case Tally::record_made:
        ++c.records_made;
        ++c.records_live;
        break;
      case Tally::record_freed:
        --c.records_live;
        break;
      case Tally::message_made:
        ++c.messages_live;
        break;
      case Tally::message_freed:
        --c.messages_live;
        break;
      case Tally::completion_dropped:
        ++c.completions_dropped;
        break;
    }
  });
}

}  // namespace platform

namespace standin {

void reset(const Config& config) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config = config;
  Counters& c = s.counters;
  c.bundle_checks = c.application_checks = 0;
  c.centre_obtained = c.settings_queries = c.authorization_requests = 0;
  c.last_options = 0;
  c.handler_runs = c.delivery_threads = 0;
  s.delivery_threads.clear();
}

Counters counters() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  Counters c = s.counters;
  c.delivery_threads = static_cast<std::int64_t>(s.delivery_threads.size());
  return c;
}

std::size_t held_count() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.held.size();
}

std::size_t release_held(bool on_platform_thread, std::size_t count) {
  std::vector<Task> released;
  int threads = 0;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    count = std::min(count, s.held.size());
    released.assign(std::make_move_iterator(s.held.begin()), std::make_move_iterator(s.held.begin() + count));
    s.held.erase(s.held.begin(), s.held.begin() + count);
    threads = s.config.threads;
  }
  for (Task& task : released) {
    if (on_platform_thread) {
      state().dispatcher.post(std::move(task), 0, threads);
    } else {
      task();
    }
  }
  return released.size();
}

bool wait_idle(int timeout_ms) { return state().dispatcher.wait_idle(timeout_ms); }

}  // namespace standin
}  // namespace notify_access
