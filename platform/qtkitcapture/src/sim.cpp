// The simulated devices, their scenario file, the control interface and the Foundation pieces
// (notifications, the system log) of the capture stand-in.
#include "qtkitcapture/capture_control.h"
#include "sim.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace qtcapture {

const std::string QTMediaTypeVideo = "vide";
const std::string QTMediaTypeMuxed = "muxx";
const std::string QTMediaTypeSound = "soun";
const std::string QTCaptureSessionRuntimeErrorNotification =
    "QTCaptureSessionRuntimeErrorNotification";

// Maps a device kind to the media types its input reports. A muxed device reports both the muxed
// and the sound type; "none" and any other string give an empty list.
std::vector<std::string> media_types_of(const std::string& kind)
{
    if (kind == "video")
        return {QTMediaTypeVideo};
    if (kind == "muxed")
        return {QTMediaTypeMuxed, QTMediaTypeSound};
    if (kind == "sound")
        return {QTMediaTypeSound};
    return {};
}

namespace {

// Process-wide simulation state. Every field is read or changed only while mutex is held, either
// directly or by the *_locked functions, whose callers hold it.
struct Sim {
    std::mutex mutex;
    bool loaded = false; // the scenario (or the default device) has been set up
    bool hasList = true;
    // Restarts at 1 on every reset, so 0 never names a device and add_device_locked can return 0
    // for failure.
    int nextNumber = 1;
    // Always replaced, never edited in place, so a list already returned by sim_devices stays
    // unchanged. Entries are null for "missing" scenario lines.
    std::shared_ptr<std::vector<std::shared_ptr<SimDevice>>> devices =
        std::make_shared<std::vector<std::shared_ptr<SimDevice>>>();
    std::vector<std::string> systemLog;
};

// Lives as long as the process: capture threads may still run while static objects go.
Sim& sim = *new Sim;

// Marks the state as loaded, so ensure_loaded_locked never reads the scenario or adds the default
// device after any reset. An explicit qtcapsim_reset therefore leaves no devices at all. It also
// restarts numbering and clears the system log.
void reset_locked()
{
    sim.loaded = true;
    sim.hasList = true;
    sim.nextNumber = 1;
    sim.devices = std::make_shared<std::vector<std::shared_ptr<SimDevice>>>();
    sim.systemLog.clear();
}

// Returns the new device's number, or 0 for an unknown kind without using up a number. After a
// reset, the first device is 1 and the next is 2. Sizes and fps are not checked.
int add_device_locked(const std::string& kind, const std::string& name, int width, int height,
                      double fps)
{
    if (kind != "video" && kind != "muxed" && kind != "sound" && kind != "none")
        return 0;
    auto device = std::make_shared<SimDevice>();
    device->number = sim.nextNumber++;
    device->kind = kind;
    device->name = name;
    device->width = width;
    device->height = height;
    device->fps = fps;
    // Copy on write: lists already handed out stay as they were.
    auto devices = std::make_shared<std::vector<std::shared_ptr<SimDevice>>>(*sim.devices);
    devices->push_back(device);
    sim.devices = devices;
    return device->number;
}

// Resets first, then applies the lines in order. On false, the devices from lines before the bad
// one stay in place; only ensure_loaded_locked resets again.
bool load_lines_locked(std::istream& in)
{
    reset_locked();
    // The latest "device" line. The setting lines after it apply to that device, and a setting
    // line before any device fails the load. "missing" lines do not change it.
    std::shared_ptr<SimDevice> last;
    std::string line;
    while (std::getline(in, line, '\n')) {
        std::stringstream parts(line);
        std::string word;
        // Skips blank lines and lines whose first word starts with '#'. The word is non-empty
        // here, because >> succeeded.
        if (!(parts >> word) || word[0] == '#')
            continue;
        if (word == "device") {
            std::string kind, name;
            int width = 0, height = 0;
            double fps = 0;
            if (!(parts >> kind >> width >> height >> fps))
                return false;
            // The name is the rest of the line, with leading spaces dropped, so it may hold spaces
            // or be empty. "device video 640 480 30 Front Camera" gives the name "Front Camera".
            std::getline(parts >> std::ws, name);
            if (add_device_locked(kind, name, width, height, fps) == 0)
                return false;
            last = sim.devices->back();
        } else if (word == "missing") {
            // A null entry keeps its place in the list order but takes no number.
            auto devices = std::make_shared<std::vector<std::shared_ptr<SimDevice>>>(*sim.devices);
            devices->push_back(nullptr);
            sim.devices = devices;
        } else if (word == "nolist") {
            sim.hasList = false;
        } else if (!last) {
            return false;
        } else if (word == "padding" || word == "alpha") {
            int value = 0;
            if (!(parts >> value))
                return false;
            (word == "padding" ? last->padding : last->alpha).store(value);
        } else if (word == "paced") {
            last->paced.store(true);
        } else if (word == "open") {
            std::string how;
            // A missing word leaves how empty and fails the load. 1 and 2 match SimDevice's
            // openResult codes.
            parts >> how;
            if (how != "refuse" && how != "error")
                return false;
            last->openResult.store(how == "refuse" ? 1 : 2);
        } else if (word == "fail") {
            std::string call;
            parts >> call;
            if (call != "addInput" && call != "addOutput")
                return false;
            (call == "addInput" ? last->failAddInput : last->failAddOutput).store(true);
        } else {
            return false;
        }
    }
    return true;
}

// The first use sets the devices up: the scenario file, or the one default device.
void ensure_loaded_locked()
{
    if (sim.loaded)
        return;
    reset_locked();
    const char* path = std::getenv("QTKIT_CAPTURE_SIM_SCENARIO");
    // An unset or empty variable gives only the default device. An unreadable or bad file is
    // reported on stderr, and the state is reset to drop its partial devices before the default is
    // added.
    if (path && *path) {
        std::ifstream in(path);
        if (in && load_lines_locked(in))
            return;
        std::fprintf(stderr, "QTKit capture stand-in: scenario %s not usable\n", path);
        reset_locked();
    }
    add_device_locked("video", "Built-in iSight", 1280, 720, 30);
}

// Holds sim.mutex only for the search. Callers then use the device's atomics or its own mutex
// without it. Null entries are skipped, and an unknown number gives null.
std::shared_ptr<SimDevice> device_of(int number)
{
    std::lock_guard<std::mutex> lock(sim.mutex);
    ensure_loaded_locked();
    for (const auto& d : *sim.devices)
        if (d && d->number == number)
            return d;
    return nullptr;
}

// The device's latest input or output, while it lives.
template <class T> std::shared_ptr<T> latest(int number, std::weak_ptr<T> SimDevice::*member)
{
    // device_of has released sim.mutex before the device's mutex is taken, so the two are never
    // held together here.
    std::shared_ptr<SimDevice> device = device_of(number);
    if (!device)
        return nullptr;
    std::lock_guard<std::mutex> lock(device->mutex);
    // Null when the weak pointer was never set or its object is gone.
    return ((*device).*member).lock();
}

template <class T, class V> void set_field(int number, std::atomic<T> SimDevice::*field, V value)
{
    // An unknown device number changes nothing.
    if (std::shared_ptr<SimDevice> device = device_of(number))
        ((*device).*field).store(value);
}

// Returns a strdup copy, allocated with malloc, which the caller releases with free.
char* heap_text(const std::string& text) { return strdup(text.c_str()); }

struct Center {
    std::mutex mutex;
    // Tokens count up from 1 and are never reused, so removing a stale token cannot drop a newer
    // observer.
    uint64_t next = 1;
    std::map<uint64_t, std::pair<std::string, NSNotificationCenter::Observer>> observers;
};

Center& center = *new Center;

} // namespace

