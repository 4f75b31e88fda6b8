// vexilo-webview: the editor's web view, a GTK 3 + WebKitGTK program that the plug-in starts
// for each open editor. It shows a GtkPlug that the editor embeds (XEmbed) and talks to the
// editor over the socket on descriptor 3 only. It asks the editor for every resource of the
// "vexilo" scheme, for every navigation and new window, passes the page's six bridge events
// on, and runs the editor's scripts in order. It never navigates or opens a window by itself,
// and quits when the socket closes. Without arguments it serves; "--version" prints the
// WebKitGTK runtime version and exits.

#include "ui/webview/Frames.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fr = vx27::frames;

constexpr int kChannel = 3;

const char* const kEventNames[] = {"uiParamChange", "uiSongEdit", "uiFileAction", "uiPref", "uiJsError", "uiReady"};

// Defines the bridge's backend before the page's own scripts run: each event becomes one
// message of its name, a line feed and the payload as JSON.
const char* const kShim =
    "(function () {\n"
    "  var handler = window.webkit.messageHandlers.vexilo;\n"
    "  var post = handler.postMessage.bind(handler);\n"
    "  window.__JUCE__ = { backend: { emitEvent: function (name, payload) {\n"
    "    post(String(name) + '\\n' + JSON.stringify(payload === undefined ? null : payload));\n"
    "  } } };\n"
    "})();\n";

struct Helper
{
    GMainLoop* loop = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* plug = nullptr;
    fr::Splitter incoming;
    std::deque<std::string> outgoing;
    std::size_t outgoingFront = 0;   // bytes of the first queued frame already written
    uint64_t outgoingBytes = 0;
    guint writeWatch = 0;
    uint32_t nextId = 1;
    std::map<uint32_t, WebKitURISchemeRequest*> resources;
    std::map<uint32_t, WebKitPolicyDecision*> decisions;
    int exitCode = 0;

    // Focus for clicks (see askFocusForClick).
    Window plugWindow = 0;
    Atom xembedAtom = 0, answerAtom = 0;
    GdkWindow* clock = nullptr;     // an unmapped window of ours for reading the server's time
    uint32_t clicksAsked = 0;       // the last click whose focus was asked for
    uint32_t clicksAnswered = 0;    // the last click the editor answered
    bool focusOutHeld = false;
    bool focusOutReleasing = false;
    XEvent heldFocusOut{};
    gint64 pressAwaitedUntil = 0;   // a held focus-out waits this long for a press (0: none)
    guint focusOutTimer = 0;        // gives a held focus-out to the page if no press follows
    // Tests only: pointer input from a press on waits this long, while X messages go on.
    guint inputDelayMs = 0;
    guint inputDelayTimer = 0;
    std::deque<GdkEvent*> delayedInput;
    // Page calls waiting to go to the page together (see kCallScript).
    std::string calls;
    bool pageShown = true;
};

Helper helper;

void quit(int code)
{
    if (helper.exitCode == 0)
        helper.exitCode = code;
    if (helper.loop != nullptr)
        g_main_loop_quit(helper.loop);
}

gboolean onWritable(gint, GIOCondition, gpointer);

// Writes what the socket takes now; the rest waits for a writable callback. Never blocks.
void flush()
{
    while (!helper.outgoing.empty())
    {
        const std::string& front = helper.outgoing.front();
        const ssize_t n = send(kChannel, front.data() + helper.outgoingFront, front.size() - helper.outgoingFront,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            quit(0); // the editor is gone
            return;
        }
        helper.outgoingFront += static_cast<std::size_t>(n);
        helper.outgoingBytes -= static_cast<uint64_t>(n);
        if (helper.outgoingFront == front.size())
        {
            helper.outgoing.pop_front();
            helper.outgoingFront = 0;
        }
    }
    if (!helper.outgoing.empty() && helper.writeWatch == 0)
        helper.writeWatch = g_unix_fd_add(kChannel, G_IO_OUT, onWritable, nullptr);
    else if (helper.outgoing.empty() && helper.writeWatch != 0)
    {
        g_source_remove(helper.writeWatch);
        helper.writeWatch = 0;
    }
}

