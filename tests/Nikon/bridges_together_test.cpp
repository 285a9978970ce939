// The helper process links every bridge's helper build: each keeps the names it defines for itself
// (`debug`, its records, its host seam) to itself, so that whole archives link side by side.
#include <jni.h>

#include <gtest/gtest.h>

extern "C" {
jint Java_com_brelon_camera_canon_CanonEdsWrapper_TerminateSDK(JNIEnv*, jobject);
jint Java_com_brelon_camera_nikon_NikonMaid_TerminateSDK(JNIEnv*, jobject, jlong);
}

TEST(HelperBridges, CanonAndNikonLinkTogetherAndAnswerAsThemselves)
{
    JNIEnv* env = GetGlobalEnv();
    EXPECT_EQ(Java_com_brelon_camera_nikon_NikonMaid_TerminateSDK(env, env, 0), 0);
    EXPECT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_TerminateSDK(env, env), 0);
}
