/*
 * Low-level pieces for QuickTime-style atoms: a buffered writer, a bounds-checked big-endian
 * reader, a parser for sibling atoms and a reader for an esds payload. The writer streams bytes to
 * a file descriptor at a base offset, and end patches each atom's size when the atom closes. The
 * reader's failure sticks once set. The parser splits a byte range into sibling atoms. Atoms are
 * opened with begin and closed with end in matching order; flush may write the buffer out in
 * between, and size fields already on disk are then patched with pwrite.
 */
#include "quicktime/atoms.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace qt {

std::string fourccText(FourCC code)
{
    // One character per byte of the code, most significant first, copied as they are.
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[i] = char((code >> (24 - 8 * i)) & 0xFF);
    return s;
}

AtomWriter::AtomWriter(int fd, uint64_t at, size_t bufferSize)
    : fd_(fd), at_(at), bufferSize_(bufferSize)
{
}

void AtomWriter::writeAt(uint64_t offset, const uint8_t* data, size_t n)
{
    // Writes at at_ + offset; a short write resumes where it stopped and EINTR retries, while any
    // other error is kept and makes this and every later write do nothing.
    while (n > 0 && error_ == 0) {
        ssize_t k = pwrite(fd_, data, n, off_t(at_ + offset));
        if (k < 0) {
            if (errno != EINTR)
                error_ = errno;
            continue;
        }
        data += k;
        n -= size_t(k);
        offset += uint64_t(k);
    }
}

void AtomWriter::flush()
{
    if (fd_ < 0 || buf_.empty())
        return;
    writeAt(flushed_, buf_.data(), buf_.size());
    flushed_ += buf_.size();
    buf_.clear();
}

void AtomWriter::bytes(const void* data, size_t n)
{
    auto p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
}

void AtomWriter::pascal(const std::string& s, size_t fieldSize)
{
    // A length byte capped at fieldSize - 1 and 255, the characters, then zeros to fieldSize
    // bytes: "abc" in a 32-byte field is 3, abc and 28 zeros.
    size_t n = std::min(s.size(), std::min<size_t>(fieldSize - 1, 255));
    u8(uint8_t(n));
    bytes(s.data(), n);
    zeros(fieldSize - 1 - n);
}

void AtomWriter::begin(FourCC type)
{
    // Records the size field's place in the whole output, flushed bytes included, so that end can
    // patch it whether or not it is still buffered.
    open_.push_back(flushed_ + buf_.size());
    u32(0);
    u32(type);
}

void AtomWriter::end()
{
    uint64_t start = open_.back();
    open_.pop_back();
    // Spans from the atom's size field to the current end, header included.
    uint64_t size = flushed_ + buf_.size() - start;
    uint8_t header[4];
    // A size past 32 bits becomes 1, with an 8-byte size after the type that counts its own 8
    // bytes, the form parseAtoms reads; inserting it needs the header still in the buffer, so a
    // flushed one fails with EFBIG.
    if (size > 0xFFFFFFFFull) {
        if (start < flushed_) {
            error_ = error_ ? error_ : EFBIG;
            return;
        }
        // Too big for a 32-bit size: widen the header in place to the 64-bit form.
        uint8_t wide[8];
        for (int i = 0; i < 8; ++i)
            wide[i] = uint8_t((size + 8) >> (56 - 8 * i));
        buf_.insert(buf_.begin() + long(start - flushed_) + 8, wide, wide + 8);
        size = 1;
    }
    for (int i = 0; i < 4; ++i)
        header[i] = uint8_t(size >> (24 - 8 * i));
    // Patched in the buffer while unflushed, else in the file.
    if (start >= flushed_)
        std::memcpy(buf_.data() + (start - flushed_), header, 4);
    else
        writeAt(start, header, 4);
}

bool ByteReader::need(size_t n)
{
    // Once a read falls short, this and every later read fail and return zeros, so a caller can
    // check failed() once after a sequence.
    if (failed_ || n > remaining()) {
        failed_ = true;
        return false;
    }
    return true;
}