// The returned list is a snapshot: later additions replace sim.devices instead of changing it.
std::shared_ptr<const std::vector<std::shared_ptr<SimDevice>>> sim_devices(bool* has_list)
{
    std::lock_guard<std::mutex> lock(sim.mutex);
    ensure_loaded_locked();
    *has_list = sim.hasList;
    return sim.devices;
}

void record_system_log(const std::string& message)
{
    std::lock_guard<std::mutex> lock(sim.mutex);
    // Kept until qtcapsim_take_system_log drains it.
    sim.systemLog.push_back(message);
}

std::string NSNotification::description() const { return name + ": " + reason; }

NSNotificationCenter& NSNotificationCenter::defaultCenter()
{
    // Created on first use and never destroyed. Observers live in the file's Center, not in this
    // object.
    static NSNotificationCenter* instance = new NSNotificationCenter;
    return *instance;
}

uint64_t NSNotificationCenter::addObserver(Observer observer, const std::string& name)
{
    std::lock_guard<std::mutex> lock(center.mutex);
    uint64_t token = center.next++;
    center.observers.emplace(token, std::make_pair(name, std::move(observer)));
    return token;
}

void NSNotificationCenter::removeObserver(uint64_t token)
{
    std::lock_guard<std::mutex> lock(center.mutex);
    center.observers.erase(token);
}

void NSNotificationCenter::postNotification(const NSNotification& notification)
{
    // Matching observers are copied under the lock and called after it is released. An observer
    // may therefore add or remove observers, or post, without deadlock. One removed after the copy
    // may still get this notification.
    std::vector<Observer> targets;
    {
        std::lock_guard<std::mutex> lock(center.mutex);
        for (const auto& [token, entry] : center.observers)
            if (entry.first == notification.name)
                targets.push_back(entry.second);
    }
    for (const Observer& observer : targets)
        observer(notification);
}

void NSLog(const char* format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    // Messages longer than 1023 bytes are cut off.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    size_t length = std::strlen(message);
    // Drops one trailing newline, because the output line adds its own.
    if (length > 0 && message[length - 1] == '\n')
        message[--length] = '\0';
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    // The fraction of a second is always written as .000.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.000", &local);
    std::fprintf(stderr, "%s [%d] %s\n", stamp, static_cast<int>(getpid()), message);
    // The log keeps only the message, without the stamp or the pid.
    record_system_log(message);
}

} // namespace qtcapture

using namespace qtcapture;

