// The window on Linux: GTK 3 with a WebKitGTK web view.
//
// The page comes from the files inside the executable through the "tdl:" scheme (no
// file paths, no port). A script injected before the page's own defines
// window.tdlBackend (one function per bound operation) and window.tdlRuntime (named
// events); calls travel as JSON text over a script message channel and run on worker
// threads, since a unified scan blocks for as long as it runs. Everything that touches
// GTK or the web view runs on the UI thread: workers and scan tasks post to it.
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/os_integration.hpp"
#include "shell/desktop_window.hpp"
#include "shell/page_files.hpp"
#include "shell/page_messages.hpp"

namespace locator {

namespace {

// Scheme and channel share the same text, but they are separate names: the scheme serves the
// page's files, the channel carries its calls. The channel name also appears as the detail of the
// signal connected in runDesktopWindow, so the two must change together.
constexpr const char* kScheme = "tdl";
constexpr const char* kPageOrigin = "tdl://app/";
constexpr const char* kChannel = "tdl";

// Runs fn on the UI thread (from any thread); nothing runs once the main loop has ended.
void runOnUI(std::function<void()> fn) {
    // GLib accepts this from any thread and runs the function in the main loop. The function lives
    // on the heap because the caller has usually returned by then.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // One run per post; removing the source also triggers the deleter below, which frees
            // the function.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Defines the page's view of the backend. The objects are fixed on window so that no
// page script can replace them; replies and events come back through __tdlShell.
std::string bridgeScript(const std::vector<std::string>& names) {
    // The names go in as a JSON array, which is also a valid script literal. A first call
    // backend.x(1, 2) posts {"id":1,"method":"x","params":[1,2]}, and the reply carrying id 1
    // settles that promise. A reply that has an "error" key rejects, even if its text is empty; a
    // reply with an unknown id is ignored.
    return R"JS((() => {
  const names = )JS" +
           tdl::dumpCompact(tdl::Json(names)) + R"JS(;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const invoke = (method, params) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      window.webkit.messageHandlers.)JS" +
           kChannel + R"JS(.postMessage(JSON.stringify({ id, method, params }));
    } catch (err) {
      pending.delete(id);
      reject(new Error(String((err && err.message) || err)));
    }
  });
  const backend = {};
  for (const name of names) backend[name] = (...args) => invoke(name, args);
  const runtime = {
    on(name, callback) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(callback);
    },
  };
  const shell = {
    reply(message) {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (Object.prototype.hasOwnProperty.call(message, "error")) call.reject(new Error(message.error));
      else call.resolve(message.result);
    },
    emit(name, payload) {
      for (const callback of listeners.get(name) || []) {
        try { callback(payload); } catch (err) { console.error(err); }
      }
    },
  };
  const fixed = (value) => ({ value: Object.freeze(value), writable: false, configurable: false });
  Object.defineProperty(window, "tdlBackend", fixed(backend));
  Object.defineProperty(window, "tdlRuntime", fixed(runtime));
  Object.defineProperty(window, "__tdlShell", fixed(shell));
})();)JS";
}

// A save dialog asked for by a worker thread and shown by the UI thread.
struct DialogRequest {
    // Guards done and answer. Where WindowState::mu is needed as well, that one is taken first.
    std::mutex mu;
    std::condition_variable cv;
    // Set once, by the dialog's result or by WindowState::close(), whichever comes first; the
    // later one leaves the answer alone.
    bool done = false;
    tdl::Result<std::string> answer = std::string();
};

struct WindowState {
    // Held by reference, so the operations must outlive every call thread; runDesktopWindow joins
    // them before it returns.
    const BoundOperations& ops;
    PageFiles files;
    bool trace = false;
    GtkWidget* window = nullptr;    // UI thread only, while open
    WebKitWebView* view = nullptr;  // UI thread only, while open
    // Atomic because emitEvent reads it on worker threads without taking mu.
    std::atomic<bool> open{true};

