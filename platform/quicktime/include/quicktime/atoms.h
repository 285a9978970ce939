// QuickTime atoms: big-endian writing of nested atoms, and reading a byte range as a list of atoms.
//
// An atom is a 32-bit size (header included), a four-character type and its payload; size 1 means a
// 64-bit size follows the type, size 0 means "to the end of the enclosing range".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qt {

using FourCC = uint32_t;

constexpr FourCC fourcc(const char (&s)[5])
{
    return (FourCC(uint8_t(s[0])) << 24) | (FourCC(uint8_t(s[1])) << 16) |
        (FourCC(uint8_t(s[2])) << 8) | FourCC(uint8_t(s[3]));
}
std::string fourccText(FourCC code);
// The code of a four-character text (its first four bytes).
inline FourCC fourccOf(const char* s)
{
    return (FourCC(uint8_t(s[0])) << 24) | (FourCC(uint8_t(s[1])) << 16) |
        (FourCC(uint8_t(s[2])) << 8) | FourCC(uint8_t(s[3]));
}

// The code's bytes in file order read as a little-endian number: how FFmpeg's codec tag tables
// key a format.
constexpr uint32_t fileOrderTag(FourCC code)
{
    return ((code >> 24) & 0xFF) | ((code >> 8) & 0xFF00) | ((code << 8) & 0xFF0000) |
        ((code << 24) & 0xFF000000u);
}

// Big-endian values at a place the caller has checked holds them (ByteReader checks as it reads).
inline uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Appends big-endian values to a byte buffer; begin()/end() bracket an atom and patch its size.
//
// A writer made with a file descriptor streams: at each flushIfFull() (a point where the caller
// holds no position into data()) a full buffer is written to the file from `at` on and emptied, and
// the size of an atom whose header has already gone out is written in place when the atom ends.
// Without one, the whole atom stays in data().
class AtomWriter {
public:
    AtomWriter() = default;
    AtomWriter(int fd, uint64_t at, size_t bufferSize);

    void u8(uint8_t v) { buf_.push_back(v); }
    void u16(uint16_t v)
    {
        uint8_t* p = grow(2);
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    }
    void u32(uint32_t v)
    {
        uint8_t* p = grow(4);
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v >> 32));
        u32(uint32_t(v));
    }
    void bytes(const void* data, size_t n);
    void zeros(size_t n) { buf_.resize(buf_.size() + n); }
    void pascal(const std::string& s, size_t fieldSize); // length byte + text, padded to fieldSize

    void begin(FourCC type); // opens an atom; atoms nest
    void end();              // closes the innermost open atom
    void fullHeader(uint8_t version, uint32_t flags)
    {
        u32((uint32_t(version) << 24) | (flags & 0xFFFFFF));
    }

    // Bytes in data(): everything written, for a writer without a file.
    size_t size() const { return buf_.size(); }
    void reserve(size_t n) { buf_.reserve(n); }
    const std::vector<uint8_t>& data() const { return buf_; }
    std::vector<uint8_t>& data() { return buf_; }

    // Streaming: writes out the buffer when it holds at least its size; flush() writes it all.
    void flushIfFull()
    {
        if (fd_ >= 0 && buf_.size() >= bufferSize_)
            flush();
    }
    void flush();
    // 0, the errno of a failed write, or EFBIG when an atom whose header was already written
    // outgrew a 32-bit size (its header cannot be widened in the file).
    int error() const { return error_; }
    // Bytes written to the file so far.
    uint64_t written() const { return flushed_; }

private:
    uint8_t* grow(size_t n)
    {
        size_t at = buf_.size();
        buf_.resize(at + n);
        return buf_.data() + at;
    }
    void writeAt(uint64_t offset, const uint8_t* data, size_t n);

    std::vector<uint8_t> buf_;
    std::vector<uint64_t> open_; // where each open atom starts, counted from the first byte written
    int fd_ = -1;
    uint64_t at_ = 0;      // file offset of the first byte written
    uint64_t flushed_ = 0; // bytes already written to the file
    size_t bufferSize_ = 0;
    int error_ = 0;
};

// A bounds-checked big-endian cursor over bytes. Reading past the end sets failed() and yields 0.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    int16_t s16() { return int16_t(u16()); }
    int32_t s32() { return int32_t(u32()); }
    int64_t s64() { return int64_t(u64()); }
    void skip(size_t n);
    void read(void* out, size_t n);
    size_t pos() const { return pos_; }
    size_t remaining() const { return pos_ <= n_ ? n_ - pos_ : 0; }
    void seek(size_t pos)
    {
        pos_ = pos;
        if (pos_ > n_)
            failed_ = true;
    }
    bool failed() const { return failed_; }
    const uint8_t* here() const { return p_ + (pos_ <= n_ ? pos_ : n_); }

private:
    bool need(size_t n);
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// One atom found in a byte range: its type and its payload (header excluded).
struct AtomView {
    FourCC type = 0;
    const uint8_t* payload = nullptr;
    size_t size = 0;         // payload size
    uint64_t fileOffset = 0; // offset of the atom's header within the range given to parseAtoms
    ByteReader reader() const { return ByteReader(payload, size); }
};

// Splits a range into its atoms. Returns nullopt when an atom's size does not fit the range.
std::optional<std::vector<AtomView>> parseAtoms(const uint8_t* data, size_t size);
// The first child atom of the given type, if any.
std::optional<AtomView> findAtom(const std::vector<AtomView>& atoms, FourCC type);
// Children of an atom whose payload is itself a list of atoms.
std::optional<std::vector<AtomView>> children(const AtomView& atom);

// What an MPEG-4 elementary stream descriptor ('esds' atom) says about its stream: the object type
// (which codec: 0x40 AAC, 0x20 MPEG-4 video, 0x6C JPEG, ...) and the decoder-specific information
// (an AAC AudioSpecificConfig, MPEG-4 video's headers). Both empty (0) when the atom does not hold
// the descriptors or they run past it.
struct EsdsInfo {
    uint8_t objectType = 0;
    std::vector<uint8_t> config;
};
EsdsInfo readEsds(const AtomView& esds);

} // namespace qt
