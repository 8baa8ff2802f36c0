/*
 * Carries answers, events and channel messages from C++ to the page, and holds the script that
 * gives the page its side of the bridge. Responders, emitters and channels turn their values into
 * JavaScript and post them to a shared PageSink, which runs them on the main thread in the web
 * view. Bytes are charged to a budget when posted and given back when WebKit has finished or the
 * job is dropped. Answers and channel messages are tied to the document that was current when
 * their object was made, so a newly loaded page does not receive them.
 */
#include "app/bridge.h"

#include <optional>

#include "app/script_text.h"
#include "app/test_hooks.h"

namespace quorvelin::app {

using lib::Json;

PageSink::PageSink(WebKitWebView* view) : view_(view) {}

// Outlives the posted job until WebKit reports the script evaluated; `finish` is the
// call's own finishing function (a script's or a function call's).
struct Evaluating {
  std::shared_ptr<PageSink> sink;
  std::size_t size = 0;
  // Must match the call that started the evaluation, as WebKit pairs each with its own finish
  // function. The default fits plain scripts; the channel path sets the other.
  JSCValue* (*finish)(WebKitWebView*, GAsyncResult*, GError**) = webkit_web_view_evaluate_javascript_finish;
};

// A script to evaluate, or (with `channel_id`) a channel's text to hand to the bridge.
struct Posted {
  // Keeps the sink alive while the job is queued, even if its other owners have let go.
  std::shared_ptr<PageSink> sink;
  std::string script;
  std::size_t size = 0;
  std::optional<std::string> channel_id;
  // The document it was meant for; none for what any document may take (events).
  std::optional<std::uint64_t> document;
  // Set once the page was handed the script: its evaluation gives the bytes back.
  bool evaluating = false;
};

namespace {
// One body for every channel message, so the page compiles it once.
constexpr const char* kChannelTextCall = "window.__QV__&&window.__QV__._channelText(id,text)";
}  // namespace

void PageSink::post(std::string script, bool wait) {
  if (!attached()) return;
  // Taken before the move, after which the string's size can no longer be relied on.
  const std::size_t size = script.size();
  enqueue(new Posted{shared_from_this(), std::move(script), size, std::nullopt, std::nullopt}, wait);
}

void PageSink::post_to(std::uint64_t for_document, std::string script, bool wait) {
  // Spares the work for a page that is already gone. The document can still change while the job
  // is queued, so run_on_main checks again.
  if (!attached() || document() != for_document) return;
  const std::size_t size = script.size();
  enqueue(new Posted{shared_from_this(), std::move(script), size, std::nullopt, for_document}, wait);
}

void PageSink::post_channel_text(std::uint64_t for_document, std::string id, std::string text) {
  if (!attached() || document() != for_document) return;
  const std::size_t size = text.size();
  enqueue(new Posted{shared_from_this(), std::move(text), size, std::move(id), for_document}, true);
}

void PageSink::enqueue(Posted* job, bool wait) {
  // The main thread must not wait for the budget: it runs the jobs and completions that give bytes
  // back, so it would wait for itself. There, and for posts that do not ask to wait, the bytes are
  // charged at once.
  if (wait && !g_main_context_is_owner(g_main_context_default())) {
    budget_.acquire(job->size);
    // The page may have been detached during the wait. The job has not been handed to GLib yet, so
    // it is freed here.
    if (!attached()) {
      delete job;
      return;
    }
  } else {
    budget_.add(job->size);
  }
  // On the main thread this runs the job at once, so such a post can overtake jobs queued by other
  // threads. The last argument is called when GLib is done with the job, whether the page took it
  // or not.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &PageSink::run_on_main, job, [](gpointer p) {
    auto* posted = static_cast<Posted*>(p);
    // A dropped job returns its bytes here; one handed to WebKit returns them in evaluated(). The
    // flag keeps them from being released twice.
    if (!posted->evaluating) posted->sink->budget_.release(posted->size);
    delete posted;
  });
}

// Returns G_SOURCE_REMOVE on every path, as a job must run once.
gboolean PageSink::run_on_main(gpointer data) {
  auto* job = static_cast<Posted*>(data);
  PageSink& sink = *job->sink;
  if (!sink.attached() || sink.view_ == nullptr) return G_SOURCE_REMOVE;
  if (job->document && *job->document != sink.document()) return G_SOURCE_REMOVE;
  if (sink.observer) sink.observer(job->script);
  // Set before the evaluation starts, as from here on the Evaluating object answers for the bytes.
  job->evaluating = true;
  if (job->channel_id) {
    // The text goes as a function argument and not as part of a script, so it needs no escaping.
    // g_variant_new_string wants valid UTF-8 ending in NUL, which send_text checks before it takes
    // this path.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "id", g_variant_new_string(job->channel_id->c_str()));
    g_variant_dict_insert_value(&args, "text", g_variant_new_string(job->script.c_str()));
    webkit_web_view_call_async_javascript_function(sink.view_, kChannelTextCall, -1, g_variant_dict_end(&args),
                                                   nullptr, nullptr, nullptr, &PageSink::evaluated,
                                                   new Evaluating{job->sink, job->size,
                                                                  webkit_web_view_call_async_javascript_function_finish});
  } else {
    webkit_web_view_evaluate_javascript(sink.view_, job->script.data(), static_cast<gssize>(job->script.size()),
                                        nullptr, nullptr, nullptr, &PageSink::evaluated,
                                        new Evaluating{job->sink, job->size});
  }
  return G_SOURCE_REMOVE;
}


