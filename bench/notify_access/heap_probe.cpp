// heap_probe.node: malloc's bytes in use (small blocks and mapped ones), and a trim that hands free
// memory back to the system so that the resident size shows what is really held. mallinfo2 counts
// the main arena only, so run.mjs runs with MALLOC_ARENA_MAX=1.
#include <malloc.h>
#include <node_api.h>

namespace {

napi_value InUse(napi_env env, napi_callback_info /*info*/) {
  struct mallinfo2 info = mallinfo2();
  napi_value result = nullptr;
  napi_create_double(env, static_cast<double>(info.uordblks + info.hblkhd), &result);
  return result;
}

napi_value Trim(napi_env /*env*/, napi_callback_info /*info*/) {
  malloc_trim(0);
  return nullptr;
}

}  // namespace

NAPI_MODULE_INIT() {
  napi_value function = nullptr;
  napi_create_function(env, "inUse", NAPI_AUTO_LENGTH, InUse, nullptr, &function);
  napi_set_named_property(env, exports, "inUse", function);
  napi_create_function(env, "trim", NAPI_AUTO_LENGTH, Trim, nullptr, &function);
  napi_set_named_property(env, exports, "trim", function);
  return exports;
}
