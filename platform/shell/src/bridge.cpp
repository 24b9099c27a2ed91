// The page's bridge: its messages, native commands and replies, events and scripts to it.

#include <algorithm>
#include <memory>
#include <vector>

#include "bridge_scripts.hpp"
#include "core.hpp"

namespace orvalin::platform::shell {

using detail::AppCore;
using detail::BridgeTarget;
using detail::error_text;
using detail::GPtr;
using detail::on_main;
using detail::OpResult;
using detail::post_main;
using detail::slot_of;
using detail::WindowSlot;

namespace {

struct ReplyDeleter {
  void operator()(WebKitScriptMessageReply* r) const noexcept {
    webkit_script_message_reply_unref(r);
  }
};

// The contexts WebKit lent the messages whose replies are still to come. WebKit lets its
// shared context go after some seconds without a message and makes a new one for the next;
// a context torn down while a reply is outstanding, its own or another's, breaks the
// JavaScript engine's strings. So every lent context is kept until no reply is outstanding.
struct LentContexts {
  std::vector<GPtr<JSCContext>> held;
  std::size_t outstanding = 0;
};
// Main thread only; never destroyed, so that no VM is torn down among the static objects.
LentContexts& lent = *new LentContexts;

// A reply may only be answered on the main thread; it is kept until then, with the context
// of the message it answers, in which its value is made.
struct PendingReply {
  std::unique_ptr<WebKitScriptMessageReply, ReplyDeleter> reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCValue* message)
      : reply(webkit_script_message_reply_ref(r)), context(jsc_value_get_context(message)) {
    ORVALIN_ASSERT(App::on_main_thread(), "bridge messages arrive on the main thread");
    ++lent.outstanding;
    if (std::none_of(lent.held.begin(), lent.held.end(),
                     [&](const GPtr<JSCContext>& c) { return c.get() == context; }))
      lent.held.emplace_back(JSC_CONTEXT(g_object_ref(context)));
  }
  ~PendingReply() {
    ORVALIN_ASSERT(App::on_main_thread(), "replies are let go on the main thread");
    reply.reset();
    if (--lent.outstanding == 0) lent.held.clear();
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

// The reply object: {ok, value | error, ack?}, made in the context of the message it
// answers. A command's answer is often one long string (a whole conversation as JSON text):
// it goes as a string, not escaped once more into a reply text that the page would parse
// again, both on a main thread. An ack asks the page to confirm it got the reply before the
// action kept for after it runs.
void send_reply(const PendingReply& pending, bool ok, const json::Value& value,
                const std::string& error, std::uint64_t ack) {
  JSCContext* context = pending.context;
  GPtr<JSCValue> reply(jsc_value_new_object(context, nullptr, nullptr));
  const auto set = [&](const char* name, GPtr<JSCValue> member) {
    jsc_value_object_set_property(reply.get(), name, member.get());
  };
  set("ok", GPtr<JSCValue>(jsc_value_new_boolean(context, ok)));
  if (!ok) {
    set("error", GPtr<JSCValue>(jsc_value_new_string(context, error.c_str())));
  } else if (const std::string* text = value.get_ptr<const std::string*>();
             text != nullptr && g_utf8_validate_len(text->data(), text->size(), nullptr)) {
    set("value", GPtr<JSCValue>(jsc_value_new_string(context, text->c_str())));
  } else {
    // Text with a NUL or invalid UTF-8 takes the JSON road, which writes both safely.
    set("value", GPtr<JSCValue>(jsc_value_new_from_json(context, json::dump(value).c_str())));
  }
  if (ack != 0) set("ack", GPtr<JSCValue>(jsc_value_new_number(context, static_cast<double>(ack))));
  webkit_script_message_reply_return_value(pending.reply.get(), reply.get());
}

void reply_later(AppCore& core, std::shared_ptr<PendingReply> pending, CommandResult result,
                 std::function<void(App&)> after) {
  std::uint64_t ack = 0;
  if (after) {
    ack = core.next_ack++;
    core.acks.emplace(ack, std::move(after));
    // The page may be gone; the action still happens.
    std::weak_ptr<AppCore> weak = core.self;
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 5,
        [](gpointer data) -> gboolean {
          auto* info = static_cast<std::pair<std::weak_ptr<AppCore>, std::uint64_t>*>(data);
          if (auto c = info->first.lock()) {
            if (auto it = c->acks.find(info->second); it != c->acks.end()) {
              auto fn = std::move(it->second);
              c->acks.erase(it);
              App app = c->app();
              fn(app);
            }
          }
          return G_SOURCE_REMOVE;
        },
        new std::pair<std::weak_ptr<AppCore>, std::uint64_t>(weak, ack),
        [](gpointer data) {
          delete static_cast<std::pair<std::weak_ptr<AppCore>, std::uint64_t>*>(data);
        });
  }
  if (result)
    send_reply(*pending, true, *result, "", ack);
  else
    send_reply(*pending, false, nullptr, result.error(), ack);
}

void run_command(AppCore& core, const std::string& name, json::Value args,
                 std::shared_ptr<PendingReply> pending) {
  auto spec_it = core.commands.find(name);
  if (spec_it == core.commands.end()) {
    send_reply(*pending, false, nullptr, "command " + name + " not found", 0);
    return;
  }
  const CommandSpec& spec = spec_it->second;
  for (const std::string& key : spec.string_args) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) {
      send_reply(*pending, false, nullptr,
                 "invalid args `" + key + "` for command `" + name + "`: a string is required", 0);
      return;
    }
  }
  auto pool = core.pools.find(spec.pool);
  ORVALIN_ASSERT(pool != core.pools.end(), "a command's pool is declared before the app is built");
  std::shared_ptr<AppCore> owner = core.self.lock();
  pool->second->post(
      [owner, name, args = std::move(args), pending = std::move(pending), &spec]() mutable {
        App app = owner->app();
        Invocation invocation(app, name, std::move(args));
        CommandResult result = Err(std::string());
        try {
          result = spec.handler(invocation);
        } catch (const std::exception& e) {
          result = Err(spec.failure_prefix + e.what());
        } catch (...) {
          result = Err(spec.failure_prefix + "unknown failure");
        }
        auto after = invocation.take_after_reply();
        // The reply and its JavaScript context are released on the main thread only: moved,
        // not copied, so no reference is left in this job when the pool destroys it.
        post_main([owner, pending = std::move(pending), result = std::move(result),
                   after = std::move(after)]() mutable {
          reply_later(*owner, pending, std::move(result), std::move(after));
        });
      });
}

