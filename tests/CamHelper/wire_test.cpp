// The wire primitives, the frames and the callback message, byte for byte, over a real socket pair.
#include "CallbackChannel.h"
#include "CamHelper.h"
#include "RequestChannel.h"
#include "wire_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using wire::Bytes;
using wire::hex;

// Each test gets a socket pair. The raw helper end is passed to the functions under test, and the
// client end reads with a time limit, so a missing write fails the test instead of hanging it.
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
        // Only the raw end is closed here; the client end closes in the Connection destructor.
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
    // writeByte sends only the low byte of 0x1FF (FF), -2 goes out as FE FF FF FF, and the long
    // goes lowest byte first.
    writeByte(helper, 0x1FF);
    writeInt(helper, -2);
    writeLong(helper, 0x0102030405060708);
    EXPECT_EQ(sent(13), "FF FE FF FF FF 08 07 06 05 04 03 02 01");

    // readByte returns 0x80 as 128, not sign-extended. The long bytes FF×7 then 80 form
    // 0x80FFFFFFFFFFFFFF, which is INT64_MIN plus 0x00FFFFFFFFFFFFFF.
    client.send({0x80, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80});
    EXPECT_EQ(readByte(helper), 0x80);
    EXPECT_EQ(readInt(helper), 0x12345678);
    EXPECT_EQ(readLong(helper), INT64_MIN + 0x00FFFFFFFFFFFFFF);
}

// A float goes out as an int64 count of thousandths, cut toward zero: 0.9999 becomes 999.9 and
// then 999 (E7 03); -2.5 becomes -2500 (0xF63C in two's complement); -0.0019 becomes -1, all bytes
// FF.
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
    // Reading reverses the scale: a count of 1 is 0.001, and -2500 is -2.5.
    EXPECT_FLOAT_EQ(readFloat(helper), 0.001f);
    EXPECT_FLOAT_EQ(readFloat(helper), -2.5f);
}

