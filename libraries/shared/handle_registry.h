// Handles for native objects handed to Java or to the helper protocol.
//
// Java carries native objects as a Java int or long, and the helper process receives them from a
// socket. A raw 64-bit address fits neither safely, and a value that comes back from outside must
// never be dereferenced unchecked. Every handle the system gives out is therefore a non-zero integer
// from a registry that maps it to the live record; 0 stays "none". A handle that was never issued, or
// was released, finds nothing.
//
// Records are held by shared_ptr: whoever looks a handle up keeps the record alive until it lets go
// of its copy, so a platform thread in the middle of using a record (an event handler, a download)
// is safe even when another thread releases the handle at that moment. Handles are not reused until
// the counter wraps.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

template <class T, class Handle = int32_t> class HandleRegistry {
public:
    // Registers a record and returns its new handle; 0 when obj is empty or there is no memory for
    // the entry (natives call this, and nothing may throw through them).
    Handle add(std::shared_ptr<T> obj) noexcept
    {
        if (!obj)
            return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        Handle h;
        do {
            h = next_;
            next_ = (next_ == std::numeric_limits<Handle>::max()) ? 1 : next_ + 1;
        } while (records_.count(h) != 0);
        try {
            records_.emplace(h, std::move(obj));
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return h;
    }

    // The live record of a handle, or an empty pointer for 0, an unknown or a released handle.
    std::shared_ptr<T> find(Handle h) const
    {
        if (h == 0)
            return {};
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = records_.find(h);
        return it == records_.end() ? std::shared_ptr<T>() : it->second;
    }

    // Releases a handle and returns its record (empty if the handle was not live); the record itself
    // goes when the last holder lets go of it.
    std::shared_ptr<T> remove(Handle h)
    {
        if (h == 0)
            return {};
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = records_.find(h);
        if (it == records_.end())
            return {};
        std::shared_ptr<T> obj = std::move(it->second);
        records_.erase(it);
        return obj;
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<Handle, std::shared_ptr<T>> records_;
    Handle next_ = 1;
};
