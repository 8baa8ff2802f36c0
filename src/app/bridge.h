// The bridge between the page and the core.
//
// The page posts {"id", "cmd", "args"} as JSON text to the script message handler
// "qv"; answers, events and channel messages go back as calls into the bridge
// script (`window.__QV__`), evaluated with webkit_web_view_evaluate_javascript on
// the GTK main thread. Workers hand their scripts over with g_main_context_invoke;
// a channel message waits while the scripts not yet evaluated by the page pass
// a byte budget, so a fast stream cannot pile up without bound behind a slow
// page. Answers and events never wait, nor does anything on the GTK thread.
//
// Thread safety: PageSink::post may be called from any thread; everything else
// here runs on the GTK main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/send_budget.h"
#include "base/dispatcher/transport.h"

namespace quorvelin::app {

struct Posted;

/// The page a script goes to; detached when the view is destroyed.
class PageSink : public std::enable_shared_from_this<PageSink> {
 public:
  explicit PageSink(WebKitWebView* view);
  /// Evaluates `script` in the page on the GTK thread; dropped once detached.
  /// With `wait`, a worker thread first waits for room in the budget.
  void post(std::string script, bool wait = false);
  /// Calls the bridge's `_channelText(id, text)` with `text` handed over as a string
  /// argument, not compiled into a script: a page of rows then costs the web process
  /// its text, not a script of its own to parse and keep. Waits as post does.
  void post_channel_text(std::uint64_t for_document, std::string id, std::string text);
  /// A new document is in the view (a load committed, e.g. after the web process
  /// died and the page was loaded again); GTK thread only. Answers and channel
  /// messages meant for an earlier document are dropped, since its call ids and
  /// channel ids now name other things.
  void new_document() { document_.fetch_add(1); }
  std::uint64_t document() const { return document_.load(); }
  /// As post, but dropped unless the view still shows document `for_document`.
  void post_to(std::uint64_t for_document, std::string script, bool wait = false);
  /// GTK thread only.
  void detach();
  bool attached() const { return attached_.load(); }
  /// Observes every script before it is evaluated (test trace); GTK thread.
  std::function<void(const std::string&)> observer;

 private:
  static gboolean run_on_main(gpointer data);
  static void evaluated(GObject* view, GAsyncResult* result, gpointer data);
  void enqueue(Posted* job, bool wait);
  WebKitWebView* view_;
  std::atomic<bool> attached_{true};
  std::atomic<std::uint64_t> document_{0};
  SendBudget budget_{kSendBudgetBytes};

 public:
  static constexpr std::size_t kSendBudgetBytes = 16u << 20;
};

/// The injected script that gives the page `__QV__.invoke`, `listen` and `channel`.
const char* bridge_script();

/// JSON text of a value as a JavaScript literal (U+2028/2029 escaped).
std::string js_literal(const std::string& json_text);

std::shared_ptr<lib::CallResponder> make_page_responder(std::shared_ptr<PageSink> sink, std::string id_json,
                                                        std::string command);
std::shared_ptr<lib::EventEmitter> make_page_events(std::shared_ptr<PageSink> sink);
std::shared_ptr<lib::ChannelFactory> make_page_channels(std::shared_ptr<PageSink> sink);

}  // namespace quorvelin::app
