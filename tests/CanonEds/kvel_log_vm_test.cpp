// The JNI log routine in a process that has no Java virtual machine at first: lines are dropped
// without output until a virtual machine exists, and the first line after that reaches the
// "Fennor" logger.
#include <jni.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

extern "C" void debug(const char* format, ...);

namespace {

TEST(KvelLogJni, DropsLinesUntilAVirtualMachineExistsThenFindsIt)
{
    // Both streams are captured so the test can show that the line logged before any virtual
    // machine reaches neither.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    debug("before the virtual machine %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The virtual machine library is loaded at run time from JVM_LIBRARY_PATH, so the process
    // starts without one.
    void* jvm = dlopen(JVM_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(jvm, nullptr) << dlerror();
    using CreateVM = jint (*)(JavaVM**, void**, void*);
    auto create = reinterpret_cast<CreateVM>(dlsym(jvm, "JNI_CreateJavaVM"));
    ASSERT_NE(create, nullptr);

    // The class path names the test jar that holds LogCapture.
    std::string classpath = std::string("-Djava.class.path=") + TEST_JAR_PATH;
    JavaVMOption options[1];
    options[0].optionString = const_cast<char*>(classpath.c_str());
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 1;
    args.options = options;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    ASSERT_EQ(create(&vm, reinterpret_cast<void**>(&env), &args), JNI_OK);

    jclass capture = env->FindClass("com/brelon/test/LogCapture");
    ASSERT_NE(capture, nullptr);
    jmethodID install = env->GetStaticMethodID(capture, "install", "()V");
    // LogCapture.install runs before the second line, so the capture is in place when debug first
    // finds the machine.
    env->CallStaticVoidMethod(capture, install);

    debug("after %d\n", 2);

    jmethodID take = env->GetStaticMethodID(capture, "take", "()Ljava/util/List;");
    jobject list = env->CallStaticObjectMethod(capture, take);
    jclass list_class = env->FindClass("java/util/List");
    jmethodID to_string = env->GetMethodID(list_class, "toString", "()Ljava/lang/String;");
    // The captured lines are compared through List.toString, which brackets them. A single entry
    // shows that only the second line arrived, with its prefix and without its newline.
    auto text = static_cast<jstring>(env->CallObjectMethod(list, to_string));
    const char* chars = env->GetStringUTFChars(text, nullptr);
    EXPECT_STREQ(chars, "[CanonEds: after 2]");
    env->ReleaseStringUTFChars(text, chars);
}

} // namespace
