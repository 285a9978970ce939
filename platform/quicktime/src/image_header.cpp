/*
 * Reads just enough of a JPEG, PNG or TIFF file to learn its format, width, height and depth, and
 * checks that these are plausible for a movie frame. readImageHeader reads the file's first 16
 * KiB, and checkImageBytes takes bytes already in memory. Both pass the data to parseImage, which
 * picks a parser by the leading magic bytes. Each parser pulls bytes through FileBytes, fills the
 * ImageHeader, and returns 0 or an error status with a sentence in problem. checkPicture makes the
 * final check on size and on the least data the picture could be coded in.
 */
#include "quicktime/image_header.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quicktime/QuickTime.h"
#include "quicktime/movie_model.h"

namespace qt {

namespace {

// The file's bytes as the parsers ask for them: its head, read once, and a small window read where
// a header points past the head. Nothing is allocated.
class FileBytes {
public:
    // head must stay valid for the object's lifetime, and size is the whole file's length, which
    // may exceed headSize.
    FileBytes(int fd, const uint8_t* head, size_t headSize, uint64_t size)
        : fd_(fd), head_(head), headSize_(headSize), size_(size)
    {
    }
    uint64_t size() const { return size_; }
    bool readFailed() const { return readFailed_; }

    // n bytes (at most kWindow) at pos, or null when the file does not hold them.
    const uint8_t* at(uint64_t pos, size_t n)
    {
        // Written so pos + n is never computed before it is known to fit, which keeps an offset
        // near UINT64_MAX from wrapping.
        if (n > kWindow || pos > size_ || n > size_ - pos)
            return nullptr;
        // Requests inside the head need no read. When fd is -1, size equals headSize, so every
        // in-range request is served here.
        if (pos + n <= headSize_)
            return head_ + pos;
        if (pos >= windowPos_ && pos + n <= windowPos_ + windowSize_)
            return window_ + (pos - windowPos_);
        // A miss rereads a full window starting at pos, so the next few requests that follow in
        // the file are served from memory. The returned pointer is valid only until the next miss
        // overwrites window_.
        ssize_t got = pread(fd_, window_, kWindow, off_t(pos));
        if (got < 0 || size_t(got) < n) {
            // Only an error from pread sets readFailed_; a short read near the end of the file
            // only returns null.
            readFailed_ = got < 0;
            windowSize_ = 0;
            return nullptr;
        }
        windowPos_ = pos;
        windowSize_ = size_t(got);
        return window_;
    }