std::string property_string(JSCValue* object, const char* name) {
  GPtr<JSCValue> v(jsc_value_object_get_property(object, name));
  if (v == nullptr || !jsc_value_is_string(v.get())) return {};
  g_autofree char* text = jsc_value_to_string(v.get());
  return text != nullptr ? text : "";
}

}  // namespace

void detail::on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  AppCore& core = *target->core;
  auto pending = std::make_shared<PendingReply>(reply, message);
  if (!jsc_value_is_object(message)) {
    send_reply(*pending, false, nullptr, "malformed bridge message", 0);
    return;
  }
  WindowSlot* slot = slot_of(core, target->window);
  std::string origin = property_string(message, "origin");
  GPtr<JSCValue> top_value(jsc_value_object_get_property(message, "top"));
  bool top = top_value != nullptr && jsc_value_to_boolean(top_value.get());
  // The isolated world reports its document's origin; a call from the top document must
  // also match what the view itself shows.
  const char* view_uri = slot != nullptr ? webkit_web_view_get_uri(slot->view) : nullptr;
  bool own =
      origin == detail::kOwnOrigin && (!top || (view_uri != nullptr && is_own_uri(view_uri)));
  Caller caller{target->window, origin, own};

  GPtr<JSCValue> ack_value(jsc_value_object_get_property(message, "ack"));
  if (ack_value != nullptr && jsc_value_is_number(ack_value.get())) {
    auto id = static_cast<std::uint64_t>(jsc_value_to_double(ack_value.get()));
    if (own) {
      if (auto it = core.acks.find(id); it != core.acks.end()) {
        auto fn = std::move(it->second);
        core.acks.erase(it);
        App app = core.app();
        fn(app);
      }
    }
    send_reply(*pending, true, nullptr, "", 0);
    return;
  }

  std::string cmd = property_string(message, "cmd");
  auto args = json::parse(property_string(message, "args"));
  if (!args || !args->is_object()) {
    send_reply(*pending, false, nullptr, "invalid args for " + cmd + ": an object is required", 0);
    return;
  }
  bool shell_op = cmd.find(':') != std::string::npos;
  if (!shell_op) {
    // The app's own commands are not in the permission table, but only the app's own
    // content may call them.
    if (!own) {
      send_reply(*pending, false, nullptr,
                 "command " + cmd + " is not allowed for origin " +
                     (origin.empty() ? "(unknown)" : origin) + " in window " + target->window,
                 0);
      return;
    }
    run_command(core, cmd, std::move(*args), pending);
    return;
  }
  if (auto allowed = check_permission(core.ctx.permissions, cmd, caller); !allowed) {
    send_reply(*pending, false, nullptr, allowed.error(), 0);
    return;
  }
  const auto& table = operation_table();
  auto op = table.find(cmd);
  if (op == table.end() || !op->second.available(core)) {
    send_reply(*pending, false, nullptr, "operation " + cmd + " is not available", 0);
    return;
  }
  if (!op->second.blocking) {
    reply_later(core, pending, op->second.run(core, target->window, *args), nullptr);
    return;
  }
  std::shared_ptr<AppCore> owner = core.self.lock();
  core.pools.at("blocking")
      ->post([owner, run = op->second.run, window = target->window, args = std::move(*args),
              pending = std::move(pending)]() mutable {
        OpResult result = run(*owner, window, args);
        post_main([owner, pending = std::move(pending), result = std::move(result)]() mutable {
          reply_later(*owner, pending, std::move(result), nullptr);
        });
      });
}

