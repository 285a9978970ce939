// The modal alert: a small X11 window with the texts and a row of buttons, or, without a display,
// the texts on standard error. libX11 is loaded only when an alert is shown, so programs run where
// it is not installed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "appkit.h"

namespace {

// The libX11 entry points the alert uses, each typed from its own declaration so that calls
// through them are checked like direct calls.
struct Xlib {
    decltype(&XOpenDisplay) OpenDisplay;
    decltype(&XCloseDisplay) CloseDisplay;
    decltype(&XCreateSimpleWindow) CreateSimpleWindow;
    decltype(&XDestroyWindow) DestroyWindow;
    decltype(&XStoreName) StoreName;
    decltype(&XSelectInput) SelectInput;
    decltype(&XMapRaised) MapRaised;
    decltype(&XNextEvent) NextEvent;
    decltype(&XDrawString) DrawString;
    decltype(&XDrawRectangle) DrawRectangle;
    decltype(&XClearWindow) ClearWindow;
    decltype(&XInternAtom) InternAtom;
    decltype(&XSetWMProtocols) SetWMProtocols;
    decltype(&XLookupKeysym) LookupKeysym;
};

// Stores the symbol as the function's type; false when the library lacks it, which stops
// loadXlib's chain at the first missing name.
template <typename F> bool bind(void* library, const char* name, F& function)
{
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

bool loadXlib(Xlib& x)
{
    // Opened once per process and never closed; a failed open stays null, so later alerts do not
    // retry and fall back to standard error.
    static void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    return library && bind(library, "XOpenDisplay", x.OpenDisplay) &&
        bind(library, "XCloseDisplay", x.CloseDisplay) &&
        bind(library, "XCreateSimpleWindow", x.CreateSimpleWindow) &&
        bind(library, "XDestroyWindow", x.DestroyWindow) &&
        bind(library, "XStoreName", x.StoreName) && bind(library, "XSelectInput", x.SelectInput) &&
        bind(library, "XMapRaised", x.MapRaised) && bind(library, "XNextEvent", x.NextEvent) &&
        bind(library, "XDrawString", x.DrawString) &&
        bind(library, "XDrawRectangle", x.DrawRectangle) &&
        bind(library, "XClearWindow", x.ClearWindow) &&
        bind(library, "XInternAtom", x.InternAtom) &&
        bind(library, "XSetWMProtocols", x.SetWMProtocols) &&
        bind(library, "XLookupKeysym", x.LookupKeysym);
}

constexpr int kWidth = 600, kHeight = 150, kButtonWidth = 80, kButtonHeight = 26, kMargin = 20;

// Left edge of button `index` of `count`, the last ending kMargin from the right: with two
// buttons, index 0 gets 600 - 20 - 180 + 10 = 410 and index 1 gets 500, ending at 580.
int buttonLeft(size_t index, size_t count)
{
    return kWidth - kMargin - static_cast<int>(count - index) * (kButtonWidth + 10) + 10;
}

// Runs the alert in a window; -1 when no window can be shown.
long runInWindow(const NSAlert& alert, const std::vector<std::string>& buttons)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return -1;
    Xlib x{};
    if (!loadXlib(x))
        return -1;
    Display* dpy = x.OpenDisplay(nullptr);
    if (!dpy)
        return -1;
    int screen = DefaultScreen(dpy);
    Window window = x.CreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, kWidth, kHeight, 1,
                                         BlackPixel(dpy, screen), WhitePixel(dpy, screen));
    x.StoreName(dpy, window, alert.messageText.c_str());
    Atom deleteWindow = x.InternAtom(dpy, "WM_DELETE_WINDOW", False);
    x.SetWMProtocols(dpy, window, &deleteWindow, 1);
    x.SelectInput(dpy, window, ExposureMask | ButtonPressMask | KeyPressMask);
    x.MapRaised(dpy, window);
    GC gc = DefaultGC(dpy, screen);
    const int buttonTop = kHeight - kMargin - kButtonHeight;
    long answer = -1;
    // There is no timeout: events are taken until one gives an answer, so the call blocks until
    // the user acts or closes the window.
    while (answer < 0) {
        XEvent event;
        x.NextEvent(dpy, &event);
        // Redraws only on the last of a run of exposures (count 0), since the whole window is
        // cleared each time.
        if (event.type == Expose && event.xexpose.count == 0) {
            x.ClearWindow(dpy, window);
            x.DrawString(dpy, window, gc, kMargin, 35, alert.messageText.c_str(),
                         static_cast<int>(alert.messageText.size()));
            x.DrawString(dpy, window, gc, kMargin, 65, alert.informativeText.c_str(),
                         static_cast<int>(alert.informativeText.size()));
            for (size_t i = 0; i < buttons.size(); ++i) {
                int left = buttonLeft(i, buttons.size());
                x.DrawRectangle(dpy, window, gc, left, buttonTop, kButtonWidth, kButtonHeight);
                x.DrawString(dpy, window, gc, left + 10, buttonTop + 17, buttons[i].c_str(),
                             static_cast<int>(buttons[i].size()));
            }
        } else if (event.type == ButtonPress) {
            // A press outside every button leaves the answer at -1 and the loop goes on; a press
            // on the i-th button from the left answers 1000 + i.
            for (size_t i = 0; i < buttons.size(); ++i) {
                int left = buttonLeft(i, buttons.size());
                if (event.xbutton.x >= left && event.xbutton.x < left + kButtonWidth &&
                    event.xbutton.y >= buttonTop && event.xbutton.y < buttonTop + kButtonHeight)
                    answer = NSAlertFirstButtonReturn + static_cast<long>(i);
            }
        } else if (event.type == KeyPress) {
            // Return, keypad Enter and space all choose the first button, however many buttons
            // there are.
            KeySym key = x.LookupKeysym(&event.xkey, 0);
            if (key == XK_Return || key == XK_KP_Enter || key == XK_space)
                answer = NSAlertFirstButtonReturn;
        } else if (event.type == ClientMessage &&
                   static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) {
            answer = NSAlertFirstButtonReturn;
        }
    }
    x.DestroyWindow(dpy, window);
    x.CloseDisplay(dpy);
    return answer;
}

} // namespace

void NSApplicationSharedApplication() {}

long NSAlertRunModal(const NSAlert& alert)
{
    // Copied so the default "OK" can be added without touching the caller's alert; drawing and
    // hit-testing then have at least one button.
    std::vector<std::string> buttons = alert.buttons;
    if (buttons.empty())
        buttons.push_back("OK");
    long answer = runInWindow(alert, buttons);
    if (answer >= 0)
        return answer;
    // Without a window the two texts go one per line to standard error, flushed at once, and the
    // alert counts as answered with the first button.
    std::fprintf(stderr, "%s\n%s\n", alert.messageText.c_str(), alert.informativeText.c_str());
    std::fflush(stderr);
    return NSAlertFirstButtonReturn;
}