    static constexpr size_t kWindow = 4096;

private:
    int fd_;
    const uint8_t* head_;
    size_t headSize_;
    uint64_t size_;
    uint8_t window_[kWindow];
    uint64_t windowPos_ = 0;
    size_t windowSize_ = 0;
    bool readFailed_ = false;
};

// be16 and be32 read big-endian integers, the byte order of JPEG and PNG.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct Problem {
    int status;
    const char* text;
};
// A status paired with the sentence that fail copies into problem.
const Problem kCutShort{eofErr, "it is cut short"};
const Problem kDamagedJpeg{cantFindHandler, "its JPEG header is damaged"};
const Problem kDamagedPng{cantFindHandler, "its PNG header is damaged"};
const Problem kDamagedTiff{cantFindHandler, "its TIFF header is damaged"};

int fail(const Problem& p, std::string& problem)
{
    problem = p.text;
    return p.status;
}

// The picture's size against what a movie frame can be, and its bytes against the fewest bytes
// its format can store it in.
int checkPicture(ImageHeader& h, uint64_t dataBytes, uint64_t minDataBytes, std::string& problem)
{
    char text[160];
    // Each side must fit in 15 bits, and the product is taken in 64 bits so large sides cannot
    // overflow before the comparison with kMaxFramePixels.
    if (h.width > 0x7FFF || h.height > 0x7FFF ||
        int64_t(h.width) * h.height > kMaxFramePixels) {
        std::snprintf(text, sizeof text, "its %d x %d picture is larger than a movie frame can be",
                      h.width, h.height);
        problem = text;
        return cantFindHandler;
    }
    if (dataBytes < minDataBytes) {
        // The message quotes the whole file size (h.size), not dataBytes.
        std::snprintf(text, sizeof text,
                      "its header claims %d x %d pixels, more than its %llu bytes can hold",
                      h.width, h.height, static_cast<unsigned long long>(h.size));
        problem = text;
        return cantFindHandler;
    }
    return 0;
}

int jpegHeader(FileBytes& f, ImageHeader& h, std::string& problem)
{
    h.format = fourcc("jpeg");
    // Parsing starts after the two-byte start-of-image marker. dataStart becomes nonzero only at
    // the start-of-scan segment, because end is always at least pos + 4.
    uint64_t pos = 2, dataStart = 0, units = 0;
    bool frame = false;
    while (!dataStart) {
        const uint8_t* p = f.at(pos, 2);
        if (!p)
            return fail(kCutShort, problem);
        if (p[0] != 0xFF)
            return fail(kDamagedJpeg, problem);
        if (p[1] == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        uint8_t marker = p[1];
        // TEM and the restart markers RST0 to RST7 have no length field; a zero byte, a second
        // start-of-image or an end-of-image before the scan means damage.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length
            pos += 2;
            continue;
        }
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9)
            return fail(kDamagedJpeg, problem);
        const uint8_t* l = f.at(pos + 2, 2);
        if (!l)
            return fail(kCutShort, problem);
        uint16_t length = be16(l);
        if (length < 2)
            return fail(kDamagedJpeg, problem);
        // The length counts its own two bytes but not the marker, so the segment ends at pos + 2 +
        // length.
        uint64_t end = pos + 2 + length;
        if (end > f.size())
            return fail(kCutShort, problem);
        // C4, C8 and CC fall inside the C0 to CF range but are not frame headers.
        bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
            marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            // Baseline, extended, progressive and lossless Huffman coding are what decoders
            // read; hierarchical and arithmetic coding are not.
            if (marker > 0xC3)
                return fail({cantFindHandler, "its JPEG coding cannot be decoded"}, problem);
            const uint8_t* s = f.at(pos + 4, 6);
            if (frame || !s || length < 8)
                return fail(kDamagedJpeg, problem);
            // The frame header is precision (1 byte), height (2), width (2) and a component count
            // (1). Each component then has 3 bytes: id, sampling (horizontal in the high nibble,
            // vertical in the low) and table.
            h.height = be16(s + 1);
            h.width = be16(s + 3);
            int components = s[5];
            const uint8_t* c = f.at(pos + 10, size_t(3 * components));
            if (h.width == 0 || h.height == 0 || components < 1 || components > 4 || !c ||
                length < 8 + 3 * components)
                return fail(kDamagedJpeg, problem);
            int hMax = 1, vMax = 1;
            for (int i = 0; i < components; ++i) {
                int hs = c[3 * i + 1] >> 4, vs = c[3 * i + 1] & 15;
                if (hs < 1 || hs > 4 || vs < 1 || vs > 4)
                    return fail(kDamagedJpeg, problem);
                hMax = std::max(hMax, hs);
                vMax = std::max(vMax, vs);
            }
            // Every 8 x 8 block (every sample when lossless) of every component takes at least
            // one bit of the coded data.
            for (int i = 0; i < components; ++i) {
                // Components are scaled by their sampling against the largest. For 100 x 50 with Y
                // at 2x2 and Cb and Cr at 1x1: Y is 13 x 7 = 91 blocks and each chroma plane is 50
                // x 25, or 7 x 4 = 28 blocks. That gives 147 units, so at least 19 bytes.
                uint64_t w = (uint64_t(h.width) * (c[3 * i + 1] >> 4) + hMax - 1) / hMax;
                uint64_t ht = (uint64_t(h.height) * (c[3 * i + 1] & 15) + vMax - 1) / vMax;
                units += marker == 0xC3 ? w * ht : ((w + 7) / 8) * ((ht + 7) / 8);
            }
            // A second frame header is treated as damage.
            frame = true;
        } else if (marker == 0xDA) {
            if (!frame)
                return fail(kDamagedJpeg, problem);
            // The coded data starts right after the start-of-scan header.
            dataStart = end;
        }
        pos = end;
    }
    // The coded data ends with the end-of-image marker, which coded data cannot contain; a writer
    // may pad after it, so it is looked for in the file's last bytes.
    uint64_t tail = std::min<uint64_t>(f.size() - dataStart, 1024);
    const uint8_t* t = f.at(f.size() - tail, size_t(tail));
    if (!t)
        return fail(kCutShort, problem);
    bool ended = false;
    // Scans backwards so the last FF D9 in the tail counts; a tail of 0 or 1 byte cannot hold it
    // and is reported as cut short.
    for (size_t i = tail; !ended && i >= 2; --i)
        ended = t[i - 2] == 0xFF && t[i - 1] == 0xD9;
    if (!ended)
        return fail(kCutShort, problem);
    return checkPicture(h, f.size() - dataStart, (units + 7) / 8, problem);
}