gboolean onWritable(gint, GIOCondition, gpointer)
{
    helper.writeWatch = 0;
    flush();
    return G_SOURCE_REMOVE;
}

void send(char kind, const std::string& body)
{
    std::string f = fr::frame(kind, body);
    if (f.empty() || helper.outgoingBytes + f.size() > fr::kMaxFrameBytes)
    {
        quit(4); // the editor stopped reading
        return;
    }
    helper.outgoingBytes += f.size();
    helper.outgoing.push_back(std::move(f));
    flush();
}

// --- page to editor -------------------------------------------------------------------------

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value))
        return;
    gchar* text = jsc_value_to_string(value);
    if (text == nullptr)
        return;
    const std::string message(text);
    g_free(text);
    const auto cut = message.find('\n');
    if (cut == std::string::npos)
        return;
    const std::string name = message.substr(0, cut);
    bool known = false;
    for (const char* allowed : kEventNames)
        known = known || name == allowed;
    if (!known)
        return;
    std::string body;
    fr::putText(body, name);
    body.append(message, cut + 1, std::string::npos);
    send(fr::kEvent, body);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer)
{
    const uint32_t id = helper.nextId++;
    helper.resources[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    std::string body;
    fr::putU32(body, id);
    body += path != nullptr ? path : "";
    send(fr::kResourceAsk, body);
}

bool loadableHere(const std::string& url)
{
    // The panel shows only its own document: no local files, no data: pages.
    return g_ascii_strncasecmp(url.c_str(), "vexilo:", 7) == 0 || url == "about:blank";
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const uint32_t id = helper.nextId++;
    std::string body;
    fr::putU32(body, id);
    body += static_cast<char>(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? 1 : 0);
    body += uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        // The editor decides what happens to the address; no window ever opens here.
        webkit_policy_decision_ignore(decision);
        send(fr::kPolicyAsk, body);
        return TRUE;
    }
    helper.decisions[id] = WEBKIT_POLICY_DECISION(g_object_ref(decision));
    send(fr::kPolicyAsk, body);
    return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

gboolean onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
{
    send(fr::kNotice, reason == WEBKIT_WEB_PROCESS_CRASHED ? "web process crashed" : "web process ended");
    // The view stays usable: the editor loads the page again, which starts a new web process.
    send(fr::kWebProcessEnded, {});
    return FALSE;
}

void onEvaluated(GObject* object, GAsyncResult* result, gpointer data)
{
    const auto id = static_cast<uint32_t>(GPOINTER_TO_UINT(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    std::string body;
    fr::putU32(body, id);
    if (value == nullptr)
    {
        body += static_cast<char>(0);
        body += error != nullptr && error->message != nullptr ? error->message : "evaluation failed";
    }
    else
    {
        body += static_cast<char>(1);
        gchar* json = jsc_value_to_json(value, 0);
        body += json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
    }
    if (error != nullptr)
        g_error_free(error);
    send(fr::kResult, body);
}

// --- focus for clicks -----------------------------------------------------------------------
//
// GTK's plug asks its embedder for the keyboard only while it believes it lacks it, and learns
// that only from the embedder's XEmbed focus messages. A window manager that focuses on click
// moves X focus to the host on every click, and the embedder's focus-out for that may reach the
// plug after it has handled the press: the plug then asks for nothing and the host keeps the
// keyboard. So every button press in the page asks the editor for the keyboard here, once the
// server's clock has passed the press's time: the editor moves X focus with the server's current
// time, so a host that takes focus for the same click with the click's time is refused by the
// server whether it asks before or after the editor.
//
// A focus-out that arrives while a click waits for its answer is held back. The editor answers
// through X after its own focus messages: when focus came back for the click in between, the
// page never saw it go (a drag the press began goes on); otherwise the page gets it then.
//
// The editor's focus-out for a click may also come before the press itself: the window manager
// moves X focus to the host's window, then lets the press through, and the editor, which serves
// its X connection at once, may tell the plug before the press reaches it. So a focus-out that
// comes with the pointer over the page is held back for a moment too: until a press comes (then
// until its answer), or else given to the page when the moment has passed. One that comes with
// the pointer elsewhere cannot be for a click in the page and goes to the page at once.

constexpr long kXembedFocusIn = 4;
constexpr long kXembedFocusOut = 5;

// Waits until the server's clock is past `time` (a few round trips at most).
void waitForServerTimeAfter(guint32 time)
{
    if (helper.clock == nullptr || time == GDK_CURRENT_TIME)
        return;
    for (int i = 0; i < 50; ++i)
        if (static_cast<gint32>(gdk_x11_get_server_time(helper.clock) - time) > 0)
            return;
}

void askFocusForClick(guint32 time)
{
    if (helper.plugWindow == 0)
        return;
    waitForServerTimeAfter(time);
    if (++helper.clicksAsked == 0)
        helper.clicksAsked = 1;
    std::string body;
    fr::putU32(body, helper.clicksAsked);
    fr::putU32(body, time);
    send(fr::kFocusAsk, body);
}

// How long after the editor's focus-out a press may still come for the same click. The window
// manager lets the press through right after it moves the focus; this is for a loaded machine.
constexpr gint64 kPressAfterFocusOutUs = 300'000;

bool pressMayStillCome()
{
    return helper.pressAwaitedUntil != 0 && g_get_monotonic_time() < helper.pressAwaitedUntil;
}

bool pointerOverPage()
{
    GdkWindow* window = gtk_widget_get_window(helper.plug);
    if (window == nullptr)
        return false;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), helper.plugWindow, &root, &child, &rootX,
                       &rootY, &x, &y, &mask))
        return false; // on another screen
    const int scale = gdk_window_get_scale_factor(window);
    return x >= 0 && y >= 0 && x < gdk_window_get_width(window) * scale && y < gdk_window_get_height(window) * scale;
}

