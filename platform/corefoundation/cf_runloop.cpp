// Run loops: one per thread, each a queue of blocks and a set of sources served while the thread
// runs it. The main thread's run loop lives as long as the process; other threads' loops end with
// their thread.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "cf_internal.h"

// Holds a copy of the caller's context whose info is what the context's retain returned; the
// destructor hands that info to release.
struct __CFRunLoopSource : CFObject {
    CFRunLoopSourceContext context{};
    CFIndex order = 0;
    // Set by CFRunLoopSourceSignal from any thread without the loop's mutex, and cleared when the
    // source is performed.
    std::atomic<bool> signaled{false};
    ~__CFRunLoopSource() override
    {
        if (context.release)
            context.release(context.info);
    }
};

struct __CFRunLoop : CFObject {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<CFRunLoopSourceRef> sources; // retained, sorted by order
    std::deque<std::function<void()>> blocks;
    // Stays set until a run sees it, so a stop made while no run is under way ends the next run.
    bool stopped = false;
    // Makes a waiting run return from its wait even with nothing to do; the run clears it after
    // each wait.
    bool woken = false;
    ~__CFRunLoop() override
    {
        for (CFRunLoopSourceRef source : sources)
            CFRelease(source);
    }
};

const CFStringRef kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFStringRef kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

namespace {

// Nested runs count too, so the main loop counts as turning until its outermost run returns.
std::atomic<int> mainDepth{0}; // how many runs of the main run loop are under way

// On Linux the main thread's thread id equals the process id.
bool isMainThread() { return gettid() == getpid(); }

struct ThreadLoop {
    CFRunLoopRef loop = nullptr;
    ~ThreadLoop()
    {
        if (loop)
            CFRelease(loop);
    }
};

// Called with the loop's mutex held; a source counts only when signaled, not merely added.
bool hasWork(CFRunLoopRef loop)
{
    return !loop->blocks.empty() ||
        std::any_of(loop->sources.begin(), loop->sources.end(),
                    [](CFRunLoopSourceRef s) { return s->signaled.load(); });
}

// Runs the queued blocks and the signaled sources once; true if anything ran.
bool serviceOnce(CFRunLoopRef loop)
{
    std::deque<std::function<void()>> blocks;
    std::vector<CFRunLoopSourceRef> sources;
    {
        std::lock_guard lock(loop->mutex);
        // Takes the whole queue under the lock, so blocks queued while these run wait for the next
        // turn and a block may queue more without deadlocking on the mutex.
        blocks.swap(loop->blocks);
        for (CFRunLoopSourceRef source : loop->sources)
            if (source->signaled.load())
                sources.push_back(
                    static_cast<CFRunLoopSourceRef>(const_cast<void*>(CFRetain(source))));
    }
    bool handled = !blocks.empty();
    for (auto& block : blocks)
        block();
    for (CFRunLoopSourceRef source : sources) {
        // exchange consumes the signal, so a signal given during perform is kept for the next
        // turn; a source without perform clears its signal without counting as handled.
        if (source->signaled.exchange(false) && source->context.perform) {
            source->context.perform(source->context.info);
            handled = true;
        }
        CFRelease(source);
    }
    return handled;
}

} // namespace

CFRunLoopRef CFRunLoopGetMain()
{
    static CFRunLoopRef main = [] {
        auto* loop = new __CFRunLoop;
        loop->immortal = true;
        return loop;
    }();
    return main;
}

CFRunLoopRef CFRunLoopGetCurrent()
{
    // The main thread shares the main loop; every other thread gets its own, made on its first
    // call.
    if (isMainThread())
        return CFRunLoopGetMain();
    thread_local ThreadLoop current;
    if (!current.loop)
        current.loop = new __CFRunLoop;
    return current.loop;
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order,
                                         CFRunLoopSourceContext* context)
{
    if (!context)
        return nullptr;
    auto* source = new __CFRunLoopSource;
    source->context = *context;
    source->order = order;
    if (context->retain)
        source->context.info = const_cast<void*>(context->retain(context->info));
    return source;
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef)
{
    if (!loop || !source)
        return;
    std::lock_guard lock(loop->mutex);
    if (std::find(loop->sources.begin(), loop->sources.end(), source) != loop->sources.end())
        return;
    CFRetain(source);
    // upper_bound puts a new source after those of equal order: with orders 0, 1, 1 a new order-1
    // source goes last, so equal orders are served in the order added.
    auto at = std::upper_bound(loop->sources.begin(), loop->sources.end(), source,
                               [](auto a, auto b) { return a->order < b->order; });
    loop->sources.insert(at, source);
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef)
{
    if (!loop || !source)
        return;
    std::lock_guard lock(loop->mutex);
    auto found = std::find(loop->sources.begin(), loop->sources.end(), source);
    if (found == loop->sources.end())
        return;
    loop->sources.erase(found);
    CFRelease(source);
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    // Only marks the source; a run loop already waiting notices it after CFRunLoopWakeUp or a stop
    // ends the wait, or at the deadline.
    if (source)
        source->signaled.store(true);
}