int pngHeader(FileBytes& f, ImageHeader& h, std::string& problem)
{
    h.format = fourcc("png ");
    // The 25 bytes after the 8-byte signature are the IHDR chunk's length, type, 13 data bytes and
    // CRC.
    const uint8_t* p = f.at(8, 25);
    if (!p)
        return fail(kCutShort, problem);
    if (be32(p) != 13 || std::memcmp(p + 4, "IHDR", 4) != 0)
        return fail(kDamagedPng, problem);
    uint32_t w = be32(p + 8), ht = be32(p + 12);
    int bits = p[16], colour = p[17];
    // Channels per colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA. A 0 marks the
    // undefined types 1 and 5.
    static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    // Eight bits suit every type, and 16 suits every type except palette. 1, 2 and 4 bits suit
    // only grey and palette.
    bool validBits = bits == 8 || (bits == 16 && colour != 3) ||
        ((bits == 1 || bits == 2 || bits == 4) && (colour == 0 || colour == 3));
    if (w == 0 || ht == 0 || w > 0x7FFFFFFF || ht > 0x7FFFFFFF || colour > 6 ||
        kChannels[colour] == 0 || !validBits || p[18] != 0 || p[19] != 0 || p[20] > 1)
        return fail(kDamagedPng, problem);
    // The chunks before the picture data, for a transparency chunk.
    bool transparency = false;
    // 33 is 8 signature bytes plus the 25-byte IHDR. Each chunk takes 12 bytes plus its data
    // length, and the walk stops at the first IDAT; an IEND before it means damage.
    uint64_t pos = 33;
    for (;;) {
        const uint8_t* c = f.at(pos, 8);
        if (!c)
            return fail(kCutShort, problem);
        uint32_t length = be32(c);
        if (length > 0x7FFFFFFF || std::memcmp(c + 4, "IEND", 4) == 0)
            return fail(kDamagedPng, problem);
        if (std::memcmp(c + 4, "IDAT", 4) == 0)
            break;
        transparency = transparency || std::memcmp(c + 4, "tRNS", 4) == 0;
        pos += 12 + uint64_t(length);
    }
    static const uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    // The file must end with the empty IEND chunk exactly as kEnd spells it.
    const uint8_t* e = f.size() >= pos + 12 ? f.at(f.size() - 12, 12) : nullptr;
    if (!e || std::memcmp(e, kEnd, 12) != 0)
        return fail(kCutShort, problem);
    h.width = int(std::min<uint32_t>(w, 0x7FFFFFFF));
    h.height = int(std::min<uint32_t>(ht, 0x7FFFFFFF));
    // Alpha types, or a tRNS chunk on a non-palette type, give 32 bits; a palette with tRNS stays
    // at 24.
    h.depth = colour == 4 || colour == 6 || (transparency && colour != 3) ? 32 : 24;
    // Deflate stores at most about 1032 bytes in one.
    uint64_t raw = uint64_t(ht) * (1 + (uint64_t(w) * kChannels[colour] * bits + 7) / 8);
    return checkPicture(h, f.size() - pos, raw / 1032, problem);
}

