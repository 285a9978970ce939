// The remote JNI environment: JNI functions on plain memory.
#include "jni.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

JNIEnv* env() { return GetGlobalEnv(); }

// Four threads each record the environment pointer. Every one must equal the main thread's, so the
// environment is a single global rather than one per thread.
TEST(RemoteJni, EveryCallAndEveryThreadGetsTheSameFilledEnvironment)
{
    RemoteJNIEnv seen[4] = {};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i)
        threads[i] = std::thread([&seen, i] { seen[i] = GetGlobalEnv(); });
    for (auto& t : threads)
        t.join();
    for (RemoteJNIEnv e : seen)
        EXPECT_EQ(e, GetGlobalEnv());
    const RemoteNativeInterface* table = GetGlobalEnv()->functions;
    ASSERT_NE(table, nullptr);
    // Reads the function table as an array of pointers and checks that every slot is filled. The
    // count sizeof(table)/sizeof(void*) covers each member only because every member is
    // pointer-sized.
    const void* const* slots = reinterpret_cast<const void* const*>(table);
    for (size_t i = 0; i < sizeof(RemoteNativeInterface) / sizeof(void*); ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
}

TEST(RemoteJni, StringsAreHeapCopiesMeasuredInBytes)
{
    // Lengths count bytes, not characters. "h" plus a two-byte é gives 3 for both GetStringLength
    // and GetStringUTFLength, and the strings are heap blocks released with std::free.
    jstring s = env()->NewStringUTF("h\xC3\xa9"); // "hé": the é takes two bytes
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(env()->GetStringLength(s), 3);
    EXPECT_EQ(env()->GetStringUTFLength(s), 3);
    std::free(s);

    jstring one = env()->NewStringUTF("\xC3\xa9");
    EXPECT_EQ(env()->GetStringLength(one), 2);
    std::free(one);

    // A null input gives a null string, and a null string measures zero by both counts.
    EXPECT_EQ(env()->NewStringUTF(nullptr), nullptr);
    EXPECT_EQ(env()->GetStringLength(nullptr), 0);
    EXPECT_EQ(env()->GetStringUTFLength(nullptr), 0);
}

TEST(RemoteJni, StringRegionCopiesBytesAndZeroFills)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // Start 2 and length 3 of "abcdef" copy "cde" and then write a terminator at buf[3].
    env()->GetStringUTFRegion(const_cast<char*>("abcdef"), 2, 3, buf);
    EXPECT_EQ(std::memcmp(buf, "cde\0", 4), 0);

    std::memset(buf, 'x', sizeof buf);
    // Asking for 4 bytes of "ab" copies "ab", zeroes the two missing bytes and writes the
    // terminator, so five bytes of buf are written.
    env()->GetStringUTFRegion(const_cast<char*>("ab"), 0, 4, buf);
    EXPECT_EQ(std::memcmp(buf, "ab\0\0\0", 5), 0) << "the rest of len and the terminator are zero";

    std::memset(buf, 'x', sizeof buf);
    env()->GetStringUTFRegion(nullptr, 0, 3, buf);
    EXPECT_EQ(buf[0], '\0') << "an absent string leaves an empty one";
}

TEST(RemoteJni, IntArrayRegionsInsideTheArray)
{
    // A new int array carries its own length and zero-filled data.
    jintArray a = env()->NewIntArray(3);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->length, 3);
    auto* e = static_cast<jint*>(a->data);
    EXPECT_EQ(e[0] | e[1] | e[2], 0) << "zero-filled";
    jint seven = 7;
    // Start 2 and length 1 touch only the last element.
    env()->SetIntArrayRegion(a, 2, 1, &seven);
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(e[1], 0);
    EXPECT_EQ(e[2], 7);
    for (jint i = 0; i < 3; ++i) {
        jint v = 10 + i;
        env()->SetIntArrayRegion(a, i, 1, &v);
    }
    EXPECT_EQ(e[0], 10);
    EXPECT_EQ(e[1], 11);
    EXPECT_EQ(e[2], 12);
    freeIntArray(a);
}

