// QT atom containers on handles: the bytes are the container itself, so a container is saved by
// writing its handle's bytes and loaded by making a handle of them.
//
// Every call checks the whole container first (it is small): each atom's size must fit the atom
// holding it, and a parent's children must fill it exactly, before any offset is followed.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "quicktime/MovieExport.h"
#include "quicktime/atoms.h"

namespace {

// The root atom starts this many bytes in; a QTAtom is an atom's byte offset in the handle, so
// this is also the root's offset.
constexpr size_t kContainerHeader = 12;
// Each atom's header holds its size (counting the header), type and id at bytes 0, 4 and 8, and a
// 16-bit child count at byte 14; a leaf's data follows the header.
constexpr size_t kAtomHeader = 20;
constexpr QTAtomType kRootType = 0x7365616E; // 'sean'
// Limit on validAtom's recursion; a container nested deeper is rejected.
constexpr int kMaxDepth = 32;

// An atom's header as decoded, with the offset it was read at; size includes the 20-byte header.
struct AtomInfo {
    size_t offset = 0;
    uint32_t size = 0;
    QTAtomType type = 0;
    QTAtomID id = 0;
    uint16_t childCount = 0;
};

// Stores v most significant byte first, the order header() reads back.
void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Reads without bounds checks: validAtom checks room for a header before calling it, and every
// other caller walks a container that has already validated.
AtomInfo header(const uint8_t* bytes, size_t offset)
{
    const uint8_t* p = bytes + offset;
    return AtomInfo{offset, qt::be32(p), qt::be32(p + 4), QTAtomID(qt::be32(p + 8)),
                    qt::be16(p + 14)};
}

// Checks the atom at `offset`, which must end at or before `limit`.
bool validAtom(const uint8_t* bytes, size_t offset, size_t limit, int depth)
{
    // offset > limit is tested before the subtraction so that limit - offset cannot wrap.
    if (depth > kMaxDepth || offset > limit || limit - offset < kAtomHeader)
        return false;
    AtomInfo a = header(bytes, offset);
    if (a.size < kAtomHeader || a.size > limit - offset)
        return false;
    if (a.childCount == 0)
        return true; // a leaf: its data is whatever follows the header
    // Children lie end to end after the header, each within what remains of the parent, and the
    // last must end exactly at the parent's end: a 70-byte parent with two 20-byte children leaves
    // at 10 bytes short of end and fails.
    size_t at = offset + kAtomHeader, end = offset + a.size;
    for (unsigned i = 0; i < a.childCount; ++i) {
        if (!validAtom(bytes, at, end, depth + 1))
            return false;
        at += header(bytes, at).size;
    }
    return at == end;
}

bool validBytes(const uint8_t* bytes, size_t size)
{
    // The root must have the root type and span the rest of the handle exactly, so no bytes may
    // follow it.
    if (!bytes || size < kContainerHeader + kAtomHeader)
        return false;
    AtomInfo root = header(bytes, kContainerHeader);
    return root.type == kRootType && root.size == size - kContainerHeader &&
        validAtom(bytes, kContainerHeader, size, 0);
}

struct View {
    uint8_t* bytes = nullptr;
    size_t size = 0;
};

// Hands out the handle's bytes only after the whole container validates, which every later offset
// walk relies on; the pointer goes stale if the handle is resized.
std::optional<View> view(QTAtomContainer c)
{
    if (!c || !*c)
        return std::nullopt;
    View v{reinterpret_cast<uint8_t*>(*c), size_t(GetHandleSize(c))};
    if (!validBytes(v.bytes, v.size))
        return std::nullopt;
    return v;
}

// The atoms from the root down to the atom at `target` (inclusive); empty when no atom starts there.
std::vector<AtomInfo> pathTo(const View& v, size_t target)
{
    // Descends from the root, each time into the child whose byte range holds target, until an
    // atom starts exactly there; an offset inside a leaf's data or inside a header finds no such
    // atom and gives an empty path.
    std::vector<AtomInfo> path{header(v.bytes, kContainerHeader)};
    while (path.back().offset != target) {
        const AtomInfo& parent = path.back();
        if (parent.childCount == 0)
            return {};
        size_t at = parent.offset + kAtomHeader;
        bool found = false;
        for (unsigned i = 0; i < parent.childCount; ++i) {
            AtomInfo child = header(v.bytes, at);
            if (target >= at && target < at + child.size) {
                path.push_back(child);
                found = true;
                break;
            }
            at += child.size;
        }
        if (!found)
            return {};
    }
    return path;
}

std::vector<AtomInfo> childrenOf(const View& v, const AtomInfo& parent)
{
    std::vector<AtomInfo> out;
    size_t at = parent.offset + kAtomHeader;
    for (unsigned i = 0; i < parent.childCount; ++i) {
        out.push_back(header(v.bytes, at));
        at += out.back().size;
    }
    return out;
}

std::optional<AtomInfo> parentAtom(const View& v, QTAtom parent)
{
    // kParentAtomIsContainer names the root; any other value is taken as an offset, and pathTo
    // must find an atom starting there.
    size_t offset = parent == kParentAtomIsContainer ? kContainerHeader : size_t(parent);
    if (parent < 0)
        return std::nullopt;
    auto path = pathTo(v, offset);
    if (path.empty())
        return std::nullopt;
    return path.back();
}

// The children of a parent atom (0: the root) of a valid container; empty otherwise.
std::vector<AtomInfo> childrenOf(QTAtomContainer container, QTAtom parent)
{
    auto v = view(container);
    if (!v)
        return {};
    auto atom = parentAtom(*v, parent);
    return atom ? childrenOf(*v, *atom) : std::vector<AtomInfo>{};
}

} // namespace