int tiffHeader(FileBytes& f, ImageHeader& h, std::string& problem)
{
    h.format = fourcc("tiff");
    // parseImage has already checked for "II" or "MM", so byte 0 exists and picks the byte order.
    const bool little = f.at(0, 1)[0] == 'I';
    auto u16 = [&](const uint8_t* p) { return little ? uint16_t(p[0] | p[1] << 8) : be16(p); };
    auto u32 = [&](const uint8_t* p) {
        return little ? uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24) : be32(p);
    };
    struct Entry {
        uint16_t type = 0;
        uint32_t count = 0;
        uint8_t value[4] = {};
        bool present() const { return count > 0; }
    };
    // The index-th value of an entry of bytes, shorts or longs; false when the file lacks it.
    auto value = [&](const Entry& e, uint32_t index, uint32_t& out) {
        // Only BYTE (1), SHORT (3) and LONG (4) values are read. Values that fit in 4 bytes sit in
        // the entry itself, and larger ones are found at the offset the entry holds: three LONG
        // strip offsets take 12 bytes, so value i is read at that offset plus 4i.
        size_t width = e.type == 1 ? 1 : e.type == 3 ? 2 : e.type == 4 ? 4 : 0;
        if (width == 0 || index >= e.count)
            return false;
        const uint8_t* p = e.value + index * width;
        if (uint64_t(e.count) * width > 4 && !(p = f.at(uint64_t(u32(e.value)) + index * width, width)))
            return false;
        out = width == 1 ? p[0] : width == 2 ? u16(p) : u32(p);
        return true;
    };

    // Only the first image directory is read. It starts with a 2-byte entry count followed by
    // 12-byte entries: tag, type, count, and value or offset.
    uint64_t ifd = u32(f.at(4, 4));
    const uint8_t* n = f.at(ifd, 2);
    if (ifd < 8 || !n)
        return fail(ifd < 8 ? kDamagedTiff : kCutShort, problem);
    uint16_t entries = u16(n);
    if (ifd + 2 + 12 * uint64_t(entries) > f.size())
        return fail(kCutShort, problem);
    Entry width, height, bits, compression, photometric, samples, offsets, counts, tileWidth,
        tileOffsets, tileCounts;
    for (uint16_t i = 0; i < entries; ++i) {
        const uint8_t* e = f.at(ifd + 2 + 12 * uint64_t(i), 12);
        if (!e)
            return fail(kCutShort, problem);
        Entry entry;
        entry.type = u16(e + 2);
        entry.count = u32(e + 4);
        std::memcpy(entry.value, e + 8, 4);
        // These are standard TIFF tags. If a tag appears more than once, the last entry wins, and
        // unknown tags are skipped.
        switch (u16(e)) {
        case 256: width = entry; break;
        case 257: height = entry; break;
        case 258: bits = entry; break;
        case 259: compression = entry; break;
        case 262: photometric = entry; break;
        case 273: offsets = entry; break;
        case 277: samples = entry; break;
        case 279: counts = entry; break;
        case 322: tileWidth = entry; break;
        case 324: tileOffsets = entry; break;
        case 325: tileCounts = entry; break;
        default: break;
        }
    }
    // Defaults for absent tags: 1 bit per sample, compression 1 (none), photometric 0 and 1 sample
    // per pixel. Only the first BitsPerSample value is used.
    uint32_t w = 0, ht = 0, bitsPerSample = 1, coding = 1, colour = 0, spp = 1;
    if (!value(width, 0, w) || !value(height, 0, ht) || w == 0 || ht == 0 ||
        (bits.present() && !value(bits, 0, bitsPerSample)) ||
        (compression.present() && !value(compression, 0, coding)) ||
        (photometric.present() && !value(photometric, 0, colour)) ||
        (samples.present() && !value(samples, 0, spp)) || spp == 0 || bitsPerSample == 0 ||
        w > 0x7FFFFFFF || ht > 0x7FFFFFFF)
        return fail(kDamagedTiff, problem);
    // The picture data: strips, each inside the file. Pictures stored in tiles are refused: the
    // decoder draws them black.
    if (tileWidth.present() || tileOffsets.present() || tileCounts.present())
        return fail({cantFindHandler, "its TIFF picture is stored in tiles, which cannot be decoded"},
                    problem);
    const Entry& where = offsets;
    const Entry& sizes = counts;
    if (!where.present() || where.count != sizes.count)
        return fail(kDamagedTiff, problem);
    uint64_t data = 0;
    for (uint32_t i = 0; i < where.count; ++i) {
        uint32_t at = 0, size = 0;
        if (!value(where, i, at) || !value(sizes, i, size))
            return fail(f.readFailed() ? kCutShort : kDamagedTiff, problem);
        if (uint64_t(at) + size > f.size())
            return fail(kCutShort, problem);
        data += size;
    }
    h.width = int(w);
    h.height = int(ht);
    // RGB with four or more samples, or grey with two or more, has an extra channel and counts as
    // 32 bits.
    h.depth = (colour == 2 && spp >= 4) || (colour <= 1 && spp >= 2) ? 32 : 24;
    // Uncompressed data holds every sample; the lossless coders (LZW, deflate, PackBits) store at
    // most about 4096 bytes in one. Other codings are not bounded here.
    uint64_t raw = uint64_t(w) * ht * std::min<uint32_t>(spp, 16) *
        std::min<uint32_t>(bitsPerSample, 64) / 8;
    uint64_t least = coding == 1 ? raw
        : coding == 5 || coding == 8 || coding == 32946 || coding == 32773 ? raw / 4096
                                                                            : 0;
    return checkPicture(h, data, least, problem);
}

} // namespace