Result<std::string, std::string> Args::string(std::string_view key) const {
  auto it = value_->find(std::string(key));
  if (it == value_->end() || !it->is_string())
    return Err("invalid args `" + std::string(key) + "` for command `" + command_ +
               "`: a string is required");
  return it->get<std::string>();
}

void Invocation::after_reply(std::function<void(App&)> then) {
  after_reply_ = std::move(then);
}

void App::emit(std::string_view event, const json::Value& payload) {
  json::Value call = json::Value::array({std::string(event), payload});
  std::string script = "if (location.protocol + '//' + location.host === '" +
                       std::string(detail::kOwnOrigin) + "' && window.__orvalinEmit) " +
                       "window.__orvalinEmit(..." + json::dump(call) + ");";
  on_main(core_, [script](AppCore& c) {
    for (auto& [label, slot] : c.windows)
      webkit_web_view_evaluate_javascript(slot.view, script.c_str(), -1, detail::kBridgeWorld,
                                          nullptr, nullptr, nullptr, nullptr);
  });
}

void App::evaluate(std::string_view window, std::string script,
                   std::function<void(Result<json::Value, std::string>)> done) {
  ORVALIN_ASSERT(on_main_thread(), "evaluate runs on the main thread");
  WindowSlot* slot = slot_of(*core_, window);
  if (slot == nullptr) {
    done(Err("window " + std::string(window) + " not found"));
    return;
  }
  if (!slot->loaded) {
    slot->after_load.push_back([core = core_, label = std::string(window),
                                script = std::move(script), done = std::move(done)]() mutable {
      App(core).evaluate(label, std::move(script), std::move(done));
    });
    return;
  }
  std::string body = "const __value = await (async () => {\n" + script +
                     "\n})();\nreturn JSON.stringify(__value === undefined ? null : __value);";
  auto* callback = new std::function<void(Result<json::Value, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      slot->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<json::Value, std::string>)>> cb(
            static_cast<std::function<void(Result<json::Value, std::string>)>*>(data));
        GError* error = nullptr;
        GPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error));
        if (value == nullptr) {
          std::string text = error_text(error);
          g_clear_error(&error);
          (*cb)(Err(text));
          return;
        }
        g_autofree char* text = jsc_value_to_string(value.get());
        auto parsed = json::parse(text != nullptr ? text : "null");
        if (!parsed)
          (*cb)(Err(std::string("script answered no JSON")));
        else
          (*cb)(std::move(*parsed));
      },
      callback);
}

}  // namespace orvalin::platform::shell