void CFRunLoopWakeUp(CFRunLoopRef loop)
{
    if (!loop)
        return;
    {
        std::lock_guard lock(loop->mutex);
        loop->woken = true;
    }
    loop->wake.notify_all();
}

void CFRunLoopStop(CFRunLoopRef loop)
{
    if (!loop)
        return;
    {
        std::lock_guard lock(loop->mutex);
        loop->stopped = true;
    }
    loop->wake.notify_all();
}

void CFRunLoopPerformBlock(CFRunLoopRef loop, CFTypeRef, std::function<void()> block)
{
    if (!loop || !block)
        return;
    std::lock_guard lock(loop->mutex);
    loop->blocks.push_back(std::move(block));
}

SInt32 CFRunLoopRunInMode(CFStringRef, CFTimeInterval seconds, Boolean returnAfterSourceHandled)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    bool onMain = loop == CFRunLoopGetMain();
    // Negative times count as zero, giving one pass and then a time-out when nothing is pending;
    // larger times are capped at 1e9 seconds to keep the conversion in range.
    auto deadline = std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9)));
    if (onMain)
        mainDepth.fetch_add(1);
    SInt32 result;
    for (;;) {
        bool handled = serviceOnce(loop);
        if (handled && returnAfterSourceHandled) {
            result = kCFRunLoopRunHandledSource;
            break;
        }
        std::unique_lock lock(loop->mutex);
        if (loop->stopped) {
            loop->stopped = false;
            result = kCFRunLoopRunStopped;
            break;
        }
        // Finished only when the loop holds no source and no block; an added source keeps a run
        // waiting even when it is never signaled.
        if (loop->sources.empty() && loop->blocks.empty()) {
            result = kCFRunLoopRunFinished;
            break;
        }
        // Sleeps only when nothing is pending; a wake-up, a stop, new work or the deadline ends
        // the wait.
        if (!hasWork(loop))
            loop->wake.wait_until(lock, deadline,
                                  [&] { return loop->woken || loop->stopped || hasWork(loop); });
        loop->woken = false;
        // Times out only once the deadline has passed with nothing left to serve; a stop is
        // reported on the next pass, after one more service.
        if (!loop->stopped && !hasWork(loop) && std::chrono::steady_clock::now() >= deadline) {
            result = kCFRunLoopRunTimedOut;
            break;
        }
    }
    if (onMain)
        mainDepth.fetch_sub(1);
    return result;
}

void CFRunLoopRun()
{
    SInt32 result;
    do {
        // Without returnAfterSourceHandled a run ends only by stop, finish or time-out, and a
        // time-out just starts another run.
        result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e9, false);
    } while (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished);
}

bool CFRunLoopIsMainTurning() { return mainDepth.load() > 0; }

void CFRunLoopPerformOnMain(const std::function<void()>& work)
{
    if (isMainThread() || !CFRunLoopIsMainTurning()) {
        work();
        return;
    }
    // The work runs once, either on the main thread or, should the main run loop stop turning before
    // it got there, here: whoever claims it first.
    struct Job {
        std::mutex mutex;
        std::condition_variable done;
        enum { Queued, Running, Done } state = Queued;
        std::exception_ptr error;
    };
    // The job is shared with the queued block, which may run after this call returned; by then the
    // state is no longer Queued, so the block never touches the borrowed work.
    auto job = std::make_shared<Job>();
    auto run = [&work, job](std::unique_lock<std::mutex>& lock) {
        job->state = Job::Running;
        // The mutex is released while work runs, so the other side can read the state meanwhile
        // and see Running.
        lock.unlock();
        try {
            work();
        } catch (...) {
            job->error = std::current_exception();
        }
        lock.lock();
        job->state = Job::Done;
        job->done.notify_all();
    };
    CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopCommonModes, [job, run] {
        std::unique_lock lock(job->mutex);
        if (job->state == Job::Queued)
            run(lock);
    });
    CFRunLoopWakeUp(CFRunLoopGetMain());
    std::unique_lock lock(job->mutex);
    while (job->state != Job::Done) {
        // Polls every 50 ms because the main run loop may stop turning before it reaches the
        // block; this thread then claims and runs the work itself.
        job->done.wait_for(lock, std::chrono::milliseconds(50));
        if (job->state == Job::Queued && !CFRunLoopIsMainTurning())
            run(lock);
    }
    // An exception from work, thrown on either thread, surfaces here on the caller.
    if (job->error)
        std::rethrow_exception(job->error);
}
