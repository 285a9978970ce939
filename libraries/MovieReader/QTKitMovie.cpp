// Natives of com.brelon.qtkit.movie.QTKitMovie over the QTKit stand-in.
//
// Handles are numbers from a registry, never addresses: a handle that was never issued, or was
// already freed, gets the same answer as 0. The registry keeps a record alive while a call uses it,
// so FreeMovie racing another call on the same handle cannot pull the movie from under it.
#include "QTKitMovie.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <vector>

#include "CoreFoundation.h"
#include "handle_registry.h"

namespace {

HandleRegistry<QTKitMovie, int64_t>& movies()
{
    static HandleRegistry<QTKitMovie, int64_t> registry;
    return registry;
}

// Four-byte sequences come from a pair of three-byte surrogates in modified UTF-8.
bool surrogateAt(const std::string& s, size_t i, unsigned lowBits, unsigned& value)
{
    if (i + 3 > s.size() || uint8_t(s[i]) != 0xED || (uint8_t(s[i + 1]) & 0xF0) != lowBits)
        return false;
    value = ((uint8_t(s[i + 1]) & 0x0F) << 6) | (uint8_t(s[i + 2]) & 0x3F);
    return (uint8_t(s[i + 2]) & 0xC0) == 0x80;
}

// A natural size in whole pixels, truncated toward zero; nullopt when it is not a number or does not
// fit the 32 bits Java is given (a damaged track size or matrix).
std::optional<int32_t> wholePixels(double size)
{
    if (!(size > -2147483649.0 && size < 2147483648.0))
        return std::nullopt;
    return int32_t(size);
}

} // namespace

std::string standardUtf8(const std::string& in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        unsigned high = 0, low = 0;
        if (surrogateAt(in, i, 0xA0, high) && surrogateAt(in, i + 3, 0xB0, low)) {
            unsigned cp = 0x10000 + (high << 10) + low;
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
            i += 6;
        } else if (uint8_t(in[i]) == 0xC0 && i + 1 < in.size() && uint8_t(in[i + 1]) == 0x80) {
            out += '\0';
            i += 2;
        } else {
            out += in[i++];
        }
    }
    return out;
}

void QTKitMovie::doGetMovie(const std::string& path)
{
    // This may run inside the main thread's run loop: nothing may escape from it. A file that
    // cannot be read in the memory it asks for simply does not open.
    try {
        movie = qtkit::QTMovie::movieWithFile(path);
        if (movie)
            duration = movie->duration();
    } catch (const std::exception&) {
        movie.reset();
    }
}

extern "C" JNIEXPORT void debug(const char* format, ...)
{
    time_t now = time(nullptr);
    struct tm local;
    if (now == time_t(-1) || !localtime_r(&now, &local))
        return;
    fprintf(stderr, "%02d:%02d:%02d.000  QTKitMovie: ", local.tm_hour, local.tm_min, local.tm_sec);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

extern "C" {

JNIEXPORT jlong JNICALL Java_com_brelon_qtkit_movie_QTKitMovie_GetMovie(JNIEnv* env, jobject,
                                                                        jstring path)
{
    if (!path)
        return 0;
    auto record = std::make_shared<QTKitMovie>();
    jsize chars = env->GetStringLength(path);
    jsize bytes = env->GetStringUTFLength(path);
    std::string utf(size_t(bytes), '\0');
    env->GetStringUTFRegion(path, 0, chars, utf.data());
    if (env->ExceptionCheck())
        return 0;
    std::string file = standardUtf8(utf);
    if (file.find('\0') != std::string::npos)
        return 0; // no file name holds a zero byte
    // Movies open on the main thread while its run loop turns (the launcher's process); on the
    // calling thread when it is the main thread or no main run loop turns (a plain java process).
    CFRunLoopPerformOnMain([&] { record->doGetMovie(file); });
    if (!record->movie)
        return 0;
    // A movie whose picture is too large to be described to Java is not a movie Java can show.
    qtkit::NSSize size = record->movie->naturalSize();
    auto width = wholePixels(size.width), height = wholePixels(size.height);
    if (!width || !height)
        return 0;
    record->movieWidth = *width;
    record->movieHeight = *height;
    debug("Natural movie size %d x %d\n", record->movieWidth, record->movieHeight);
    return movies().add(std::move(record));
}

JNIEXPORT jlong JNICALL Java_com_brelon_qtkit_movie_QTKitMovie_GetDuration(JNIEnv*, jobject,
                                                                           jlong handle)
{
    auto m = movies().find(handle);
    return m ? jlong(m->duration.timeValue) : 0;
}

JNIEXPORT jlong JNICALL Java_com_brelon_qtkit_movie_QTKitMovie_GetTimeScale(JNIEnv*, jobject,
                                                                            jlong handle)
{
    auto m = movies().find(handle);
    return m ? jlong(m->duration.timeScale) : 0;
}

JNIEXPORT void JNICALL Java_com_brelon_qtkit_movie_QTKitMovie_FreeMovie(JNIEnv*, jobject,
                                                                        jlong handle)
{
    movies().remove(handle);
}

JNIEXPORT jint JNICALL Java_com_brelon_qtkit_movie_QTKitMovie_GetMovieWidth(JNIEnv*, jobject,
                                                                            jlong handle)
{
    auto m = movies().find(handle);
    return m ? m->movieWidth : 0;
}

JNIEXPORT jint JNICALL Java_com_brelon_qtkit_movie_QTKitMovie_GetMovieHeight(JNIEnv*, jobject,
                                                                             jlong handle)
{
    auto m = movies().find(handle);
    return m ? m->movieHeight : 0;
}

JNIEXPORT jbyteArray JNICALL Java_com_brelon_qtkit_movie_QTKitMovie_GetImageForTime(JNIEnv* env,
                                                                                    jobject,
                                                                                    jlong handle,
                                                                                    jlong time)
{
    auto m = movies().find(handle);
    if (!m)
        return nullptr;
    qtkit::QTTime at{time, m->duration.timeScale, 0};
    // The image's TIFF bytes are the movie's own frame buffer: copied once, into the Java array,
    // and the buffer serves the next frame once the image is gone.
    std::optional<qtkit::FrameImage> image;
    try {
        image = m->movie->frameImageAtTime(at);
    } catch (const std::exception&) {
        image.reset(); // no memory for this frame: answered like a picture that cannot be read
    }
    static const std::vector<uint8_t> none;
    const std::vector<uint8_t>& tiff = image ? image->TIFFRepresentation() : none;
    if (tiff.size() > size_t(INT32_MAX))
        return nullptr;
    jbyteArray array = env->NewByteArray(jsize(tiff.size()));
    if (!array) {
        env->ExceptionClear(); // the OutOfMemoryError: the answer is null, nothing is thrown
        return nullptr;
    }
    if (!tiff.empty())
        env->SetByteArrayRegion(array, 0, jsize(tiff.size()),
                                reinterpret_cast<const jbyte*>(tiff.data()));
    return array;
}

} // extern "C"
