// The module entry points as the runtime finds them: loaded like the runtime loads the addon, without
// running registration, since that needs a live Node-API environment. Every import is bound at once,
// as macOS does whatever the flag, against the stand-ins of node_api_stub.cpp.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(InputControlEntry, DeclaresNodeApiVersion8AndExportsRegistration) {
  void* handle = dlopen(INPUT_CONTROL_ADDON_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto version = reinterpret_cast<int32_t (*)()>(dlsym(handle, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 8);
  EXPECT_NE(dlsym(handle, "napi_register_module_v1"), nullptr);
  dlclose(handle);
}

}  // namespace
