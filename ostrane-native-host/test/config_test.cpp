#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "config.h"

namespace host {
namespace {

namespace fs = std::filesystem;

ProcessFacts facts(std::string exe, Result<std::string> start = std::string("/start")) {
  ProcessFacts f;
  f.exePath = std::move(exe);
  f.startDir = std::move(start);
  return f;
}

TEST(BasePath, Rules) {
  const Failure noStart{"getcwd: No such file or directory"};
  struct Case {
    std::vector<std::string> args;
    ProcessFacts facts;
    std::string want;  // path, or "!" + failure text
  } cases[] = {
      {{"/abs/host"}, facts("/ignored"), "/abs/host"},
      {{"/abs/host"}, facts(""), "/abs/host"},
      {{"host"}, facts("/real/bin/host"), "/real/bin/host"},
      {{"./rel"}, facts("./bin/host"), "/start/bin/host"},
      {{"x"}, facts("bin/host"), "/start/bin/host"},
      {{"x"}, facts("./"), "/start/./"},  // "./" alone is not longer than two characters
      {{"x"}, facts("./a"), "/start/a"},
      {{}, facts("/real/host"), "/real/host"},
      {{}, facts(""), "!cannot find executable path"},
      {{}, facts("rel", noStart), "!getcwd: No such file or directory"},
      {{"rel/host"}, facts(""), "rel/host"},
      {{"rel/host"}, facts("rel", noStart), "rel/host"},
      {{""}, facts("/real/host"), "/real/host"},
      {{""}, facts(""), ""},
  };
  for (const auto& c : cases) {
    Result<std::string> got = basePath(c.args, c.facts);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.ok()) << c.want;
      EXPECT_EQ(got.error(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.ok()) << c.want << ": " << got.error();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "real");
    fs::create_directories(dir_ / "links");
    exe_ = dir_ / "real" / "host";
    std::ofstream(exe_) << "#!";
    fs::create_symlink(exe_, dir_ / "links" / "host");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(exe_.string() + ".json", std::ios::binary) << text; }
  Result<config> load() { return loadConfig({exe_.string()}, facts("")); }

  fs::path dir_;
  fs::path exe_;
};

TEST_F(ConfigFiles, SymlinkedExecutableReadsTheFileBesideTheRealOne) {
  write(R"({"port":4100,"secret":"s"})");
  Result<std::string> path = configPath({(dir_ / "links" / "host").string()}, facts(""));
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value(), fs::canonical(exe_).string() + ".json");
}

TEST_F(ConfigFiles, UnresolvablePathIsKeptAsGiven) {
  Result<std::string> path = configPath({(dir_ / "missing" / "host").string()}, facts(""));
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value(), (dir_ / "missing" / "host").string() + ".json");
}

TEST_F(ConfigFiles, Contents) {
  struct Case {
    std::string text;
    std::string error;  // empty: valid
    int64_t port = 0;
    std::string secret, flavor;
  } cases[] = {
      {R"({"port":4100,"secret":"s3"})", "", 4100, "s3", ""},
      {R"({"PORT":70000,"Secret":"x","FLAVOR":"beta","extra":[1,{"a":null}]})", "", 70000, "x", "beta"},
      {R"({"port":1,"secret":"a","flavor":""})", "", 1, "a", ""},
      {"null", "config is incomplete"},
      {R"({"port":0,"secret":"s"})", "config is incomplete"},
      {R"({"port":-5,"secret":"s"})", "config is incomplete"},
      {R"({"port":5,"secret":""})", "config is incomplete"},
      {R"({"port":5,"secret":null})", "config is incomplete"},
      {R"({"secret":"s"})", "config is incomplete"},
  };
  for (const auto& c : cases) {
    write(c.text);
    Result<config> got = load();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
      EXPECT_EQ(got.value().Port, c.port);
      EXPECT_EQ(got.value().Secret, c.secret);
      EXPECT_EQ(got.value().Flavor, c.flavor);
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST_F(ConfigFiles, DecodingFailuresAreNotIncomplete) {
  for (const char* text : {"", "[]", R"({"port":"4100","secret":"s"})", R"({"port":4100.0,"secret":"s"})",
                           R"({"port":1e3,"secret":"s"})", R"({"port":1,"secret":7})", "{} x"}) {
    write(text);
    Result<config> got = load();
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_NE(got.error(), "config is incomplete") << text;
    EXPECT_FALSE(got.error().empty());
  }
}

TEST_F(ConfigFiles, MissingFileNamesOperationPathAndReason) {
  Result<config> got = load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "open " + fs::canonical(exe_).string() + ".json: No such file or directory");
}

// Whatever lies at the path, loading answers at once and reads no more than 1 MiB.
TEST_F(ConfigFiles, OnlyASmallRegularFileIsRead) {
  const std::string path = fs::canonical(exe_).string() + ".json";
  const std::string incomplete = R"({"port":0,"secret":"s"})";
  const std::string notRegular = "read " + path + ": not a regular file";
  const std::string tooLarge = "read " + path + ": larger than 1048576 bytes";
  auto sized = [&](size_t size) { write(incomplete + std::string(size - incomplete.size(), ' ')); };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, notRegular},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, notRegular},
      {"a directory", [&] { fs::create_directory(path); }, "read " + path + ": Is a directory"},
      {"a sparse 2 GiB file",
       [&] {
         write("");
         fs::resize_file(path, uint64_t{1} << 31);
       },
       tooLarge},
      {"1 MiB and one byte", [&] { sized(1048577); }, tooLarge},
      {"exactly 1 MiB, read whole", [&] { sized(1048576); }, "config is incomplete"},
  };
  for (const auto& c : cases) {
    fs::remove_all(path);
    c.make();
    Result<config> got = load();
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace host
