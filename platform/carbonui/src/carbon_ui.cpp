/*
 * Runs application events and windows on GLib's default main context. PostEventToApplication
 * copies an event into a shared FIFO under one mutex and, when no drain is pending, adds an idle
 * source whose drain_posted hands each event to the application handlers, newest first, on the
 * thread running the loop. Whether there is a display is settled once by gtk_init_check, and it
 * picks both the loop kind and whether nib windows can be made. Nibs are held as text and parsed
 * anew for every window.
 */
#include "carbon_ui.h"

#include "CoreFoundation.h"

#include <gtk/gtk.h>

#include <cerrno>

#include <climits>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

struct OpaqueIBNibRef {
    std::string text; // the GtkBuilder description
};

namespace {

struct Handler {
    EventHandlerProcPtr proc;
    std::vector<EventTypeSpec> types;
    void* userData;
};

struct PostedEvent {
    AppEvent event;
    // Owns the copied bytes; event.data points into this vector, which stays put because each
    // PostedEvent sits behind its own unique_ptr.
    std::vector<unsigned char> data;
};

std::mutex& state_mutex = *new std::mutex;
std::vector<Handler>& app_handlers = *new std::vector<Handler>;
std::map<WindowRef, std::vector<Handler>>& window_handlers =
    *new std::map<WindowRef, std::vector<Handler>>;
std::deque<std::unique_ptr<PostedEvent>>& posted = *new std::deque<std::unique_ptr<PostedEvent>>;
// True from when a drain is added until it finds the queue empty, so a burst of posts adds a
// single idle source.
bool drain_scheduled = false;

std::once_flag ui_once;
bool has_display = false;
GMainLoop* plain_loop = nullptr;
int cascade = 0;

// GTK where a display exists; decided once, on the main thread.
void ensure_ui()
{
    std::call_once(ui_once, [] { has_display = gtk_init_check(nullptr, nullptr); });
}

// "Contents/Resources" of an application bundle, else "<program>.resources" in the program's folder
// (the main bundle).
std::string resources_folder()
{
    char folder[PATH_MAX] = {0};
    CFURLRef url = CFBundleCopyBundleURL(CFBundleGetMainBundle());
    bool found = url &&
        CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(folder),
                                         sizeof folder);
    if (url)
        CFRelease(url);
    if (!found)
        return {};
    std::string path = folder;
    // A bundle gives its resources folder, so /opt/X.app gives /opt/X.app/Contents/Resources;
    // otherwise a program named tool in /opt/bin gets /opt/bin/tool.resources.
    if (path.ends_with(".app"))
        return path + "/Contents/Resources";
    return path + "/" + program_invocation_short_name + ".resources";
}

bool matches(const Handler& h, const AppEvent& e)
{
    // A handler matches only an exact class and kind pair; one installed with no types never runs.
    for (const EventTypeSpec& t : h.types)
        if (t.eventClass == e.eventClass && t.eventKind == e.eventKind)
            return true;
    return false;
}

// The most recently installed handler first, as long as handlers pass the event on.
OSStatus dispatch(std::vector<Handler> handlers, const AppEvent& event)
{
    // The handlers arrive as a copy, so one may install others while it runs; those take effect
    // from the next event.
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if (!matches(*it, event))
            continue;
        OSStatus result = it->proc(nullptr, &event, it->userData);
        if (result != eventNotHandledErr)
            return result;
    }
    return eventNotHandledErr;
}

gboolean drain_posted(gpointer)
{
    for (;;) {
        std::unique_ptr<PostedEvent> next;
        std::vector<Handler> handlers;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            // The emptiness test and clearing drain_scheduled share one lock, so a post racing the
            // end is either seen here or adds a new idle source.
            if (posted.empty()) {
                drain_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            next = std::move(posted.front());
            posted.pop_front();
            // Copied and unlocked before dispatching, so a handler may post events, which this
            // same pass then handles, or install handlers.
            handlers = app_handlers;
        }
        dispatch(handlers, next->event);
    }
}

gboolean quit_loop(gpointer)
{
    if (has_display)
        gtk_main_quit();
    else if (plain_loop)
        g_main_loop_quit(plain_loop);
    return G_SOURCE_REMOVE;
}

GtkWidget* widget(WindowRef window) { return reinterpret_cast<GtkWidget*>(window); }

} // namespace

