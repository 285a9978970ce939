// The wire primitives, the frames and the callback message, byte for byte, over a real socket pair.
#include "CallbackChannel.h"
#include "CamHelper.h"
#include "RequestChannel.h"
#include "wire_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <string>

namespace {

using wire::Bytes;
using wire::hex;

class Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        helper = fds[0];
        client = wire::Connection(fds[1]);
    }
    void TearDown() override
    {
        if (helper >= 0)
            close(helper);
    }
    // What the helper's side wrote: everything sent, read as soon as it is there.
    std::string sent(size_t n) { return hex(client.read(n)); }

    int helper = -1;
    wire::Connection client;
};

TEST_F(Wire, FixedSizeValuesAreLittleEndian)
{
    writeByte(helper, 0x1FF);
    writeInt(helper, -2);
    writeLong(helper, 0x0102030405060708);
    EXPECT_EQ(sent(13), "FF FE FF FF FF 08 07 06 05 04 03 02 01");

    client.send({0x80, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80});
    EXPECT_EQ(readByte(helper), 0x80);
    EXPECT_EQ(readInt(helper), 0x12345678);
    EXPECT_EQ(readLong(helper), INT64_MIN + 0x00FFFFFFFFFFFFFF);
}

TEST_F(Wire, FloatsTravelAsThousandthsCutTowardZero)
{
    const struct {
        float value;
        const char* bytes;
    } cases[] = {
        {0.9999f, "E7 03 00 00 00 00 00 00"},  // 999
        {-2.5f, "3C F6 FF FF FF FF FF FF"},    // -2500
        {0.1234f, "7B 00 00 00 00 00 00 00"},  // 123
        {-0.0019f, "FF FF FF FF FF FF FF FF"}, // -1
        {0.0f, "00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        writeFloat(helper, c.value);
        EXPECT_EQ(sent(8), c.bytes) << c.value;
    }
    Bytes one;
    wire::put_long(one, 1);
    wire::put_long(one, -2500);
    client.send(one);
    EXPECT_FLOAT_EQ(readFloat(helper), 0.001f);
    EXPECT_FLOAT_EQ(readFloat(helper), -2.5f);
}

TEST_F(Wire, AClosedStreamReadsAsZeroAndAPartValueKeepsWhatArrived)
{
    client.send({0x34, 0x12});
    client.close();
    EXPECT_EQ(readInt(helper), 0x1234) << "two bytes are the low half";
    EXPECT_EQ(readByte(helper), 0);
    EXPECT_EQ(readLong(helper), 0);
    char* s = readString(helper);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    std::free(s);
}

TEST_F(Wire, StringsUpToTheLimitAreReadAndLongerOrNegativeOnesAreRefusedLeavingTheirText)
{
    Bytes b;
    wire::put_string(b, std::string(2048, 'a'));
    wire::put_string(b, "");
    wire::put_int(b, 2049);
    wire::put_int(b, -1);
    b.push_back(0x5A);
    client.send(b);

    char* s = readString(helper);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), std::string(2048, 'a'));
    std::free(s);
    s = readString(helper);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "") << "an empty string, not NULL";
    std::free(s);

    testing::internal::CaptureStderr();
    EXPECT_EQ(readString(helper), nullptr);
    EXPECT_EQ(readString(helper), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr("  CamHelper: readString 2049 > MAX_STRING\n"));
    EXPECT_THAT(log, testing::HasSubstr("  CamHelper: readString -1 > MAX_STRING\n"));
    EXPECT_EQ(readByte(helper), 0x5A) << "only the four length bytes were consumed";
}

TEST_F(Wire, StringsAndArraysAreACountThenTheirElements)
{
    writeString(helper, nullptr);
    writeString(helper, "");
    writeString(helper, "ab");
    EXPECT_EQ(sent(14), "00 00 00 00 00 00 00 00 02 00 00 00 61 62");

    RemoteJNIEnv env = GetGlobalEnv();
    jobjectArray strings = env->NewObjectArray(2, nullptr, nullptr);
    env->SetObjectArrayElement(strings, 0, env->NewStringUTF("ab"));
    writeStringArray(helper, strings);
    EXPECT_EQ(sent(14), "02 00 00 00 02 00 00 00 61 62 00 00 00 00");
    freeStringArray(strings);

    jintArray ints = env->NewIntArray(2);
    jint values[] = {1, -1};
    env->SetIntArrayRegion(ints, 0, 2, values);
    writeIntArray(helper, ints);
    writeIntArray(helper, nullptr);
    EXPECT_EQ(sent(16), "02 00 00 00 01 00 00 00 FF FF FF FF 00 00 00 00");
    freeIntArray(ints);

    jbyteArray bytes = env->NewByteArray(3);
    writeByteArray(helper, bytes);
    writeByteArray(helper, nullptr);
    writeStringArray(helper, nullptr);
    EXPECT_EQ(sent(15), "03 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    freeByteArray(bytes);
    EXPECT_TRUE(client.silent_for(50)) << "nothing else";
}

TEST_F(Wire, FramesAndCallbackMessages)
{
    RemoteJNIEnv env = GetGlobalEnv();
    sendAck(Request{helper, env, Nikon, 7});
    EXPECT_EQ(sent(2), "14 07");

    CallbackChannel nikon(NikonCallback);
    nikon.socket = helper;
    sendCallbackMessage(nikon, Progress, {50});
    EXPECT_EQ(sent(9), "33 22 11 00 04 32 00 00 00");
    sendCallbackMessage(nikon, CameraRemoved, {});
    EXPECT_EQ(sent(5), "33 22 11 00 05");

    CallbackChannel none(CanonCallback);
    sendCallbackMessage(none, Progress, {1, 2});
    EXPECT_TRUE(client.silent_for(50)) << "without a callback connection nothing is sent";
}

TEST_F(Wire, AWriteToAPeerThatHasGoneIsIgnored)
{
    client.close();
    writeInt(helper, 1); // would end the process with SIGPIPE
    writeString(helper, "still here");
    SUCCEED();
}

} // namespace
