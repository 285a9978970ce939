// Test support: lets Java tests call the Canon bridge's trace routine with chosen messages.
#include <jni.h>

extern "C" void debug(const char* format, ...);

extern "C" {

JNIEXPORT void JNICALL Java_com_brelon_test_NativeLog_debug(JNIEnv* env, jclass, jstring message)
{
    const char* text = env->GetStringUTFChars(message, nullptr);
    if (!text)
        return;
    debug("%s", text);
    env->ReleaseStringUTFChars(message, text);
}

JNIEXPORT void JNICALL Java_com_brelon_test_NativeLog_debugPicture(JNIEnv*, jclass, jint value)
{
    debug("picture %X\n", static_cast<unsigned>(value));
}

} // extern "C"
