// File Manager stand-in: file references, FSSpec records and the path-to-FSSpec helper
// the movie tools share.
//
// An FSRef names an existing file or folder (here: its absolute, resolved path). An FSSpec names a
// file that may not exist yet: a volume, the id of its parent folder and a name of at most 63 bytes.
// Folder ids are handed out by this process's catalog, which remembers the folder each id names.
#pragma once

#include <cstdint>

using OSErr = int16_t;
using Boolean = unsigned char;
using UInt32 = uint32_t;

struct FSRef {
    char path[4096]; // absolute path of an existing item
};

struct FSSpec {
    int16_t vRefNum = 0;
    int32_t parID = 0;
    unsigned char name[64] = {0}; // length byte, then at most 63 bytes
};

struct FSCatalogInfo {
    int16_t volume = 0;
    uint32_t nodeID = 0;
};

enum : uint32_t { kFSCatInfoNone = 0, kFSCatInfoVolume = 0x02, kFSCatInfoNodeID = 0x10 };

// A file reference for an existing path: fnfErr (-43) when it does not exist, dirNFErr (-120) when
// a folder on the way is missing or not a folder.
OSErr FSPathMakeRef(const char* path, FSRef* ref, Boolean* isDirectory);
// noErr when both references name the same file (however their paths were spelled: hard links
// included), errFSRefsDifferent when they name different ones, or the error of reading either.
enum : OSErr { errFSRefsDifferent = -1420 };
OSErr FSCompareFSRefs(const FSRef* ref1, const FSRef* ref2);
// The item's volume and node id and/or its FSSpec record. Node ids of folders resolve back
// through the catalog; a name longer than 63 bytes is given a short catalog alias.
OSErr FSGetCatalogInfo(const FSRef* ref, uint32_t whichInfo, FSCatalogInfo* info, FSSpec* spec);

// The path an FSSpec names (its parent folder through the catalog, plus its name), or an
// empty string (and dirNFErr in *err) when the folder id is unknown.
#include <string>
std::string FSSpecToPath(const FSSpec& spec, OSErr* err = nullptr);

// One step of PathToFSSpec, for callers that report each step: its name and the status so far.
using PathToFSSpecStep = void (*)(const char* step, OSErr status);

// The FSSpec of an existing file, or of a file that is yet to be created in an existing folder.
// Existing: FSPathMakeRef then FSGetCatalogInfo, whose status is returned. New: the path as a system
// string (-108 when it is not valid text), as a file URL (-108), the parent's URL (-108), the
// parent's file reference (-43 when the parent does not exist), its volume and node id (catalog
// error unchanged), the last component (-108), and the name into the record (-43 when longer than 63
// bytes). With onStep, every step is reported, those after a failure with the first failure's
// status; the final name step is not reported.
OSErr PathToFSSpec(const char* path, FSSpec* spec, PathToFSSpecStep onStep = nullptr);

namespace qt {
// The File Manager's status for an errno value (fnfErr, dirNFErr, permErr, dupFNErr, dskFulErr, ...).
OSErr errnoToOSErr(int e);
} // namespace qt