bool QTAtomContainerIsValid(const void* data, long size)
{
    // Applies to raw bytes the same checks a handle passes before any call uses it.
    return size > 0 && validBytes(static_cast<const uint8_t*>(data), size_t(size));
}

OSErr QTNewAtomContainer(QTAtomContainer* atomData)
{
    if (!atomData)
        return paramErr;
    *atomData = NewHandle(long(kContainerHeader + kAtomHeader));
    if (!*atomData)
        return memFullErr;
    auto* p = reinterpret_cast<uint8_t*>(**atomData);
    // The new container is a lone root atom of header size; this code writes only its size, type
    // and id.
    put32(p + kContainerHeader, uint32_t(kAtomHeader));
    put32(p + kContainerHeader + 4, kRootType);
    put32(p + kContainerHeader + 8, 1);
    return noErr;
}

OSErr QTDisposeAtomContainer(QTAtomContainer atomData)
{
    DisposeHandle(atomData);
    return noErr;
}

OSErr QTInsertChild(QTAtomContainer container, QTAtom parentAtom_, QTAtomType atomType, QTAtomID id,
                    short /*index*/, long dataSize, const void* data, QTAtom* newAtom)
{
    if (newAtom)
        *newAtom = 0;
    // An id of zero asks for one to be chosen; negative ids, and a data size without data, are
    // refused.
    if (dataSize < 0 || (dataSize > 0 && !data) || id < 0)
        return paramErr;
    auto v = view(container);
    if (!v)
        return invalidAtomContainerErr;
    auto parent = parentAtom(*v, parentAtom_);
    if (!parent)
        return paramErr;
    // A parent holds either data or atoms.
    if (parent->childCount == 0 && parent->size != kAtomHeader)
        return paramErr;
    // The count is 16 bits, so one more child would wrap it to zero.
    if (parent->childCount == 0xFFFF)
        return paramErr;
    // An id of zero becomes one more than the largest id among the parent's children of this type:
    // with ids 1 and 4 present, the new atom gets 5.
    QTAtomID largest = 0;
    for (const AtomInfo& c : childrenOf(*v, *parent)) {
        if (c.type != atomType)
            continue;
        if (id != 0 && c.id == id)
            return paramErr; // ids are unique among the children of one type
        largest = std::max(largest, c.id);
    }
    if (id == 0)
        id = largest + 1;
    uint64_t grow = kAtomHeader + uint64_t(dataSize);
    // Atom sizes are stored in 32 bits, so a container that would pass that is refused.
    if (v->size + grow > UINT32_MAX)
        return memFullErr;
    // The new atom goes after the parent's last child, and every atom from the root down to the
    // parent grows by its size; their headers sit before insertAt, so the insertion does not move
    // them.
    auto path = pathTo(*v, parent->offset);
    size_t insertAt = parent->offset + parent->size;

    // The new bytes are built in a copy and written over the handle only after SetHandleSize
    // succeeds.
    std::vector<uint8_t> bytes(v->bytes, v->bytes + v->size);
    std::vector<uint8_t> atom(size_t(grow), 0);
    put32(atom.data(), uint32_t(grow));
    put32(atom.data() + 4, atomType);
    put32(atom.data() + 8, uint32_t(id));
    if (dataSize > 0)
        std::memcpy(atom.data() + kAtomHeader, data, size_t(dataSize));
    bytes.insert(bytes.begin() + ptrdiff_t(insertAt), atom.begin(), atom.end());
    for (const AtomInfo& a : path)
        put32(bytes.data() + a.offset, uint32_t(a.size + grow));
    uint16_t count = uint16_t(parent->childCount + 1);
    // The child count is stored big-endian at byte 14 of the parent's header.
    bytes[parent->offset + 14] = uint8_t(count >> 8);
    bytes[parent->offset + 15] = uint8_t(count);

    if (OSErr err = SetHandleSize(container, long(bytes.size())))
        return err;
    std::memcpy(*container, bytes.data(), bytes.size());
    if (newAtom)
        *newAtom = QTAtom(insertAt);
    return noErr;
}

QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parentAtom_, QTAtomType atomType,
                       QTAtomID id, short* index)
{
    if (index)
        *index = 0;
    // index is the 1-based position among the children of atomType; a zero QTAtom means not found,
    // including for an invalid container, since no atom starts at offset 0.
    short n = 0;
    for (const AtomInfo& c : childrenOf(container, parentAtom_)) {
        if (c.type != atomType)
            continue;
        ++n;
        if (c.id == id) {
            if (index)
                *index = n;
            return QTAtom(c.offset);
        }
    }
    return 0;
}

short QTCountChildrenOfType(QTAtomContainer container, QTAtom parentAtom_, QTAtomType childType)
{
    short n = 0;
    // A childType of 0 counts every child; an invalid container or parent gives 0.
    for (const AtomInfo& c : childrenOf(container, parentAtom_))
        if (childType == 0 || c.type == childType)
            ++n;
    return n;
}

OSErr QTCopyAtomDataToPtr(QTAtomContainer container, QTAtom atom, Boolean sizeOrLessOK,
                          long maxSize, void* dataPtr, long* actualSize)
{
    if (actualSize)
        *actualSize = 0;
    auto v = view(container);
    if (!v || atom <= 0 || maxSize < 0 || (maxSize > 0 && !dataPtr))
        return paramErr;
    auto path = pathTo(*v, size_t(atom));
    // Only leaves hold data, so a parent atom is refused.
    if (path.empty() || path.back().childCount != 0)
        return paramErr; // not an atom, or a parent
    const AtomInfo& a = path.back();
    long size = long(a.size - kAtomHeader);
    if (size > maxSize && !sizeOrLessOK)
        return paramErr;
    // With sizeOrLessOK, up to maxSize bytes are copied and actualSize is the count copied;
    // without it, a larger atom is refused and actualSize is the full size. For a 30-byte leaf and
    // maxSize 10, the first gives 10 bytes and the second paramErr.
    long n = std::min(size, maxSize);
    if (n > 0)
        std::memcpy(dataPtr, v->bytes + a.offset + kAtomHeader, size_t(n));
    if (actualSize)
        *actualSize = sizeOrLessOK ? n : size;
    return noErr;
}