extern "C" {

void qtcapsim_reset()
{
    std::lock_guard<std::mutex> lock(sim.mutex);
    reset_locked();
}

bool qtcapsim_load_scenario(const char* path)
{
    // A null path becomes "", which fails to open. The file is opened before the lock is taken.
    std::ifstream in(path ? path : "");
    std::lock_guard<std::mutex> lock(sim.mutex);
    return in && load_lines_locked(in);
}

bool qtcapsim_load_scenario_text(const char* text)
{
    // Each ';' starts a new line, so "device video 640 480 30 Cam;paced" is two lines. A ';'
    // inside a name splits it too.
    std::string lines = text ? text : "";
    for (char& c : lines)
        if (c == ';')
            c = '\n';
    std::istringstream in(lines);
    std::lock_guard<std::mutex> lock(sim.mutex);
    return load_lines_locked(in);
}

int qtcapsim_add_device(const char* kind, const char* name, int width, int height, double fps)
{
    std::lock_guard<std::mutex> lock(sim.mutex);
    ensure_loaded_locked();
    // A null kind becomes "", which add_device_locked refuses with 0.
    return add_device_locked(kind ? kind : "", name ? name : "", width, height, fps);
}

void qtcapsim_set_row_padding(int device, int bytes)
{
    set_field(device, &SimDevice::padding, bytes);
}

void qtcapsim_set_alpha(int device, int alpha) { set_field(device, &SimDevice::alpha, alpha); }

void qtcapsim_set_paced(int device, bool paced) { set_field(device, &SimDevice::paced, paced); }

void qtcapsim_set_open_result(int device, int result)
{
    set_field(device, &SimDevice::openResult, result);
}

void qtcapsim_fail_session(int device, const char* call)
{
    auto d = device_of(device);
    std::string name = call ? call : "";
    // Any other call name, or an unknown device, changes nothing.
    if (d && name == "addInput")
        d->failAddInput.store(true);
    if (d && name == "addOutput")
        d->failAddOutput.store(true);
}

void qtcapsim_fail_locks(int device, int times) { set_field(device, &SimDevice::failLocks, times); }

void qtcapsim_post_runtime_error(int device, const char* reason)
{
    // Every observer of the runtime-error name is told, not only those of this device. An unknown
    // device posts nothing.
    if (device_of(device))
        NSNotificationCenter::defaultCenter().postNotification(
            {QTCaptureSessionRuntimeErrorNotification, reason ? reason : ""});
}

// Returns "width height format", each "-" when unset. For example, 640 by 480 with no pixel format
// gives "640 480 -". The format is written as its four bytes, highest first.
char* qtcapsim_output_attributes(int device)
{
    auto output = latest(device, &SimDevice::latestOutput);
    if (!output)
        return heap_text("");
    PixelBufferAttributes a = output->pixelBufferAttributes();
    auto number = [](const std::optional<double>& v) {
        if (!v)
            return std::string("-");
        std::ostringstream out;
        out << *v;
        return out.str();
    };
    std::string format = "-";
    if (a.pixelFormat) {
        uint32_t f = *a.pixelFormat;
        format = {static_cast<char>(f >> 24), static_cast<char>(f >> 16), static_cast<char>(f >> 8),
                  static_cast<char>(f)};
    }
    return heap_text(number(a.width) + " " + number(a.height) + " " + format);
}

char* qtcapsim_input_connections(int device)
{
    auto input = latest(device, &SimDevice::latestInput);
    std::string text;
    if (input)
        for (const auto& c : input->connections())
            text += (text.empty() ? "" : " ") + c->mediaType() + "=" + (c->isEnabled() ? "1" : "0");
    return heap_text(text);
}

int qtcapsim_frames_delivered(int device)
{
    auto d = device_of(device);
    return d ? d->framesDelivered.load() : 0;
}

int qtcapsim_running_sessions() { return g_running_sessions.load(); }
int qtcapsim_live_buffers() { return g_live_buffers.load(); }

int qtcapsim_observer_count()
{
    std::lock_guard<std::mutex> lock(center.mutex);
    return static_cast<int>(center.observers.size());
}

// Returns the log one message per line and empties it, so each message is returned once.
char* qtcapsim_take_system_log()
{
    std::lock_guard<std::mutex> lock(sim.mutex);
    std::string text;
    for (const std::string& line : sim.systemLog)
        text += line + "\n";
    sim.systemLog.clear();
    return heap_text(text);
}

uint32_t qtcapsim_pattern_pixel(int frame, int x, int y, int alpha)
{
    auto n = static_cast<uint32_t>(frame);
    // Alpha goes in the top byte, then the frame's low byte, then y's low byte, then x's low seven
    // bits shifted left one, and the frame's parity in bit 0. Frame 3, x 5, y 2, alpha 255 give
    // 0xFF03020B.
    return (static_cast<uint32_t>(alpha) & 0xFF) << 24 | (n & 0xFF) << 16 |
        (static_cast<uint32_t>(y) & 0xFF) << 8 | (static_cast<uint32_t>(x) & 0x7F) << 1 | (n & 1);
}

} // extern "C"