TEST_F(Wire, AClosedStreamReadsAsZeroAndAPartValueKeepsWhatArrived)
{
    // Two bytes and then the end of the stream: readInt keeps them in the low positions (0x1234),
    // later numeric reads give 0, and readString gives an empty heap string rather than null.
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
    // 2048 is the longest length accepted and 0 gives "". Both 2049 and -1 are refused, and each
    // refusal consumes only the four length bytes, so the 0x5A behind them is still read.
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
    // Null and empty strings both travel as a zero count. "ab" travels as count 2 followed by its
    // two bytes.
    writeString(helper, nullptr);
    writeString(helper, "");
    writeString(helper, "ab");
    EXPECT_EQ(sent(14), "00 00 00 00 00 00 00 00 02 00 00 00 61 62");

    RemoteJNIEnv env = GetGlobalEnv();
    jobjectArray strings = env->NewObjectArray(2, nullptr, nullptr);
    env->SetObjectArrayElement(strings, 0, env->NewStringUTF("ab"));
    // Count 2, then "ab", then the unset element sent as an empty string (a zero count).
    writeStringArray(helper, strings);
    EXPECT_EQ(sent(14), "02 00 00 00 02 00 00 00 61 62 00 00 00 00");
    freeStringArray(strings);

    jintArray ints = env->NewIntArray(2);
    jint values[] = {1, -1};
    env->SetIntArrayRegion(ints, 0, 2, values);
    writeIntArray(helper, ints);
    writeIntArray(helper, nullptr);
    // The null int array adds only its zero count after the two elements.
    EXPECT_EQ(sent(16), "02 00 00 00 01 00 00 00 FF FF FF FF 00 00 00 00");
    freeIntArray(ints);

    jbyteArray bytes = env->NewByteArray(3);
    writeByteArray(helper, bytes);
    writeByteArray(helper, nullptr);
    writeStringArray(helper, nullptr);
    // Three zero bytes after count 3 make 7 bytes; the null byte array and the null string array
    // add four zero bytes each, for 15.
    EXPECT_EQ(sent(15), "03 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    freeByteArray(bytes);
    EXPECT_TRUE(client.silent_for(50)) << "nothing else";
}

// The request channels read through a WireInput: the same values and the same answers at the end
// of the stream as the primitives, whatever pieces the bytes arrive in, and never a wait for more
// bytes than the value being read needs.
TEST_F(Wire, AWireInputReadsWhatThePrimitivesReadAndNeverWaitsForMoreThanItNeeds)
{
    // Each read returns as soon as its own bytes are there: readByte answers while the int, long
    // and string behind it are still unread.
    WireInput input(helper);
    Bytes b{0x80};
    wire::put_int(b, 0x12345678);
    wire::put_long(b, -2500);
    wire::put_string(b, "abc");
    client.send(b);
    EXPECT_EQ(readByte(input), 0x80) << "answered although the rest has not been asked for";
    EXPECT_EQ(readInt(input), 0x12345678);
    EXPECT_FLOAT_EQ(readFloat(input), -2.5f);
    char* s = readString(input);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    std::free(s);

    // A string longer than what one receive takes, then the bytes one at a time.
    Bytes text;
    wire::put_string(text, std::string(2048, 't'));
    client.send(text);
    s = readString(input);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), std::string(2048, 't'));
    std::free(s);
    // The four bytes arrive 5 ms apart, so readInt must gather them across several receives and
    // put them together lowest first as 0x01020304.
    std::thread trickle([&] {
        for (uint8_t v : {0x04, 0x03, 0x02, 0x01}) {
            client.send({v});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(readInt(input), 0x01020304);
    trickle.join();

    // A refused length leaves the text, which the next reads get; the end reads as zero.
    Bytes refused;
    // After the refused length, 0x5A and 0x34 0x12 remain; the close makes the int a two-byte
    // partial value and the long and string the end-of-stream answers.
    wire::put_int(refused, 2049);
    refused.insert(refused.end(), {0x5A, 0x34, 0x12});
    client.send(refused);
    client.close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(readString(input), nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("  CamHelper: readString 2049 > MAX_STRING\n"));
    EXPECT_EQ(readByte(input), 0x5A);
    EXPECT_EQ(readInt(input), 0x1234) << "two bytes are the low half";
    EXPECT_EQ(readLong(input), 0);
    s = readString(input);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    std::free(s);
}

TEST_F(Wire, SkippingPastTheMarkerKeepsWhatFollowsAndReportsTheEnd)
{
    WireInput input(helper);
    // skipPast consumes up to and including the marker and returns true while it finds one. With
    // no marker before the end, it returns false and sets result to 0.
    client.send({1, 2, 0x0A, 7, 0x0A});
    long result = 99;
    EXPECT_TRUE(skipPast(input, 0x0A, &result));
    EXPECT_EQ(readByte(input), 7) << "the byte after the marker";
    EXPECT_TRUE(skipPast(input, 0x0A, &result));
    client.send({3, 4});
    client.close();
    EXPECT_FALSE(skipPast(input, 0x0A, &result));
    EXPECT_EQ(result, 0) << "the end of the stream";
}

// A frame's bytes are those the primitives send, however many values and pieces it holds.
TEST_F(Wire, AFrameSendsWhatThePrimitivesSend)
{
    RemoteJNIEnv env = GetGlobalEnv();
    // 300 strings of lengths 0 to 89 and a 20000-byte array make the frame large and varied.
    jobjectArray strings = env->NewObjectArray(300, nullptr, nullptr);
    for (int i = 0; i < 300; ++i)
        env->SetObjectArrayElement(strings, i,
                                   env->NewStringUTF(std::string(i % 90, 'a' + i % 26).c_str()));
    jbyteArray bytes = env->NewByteArray(20000);
    for (int i = 0; i < 20000; ++i)
        static_cast<uint8_t*>(bytes->data)[i] = static_cast<uint8_t>(i * 7);
    const std::string text(100, 's'); // referred to by the frame until it is sent
    auto write_all = [&](auto& out) {
        writeByte(out, 0x0A);
        writeInt(out, -2);
        writeLong(out, 0x0102030405060708);
        writeFloat(out, -2.5f);
        writeString(out, nullptr);
        writeString(out, text.c_str());
        writeStringArray(out, strings);
        writeByteArray(out, bytes);
        writeIntArray(out, nullptr);
    };
    // The sum covers byte 1, int 4, long 8, float 8, null string 4, text 4+100, string array count
    // 4, byte array 4+20000 and null int array 4; the loop adds 4 plus the length of each string.
    size_t size = 1 + 4 + 8 + 8 + 4 + 104 + 4 + 4 + 20000 + 4;
    for (int i = 0; i < 300; ++i)
        size += 4 + static_cast<size_t>(i % 90);
    Bytes both;
    // The reader drains the socket while both copies are written, so that writes filling the
    // socket buffer do not block the test.
    std::thread reader([&] { both = client.read(2 * size); });
    write_all(helper);
    // The first copy goes straight to the socket and the second is gathered in the frame and sent
    // by sendFrame. The two halves must match byte for byte.
    WireFrame frame(helper);
    write_all(frame);
    sendFrame(frame);
    reader.join();
    auto half = both.begin() + static_cast<long>(size);
    auto [left, right] = std::mismatch(both.begin(), half, half);
    EXPECT_EQ(left, half) << "the frame differs from byte " << left - both.begin() << " on";
    EXPECT_TRUE(client.silent_for(50)) << "nothing else";
    freeStringArray(strings);
    freeByteArray(bytes);
}

TEST_F(Wire, FramesAndCallbackMessages)
{
    RemoteJNIEnv env = GetGlobalEnv();
    // The ack is the module id (0x14, which is 20) and then the method.
    sendAck(Request{helper, env, Nikon, 7});
    EXPECT_EQ(sent(2), "14 07");

    CallbackChannel nikon(NikonCallback);
    // A duplicate of the descriptor is used, so that the connection closing its own copy leaves
    // helper open for TearDown.
    nikon.current = std::make_shared<CallbackConnection>(dup(helper)); // which closes its own
    // Magic 0x112233 lowest byte first, type 4, then 50 (0x32) as an int.
    sendCallbackMessage(nikon, Progress, {50});
    EXPECT_EQ(sent(9), "33 22 11 00 04 32 00 00 00");
    sendCallbackMessage(nikon, CameraRemoved, {});
    EXPECT_EQ(sent(5), "33 22 11 00 05");

    // With no current connection, the message is dropped and nothing is written.
    CallbackChannel none(CanonCallback);
    sendCallbackMessage(none, Progress, {1, 2});
    EXPECT_TRUE(client.silent_for(50)) << "without a callback connection nothing is sent";
}

TEST_F(Wire, AWriteToAPeerThatHasGoneIsIgnored)
{
    client.close();
    writeInt(helper, 1); // would end the process with SIGPIPE
    writeString(helper, "still here");
    // Reaching this line is the check: the process survived both writes to the closed peer.
    SUCCEED();
}

} // namespace