namespace {

// The header of the image whose first `got` bytes are `head`.
int parseImage(FileBytes& f, const uint8_t* head, size_t got, ImageHeader& header,
               std::string& problem)
{
    if (got == 0) {
        problem = "it is empty";
        return cantFindHandler;
    }
    // PNG and TIFF need 8 head bytes, TIFF so that its directory offset at byte 4 is readable.
    // JPEG needs only its first three marker bytes.
    if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
        return jpegHeader(f, header, problem);
    if (got >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0)
        return pngHeader(f, header, problem);
    if (got >= 8 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0))
        return tiffHeader(f, header, problem);
    problem = "it is not a JPEG, PNG or TIFF image";
    return cantFindHandler;
}

} // namespace

int readImageHeader(const char* path, ImageHeader& header, std::string& problem)
{
    header = ImageHeader{};
    // A missing file or a path through a non-folder returns fnfErr and leaves problem untouched.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR)
            return fnfErr;
        problem = std::strerror(e);
        return e == EACCES || e == EPERM ? permErr : ioErr;
    }
    uint8_t head[16384];
    // A head shorter than the buffer means the whole file was read. Only when the buffer fills is
    // fstat needed for the true size.
    ssize_t got = read(fd, head, sizeof head);
    int status = 0;
    struct stat st;
    if (got < 0) {
        int e = errno;
        problem = std::strerror(e);
        status = e == EACCES || e == EPERM ? permErr : ioErr;
    } else if (size_t(got) == sizeof head && fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
        status = ioErr;
    } else {
        // A read shorter than asked ends at the end of the file.
        header.size = size_t(got) < sizeof head ? uint64_t(got) : uint64_t(st.st_size);
        FileBytes f(fd, head, size_t(got), header.size);
        status = parseImage(f, head, size_t(got), header, problem);
        // If a pread failed during parsing, any failure becomes an I/O error, whatever the parser
        // reported.
        if (status != 0 && f.readFailed()) {
            problem = std::strerror(EIO);
            status = ioErr;
        }
    }
    close(fd);
    return status;
}

int checkImageBytes(const uint8_t* data, size_t size, ImageHeader& header, std::string& problem)
{
    header = ImageHeader{};
    header.size = size;
    // Because the data's size is also the head's size, FileBytes never reads from the descriptor.
    FileBytes f(-1, data, size, size); // the whole file is its head: nothing is read
    return parseImage(f, data, size, header, problem);
}

const char* compressorName(FourCC format)
{
    // An unknown format gives an empty name.
    return format == fourcc("jpeg") ? "Photo - JPEG"
        : format == fourcc("png ")  ? "PNG"
        : format == fourcc("tiff")  ? "TIFF"
                                    : "";
}

} // namespace qt
