// Strings: UTF-16 text, converted from and to UTF-8, Mac OS Roman and ASCII.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "cf_internal.h"

namespace {

// Mac OS Roman bytes 0x80 to 0xFF; bytes below 0x80 are ASCII.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3,
    0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3,
    0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA,
    0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE,
    0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Appends one UTF-16 unit per input byte. Bytes below 0x80 are kept as they are. Higher bytes are
// looked up in kMacRomanHigh at index byte - 0x80 (byte 0x85 reads entry 5), but only for Mac OS
// Roman. For ASCII, the first high byte returns false and leaves in out the units already decoded.
bool decodeSingleByte(const char* bytes, size_t length, CFStringEncoding encoding,
                      std::u16string& out)
{
    for (size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            out.push_back(byte);
        } else if (encoding == kCFStringEncodingMacRoman) {
            out.push_back(kMacRomanHigh[byte - 0x80]);
        } else {
            return false;
        }
    }
    return true;
}

// Reverses decodeSingleByte one unit at a time. Units below 0x80 become one byte each. Any other
// unit needs Mac OS Roman and an entry in kMacRomanHigh. On failure, out keeps the bytes already
// written, and CFStringGetCString then discards them.
bool encodeSingleByte(const std::u16string& text, CFStringEncoding encoding, std::string& out)
{
    for (char16_t unit : text) {
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
            continue;
        }
        if (encoding != kCFStringEncodingMacRoman)
            return false;
        // A linear search over the 128 entries for each non-ASCII unit; the byte is 0x80 plus the
        // index of the first match.
        const char16_t* end = kMacRomanHigh + 128;
        const char16_t* found = std::find(kMacRomanHigh, end, unit);
        if (found == end)
            return false;
        out.push_back(static_cast<char>(0x80 + (found - kMacRomanHigh)));
    }
    return true;
}

// Chooses the decoder by encoding; `replace` only matters for UTF-8, and any encoding other than
// UTF-8, Mac OS Roman or ASCII fails.
bool decode(const char* bytes, size_t length, CFStringEncoding encoding, bool replace,
            std::u16string& out)
{
    if (encoding == kCFStringEncodingUTF8)
        return cf::decodeUtf8(bytes, length, replace, out);
    if (encoding == kCFStringEncodingMacRoman || encoding == kCFStringEncodingASCII)
        return decodeSingleByte(bytes, length, encoding, out);
    return false;
}

// The UTF-8 branch assigns out and always succeeds, since lone surrogates turn into U+FFFD. The
// single-byte branch appends, so callers pass an empty string.
bool encode(const std::u16string& text, CFStringEncoding encoding, std::string& out)
{
    if (encoding == kCFStringEncodingUTF8) {
        out = cf::encodeUtf8(text);
        return true;
    }
    if (encoding == kCFStringEncodingMacRoman || encoding == kCFStringEncodingASCII)
        return encodeSingleByte(text, encoding, out);
    return false;
}

} // namespace

namespace cf {

// Decodes one sequence per pass. The lead byte gives the number of continuation bytes and the
// smallest code point allowed, which rejects overlong forms. On bad input with `replace`, it
// pushes one U+FFFD and skips `used` bytes. Without `replace` it returns false and leaves out
// partly filled.
bool decodeUtf8(const char* bytes, size_t length, bool replace, std::u16string& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        unsigned char lead = p[i];
        char32_t cp = 0;
        size_t extra = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F, extra = 1, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F, extra = 2, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07, extra = 3, minimum = 0x10000;
        } else {
            // Marks a lead byte that cannot start a sequence: a stray continuation byte (0x80 to
            // 0xBF) or 0xF8 and above.
            extra = SIZE_MAX;
        }
        bool valid = extra != SIZE_MAX;
        size_t used = 1;
        if (valid) {
            for (size_t k = 1; k <= extra; ++k) {
                // A sequence cut off by the end of input, or by a byte that is not a continuation,
                // consumes only the bytes before it. That byte is then read again as a new lead.
                // Example: E2 82 41 gives used = 2, one U+FFFD, then 'A'.
                if (i + k >= length || (p[i + k] & 0xC0) != 0x80) {
                    valid = false;
                    used = k;
                    break;
                }
                cp = (cp << 6) | (p[i + k] & 0x3F);
            }
            if (valid) {
                used = extra + 1;
                // Rejects overlong forms, values past U+10FFFF and encoded surrogates. For
                // example, C0 80 decodes to 0, below the minimum of 0x80, and becomes one U+FFFD
                // for both bytes.
                valid = cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
            }
        }
        if (!valid) {
            if (!replace)
                return false;
            out.push_back(0xFFFD);
            i += used;
            continue;
        }
        // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving 0xD800 + 0x3D =
        // 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += used;
    }
    return true;
}

