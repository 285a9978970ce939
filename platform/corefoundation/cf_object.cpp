// Reference counting and arrays.
#include "cf_internal.h"

namespace {
CFObject* object(CFTypeRef ref) { return static_cast<CFObject*>(const_cast<void*>(ref)); }
} // namespace

CFTypeRef CFRetain(CFTypeRef ref)
{
    if (ref && !object(ref)->immortal)
        object(ref)->refs.fetch_add(1, std::memory_order_relaxed);
    return ref;
}

void CFRelease(CFTypeRef ref)
{
    if (!ref || object(ref)->immortal)
        return;
    if (object(ref)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete object(ref);
}

CFIndex CFGetRetainCount(CFTypeRef ref)
{
    return ref ? object(ref)->refs.load(std::memory_order_relaxed) : 0;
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
    array->retains = callBacks == &kCFTypeArrayCallBacks;
    return array;
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value)
{
    if (!array)
        return;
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
    if (!array || index < 0 || index >= CFArrayGetCount(array))
        return nullptr;
    return array->values[static_cast<size_t>(index)];
}
