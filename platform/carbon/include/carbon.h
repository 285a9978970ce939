// Carbon stand-in: the parts of the Event Manager and of Multiprocessing Services the system uses.
//
// Every thread has an event queue of its own, created the first time the thread asks for it.
// ReceiveNextEvent takes the next event of the calling thread's queue; SendEventToEventTarget runs
// the event's handler on the calling thread. Other code (the camera SDK stand-ins) posts custom
// events carrying a piece of work to a chosen thread's queue, so that work runs on that thread
// while it dispatches, as platform callbacks do on the Mac.
//
// MPCreateTask starts a POSIX thread, never with less than the platform's default stack size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

typedef int32_t OSStatus;
typedef uint32_t OptionBits;
typedef size_t ByteCount;
typedef double EventTimeout; // seconds; kEventDurationForever waits without end
typedef struct OpaqueEventRef* EventRef;
typedef struct OpaqueEventQueueRef* EventQueueRef;
typedef struct OpaqueEventTargetRef* EventTargetRef;
struct EventTypeSpec {
    uint32_t eventClass;
    uint32_t eventKind;
};

constexpr EventTimeout kEventDurationForever = -1.0;
constexpr EventTimeout kEventDurationNoWait = 0.0;
constexpr OSStatus noErr = 0;
constexpr OSStatus eventLoopTimedOutErr = -9875;
constexpr OSStatus eventLoopQuitErr = -9876;
constexpr OSStatus eventNotHandledErr = -9874;
constexpr OSStatus paramErr = -50;
constexpr OSStatus memFullErr = -108;
constexpr OSStatus kMPInsufficientResourcesErr = -29294;

enum EventPriority { kEventPriorityLow = 0, kEventPriorityStandard = 1, kEventPriorityHigh = 2 };

// Event Manager
EventQueueRef GetCurrentEventQueue();
EventQueueRef GetMainEventQueue();
EventTargetRef GetEventDispatcherTarget();
OSStatus ReceiveNextEvent(uint32_t numTypes, const EventTypeSpec* list, EventTimeout timeout,
                          bool pullEvent, EventRef* outEvent);
OSStatus SendEventToEventTarget(EventRef event, EventTargetRef target);
void ReleaseEvent(EventRef event);
OSStatus PostEventToQueue(EventQueueRef queue, EventRef event, EventPriority priority);
// Makes the queue's pending and future ReceiveNextEvent calls answer eventLoopQuitErr.
void QuitEventQueue(EventQueueRef queue);

// A custom event whose handling runs `work` on the thread that dispatches it. The caller owns the
// returned event (PostEventToQueue retains it; release the caller's reference with ReleaseEvent).
EventRef CreateWorkEvent(std::function<void()> work);
// Posts a piece of work to a queue in one step; false when the queue is null.
bool PostWorkToQueue(EventQueueRef queue, std::function<void()> work);

// Multiprocessing Services
typedef OSStatus (*TaskProc)(void* parameter);
typedef struct OpaqueMPTaskID* MPTaskID;
typedef struct OpaqueMPQueueID* MPQueueID;
typedef OptionBits MPTaskOptions;

OSStatus MPCreateTask(TaskProc entryPoint, void* parameter, ByteCount stackSize,
                      MPQueueID notifyQueue, void* terminationParameter1,
                      void* terminationParameter2, MPTaskOptions options, MPTaskID* task);