// Runs for failed evaluations as well. The script's value and error are freed unread, since nobody
// waits for them, but the bytes must go back either way or later senders would find the budget
// used up.
void PageSink::evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluating> done(static_cast<Evaluating*>(data));
  GError* error = nullptr;
  if (JSCValue* value = done->finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  done->sink->budget_.release(done->size);
}

// Cleared before the budget is closed, so a sender that wakes from its wait finds the sink
// detached and drops its job. run_on_main reads view_ without a lock, so this belongs on the main
// thread.
void PageSink::detach() {
  attached_ = false;
  view_ = nullptr;
  budget_.close();
}

namespace {
// U+2028 and U+2029 end a line inside a script literal; the JSON text is otherwise
// copied in runs between them.
void append_js_literal(std::string& out, std::string_view json_text) {
  std::size_t run = 0;
  for (std::size_t at = json_text.find('\xE2'); at != std::string_view::npos; at = json_text.find('\xE2', at + 1)) {
    const std::string_view rest = json_text.substr(at);
    const bool line = rest.starts_with("\xE2\x80\xA8");
    // Other characters share the lead byte E2, an em dash for one; they stay in the current run.
    if (!line && !rest.starts_with("\xE2\x80\xA9")) continue;
    out.append(json_text.data() + run, at - run);
    out += line ? "\\u2028" : "\\u2029";
    // Both separators are three bytes long. In a seven-byte text with quotes at 0 and 6 and a
    // separator at bytes 2 to 4, bytes 0 and 1 are copied, the escape is written, run becomes 5,
    // and the last append copies bytes 5 and 6.
    run = at + 3;
    at += 2;
  }
  out.append(json_text.data() + run, json_text.size() - run);
}
}  // namespace

std::string js_literal(const std::string& json_text) {
  std::string out;
  out.reserve(json_text.size());
  append_js_literal(out, json_text);
  return out;
}

