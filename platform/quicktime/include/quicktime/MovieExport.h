// QuickTime stand-in, the movie exporter: atom containers, the movie export component ('spit',
// 'MooV') with its settings, ConvertMovieToFile with its progress and error procedures, and the
// small toolbox calls around them.
//
// The exporter writes a self-contained QuickTime movie of the whole source movie, picture and sound,
// encoded with FFmpeg's libraries. Its settings travel as a QuickTime atom container (the published
// atom-container format; the atoms inside are this exporter's own, see ExportSettings below).
//
// Three libraries carry these calls: `quicktime` (containers, the component and its settings),
// `quicktime_convert` (ConvertMovieToFile: decoding, encoding, writing) and `quicktime_dialog`
// (MovieExportDoUserDialog: a modal GTK window where a display exists).
#pragma once

#include <cstdint>
#include <string>

#include "quicktime/QuickTime.h"

using QTAtomContainer = Handle;
using QTAtom = int32_t; // offset of an atom's header in its container; 0 names the root
using QTAtomType = uint32_t;
using QTAtomID = int32_t;
using UnsignedFixed = uint32_t;

constexpr QTAtom kParentAtomIsContainer = 0;

enum : OSType {
    MovieExportType = 0x73706974 /* 'spit' */,
    MovieFileType = 0x4D6F6F56 /* 'MooV' */,
};

// Spatial quality, as QuickTime's codecs count it.
enum : uint32_t {
    codecMinQuality = 0x000,
    codecLowQuality = 0x100,
    codecNormalQuality = 0x200,
    codecHighQuality = 0x300,
    codecMaxQuality = 0x3FF,
    codecLosslessQuality = 0x400,
};

// Progress procedure messages and the operation the exporter reports.
enum : short { movieProgressOpen = 0, movieProgressUpdatePercent = 1, movieProgressClose = 2 };
enum : short { progressOpExportMovie = 12 };

enum : OSErr {
    userCanceledErr = -128,
    // The exporter's dialog cannot be shown: there is no display (the value the Carbon UI stand-in
    // uses for the same condition).
    exportDialogNoDisplayErr = -10970,
    // The exporter's settings container is not one it can read.
    invalidAtomContainerErr = -2084,
};

using MovieProgressProcPtr = OSErr (*)(Movie theMovie, short message, short whatOperation,
                                       Fixed percentDone, long refcon);
using MoviesErrorProcPtr = void (*)(OSErr theErr, long refcon);

// ---------------------------------------------------------------------------------------------
// Handles, paths

// A new handle holding a copy of `size` bytes.
OSErr PtrToHand(const void* srcPtr, Handle* dstHndl, long size);
// The FSSpec of a path (existing or yet to be created); flags are not used.
OSErr NativePathNameToFSSpec(const char* path, FSSpec* spec, long flags);

// ---------------------------------------------------------------------------------------------
// Atom containers: a 12-byte header (ten reserved bytes, a lock count), then the root atom 'sean'
// (id 1). Every QT atom is a 20-byte header (size, type, id, reserved, child count, reserved) and
// either child atoms or data. Atoms are named by their offset in the container, which changes when
// the container is edited.

OSErr QTNewAtomContainer(QTAtomContainer* atomData);
OSErr QTDisposeAtomContainer(QTAtomContainer atomData);
// Adds a child atom (a leaf with the data, or an empty parent with none) as the last one of its
// type; id 0 picks the next free id of that type. newAtom may be null.
OSErr QTInsertChild(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id,
                    short index, long dataSize, const void* data, QTAtom* newAtom);
QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType,
                       QTAtomID id, short* index);
short QTCountChildrenOfType(QTAtomContainer container, QTAtom parentAtom, QTAtomType childType);
// Copies at most maxSize bytes of a leaf atom's data; *actualSize gets the data's whole size.
OSErr QTCopyAtomDataToPtr(QTAtomContainer container, QTAtom atom, Boolean sizeOrLessOK,
                          long maxSize, void* dataPtr, long* actualSize);
// Whether the bytes are a well-formed atom container: every size fits the bytes that hold it.
bool QTAtomContainerIsValid(const void* data, long size);

// ---------------------------------------------------------------------------------------------
// The movie export component ('spit', 'MooV'), opened with OpenADefaultComponent and closed with
// CloseComponent.