    std::mutex mu;  // guards dialogs and calls
    std::list<std::shared_ptr<DialogRequest>> dialogs;
    struct Call {
        std::jthread thread;
        // Shared between the list entry and its thread, so startCall can see that the thread has
        // finished without waiting for it.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Call> calls;

    WindowState(const BoundOperations& o, std::span<const tdl::EmbeddedFile> pageFiles) : ops(o), files(pageFiles) {}

    void log(const std::string& line) const {
        if (trace) g_printerr("window: %s\n", line.c_str());
    }

    // UI thread only. Once the window is closed the script is dropped silently, so late replies
    // and events need no check of their own. No completion callback is passed, so script errors
    // are not reported here.
    void evaluate(const std::string& script) {
        if (!open || view == nullptr) return;
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // Ends every wait on the UI thread: the window is gone.
    void close() {
        // Cleared before mu is taken. saveFileDialog tests open under mu, so a request is either
        // refused there or already in the list walked below, and no worker is left waiting. A
        // second call finds every request done and changes no answer.
        open = false;
        std::lock_guard lock(mu);
        for (auto& d : dialogs) {
            std::lock_guard dl(d->mu);
            if (!d->done) {
                d->done = true;
                d->answer = tdl::fail("the application window was closed");
            }
            d->cv.notify_all();
        }
    }

    void startCall(std::function<void()> fn) {
        std::lock_guard lock(mu);
        // Drops the threads that have finished, which would otherwise pile up at one per call.
        // Destroying a jthread joins it, but done is the last thing its function sets, so the join
        // is brief.
        calls.remove_if([](const Call& c) { return c.done->load(); });
        auto done = std::make_shared<std::atomic<bool>>(false);
        calls.push_back({std::jthread([fn = std::move(fn), done] {
                             fn();
                             *done = true;
                         }),
                         done});
    }

    // Waits for every call still running. The threads get no stop token, so whatever they wait for
    // has to be ended first.
    void joinCalls() {
        std::list<Call> pending;
        {
            std::lock_guard lock(mu);
            // The list is moved out so that mu is free during the joins: a call inside
            // saveFileDialog needs mu to finish, and joining it with mu held would deadlock.
            pending.swap(calls);
        }
        pending.clear();  // joins
    }
};

class WindowShell : public Shell {
public:
    explicit WindowShell(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}

    tdl::Context context() const override { return ctx_; }

    // Callable from any thread. The name is encoded here, but payloadJson is pasted into the
    // script as it is and must already be valid JSON: name x with payload {"a":1} becomes
    // window.__tdlShell.emit("x",{"a":1}).
    void emitEvent(const std::string& name, const std::string& payloadJson) override {
        // This only saves work; evaluate tests open again on the UI thread, since the window may
        // close in between.
        if (!state_->open) return;
        std::string script = "window.__tdlShell.emit(" + tdl::dumpCompact(tdl::Json(name)) + "," + payloadJson + ")";
        runOnUI([state = state_, script = std::move(script)] { state->evaluate(script); });
    }

    // Blocks the calling thread until the dialog is answered or the window closes, so it must run
    // on a worker: on the UI thread the posted function could not start and the wait would not
    // end. Cancelling gives an empty path, not an error.
    tdl::Result<std::string> saveFileDialog(const SaveDialogOptions& options) override {
        auto request = std::make_shared<DialogRequest>();
        {
            std::lock_guard lock(state_->mu);
            if (!state_->open) return tdl::fail("the application window was closed");
            state_->dialogs.push_back(request);
        }
        runOnUI([state = state_, request, options] {
            tdl::Result<std::string> answer =
                state->open ? showSaveDialog(*state, options)
                            : tdl::Result<std::string>(tdl::fail("the application window was closed"));
            // Locked only after the dialog has returned. The dialog runs a nested main loop in
            // which the window can be destroyed, and close() then needs this same mutex.
            std::lock_guard lock(request->mu);
            // close() answered while the dialog was up, and the worker may already have taken that
            // answer.
            if (request->done) return;
            request->done = true;
            request->answer = std::move(answer);
            request->cv.notify_all();
        });
        std::unique_lock lock(request->mu);
        // The predicate covers an answer that arrived before the wait began as well as spurious
        // wakeups.
        request->cv.wait(lock, [&] { return request->done; });
        auto answer = request->answer;
        // Released before the list's mutex is taken: close() locks the list first and then each
        // request, so holding both in the opposite order here could deadlock.
        lock.unlock();
        std::lock_guard listLock(state_->mu);
        state_->dialogs.remove(request);
        return answer;
    }

