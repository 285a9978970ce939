// A native that finds no memory for its own records answers as it does for any failure (0, null)
// and throws nothing: an exception would cross the JNI boundary, or end the helper's connection
// thread. This program replaces the C++ allocator so that a test can make chosen allocations of its
// own thread fail.
#include "CanonEdsjnilib.h"

#include "edsdk_control.h"
#include "handle_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

// Allocations of at least this many bytes on the arming thread fail; 0: none fail.
thread_local size_t t_fail_from = 0;

void* allocate(size_t size)
{
    if (t_fail_from != 0 && size >= t_fail_from)
        return nullptr;
    return std::malloc(size ? size : 1);
}

// Arms the failure for the length of a scope.
struct FailingAllocations {
    explicit FailingAllocations(size_t from) { t_fail_from = from; }
    ~FailingAllocations() { t_fail_from = 0; }
};

} // namespace

void* operator new(size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" {
jint Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(JNIEnv*, jobject);
jintArray Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(JNIEnv*, jobject);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(JNIEnv*, jobject, jint);
}

namespace {

JNIEnv* env() { return GetGlobalEnv(); }

TEST(AllocationFailure, TheRegistryAnswersNoHandleInsteadOfThrowing)
{
    HandleRegistry<int> registry;
    auto record = std::make_shared<int>(7);
    {
        FailingAllocations fail(1);
        EXPECT_EQ(registry.add(record), 0);
    }
    EXPECT_EQ(registry.size(), 0u);
    int32_t handle = registry.add(record);
    EXPECT_NE(handle, 0);
    EXPECT_EQ(registry.find(handle), record);
}

TEST(AllocationFailure, ASessionWithoutMemoryForItsRecordDoesNotOpenAndTheCameraStaysUsable)
{
    Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(env(), env());
    edssim_reset();
    edssim_add_camera("Canon EOS 50D", 1);
    RemoteArray* list = Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(env(), env());
    ASSERT_NE(list, nullptr);
    jint camera = static_cast<jint*>(list->data)[0];
    freeIntArray(list);
    jint session;
    {
        // The session record is the only allocation this large on the way.
        FailingAllocations fail(sizeof(CanonCameraData));
        session = Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), env(), camera);
    }
    EXPECT_EQ(session, 0);
    session = Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), env(), camera);
    EXPECT_NE(session, 0);
    EXPECT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), env(), session), 0);
}

} // namespace