// The settings the exporter holds. In its atom container (all values big-endian):
//   'vide' 1 / 'sptl' 1: codec type (OSType), codec (4 bytes, 0), depth (int16), spatial quality
//                        (uint32)
//   'vide' 1 / 'tprl' 1: temporal quality (uint32), frame rate (16.16, 0: the source's), key
//                        frame rate (int32, 0: the encoder's choice)
//   'vide' 1 / 'dims' 1: width, height (int32 each; 0 and 0: the source's size)
//   'soun' 1 / 'ssct' 1: sound format (OSType: 'twos', 'sowt', 'mp4a', or 'NONE' for no sound)
//   'soun' 1 / 'ssrt' 1: sample rate (unsigned 16.16, 0: the source's)
//   'soun' 1 / 'sscc' 1: channels (int16, 0: the source's)
// A container may leave atoms out: those settings keep their defaults. Settings containers are a
// few hundred bytes: one larger than kMaxExportSettingsSize is refused unread, as unreadable
// (invalidAtomContainerErr), so a reader of a settings file needs no more than one byte beyond it.
// Accepted values: a codec and a sound format offered below, qualities up to lossless, depth 24
// or 32, 0 to 1000 frames per second, a size of 0 x 0 or one FFmpeg's encoders take (each side
// 1 to 16384, width x height within their pixel limit: 16200 x 16200 is taken, 16300 x 16300
// not), a sample rate of 0 or kMinExportSampleRate Hz and more, 0 to 8 channels.
constexpr long kMaxExportSettingsSize = 16L << 20;
constexpr uint32_t kMinExportSampleRate = 1000;
struct ExportSettings {
    OSType videoCodec = 0x61766331; // 'avc1'
    int16_t depth = 24;
    uint32_t spatialQuality = codecNormalQuality;
    uint32_t temporalQuality = codecNormalQuality;
    Fixed frameRate = 0; // 0: the source's
    int32_t keyFrameRate = 0;
    int32_t width = 0, height = 0;   // 0: the source's size
    OSType soundFormat = 0x6D703461; // 'mp4a'
    UnsignedFixed sampleRate = 0;    // 0: the source's
    int16_t channels = 0;            // 0: the source's
    bool operator==(const ExportSettings&) const = default;
};

// The video codecs and sound formats the exporter offers, with their names.
struct ExportChoice {
    OSType code;
    const char* name;
};
extern const ExportChoice kExportVideoCodecs[4];  // Photo-JPEG, PNG, H.264, Animation
extern const ExportChoice kExportSoundFormats[4]; // none, 16-bit big/little-endian, AAC
constexpr OSType kExportNoSound = 0x4E4F4E45;     // 'NONE'

ComponentResult MovieExportGetSettingsAsAtomContainer(ComponentInstance ci,
                                                      QTAtomContainer* settings);
// Applies a container; an unreadable container or an unknown codec or format is refused
// (invalidAtomContainerErr, paramErr) and leaves the settings as they were.
ComponentResult MovieExportSetSettingsFromAtomContainer(ComponentInstance ci,
                                                        QTAtomContainer settings);
// Runs the exporter's modal settings dialog for a movie and a time span (the dialog library).
// Without a display: exportDialogNoDisplayErr, nothing changed.
ComponentResult MovieExportDoUserDialog(ComponentInstance ci, Movie theMovie, Track onlyThisTrack,
                                        TimeValue startTime, TimeValue duration,
                                        Boolean* canceledErr);

// The settings record behind an exporter instance; false for an unknown instance.
bool MovieExportGetSettings(ComponentInstance ci, ExportSettings* out);
bool MovieExportSetSettings(ComponentInstance ci, const ExportSettings& in);
// Settings to and from container bytes (what a settings file holds).
std::string exportSettingsToBytes(const ExportSettings& s);
OSErr exportSettingsFromBytes(const void* data, long size, ExportSettings* out);

// ---------------------------------------------------------------------------------------------
// Conversion (the conversion library)

// The procedure told of a movie's progress during long operations (ConvertMovieToFile).
void SetMovieProgressProc(Movie m, MovieProgressProcPtr p, long refcon);
// The procedure told of every error a toolbox call reports, for the whole process.
void SetMoviesErrorProc(MoviesErrorProcPtr errProc, long refcon);

// Writes the whole movie (or one track) to the file through an exporter: a self-contained
// QuickTime movie. The output is written under a temporary name beside it and takes the file's
// name only when complete, so a failed or stopped conversion leaves what was there (see
// replace_file.h: a symbolic link is written through, the replaced file's mode and owner are kept,
// and anything but a regular file the process may write is refused: dupFNErr, permErr). A progress
// procedure that answers non-zero stops the conversion with that status. An output that is one of
// the movie's own files is refused (dupFNErr) before anything is written.
OSErr ConvertMovieToFile(Movie theMovie, Track onlyTrack, const FSSpec* outputFile, OSType fileType,
                         OSType creator, ScriptCode scriptTag, short* resID, long flags,
                         ComponentInstance userComp);

namespace qt {
// Inside the stand-in: the exporter behind the component calls, and the hooks the toolbox calls.
bool openMovieExporter(ComponentInstance* ci);
bool closeMovieExporter(ComponentInstance ci);
void reportMoviesError(OSErr err);
void forgetMovieProgressProc(::Movie m);
struct ProgressProc {
    MovieProgressProcPtr proc = nullptr;
    long refcon = 0;
};
ProgressProc movieProgressProc(::Movie m);
} // namespace qt