TEST(RemoteJni, RegionsOutsideAnArrayChangeNothing)
{
    struct Case {
        jsize start, len;
    } cases[] = {{3, 1}, {2, 2}, {-1, 1}, {0, 4}, {0, -1}, {0x7FFFFFFF, 2}};
    jint src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    jbyte bsrc[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        jintArray ints = env()->NewIntArray(3);
        jbyteArray bytes = env()->NewByteArray(3);
        env()->SetIntArrayRegion(ints, c.start, c.len, src);
        env()->SetByteArrayRegion(bytes, c.start, c.len, bsrc);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(static_cast<jint*>(ints->data)[i], 0) << c.start << "," << c.len;
            EXPECT_EQ(static_cast<jbyte*>(bytes->data)[i], 0) << c.start << "," << c.len;
        }
        freeIntArray(ints);
        freeByteArray(bytes);
    }
    env()->SetIntArrayRegion(nullptr, 0, 1, src); // no array: nothing, no crash
    env()->SetByteArrayRegion(nullptr, 0, 1, bsrc);
}

TEST(RemoteJni, ByteArraysAndEmptyArrays)
{
    jbyteArray a = env()->NewByteArray(4);
    const jbyte src[2] = {9, 8};
    env()->SetByteArrayRegion(a, 1, 2, src);
    // Start 1 and length 2 put 9 and 8 into bytes 1 and 2, leaving bytes 0 and 3 zero.
    EXPECT_EQ(std::memcmp(a->data, "\0\x09\x08\0", 4), 0);
    freeByteArray(a);

    // A zero-length request still returns an array object, not null.
    jbyteArray empty = env()->NewByteArray(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 0);
    freeByteArray(empty);
}

TEST(RemoteJni, NegativeLengthIsRefusedAndLogged)
{
    testing::internal::CaptureStderr();
    // A negative length returns null, and the log line names the failed malloc in NewIntArray.
    EXPECT_EQ(env()->NewIntArray(-1), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  CamHelper: NewIntArray malloc("), std::string::npos) << err;
}

TEST(RemoteJni, ObjectArraysHoldStringsAndIgnoreIndexesOutOfRange)
{
    // FindClass returns null even for String. NewObjectArray accepts that class and ignores the
    // initial element: every slot starts null.
    EXPECT_EQ(env()->FindClass("java/lang/String"), nullptr);
    jstring init = env()->NewStringUTF("initial");
    jobjectArray a = env()->NewObjectArray(3, env()->FindClass("java/lang/String"), init);
    ASSERT_NE(a, nullptr);
    auto** e = static_cast<char**>(a->data);
    EXPECT_EQ(e[0], nullptr);
    EXPECT_EQ(e[1], nullptr);
    EXPECT_EQ(e[2], nullptr);

    env()->SetObjectArrayElement(a, 0, env()->NewStringUTF("ab"));
    jstring stray = env()->NewStringUTF("stray");
    // Out-of-range indexes and a null array are ignored without taking ownership, so stray stays
    // the caller's to free.
    env()->SetObjectArrayElement(a, 3, stray); // ignored: the caller keeps it
    env()->SetObjectArrayElement(a, -1, stray);
    env()->SetObjectArrayElement(nullptr, 0, stray);
    EXPECT_STREQ(e[0], "ab");
    EXPECT_EQ(e[1], nullptr);
    EXPECT_EQ(e[2], nullptr);
    freeStringArray(a); // frees "ab" and the array, under LeakSanitizer
    std::free(stray);
    std::free(init);
}

TEST(RemoteJni, GlobalReferencesAndExceptions)
{
    int thing = 5;
    // NewGlobalRef hands back the same pointer, while DeleteGlobalRef frees what it is given, so
    // it may only receive malloc'd blocks.
    EXPECT_EQ(env()->NewGlobalRef(&thing), &thing);
    void* block = std::malloc(16);
    env()->DeleteGlobalRef(block); // frees the block
    // No exception is ever pending, and each free function accepts null.
    EXPECT_FALSE(env()->ExceptionCheck());
    freeByteArray(nullptr);
    freeIntArray(nullptr);
    freeStringArray(nullptr);
}

} // namespace