namespace {
// Replaces invalid UTF-8 instead of throwing, so a bad byte in an error or event cannot keep it
// from the page.
std::string dump_safe(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

class PageResponder : public lib::CallResponder {
 public:
  PageResponder(std::shared_ptr<PageSink> sink, std::string id, std::string command)
      : sink_(std::move(sink)), document_(sink_->document()), id_(std::move(id)), command_(std::move(command)) {}
  void resolve(const std::string& result) override { answer(true, result); }
  void reject(const std::string& error) override { answer(false, error); }
  // The other two take JSON text already; plain text is first made a JSON string.
  void reject_text(const std::string& text) override { answer(false, dump_safe(Json(text))); }

 private:
  void answer(bool ok, const std::string& value) {
    // Parses the whole answer again, so it is done only when tracing. Text that does not parse
    // gives a discarded value rather than an exception.
    if (test_hooks::tracing()) {
      test_hooks::trace({{"kind", "answer"}, {"cmd", command_}, {"ok", ok},
                         {"value", Json::parse(value, nullptr, false)}});
    }
    // The id is inserted as raw JSON text. The page keys its pending calls by number, so 7 finds
    // its call where a quoted "7" would not: _answer(7,true,null,"sessions_close").
    sink_->post_to(document_, "window.__QV__&&window.__QV__._answer(" + id_ + "," + (ok ? "true" : "false") + "," +
                                  js_literal(value) + "," + dump_safe(Json(command_)) + ")");
  }
  std::shared_ptr<PageSink> sink_;
  // Initialized from sink_, which must stay declared before it. A page loaded later counts its ids
  // from 1 again, so without this an old answer could settle a new call.
  std::uint64_t document_;
  std::string id_;
  std::string command_;
};

class PageEvents : public lib::EventEmitter {
 public:
  explicit PageEvents(std::shared_ptr<PageSink> sink) : sink_(std::move(sink)) {}
  void emit(std::string_view event, const Json& payload) override {
    test_hooks::trace({{"kind", "event"}, {"event", std::string(event)}, {"payload", payload}});
    // Posted without a document, so whichever page is current when the job runs receives the
    // event.
    sink_->post("window.__QV__&&window.__QV__._event(" + dump_safe(Json(std::string(event))) + "," +
                js_literal(dump_safe(payload)) + ")");
  }

 private:
  std::shared_ptr<PageSink> sink_;
};

class PageChannel : public lib::Channel {
 public:
  PageChannel(std::string id, std::shared_ptr<PageSink> sink)
      : id_(std::move(id)), sink_(std::move(sink)), document_(sink_->document()) {}
  const std::string& id() const override { return id_; }
  bool send(const Json& message) override {
    if (!open()) return false;
    sink_->post_to(document_,
                   "window.__QV__&&window.__QV__._channel(" + dump_safe(Json(id_)) + "," +
                       js_literal(dump_safe(message)) + ")",
                   true);
    // Asked again because the wait for the budget may have been long. True means that the document
    // was still there after posting, not that the page has handled the message.
    return open();
  }
  bool send_text(std::string message_json) override {
    if (!open()) return false;
    // A string argument must be UTF-8 without NUL; anything else goes as a script literal.
    if (g_utf8_validate_len(message_json.data(), message_json.size(), nullptr) &&
        g_utf8_validate(id_.data(), static_cast<gssize>(id_.size()), nullptr)) {
      // The page parses this text itself, or hands it on unparsed if the channel was opened for
      // text.
      sink_->post_channel_text(document_, id_, std::move(message_json));
      return open();
    }
    std::string script;
    // The fixed pieces come to 52 characters, so 64 spare bytes also cover the quotes; escaping
    // may still make the string grow.
    script.reserve(message_json.size() + id_.size() + 64);
    script += "window.__QV__&&window.__QV__._channel(";
    script += dump_safe(Json(id_));
    script.push_back(',');
    script += "JSON.parse(";
    append_js_string(script, message_json);
    script += "))";
    sink_->post_to(document_, std::move(script), true);
    return open();
  }

 private:
  // A channel whose document is gone has no reader: the sender is told, and stops.
  bool open() const { return sink_->attached() && sink_->document() == document_; }
  std::string id_;
  std::shared_ptr<PageSink> sink_;
  std::uint64_t document_;
};

class PageChannels : public lib::ChannelFactory {
 public:
  explicit PageChannels(std::shared_ptr<PageSink> sink) : sink_(std::move(sink)) {}
  // The channel is bound to the document current at this moment, not to the one current when the
  // factory was made.
  std::shared_ptr<lib::Channel> open(const std::string& id) override {
    return std::make_shared<PageChannel>(id, sink_);
  }

 private:
  std::shared_ptr<PageSink> sink_;
};
}  // namespace

// The id must be valid JSON text, since it is placed in the script without quoting.
std::shared_ptr<lib::CallResponder> make_page_responder(std::shared_ptr<PageSink> sink, std::string id_json,
                                                        std::string command) {
  return std::make_shared<PageResponder>(std::move(sink), std::move(id_json), std::move(command));
}
std::shared_ptr<lib::EventEmitter> make_page_events(std::shared_ptr<PageSink> sink) {
  return std::make_shared<PageEvents>(std::move(sink));
}
std::shared_ptr<lib::ChannelFactory> make_page_channels(std::shared_ptr<PageSink> sink) {
  return std::make_shared<PageChannels>(std::move(sink));
}

// Gives the page a frozen __QV__ object; a second run in the same document returns at once. Calls
// and channels draw ids from one counter, calls as numbers and channels as strings. An answer
// removes its pending entry before settling it, so a repeated or unknown id is ignored. A channel
// passed among the arguments serializes as "__CHANNEL__:" and its id.
const char* bridge_script() {
  // Event callbacks are called from a copy of the set, so one may unsubscribe during delivery, and
  // one that throws is logged without stopping the rest.
  return R"JS((() => {
  if (window.__QV__) return;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let next = 1;
  const post = (message) => window.webkit.messageHandlers.qv.postMessage(JSON.stringify(message));
  const qv = {
    invoke(cmd, args) {
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        post({ id, cmd, args: args === undefined ? {} : args });
      });
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event).delete(callback);
    },
    channel(onmessage, options) {
      const id = String(next++);
      channels.set(id, { onmessage, text: !!(options && options.text) });
      return { id, toJSON: () => '__CHANNEL__:' + id, close: () => channels.delete(id) };
    },
    _answer(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
    _event(event, payload) {
      for (const callback of Array.from(listeners.get(event) || [])) {
        try { callback({ event, payload }); } catch (e) { console.error(e); }
      }
    },
    _channel(id, message) {
      const c = channels.get(id);
      if (c) c.onmessage(message);
    },
    _channelText(id, text) {
      const c = channels.get(id);
      if (c) c.onmessage(c.text ? text : JSON.parse(text));
    },
  };
  Object.defineProperty(window, '__QV__', { value: Object.freeze(qv), writable: false, configurable: false });
})();)JS";
}

}  // namespace quorvelin::app
