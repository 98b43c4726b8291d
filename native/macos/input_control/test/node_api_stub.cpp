// Stand-ins for the Node-API functions the addon imports, exported from the test binary so that the
// dynamic loader can bind every import of the addon when the test opens it. On macOS it binds them
// all at load (chained fixups); the test asks the same of Linux (RTLD_NOW), so a name missing here
// fails on both systems. None is ever called: the test does not run registration.
//
// The list is what `nm -u` shows the addon importing from Node-API; only the names matter.
#include <cstdlib>

#define NODE_API_STUB(name) \
  extern "C" __attribute__((visibility("default"), used)) void name() { std::abort(); }

NODE_API_STUB(napi_create_function)
NODE_API_STUB(napi_create_int32)
NODE_API_STUB(napi_create_object)
NODE_API_STUB(napi_create_string_utf8)
NODE_API_STUB(napi_get_and_clear_last_exception)
NODE_API_STUB(napi_get_array_length)
NODE_API_STUB(napi_get_boolean)
NODE_API_STUB(napi_get_cb_info)
NODE_API_STUB(napi_get_element)
NODE_API_STUB(napi_get_named_property)
NODE_API_STUB(napi_get_null)
NODE_API_STUB(napi_get_undefined)
NODE_API_STUB(napi_get_value_bool)
NODE_API_STUB(napi_get_value_double)
NODE_API_STUB(napi_get_value_int64)
NODE_API_STUB(napi_get_value_string_utf8)
NODE_API_STUB(napi_is_array)
NODE_API_STUB(napi_is_exception_pending)
NODE_API_STUB(napi_set_named_property)
NODE_API_STUB(napi_throw_error)
NODE_API_STUB(napi_typeof)