    void openURL(const std::string& url) override { (void)openInDefaultBrowser(url); }

    void shutdown() { ctx_.cancel(); }

private:
    // UI thread only, with the window still open, because state.window becomes the dialog's
    // parent.
    static tdl::Result<std::string> showSaveDialog(WindowState& state, const SaveDialogOptions& options) {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.c_str(), GTK_WINDOW(state.window),
                                                                   GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_create_folders(chooser, options.canCreateDirectories);
        gtk_file_chooser_set_show_hidden(chooser, options.showHiddenFiles);
        if (!options.defaultDirectory.empty())
            gtk_file_chooser_set_current_folder(chooser, options.defaultDirectory.c_str());
        gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
        for (const auto& f : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.displayName.c_str());
            gtk_file_filter_add_pattern(filter, f.pattern.c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
        // Stays empty when the user cancels, and also when the choice has no local file name.
        std::string path;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (gchar* chosen = gtk_file_chooser_get_filename(chooser)) {
                path = chosen;
                g_free(chosen);
            }
        }
        // A native chooser is not owned by its parent window, so the reference from its creation
        // is ours to drop.
        g_object_unref(dialog);
        return path;
    }

    std::shared_ptr<WindowState> state_;
    tdl::Context ctx_ = tdl::Context::background();
};

// ---- GTK and WebKit callbacks (UI thread) ----

void servePageFile(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    auto file = state->files.find(path != nullptr ? path : "/");
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path != nullptr ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The data lives in the executable: the stream need not own it.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
    // Browsers refuse module scripts that arrive without a JavaScript content type, so the type
    // has to be right for the page to start.
    webkit_uri_scheme_response_set_content_type(response, file->contentType.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

bool isPageURI(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, kPageOrigin); }

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    // Only our own page may call: the view never shows anything else, but check anyway.
    if (state->view == nullptr || !isPageURI(webkit_web_view_get_uri(state->view))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge posts JSON text, so any other kind of value is dropped without a reply.
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    PageCall call = parsePageCall(text != nullptr ? text : "");
    g_free(text);
    // The raw pointer holds because runDesktopWindow keeps its own reference to the state until
    // joinCalls has returned.
    state->startCall([state, call = std::move(call)] {
        // Runs on the call's thread and may block. The reply is pasted into a script, so it must
        // be JSON, and it goes through the UI thread because evaluate touches the view.
        std::string reply = answerPageCall(state->ops, call);
        std::string method = call.method;
        runOnUI([state, reply = std::move(reply), method] {
            state->evaluate("window.__tdlShell.reply(" + reply + ")");
            state->log("answered " + method);
        });
    });
}

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default
// handling.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;  // responses: the default handling
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only navigation inside the view may show the page. A request for a new window is ignored
    // below even for a page address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isPageURI(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The window only ever shows the page: web links go to the user's browser, when the
    // user asked for them, and anything else goes nowhere.
    webkit_policy_decision_ignore(decision);
    if (uri != nullptr && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://")) &&
        webkit_navigation_action_is_user_gesture(action)) {
        state->log(std::string("opening in the browser: ") + uri);
        (void)openInDefaultBrowser(uri);
    }
    return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<WindowState*>(data)->log("page loaded");
}

// Without a reload the view would stay empty. The bridge script is injected again at document
// start, so the new page gets a fresh set of objects.
gboolean onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<WindowState*>(data)->log("page process ended; reloading");
    webkit_web_view_reload(view);
    return TRUE;
}

// GLib calls this from the main loop and not from the signal handler itself, so using GTK is
// allowed. Closing the window takes the same path as the user closing it.
gboolean onStopSignal(gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (state->open && state->window != nullptr) gtk_window_close(GTK_WINDOW(state->window));
    // The source stays installed, so its id is still valid when runDesktopWindow removes it after
    // the loop.
    return G_SOURCE_CONTINUE;
}

// The icon is optional: if it is missing, empty or cannot be decoded, the window opens without it.
// Page file paths start with a slash, so "assets/app-icon.png" is looked up as
// "/assets/app-icon.png".
void setWindowIcon(GtkWindow* window, const PageFiles& files, const std::string& iconPath) {
    auto icon = files.find("/" + iconPath);
    if (!icon || icon->data.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->data.data()), icon->data.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The pixbuf belongs to the loader; the window takes its own reference before the loader
        // is released.
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

// Unset, empty and "0" are off and anything else is on, so "1" and also "false" switch the flag
// on.
bool envFlag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace

tdl::Status runDesktopWindow(App& app, const BoundOperations& ops, const WindowOptions& options) {
    if (!options.applicationID.empty()) g_set_prgname(options.applicationID.c_str());
    g_set_application_name(options.title.c_str());
    // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
    // gets an error it can show.
    if (!gtk_init_check(nullptr, nullptr)) {
        return tdl::fail("cannot open the application window: no display is available (run with --serve instead)");
    }
    // The window manager's class of our windows: what the desktop groups them by.
    gdk_set_program_class(options.className.c_str());

    // GTK callbacks receive this object as a raw pointer, so this reference has to last until the
    // loop has ended and the calls are joined.
    auto state = std::make_shared<WindowState>(ops, options.pageFiles);
    state->trace = envFlag("TDL_WINDOW_LOG");

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, kScheme, servePageFile, state.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Module scripts need a secure, CORS-capable origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive unheard.
    g_signal_connect(content, "script-message-received::tdl", G_CALLBACK(onScriptMessage), state.get());
    webkit_user_content_manager_register_script_message_handler(content, kChannel);
    // Injected at document start, so window.tdlBackend exists before any script of the page runs,
    // and only into the top frame, so embedded frames do not get it.
    WebKitUserScript* script =
        webkit_user_script_new(bridgeScript(ops.names()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // Both properties can only be set at construction, hence g_object_new. The view keeps its own
    // reference to the content manager.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, envFlag("TDL_DEVTOOLS"));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // GDK wants each channel from 0 to 1: 244 becomes about 0.957 and an alpha of 255 becomes 1.
    GdkRGBA background{options.background[0] / 255.0, options.background[1] / 255.0, options.background[2] / 255.0,
                       options.background[3] / 255.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), state.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), state.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessGone), state.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.minWidth;
    hints.min_height = options.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Runs however the window goes away. close() comes first to wake workers waiting on a dialog;
    // the pointers are then cleared so that nothing uses the destroyed widgets, and the loop ends
    // last.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* s = static_cast<WindowState*>(data);
                         s->close();
                         s->view = nullptr;
                         s->window = nullptr;
                         gtk_main_quit();
                     }),
                     state.get());
    state->window = window;
    state->view = view;

    guint sigint = g_unix_signal_add(SIGINT, onStopSignal, state.get());
    guint sigterm = g_unix_signal_add(SIGTERM, onStopSignal, state.get());

    auto shell = std::make_shared<WindowShell>(state);
    app.startup(shell);
    setWindowIcon(GTK_WINDOW(window), state->files, options.iconPath);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "index.html").c_str());

    gtk_main();

    // Both sources hold the raw state pointer, so they go before the state does.
    g_source_remove(sigint);
    g_source_remove(sigterm);
    state->close();
    // Cancelling the context and stopping the scan must come before joinCalls, which would
    // otherwise wait for as long as a running scan takes.
    shell->shutdown();
    // Calls still running end with the scans they wait for.
    app.stopActiveScan();
    state->joinCalls();
    g_object_unref(context);
    return {};
}

}  // namespace locator