OSStatus CreateNibReference(const char* nibName, IBNibRef* outNib)
{
    if (!nibName || !outNib)
        return paramErr;
    std::ifstream file(resources_folder() + "/" + nibName + ".ui", std::ios::binary);
    std::ostringstream text;
    if (!file || !(text << file.rdbuf()))
        return kIBCarbonRuntimeCantFindNibFile;
    *outNib = new OpaqueIBNibRef{text.str()};
    return noErr;
}

OSStatus CreateWindowFromNib(IBNibRef nib, const char* name, WindowRef* outWindow)
{
    if (!nib || !name || !outWindow)
        return paramErr;
    ensure_ui();
    if (!has_display)
        return kUINoDisplayErr;
    GtkBuilder* builder = gtk_builder_new();
    GObject* object = nullptr;
    // Each call builds a fresh set of objects, so two calls with one name give two separate
    // windows.
    if (gtk_builder_add_from_string(builder, nib->text.data(), nib->text.size(), nullptr))
        object = gtk_builder_get_object(builder, name);
    // The extra reference keeps the window once the builder is dropped and passes to the caller;
    // another object type or a parse failure gives kIBCarbonRuntimeCantFindObject.
    if (object && GTK_IS_WINDOW(object))
        g_object_ref(object);
    else
        object = nullptr;
    g_object_unref(builder);
    if (!object)
        return kIBCarbonRuntimeCantFindObject;
    *outWindow = reinterpret_cast<WindowRef>(object);
    return noErr;
}

void ShowWindow(WindowRef window)
{
    if (window)
        gtk_widget_show_all(widget(window));
}

void RepositionWindow(WindowRef window, WindowRef, uint32_t)
{
    if (!window)
        return;
    // Ten cascade steps of 22 pixels from 40: the first window goes to 40,40, the tenth to
    // 238,238, the eleventh back to 40,40.
    int offset = 40 + 22 * (cascade++ % 10);
    gtk_window_move(GTK_WINDOW(widget(window)), offset, offset);
}

bool IsWindowVisible(WindowRef window) { return window && gtk_widget_get_visible(widget(window)); }

OSStatus InstallApplicationEventHandler(EventHandlerProcPtr handler, uint32_t numTypes,
                                        const EventTypeSpec* list, void* userData)
{
    if (!handler || (numTypes > 0 && !list))
        return paramErr;
    std::lock_guard<std::mutex> lock(state_mutex);
    app_handlers.push_back(Handler{handler, {list, list + numTypes}, userData});
    return noErr;
}

OSStatus InstallWindowEventHandler(WindowRef window, EventHandlerProcPtr handler, uint32_t numTypes,
                                   const EventTypeSpec* list, void* userData)
{
    if (!window || !handler || (numTypes > 0 && !list))
        return paramErr;
    std::lock_guard<std::mutex> lock(state_mutex);
    window_handlers[window].push_back(Handler{handler, {list, list + numTypes}, userData});
    return noErr;
}

void PostEventToApplication(const AppEvent& event)
{
    auto copy = std::make_unique<PostedEvent>();
    copy->event = event;
    if (event.data && event.size > 0) {
        const auto* bytes = static_cast<const unsigned char*>(event.data);
        copy->data.assign(bytes, bytes + event.size);
        copy->event.data = copy->data.data();
    } else {
        copy->event.data = nullptr;
        copy->event.size = 0;
    }
    std::lock_guard<std::mutex> lock(state_mutex);
    posted.push_back(std::move(copy));
    if (!drain_scheduled) {
        drain_scheduled = true;
        // Added to the default main context, which wakes the loop even when the post comes from
        // another thread.
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_posted, nullptr, nullptr);
    }
}

void ProcessHICommand(const HICommand& command)
{
    PostEventToApplication(AppEvent{kEventClassCommand, kEventCommandProcess, command, nullptr, 0});
}

void PrepareApplicationEventLoop()
{
    ensure_ui();
    // The default main context makes its wake-up (a descriptor) when first asked for; GTK's loop
    // and the plain one both run on it, and posting an event wakes it.
    g_main_context_default();
    if (!has_display && !plain_loop)
        plain_loop = g_main_loop_new(nullptr, FALSE);
}

void RunApplicationEventLoop()
{
    PrepareApplicationEventLoop();
    if (has_display)
        gtk_main();
    else
        g_main_loop_run(plain_loop);
}

void QuitApplicationEventLoop()
{
    // Quitting is itself queued on the main context, so any thread may call this and the quit
    // happens inside the running loop.
    g_idle_add_full(G_PRIORITY_DEFAULT, quit_loop, nullptr, nullptr);
}

bool ApplicationHasDisplay() { return has_display; }