uint8_t ByteReader::u8()
{
    if (!need(1))
        return 0;
    return p_[pos_++];
}

uint16_t ByteReader::u16()
{
    if (!need(2))
        return 0;
    uint16_t v = uint16_t((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t ByteReader::u32()
{
    uint32_t hi = u16();
    return (hi << 16) | u16();
}

uint64_t ByteReader::u64()
{
    uint64_t hi = u32();
    return (hi << 32) | u32();
}

void ByteReader::skip(size_t n)
{
    if (need(n))
        pos_ += n;
}

void ByteReader::read(void* out, size_t n)
{
    if (need(n)) {
        std::memcpy(out, p_ + pos_, n);
        pos_ += n;
    } else {
        std::memset(out, 0, n);
    }
}

std::optional<std::vector<AtomView>> parseAtoms(const uint8_t* data, size_t size)
{
    std::vector<AtomView> atoms;
    size_t pos = 0;
    while (pos < size) {
        // A trailing 32-bit zero terminates some atom lists (QuickTime user data); accept it.
        if (size - pos < 8) {
            if (size - pos == 4 && data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 0 &&
                data[pos + 3] == 0)
                break;
            return std::nullopt;
        }
        ByteReader r(data + pos, size - pos);
        // Size 1 means a 64-bit size follows the type, making a 16-byte header; size 0 means the
        // atom runs to the end of the range.
        uint64_t atomSize = r.u32();
        FourCC type = r.u32();
        size_t header = 8;
        if (atomSize == 1) {
            atomSize = r.u64();
            header = 16;
            if (r.failed())
                return std::nullopt;
        } else if (atomSize == 0) {
            atomSize = size - pos;
        }
        // One atom that claims less than its header or overruns the range fails the whole list.
        if (atomSize < header || atomSize > size - pos)
            return std::nullopt;
        atoms.push_back({type, data + pos + header, size_t(atomSize - header), pos});
        pos += size_t(atomSize);
    }
    return atoms;
}

std::optional<AtomView> findAtom(const std::vector<AtomView>& atoms, FourCC type)
{
    for (const auto& a : atoms)
        if (a.type == type)
            return a;
    return std::nullopt;
}

std::optional<std::vector<AtomView>> children(const AtomView& atom)
{
    return parseAtoms(atom.payload, atom.size);
}

// The decoder configuration (tag 4) inside the elementary stream descriptor (tag 3) gives the object
// type; the decoder-specific information descriptor (tag 5) inside it, the codec's configuration.
EsdsInfo readEsds(const AtomView& esds)
{
    ByteReader r(esds.payload, esds.size);
    r.skip(4); // version and flags
    // Reads a tag, then a length of 7 bits per byte for up to four bytes while the high bit is
    // set: 0x81 0x05 gives 133.
    auto descriptor = [&](uint8_t& tag) -> uint32_t {
        tag = r.u8();
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b = r.u8();
            len = (len << 7) | (b & 0x7F);
            if (!(b & 0x80))
                break;
        }
        return len;
    };
    uint8_t tag = 0;
    descriptor(tag);
    if (tag != 3)
        return {};
    // Skips the stream id; flag bits then mark an optional 2-byte dependency id, a URL led by its
    // length, and a 2-byte OCR id.
    r.skip(2);
    uint8_t flags = r.u8();
    if (flags & 0x80)
        r.skip(2);
    if (flags & 0x40)
        r.skip(r.u8());
    if (flags & 0x20)
        r.skip(2);
    descriptor(tag);
    if (tag != 4 || r.failed())
        return {};
    EsdsInfo info;
    info.objectType = r.u8();
    r.skip(12); // stream type, buffer size, bit rates
    uint32_t len = descriptor(tag);
    if (r.failed())
        return {};
    // The configuration is kept only when the next descriptor is tag 5 and fits; otherwise info
    // carries the object type alone.
    if (tag == 5 && len <= r.remaining())
        info.config.assign(r.here(), r.here() + len);
    return info;
}

} // namespace qt