bool clickInFlight()
{
    return helper.clicksAnswered != helper.clicksAsked || pressMayStillCome();
}

gboolean onFocusOutTimer(gpointer);

// Gives a held focus-out to the page once no click it may belong to is on its way.
void releaseFocusOutUnlessClickInFlight()
{
    if (!helper.focusOutHeld)
        return;
    if (clickInFlight())
    {
        if (helper.focusOutTimer == 0 && helper.clicksAnswered == helper.clicksAsked)
        {
            // The clock was read again since the press was looked for: the wait may be over already.
            const gint64 left = std::max<gint64>(0, helper.pressAwaitedUntil - g_get_monotonic_time());
            helper.focusOutTimer = g_timeout_add(static_cast<guint>(left / 1000 + 1), onFocusOutTimer, nullptr);
        }
        return;
    }
    // Next in the queue, ahead of whatever came after.
    helper.focusOutHeld = false;
    helper.focusOutReleasing = true;
    XPutBackEvent(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), &helper.heldFocusOut);
}

gboolean onFocusOutTimer(gpointer)
{
    helper.focusOutTimer = 0;
    releaseFocusOutUnlessClickInFlight();
    return G_SOURCE_REMOVE;
}

GdkFilterReturn onXEvent(GdkXEvent* raw, GdkEvent*, gpointer)
{
    auto* event = static_cast<XEvent*>(raw);
    if (event->type != ClientMessage || helper.plugWindow == 0 || event->xclient.window != helper.plugWindow
        || event->xclient.format != 32)
        return GDK_FILTER_CONTINUE;
    const Atom type = event->xclient.message_type;
    if (type == helper.answerAtom)
    {
        helper.clicksAnswered = static_cast<uint32_t>(event->xclient.data.l[0]);
        releaseFocusOutUnlessClickInFlight();
        return GDK_FILTER_REMOVE;
    }
    if (type != helper.xembedAtom)
        return GDK_FILTER_CONTINUE;
    if (event->xclient.data.l[1] == kXembedFocusOut)
    {
        if (helper.focusOutReleasing)
        {
            helper.focusOutReleasing = false;
            return GDK_FILTER_CONTINUE;
        }
        if (!clickInFlight() && pointerOverPage())
            helper.pressAwaitedUntil = g_get_monotonic_time() + kPressAfterFocusOutUs;
        if (clickInFlight())
        {
            helper.heldFocusOut = *event;
            helper.focusOutHeld = true;
            releaseFocusOutUnlessClickInFlight(); // starts the wait for a press that may not come
            return GDK_FILTER_REMOVE;
        }
    }
    else if (event->xclient.data.l[1] == kXembedFocusIn)
        helper.focusOutHeld = false; // focus came back for the click: the page never lost it
    return GDK_FILTER_CONTINUE;
}