std::string encodeUtf8(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Rebuilds the code point from a high and low surrogate, the reverse of decodeUtf8's
            // split, and skips the low unit.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD; // a lone surrogate has no UTF-8 form
        }
        // Code points below 0x80, 0x800 and 0x10000 take one, two and three bytes, the rest four;
        // for example, 0xE9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Returns a fresh heap object whose text is moved in from the argument rather than copied.
CFStringRef newString(std::u16string text)
{
    auto* string = new __CFString;
    string->text = std::move(text);
    return string;
}

} // namespace cf

CFStringRef __CFStringMakeConstantString(const char* utf8)
{
    static std::mutex mutex;
    // The map is allocated and never deleted, so the strings it hands out stay valid even during
    // static destruction.
    static std::map<std::string, __CFString*>* constants = new std::map<std::string, __CFString*>;
    std::lock_guard lock(mutex);
    // operator[] inserts a null pointer for text not seen before, which makes the branch below
    // build the string once per distinct text; later calls return the same object.
    auto& entry = (*constants)[utf8];
    if (!entry) {
        entry = new __CFString;
        entry->immortal = true;
        // Decodes leniently, so invalid UTF-8 becomes U+FFFD instead of leaving the entry unbuilt.
        cf::decodeUtf8(utf8, std::strlen(utf8), true, entry->text);
    }
    return entry;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean)
{
    // The allocator and the trailing flag are ignored. A null pointer with length 0 yields an
    // empty string.
    if (length < 0 || (!bytes && length > 0))
        return nullptr;
    std::u16string text;
    // Decodes strictly: any invalid or unrepresentable byte makes creation return nullptr.
    if (!decode(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length), encoding, false,
                text))
        return nullptr;
    return cf::newString(std::move(text));
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                      CFStringEncoding encoding)
{
    if (!text)
        return nullptr;
    return CFStringCreateWithBytes(allocator, reinterpret_cast<const UInt8*>(text),
                                   static_cast<CFIndex>(std::strlen(text)), encoding, false);
}

// Starts empty; the capacity hint has no effect.
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) { return new __CFString; }

void CFStringAppendCString(CFMutableStringRef string, const char* text, CFStringEncoding encoding)
{
    if (!string || !text)
        return;
    std::u16string decoded;
    // Decodes leniently for UTF-8. For ASCII, Mac OS Roman or an unknown encoding, a failing
    // decode appends nothing and reports nothing.
    if (decode(text, std::strlen(text), encoding, true, decoded))
        string->text += decoded;
}

CFIndex CFStringFindAndReplace(CFMutableStringRef string, CFStringRef find, CFStringRef replacement,
                               CFRange range, CFOptionFlags options)
{
    // An empty needle returns 0 at once, since it would otherwise match without advancing `at`.
    if (!string || !find || !replacement || find->text.empty())
        return 0;
    std::u16string& text = string->text;
    // Clamps the range into the string. For example, on a length of 10, location 8 and length 5
    // give begin 8 and end 10.
    size_t begin = static_cast<size_t>(
        std::clamp<CFIndex>(range.location, 0, CFStringGetLength(string)));
    size_t end = begin +
        static_cast<size_t>(std::clamp<CFIndex>(
            range.length, 0, CFStringGetLength(string) - static_cast<CFIndex>(begin)));
    // The copies also guard `replacement`: replacing inside `text` would otherwise change a needle
    // or replacement that aliases it during the loop.
    const std::u16string needle = find->text; // `find` may be `string` itself
    const std::u16string with = replacement->text;
    CFIndex count = 0;
    size_t at = begin;
    while (at + needle.size() <= end) {
        if (text.compare(at, needle.size(), needle) == 0) {
            text.replace(at, needle.size(), with);
            // Moves the end of the range by the size difference, for example from 10 to 13 when a
            // 2-unit needle becomes 5 units. Skipping past the inserted text keeps matches from
            // overlapping and keeps a replacement that contains the needle from matching again.
            end = end - needle.size() + with.size();
            at += with.size();
            ++count;
        } else {
            ++at;
        }
        // With the anchored option, only the position `begin` is tried. No other option flag
        // changes the comparison here.
        if (options & kCFCompareAnchored)
            break;
    }
    return count;
}

CFIndex CFStringGetLength(CFStringRef string)
{
    return string ? static_cast<CFIndex>(string->text.size()) : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    // A UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair four bytes for two
    // units. The terminating NUL is not counted.
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding)
{
    if (!string || !buffer || bufferSize <= 0)
        return false;
    std::string bytes;
    // The whole string is encoded before the size check, so buffer is untouched on any failure.
    if (!encode(string->text, encoding, bytes))
        return false;
    // The NUL needs room too: "abc" needs a bufferSize of at least 4.
    if (static_cast<CFIndex>(bytes.size()) + 1 > bufferSize)
        return false;
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
    return true;
}
