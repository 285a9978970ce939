/*
 * Implements thread-bound event queues and detached POSIX tasks. Each thread gets its own queue on
 * its first call to GetCurrentEventQueue, GetMainEventQueue or ReceiveNextEvent, and only that
 * thread waits on it, while any thread may post to it. Events are reference counted: a queue holds
 * one reference per posted event, and whoever pulls an event takes that reference and must release
 * it. Work events carry a function that SendEventToEventTarget runs at once on the calling thread,
 * whatever the target.
 */
#include "carbon.h"
#include "carbon_control.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

struct OpaqueEventRef {
    std::function<void()> work;
    // Starts at 1 for the creator's reference; the event is deleted when the last holder calls
    // ReleaseEvent.
    std::atomic<int> refs{1};
};

struct OpaqueEventQueueRef {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<EventRef> events;
    // Never cleared once set, so every later ReceiveNextEvent on this queue answers
    // eventLoopQuitErr.
    bool quit = false;
};

namespace {

// Queues live as long as the process: another thread may post to a queue whose thread has ended.
// Every queue stays listed here, so it is never lost.
std::mutex& queues_mutex = *new std::mutex;
std::vector<EventQueueRef>& queues = *new std::vector<EventQueueRef>;

EventQueueRef queue_of_this_thread()
{
    // Runs once per thread, on its first call; registration is locked because threads create their
    // queues concurrently.
    static thread_local EventQueueRef queue = [] {
        EventQueueRef q = new OpaqueEventQueueRef;
        std::lock_guard<std::mutex> lock(queues_mutex);
        queues.push_back(q);
        return q;
    }();
    return queue;
}

EventQueueRef main_queue = nullptr;
std::once_flag main_queue_once;

// The dispatcher target only needs to be a recognisable non-null value.
OpaqueEventTargetRef* const dispatcher = reinterpret_cast<OpaqueEventTargetRef*>(0x1);

std::atomic<int> failing_task_creations{0};
std::atomic<size_t> last_stack_size{0};

void retain(EventRef e) { e->refs.fetch_add(1); }

} // namespace

EventQueueRef GetCurrentEventQueue() { return queue_of_this_thread(); }

EventQueueRef GetMainEventQueue()
{
    // The main thread is the one that first asks; on the Mac it is the process's first thread.
    std::call_once(main_queue_once, [] { main_queue = queue_of_this_thread(); });
    return main_queue;
}

EventTargetRef GetEventDispatcherTarget() { return dispatcher; }

EventRef CreateWorkEvent(std::function<void()> work)
{
    EventRef e = new OpaqueEventRef;
    e->work = std::move(work);
    return e;
}

void ReleaseEvent(EventRef event)
{
    if (event && event->refs.fetch_sub(1) == 1)
        delete event;
}

OSStatus PostEventToQueue(EventQueueRef queue, EventRef event, EventPriority priority)
{
    if (!queue || !event)
        return paramErr;
    // The queue's reference is taken before the receiver can see the event, so the caller may
    // release its own as soon as this returns.
    retain(event);
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // High-priority events go to the front, so two of them come out newest first; the others
        // keep posting order.
        if (priority == kEventPriorityHigh)
            queue->events.push_front(event);
        else
            queue->events.push_back(event);
    }
    queue->ready.notify_one();
    return noErr;
}

bool PostWorkToQueue(EventQueueRef queue, std::function<void()> work)
{
    if (!queue)
        return false;
    EventRef e = CreateWorkEvent(std::move(work));
    PostEventToQueue(queue, e, kEventPriorityStandard);
    ReleaseEvent(e);
    return true;
}

void QuitEventQueue(EventQueueRef queue)
{
    if (!queue)
        return;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->quit = true;
    }
    queue->ready.notify_all();
}

OSStatus ReceiveNextEvent(uint32_t, const EventTypeSpec*, EventTimeout timeout, bool pullEvent,
                          EventRef* outEvent)
{
    EventQueueRef q = queue_of_this_thread();
    std::unique_lock<std::mutex> lock(q->mutex);
    auto has_event = [q] { return q->quit || !q->events.empty(); };
    // A negative timeout waits without end and zero only checks; a positive one waits up to that
    // many seconds, 0.5 becoming 500,000,000 ns.
    if (timeout < 0) {
        q->ready.wait(lock, has_event);
    } else {
        auto span = std::chrono::duration<double>(timeout);
        q->ready.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(span),
                          has_event);
    }
    // Quit is tested before the contents, so events still pending are no longer delivered once the
    // queue is told to quit.
    if (q->quit)
        return eventLoopQuitErr;
    if (q->events.empty())
        return eventLoopTimedOutErr;
    EventRef e = q->events.front();
    if (pullEvent) {
        q->events.pop_front(); // the queue's reference passes to the caller
    } else {
        // Peeking leaves the event queued and gives the caller a reference of its own to release.
        retain(e);
    }
    if (outEvent)
        *outEvent = e;
    else
        ReleaseEvent(e);
    return noErr;
}

OSStatus SendEventToEventTarget(EventRef event, EventTargetRef)
{
    if (!event)
        return paramErr;
    if (!event->work)
        return eventNotHandledErr;
    event->work();
    return noErr;
}

namespace {

struct TaskStart {
    TaskProc entry;
    void* parameter;
};

void* task_main(void* arg)
{
    // Copied out and freed first, so the start block is gone before the task's work runs; the
    // task's returned status is dropped.
    TaskStart start = *static_cast<TaskStart*>(arg);
    delete static_cast<TaskStart*>(arg);
    start.entry(start.parameter);
    return nullptr;
}

size_t default_stack_size()
{
    pthread_attr_t attr;
    size_t size = 0;
    pthread_attr_init(&attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

} // namespace

OSStatus MPCreateTask(TaskProc entryPoint, void* parameter, ByteCount stackSize, MPQueueID, void*,
                      void*, MPTaskOptions, MPTaskID* task)
{
    if (!entryPoint)
        return paramErr;
    int failing = failing_task_creations.load();
    // Takes one pending failure atomically: a failed exchange reloads the count, and the loop ends
    // at zero, so concurrent callers use up exactly `count` failures.
    while (failing > 0) {
        if (failing_task_creations.compare_exchange_weak(failing, failing - 1))
            return kMPInsufficientResourcesErr;
    }
    // A task asks for what its work needs on the Mac, where small stacks still get generous guard
    // room; here a thread never gets less than the default.
    size_t size = std::max(static_cast<size_t>(stackSize), default_stack_size());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto* start = new TaskStart{entryPoint, parameter};
    int rc = pthread_create(&thread, &attr, task_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return kMPInsufficientResourcesErr;
    }
    last_stack_size = size;
    if (task)
        *task = reinterpret_cast<MPTaskID>(thread);
    return noErr;
}

extern "C" void carbon_control_fail_task_creation(int count) { failing_task_creations = count; }
extern "C" size_t carbon_control_last_task_stack_size() { return last_stack_size; }