void handleInput(GdkEvent* event)
{
    if (event->type == GDK_BUTTON_PRESS)
    {
        helper.pressAwaitedUntil = 0; // it came
        askFocusForClick(gdk_event_get_time(event));
    }
    gtk_main_do_event(event);
}

gboolean releaseDelayedInput(gpointer)
{
    helper.inputDelayTimer = 0;
    while (!helper.delayedInput.empty())
    {
        GdkEvent* event = helper.delayedInput.front();
        helper.delayedInput.pop_front();
        handleInput(event);
        gdk_event_free(event);
    }
    return G_SOURCE_REMOVE;
}

bool isPointerEvent(GdkEventType type)
{
    switch (type)
    {
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
        case GDK_MOTION_NOTIFY:
        case GDK_SCROLL:
        case GDK_ENTER_NOTIFY:
        case GDK_LEAVE_NOTIFY:
            return true;
        default:
            return false;
    }
}

void onGdkEvent(GdkEvent* event, gpointer)
{
    if (helper.inputDelayMs > 0 && isPointerEvent(event->type)
        && (event->type == GDK_BUTTON_PRESS || helper.inputDelayTimer != 0))
    {
        helper.delayedInput.push_back(gdk_event_copy(event));
        if (helper.inputDelayTimer == 0)
            helper.inputDelayTimer = g_timeout_add(helper.inputDelayMs, releaseDelayedInput, nullptr);
        return;
    }
    handleInput(event);
}

void watchClicks()
{
    GdkDisplay* display = gdk_display_get_default();
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    helper.plugWindow = static_cast<Window>(gtk_plug_get_id(GTK_PLUG(helper.plug)));
    helper.xembedAtom = XInternAtom(xdisplay, "_XEMBED", False);
    helper.answerAtom = XInternAtom(xdisplay, fr::kFocusAnswerAtom, False);
    GdkWindowAttr attributes{};
    attributes.window_type = GDK_WINDOW_TEMP;
    attributes.wclass = GDK_INPUT_ONLY;
    attributes.x = -1;
    attributes.y = -1;
    attributes.width = 1;
    attributes.height = 1;
    attributes.event_mask = GDK_PROPERTY_CHANGE_MASK;
    helper.clock = gdk_window_new(nullptr, &attributes, GDK_WA_X | GDK_WA_Y);
    // Before GTK's own filters, which would act on a focus-out at once.
    gdk_window_add_filter(nullptr, onXEvent, nullptr);
    gdk_event_handler_set(onGdkEvent, nullptr, nullptr);
}

// --- page calls -----------------------------------------------------------------------------

// The one script that brings the editor's calls to the page. The data travels as an argument,
// never as script text: every distinct script text the engine evaluates stays in the web
// process's memory, so a script per update (the playhead 30 times a second) grew it without end.
// `calls` holds name, arguments, name, arguments, ... separated by U+0001 (which valid JSON text
// never holds unescaped). Each call is the page function with its arguments read as JSON; a
// missing function is skipped, and an exception in one call does not keep the next from running.
const char* const kCallScript =
    "var c = calls.split('\\u0001');\n"
    "for (var i = 0; i + 1 < c.length; i += 2) {\n"
    "  var f = window[c[i]];\n"
    "  if (typeof f !== 'function') continue;\n"
    "  var a;\n"
    "  try { a = JSON.parse('[' + c[i + 1] + ']'); } catch (e) { continue; }\n"
    "  try { f.apply(window, a); } catch (e) { }\n"
    "}\n";
constexpr char kCallSeparator = '\x01';

// Calls gathered from one read of the channel go to the page as one evaluation of kCallScript.
void flushCalls()
{
    if (helper.calls.empty())
        return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "calls", g_variant_new_string(helper.calls.c_str()));
    GVariant* packed = g_variant_ref_sink(g_variant_builder_end(&arguments));
    helper.calls.clear();
    webkit_web_view_call_async_javascript_function(helper.view, kCallScript, -1, packed, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(packed);
}

