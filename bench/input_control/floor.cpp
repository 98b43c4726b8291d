// The floor for input_control's injection calls: each function reads the same fields of the same
// payload with the same Node-API getters and buffer sizes as its counterpart, then returns. Whatever
// an injection call costs beyond this is validation, the name tables and building the event.

#include <node_api.h>

#include <cstdint>

namespace {

// Passing argc as 1 caps what is copied, so extra arguments are dropped. With no argument,
// Node-API fills arg with undefined.
napi_value payload_of(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr);
  return arg;
}

// The size includes the terminating NUL, so a 16-byte buffer takes at most 15 bytes of text. A
// longer string is cut without an error, which bounds the copying cost.
void read_string(napi_env env, napi_value object, const char* name, char* buf, size_t size) {
  napi_value v;
  size_t copied;
  napi_get_named_property(env, object, name, &v);
  napi_get_value_string_utf8(env, v, buf, size, &copied);
}

void read_double(napi_env env, napi_value object, const char* name) {
  napi_value v;
  double d;
  napi_get_named_property(env, object, name, &v);
  napi_get_value_double(env, v, &d);
}

// The conversion drops a number's fraction, so 7.9 reads as 7, and turns NaN and the infinities
// into 0.
void read_int64(napi_env env, napi_value object, const char* name) {
  napi_value v;
  int64_t i;
  napi_get_named_property(env, object, name, &v);
  napi_get_value_int64(env, v, &i);
}

napi_value done(napi_env env) {
  napi_value u;
  napi_get_undefined(env, &u);
  return u;
}

napi_value ReadMouse(napi_env env, napi_callback_info info) {
  napi_value p = payload_of(env, info);
  char type[16], button[16];
  read_string(env, p, "type", type, sizeof type);
  read_string(env, p, "button", button, sizeof button);
  read_double(env, p, "x");
  read_double(env, p, "y");
  read_int64(env, p, "userData");
  return done(env);
}

// The fields are fetched in the order InjectScroll fetches them, with no range test on the values.
napi_value ReadScroll(napi_env env, napi_callback_info info) {
  napi_value p = payload_of(env, info);
  read_double(env, p, "x");
  read_double(env, p, "y");
  read_double(env, p, "deltaX");
  read_double(env, p, "deltaY");
  read_int64(env, p, "userData");
  return done(env);
}

napi_value ReadKey(napi_env env, napi_callback_info info) {
  napi_value p = payload_of(env, info);
  // Room for 64 bytes of key name and the NUL, the same as kKeyNameCap + 1 in input_control.cpp.
  char key[65];
  read_string(env, p, "key", key, sizeof key);
  napi_value v;
  bool down;
  napi_get_named_property(env, p, "down", &v);
  napi_get_value_bool(env, v, &down);
  read_int64(env, p, "userData");
  // Fetched after userData, as InjectKey does.
  napi_value modifiers;
  bool is_array = false;
  napi_get_named_property(env, p, "modifiers", &modifiers);
  napi_is_array(env, modifiers, &is_array);
  // An absent modifiers field reads as undefined, which is not an array, so such a call pays for
  // the lookup and the type test alone.
  if (is_array) {
    uint32_t n = 0;
    napi_get_array_length(env, modifiers, &n);
    // The cost grows with the array: three modifiers mean three element fetches and three string
    // copies, each into the same size of buffer as the key.
    for (uint32_t i = 0; i < n; ++i) {
      napi_value e;
      char name[65];
      size_t copied;
      napi_get_element(env, modifiers, i, &e);
      napi_get_value_string_utf8(env, e, name, sizeof name, &copied);
    }
  }
  return done(env);
}

napi_value ReadUnicode(napi_env env, napi_callback_info info) {
  napi_value p = payload_of(env, info);
  // This is 10240 bytes of text plus the NUL, held on the stack like its counterpart, so neither
  // side pays for a heap allocation.
  char text[10241];
  read_string(env, p, "text", text, sizeof text);
  read_int64(env, p, "userData");
  return done(env);
}

}  // namespace

// Node looks this symbol up by its exact name to learn which Node-API version the module expects,
// so it needs C linkage and must be exported.
extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  const struct {
    const char* name;
    napi_callback cb;
  } fns[] = {{"readMouse", ReadMouse},
             {"readScroll", ReadScroll},
             {"readKey", ReadKey},
             {"readUnicode", ReadUnicode}};
  // Each name serves both as the function's own name and as the property that scripts call it by.
  for (const auto& f : fns) {
    napi_value fn;
    napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.cb, nullptr, &fn);
    napi_set_named_property(env, exports, f.name, fn);
  }
  return exports;
}
