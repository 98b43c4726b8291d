#include "config.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "json_read.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace host {

namespace {

constexpr size_t kMaxConfigFile = 1048576;

std::string systemReason(int err) { return std::strerror(err); }

std::string reportedExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  path.resize(static_cast<size_t>(n));
  return path;
#endif
}

Result<std::string> startDirectory() {
  std::unique_ptr<char, decltype(&free)> cwd(::getcwd(nullptr, 0), &free);
  if (!cwd) return Failure{"getcwd: " + systemReason(errno)};
  return std::string(cwd.get());
}

// Every link resolved; the path as given when that is impossible.
std::string resolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(::realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : path;
}

// Only a small regular file is read: opened without blocking (a FIFO would wait for a writer for
// ever), and refused before reading when larger than the limit (a device or a huge file would be
// read until memory runs out).
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Failure{"open " + path + ": " + systemReason(errno)};
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  auto failure = [&](const std::string& reason) { return Failure{"read " + path + ": " + reason}; };
  auto tooLarge = [&] { return failure("larger than " + std::to_string(kMaxConfigFile) + " bytes"); };
  struct stat st;
  if (::fstat(fd, &st) != 0) return failure(systemReason(errno));
  // A directory keeps the reason reading it gives.
  if (S_ISDIR(st.st_mode)) return failure(systemReason(EISDIR));
  if (!S_ISREG(st.st_mode)) return failure("not a regular file");
  if (st.st_size > static_cast<off_t>(kMaxConfigFile)) return tooLarge();
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      // The file may have grown since it was measured.
      if (static_cast<size_t>(n) > kMaxConfigFile - data.size()) return tooLarge();
      data.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return failure(systemReason(errno));
    }
  }
  return data;
}

}  // namespace

ProcessFacts captureProcessFacts() {
  ProcessFacts facts;
  facts.exePath = reportedExecutablePath();
  facts.startDir = startDirectory();
  return facts;
}

Result<std::string> basePath(const std::vector<std::string>& args, const ProcessFacts& facts) {
  if (!args.empty() && !args[0].empty() && args[0][0] == '/') return args[0];

  Result<std::string> lookup = Failure{"cannot find executable path"};
  const std::string& exe = facts.exePath;
  if (exe.empty()) {
    // lookup stays failed
  } else if (exe[0] == '/') {
    lookup = exe;
  } else if (!facts.startDir.ok()) {
    lookup = Failure{facts.startDir.error()};
  } else {
    std::string_view rel = exe;
    if (rel.size() > 2 && rel.starts_with("./")) rel.remove_prefix(2);
    lookup = facts.startDir.value() + "/" + std::string(rel);
  }

  if (lookup.ok() || args.empty()) return lookup;
  return args[0];
}

Result<std::string> configPath(const std::vector<std::string>& args, const ProcessFacts& facts) {
  Result<std::string> base = basePath(args, facts);
  if (!base.ok()) return base;
  return resolveLinks(base.value()) + ".json";
}

Result<config> loadConfig(const std::vector<std::string>& args, const ProcessFacts& facts) {
  Result<std::string> path = configPath(args, facts);
  if (!path.ok()) return Failure{path.error()};
  Result<std::string> text = readWholeFile(path.value());
  if (!text.ok()) return Failure{text.error()};
  Result<config> cfg = decodeConfig(text.value());
  if (!cfg.ok()) return cfg;
  if (cfg.value().Port <= 0 || cfg.value().Secret.empty()) return Failure{"config is incomplete"};
  return cfg;
}

}  // namespace host