void queueCall(std::string_view function, std::string_view args)
{
    // A GVariant string is UTF-8 without NUL; the separator cannot be part of a call. A call that
    // breaks either rule is not passed on.
    if (!fr::isPageFunctionName(function) || args.find('\0') != std::string_view::npos
        || args.find(kCallSeparator) != std::string_view::npos
        || !g_utf8_validate(args.data(), static_cast<gssize>(args.size()), nullptr))
        return;
    if (!helper.calls.empty())
        helper.calls += kCallSeparator;
    helper.calls.append(function.data(), function.size());
    helper.calls += kCallSeparator;
    helper.calls.append(args.data(), args.size());
    if (helper.calls.size() > (8u << 20))
        flushCalls(); // a batch stays small enough for one message to the web process
}

// While the editor cannot be seen the view is unmapped: the page counts itself hidden, so its
// animation frames stop and the web process idles. Shown again, it draws what it holds now.
void showPage(bool shown)
{
    if (shown == helper.pageShown)
        return;
    helper.pageShown = shown;
    gtk_widget_set_child_visible(GTK_WIDGET(helper.view), shown ? TRUE : FALSE);
}

// --- editor to helper -----------------------------------------------------------------------

void handle(const std::string& payload)
{
    fr::Reader in{std::string_view(payload).substr(1)};
    if (payload[0] != fr::kCall)
        flushCalls(); // calls and everything else reach the page in the order they were sent
    switch (payload[0])
    {
        case fr::kCall:
        {
            const auto function = in.text();
            const auto args = in.rest();
            if (in.ok)
                queueCall(function, args);
            break;
        }
        case fr::kVisible:
        {
            const uint8_t shown = in.u8();
            if (in.ok)
                showPage(shown != 0);
            break;
        }
        case fr::kGoTo:
        {
            const std::string url(in.rest());
            if (loadableHere(url))
                webkit_web_view_load_uri(helper.view, url.c_str());
            break;
        }
        case fr::kEvaluate:
        {
            const uint32_t id = in.u32();
            const auto script = in.rest();
            if (!in.ok)
                break;
            webkit_web_view_evaluate_javascript(helper.view, script.data(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr,
                                                id != 0 ? onEvaluated : nullptr, GUINT_TO_POINTER(id));
            break;
        }
        case fr::kResource:
        {
            const uint32_t id = in.u32();
            const bool found = in.u8() != 0;
            const std::string mime(in.text());
            const auto bytes = in.rest();
            const auto it = helper.resources.find(id);
            if (!in.ok || it == helper.resources.end())
                break;
            WebKitURISchemeRequest* request = it->second;
            helper.resources.erase(it);
            if (found)
            {
                GBytes* data = g_bytes_new(bytes.data(), bytes.size());
                GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
                webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()), mime.c_str());
                g_object_unref(stream);
                g_bytes_unref(data);
            }
            else
            {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            }
            g_object_unref(request);
            break;
        }
        case fr::kPolicy:
        {
            const uint32_t id = in.u32();
            const bool allow = in.u8() != 0;
            const auto it = helper.decisions.find(id);
            if (!in.ok || it == helper.decisions.end())
                break;
            WebKitPolicyDecision* decision = it->second;
            helper.decisions.erase(it);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
            const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
            if (allow && uri != nullptr && loadableHere(uri))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            g_object_unref(decision);
            break;
        }
        case fr::kInputDelay:
        {
            const uint32_t ms = in.u32();
            if (in.ok)
                helper.inputDelayMs = ms < 10000 ? ms : 10000;
            break;
        }
        default:
            break; // unknown kinds are skipped
    }
}

gboolean onReadable(gint fd, GIOCondition, gpointer)
{
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
        {
            quit(0); // the editor closed the channel
            return G_SOURCE_REMOVE;
        }
        if (!helper.incoming.append(buffer, static_cast<std::size_t>(n)))
        {
            quit(5);
            return G_SOURCE_REMOVE;
        }
        std::string payload;
        while (helper.incoming.next(payload))
            handle(payload);
        flushCalls();
    }
    return G_SOURCE_CONTINUE;
}

