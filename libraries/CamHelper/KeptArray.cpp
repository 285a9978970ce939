#include "KeptArray.h"

#include <cstring>
#include <new>

namespace {

// The array the calling connection thread answered last, held until its reply is out. A thread
// serves one connection, and a connection one request at a time: one answer per thread.
thread_local std::shared_ptr<void> t_answered;

void free_kept_array(void* array) { freeByteArray(static_cast<RemoteArray*>(array)); }

bool same_array(const std::shared_ptr<void>& a, const std::shared_ptr<void>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

RemoteArray* newKeptArray(jsize n, size_t element_size, std::shared_ptr<void>* hold)
{
    JNIEnv* env = GetGlobalEnv();
    RemoteArray* array = element_size == 1 ? env->NewByteArray(n) : env->NewIntArray(n);
    if (!array)
        return nullptr;
    try {
        *hold = std::shared_ptr<void>(array, free_kept_array);
    } catch (const std::bad_alloc&) {
        freeByteArray(array);
        return nullptr;
    }
    return array;
}

RemoteArray* answerKeptArray(RemoteArray* array, const std::shared_ptr<void>& hold)
{
    if (array)
        t_answered = hold;
    else
        t_answered.reset();
    return array;
}

void keptArraySent() { t_answered.reset(); }

RemoteArray* unshareKeptArray(RemoteArray* array, size_t element_size, std::shared_ptr<void>* hold)
{
    // Holds are taken only under the bridge's lock, which the caller holds: a count of one (two
    // with the caller's own answer) means nobody else can be sending the array. A sender letting
    // go meanwhile only makes the count look higher, and costs a needless copy at worst.
    long mine = t_answered && same_array(t_answered, *hold) ? 1 : 0;
    if (hold->use_count() <= 1 + mine)
        return array;
    std::shared_ptr<void> copy_hold;
    RemoteArray* copy = newKeptArray(array->length, element_size, &copy_hold);
    if (!copy)
        return nullptr;
    if (array->length > 0)
        std::memcpy(copy->data, array->data, static_cast<size_t>(array->length) * element_size);
    *hold = std::move(copy_hold);
    return copy;
}
