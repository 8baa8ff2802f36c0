// Web process extension of test builds only: gives the page's main world
// `__qvTestMemory(collect)`, which runs a full, synchronous JavaScript collection when
// asked and answers the engine's heap figures as JSON text. Memory read after it no
// longer swings with the collector's timing, and the heap's own share can be told
// apart from the renderer's. The application loads it only in a window driven by
// automation; its own build has neither this file nor the code that loads it.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string>

// Exported by JavaScriptCore without a public header.
extern "C" {
JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);
JS_EXPORT JSObjectRef JSGetMemoryUsageStatistics(JSContextRef ctx);
}

namespace {

WebKitWebExtension* g_extension = nullptr;

std::string to_utf8(JSStringRef text) {
  std::string out(JSStringGetMaximumUTF8CStringSize(text), '\0');
  out.resize(JSStringGetUTF8CString(text, out.data(), out.size()) - 1);
  return out;
}

/// The function's body; the page's id comes as the callback's data.
char* memory_figures(gboolean collect, gpointer page_id) {
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, reinterpret_cast<std::uintptr_t>(page_id));
  if (page == nullptr) return g_strdup("null");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef ctx = webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (collect) JSSynchronousGarbageCollectForDebugging(ctx);
  JSObjectRef figures = JSGetMemoryUsageStatistics(ctx);
  JSStringRef json = JSValueCreateJSONString(ctx, figures, 0, nullptr);
  if (json == nullptr) return g_strdup("null");
  std::string text = to_utf8(json);
  JSStringRelease(json);
  return g_strdup(text.c_str());
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  auto page_id = reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(webkit_web_page_get_id(page)));
  JSCValue* fn = jsc_value_new_function(js, "__qvTestMemory", G_CALLBACK(memory_figures), page_id, nullptr,
                                        G_TYPE_STRING, 1, G_TYPE_BOOLEAN);
  JSCValue* global = jsc_context_get_global_object(js);
  jsc_value_object_set_property(global, "__qvTestMemory", fn);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(js);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