// Blocks until the first frame, which must be the set-up.
bool readInit(std::string& payload)
{
    for (;;)
    {
        if (helper.incoming.next(payload))
            return payload[0] == fr::kInit;
        pollfd p{kChannel, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR)
            return false;
        char buffer[65536];
        const ssize_t n = recv(kChannel, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0 || !helper.incoming.append(buffer, static_cast<std::size_t>(n)))
            return false;
    }
}

void closeInheritedDescriptors()
{
    // Everything above the channel (the host's files and sockets) is not ours to keep open.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
    {
        for (int fd = kChannel + 1; fd < 65536; ++fd)
            close(fd);
        return;
    }
    const int own = dirfd(dir);
    int fds[4096];
    int count = 0;
    while (dirent* entry = readdir(dir))
    {
        const int fd = atoi(entry->d_name);
        if (fd > kChannel && fd != own && count < 4096)
            fds[count++] = fd;
    }
    closedir(dir);
    for (int i = 0; i < count; ++i)
        close(fds[i]);
}

std::string runtimeVersion()
{
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "."
        + std::to_string(webkit_get_micro_version());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    {
        const std::string version = runtimeVersion() + "\n";
        return fwrite(version.data(), 1, version.size(), stdout) == version.size() ? 0 : 1;
    }
    if (argc != 1)
        return 2;

    struct stat st{};
    if (fstat(kChannel, &st) != 0 || !S_ISSOCK(st.st_mode))
        return 2;
    closeInheritedDescriptors();
    fcntl(kChannel, F_SETFD, FD_CLOEXEC); // WebKit's own processes must not hold the channel

    std::string init;
    if (!readInit(init))
        return 3;
    fr::Reader in{std::string_view(init).substr(1)};
    const std::string dataFolder(in.text());
    const std::string cacheFolder(in.text());
    const std::string userScript(in.text());
    if (!in.ok)
        return 3;

    // The web process inherits these. The page's DOM changes leave garbage (strings and style
    // data kept in ordinary memory) behind wrappers that the generational collector promotes and
    // then leaves to a full collection, which a page whose script heap stays small never
    // triggers: the process grew by hundreds of megabytes an hour while playing. Collecting the
    // whole heap each time (it holds a few megabytes) keeps it from growing without end; and
    // collecting after every 8 MB allocated instead of 32 keeps what waits for a collection
    // small: the process then moves in a band a few megabytes wide, not 30, and settles about
    // 20 MB lower. A collection of this page takes a few milliseconds.
    setenv("JSC_useGenerationalGC", "0", 0);
    setenv("JSC_largeHeapSize", "8388608", 0);
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr))
        return 6;

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dataFolder.c_str(), "base-cache-directory", cacheFolder.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "vexilo", onSchemeRequest, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "vexilo");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::vexilo", G_CALLBACK(onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "vexilo");
    const std::string scripts = std::string(kShim) + userScript;
    WebKitUserScript* script = webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    helper.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                               "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(helper.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(helper.view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    g_signal_connect(helper.view, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(helper.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);

    helper.plug = gtk_plug_new(0);
    gtk_container_add(GTK_CONTAINER(helper.plug), GTK_WIDGET(helper.view));
    g_signal_connect(helper.plug, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { quit(0); }), nullptr);
    gtk_widget_show_all(helper.plug);
    watchClicks();

    helper.loop = g_main_loop_new(nullptr, FALSE);
    fcntl(kChannel, F_SETFL, fcntl(kChannel, F_GETFL) | O_NONBLOCK);
    g_unix_fd_add(kChannel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, nullptr);

    std::string hello;
    fr::putU64(hello, static_cast<uint64_t>(gtk_plug_get_id(GTK_PLUG(helper.plug))));
    fr::putText(hello, runtimeVersion());
    send(fr::kHello, hello);

    // Frames that arrived together with the set-up.
    std::string payload;
    while (helper.incoming.next(payload))
        handle(payload);
    flushCalls();

    g_main_loop_run(helper.loop);
    // Quit without tearing the page down piece by piece: the web process follows the closed
    // connection.
    return helper.exitCode;
}
