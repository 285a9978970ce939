// Reference counting and arrays.
#include <cstdio>
#include <cstdlib>

#include "cf_internal.h"

namespace {

// Core Foundation crashes when handed a null object to count; so does its stand-in, so that a
// test finds such a call wherever it hides.
CFObject* object(CFTypeRef ref, const char* call)
{
    if (!ref) {
        // Names the calling function before aborting, so the log shows which call got null.
        std::fprintf(stderr, "%s() called with NULL\n", call);
        std::abort();
    }
    return static_cast<CFObject*>(const_cast<void*>(ref));
}

} // namespace

CFTypeRef CFRetain(CFTypeRef ref)
{
    CFObject* counted = object(ref, "CFRetain");
    // Immortal objects are never counted, so their count stays at the value they were created
    // with.
    if (!counted->immortal)
        counted->refs.fetch_add(1, std::memory_order_relaxed);
    return ref;
}

void CFRelease(CFTypeRef ref)
{
    CFObject* counted = object(ref, "CFRelease");
    if (counted->immortal)
        return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference;
    // acquire-release ordering makes other threads' writes to the object visible before it is
    // deleted.
    if (counted->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete counted;
}

CFIndex CFGetRetainCount(CFTypeRef ref)
{
    return object(ref, "CFGetRetainCount")->refs.load(std::memory_order_relaxed);
}

const CFArrayCallBacks kCFTypeArrayCallBacks = {0};

__CFArray::~__CFArray()
{
    if (retains)
        for (const void* value : values)
            CFRelease(value);
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks)
{
    auto* array = new __CFArray;
    // Only the address of kCFTypeArrayCallBacks turns retaining on; null, or a copy of the struct,
    // gives an array of plain pointers.
    array->retains = callBacks == &kCFTypeArrayCallBacks;
    return array;
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value)
{
    if (!array)
        return;
    // In a retaining array each value gains one reference here and loses it in the destructor; a
    // null value makes CFRetain abort.
    if (array->retains)
        CFRetain(value);
    array->values.push_back(value);
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    return array ? static_cast<CFIndex>(array->values.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    // A negative or too large index answers null rather than reading outside the vector.
    if (!array || index < 0 || index >= CFArrayGetCount(array))
        return nullptr;
    return array->values[static_cast<size_t>(index)];
}
