// QuickTime Movie Toolbox stand-in: the calls the movie tools make, over the movie model of
// movie_model.h and the file format of movie_file.h.
//
// Calls that fail return (or leave in GetMoviesError) QuickTime's own status codes. Movies, tracks
// and media are pointers to records of this library, as in QuickTime; a movie owns its tracks.
#pragma once

#include <cstdint>

#include "quicktime/Files.h"

using OSType = uint32_t;
using Fixed = int32_t;
using TimeValue = int32_t;
using TimeScale = int32_t;
using ComponentInstance = long;
using ComponentResult = long;
using Handle = char**;
using ScriptCode = int16_t;

namespace qt {
struct Movie;
struct Track;
struct Media;
} // namespace qt
struct MovieRecord;
using Movie = MovieRecord*;
struct TrackRecord;
using Track = TrackRecord*;
struct MediaRecord;
using Media = MediaRecord*;

struct Rect {
    int16_t top, left, bottom, right;
};

struct MatrixRecord {
    Fixed matrix[3][3];
};

struct Region {
    uint16_t rgnSize;
    Rect rgnBBox;
};
using RgnHandle = Region**;

enum : OSErr {
    noErr = 0,
    dskFulErr = -34,
    nsvErr = -35,
    ioErr = -36,
    bdNamErr = -37,
    eofErr = -39,
    fnfErr = -43,
    dupFNErr = -48,
    paramErr = -50,
    rfNumErr = -51,
    permErr = -54,
    wrPermErr = -61,
    memFullErr = -108,
    dirNFErr = -120,
    couldNotResolveDataRef = -2000,
    badImageDescription = -2001,
    badPublicMovieAtom = -2002,
    cantFindHandler = -2003,
    badComponentType = -2005,
    noMediaHandler = -2006,
    invalidMedia = -2008,
    invalidTrack = -2009,
    invalidMovie = -2010,
    invalidDataRef = -2012,
    invalidDuration = -2014,
    invalidTime = -2015,
    cantPutPublicMovieAtom = -2016,
    badEditList = -2017,
    mediaTypesDontMatch = -2018,
    movieToolboxUninitialized = -2020,
    invalidEditState = -2023,
    badTrackIndex = -2028,
    noMovieFound = -2048,
    badDataRefIndex = -2050,
};

enum : long {
    newMovieActive = 1 << 0,
    createMovieFileDeleteCurFile = long(0x80000000u),
    createMovieFileDontCreateMovie = 0x40000000,
    createMovieFileDontOpenFile = 0x20000000,
    createMovieFileDontCreateResFile = 0x10000000,
};
enum : int16_t { movieInDataForkResID = -1 };
enum : int8_t { fsCurPerm = 0, fsRdPerm = 1, fsWrPerm = 2, fsRdWrPerm = 3 };
enum : uint32_t {
    kMovieImportType = 0x65617420 /* 'eat ' */,
    kGraphicsImageImporterSubType = 0x67726970 /* 'grip' */
};
enum : uint32_t { AliasDataHandlerSubType = 0x616C6973 /* 'alis' */ };

// Start and end, errors.
OSErr EnterMovies();
void ExitMovies();
OSErr GetMoviesError();

// Components: the movie importer for still images ('eat ', 'grip').
OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType, ComponentInstance* ci);
OSErr CloseComponent(ComponentInstance ci);
ComponentResult GraphicsImageImportSetSequenceEnabled(ComponentInstance ci, Boolean enable);
ComponentResult MovieImportSetSampleDuration(ComponentInstance ci, TimeValue duration,
                                             TimeScale scale);
// Imports the image at theFile (and, with sequences enabled, the numbered images after it) as a new
// video track whose samples refer to the image files. A sequence of more files than one media can
// name (65,535) is refused with badDataRefIndex.
ComponentResult MovieImportFile(ComponentInstance ci, const FSSpec* theFile, Movie theMovie,
                                Track targetTrack, Track* usedTrack, TimeValue atTime,
                                TimeValue* addedDuration, long inFlags, long* outFlags);
// The stand-in's word on a failed MovieImportFile: the image file it failed at and what is wrong
// with it, both kept by the importer until its next import or its close; false when the failure
// was not one file's fault (a missing first image included).
Boolean MovieImportGetFailedFile(ComponentInstance ci, const char** path, const char** problem);

// Movies and tracks.
Movie NewMovie(long flags);
void DisposeMovie(Movie m);
long GetMovieTrackCount(Movie m);
Track GetMovieIndTrack(Movie m, long index);
Media GetTrackMedia(Track t);
TimeScale GetMovieTimeScale(Movie m);
void SetMovieTimeScale(Movie m, TimeScale scale);
TimeValue GetMovieDuration(Movie m);
TimeValue GetTrackDuration(Track t);
TimeScale GetMediaTimeScale(Media media);
TimeValue GetMediaDuration(Media media);
long GetMediaSampleCount(Media media);
void GetMovieBox(Movie m, Rect* box);
void GetTrackDimensions(Track t, Fixed* width, Fixed* height);
OSErr BeginMediaEdits(Media media);
OSErr EndMediaEdits(Media media);
OSErr InsertTrackSegment(Track srcTrack, Track dstTrack, TimeValue srcIn, TimeValue srcDuration,
                         TimeValue dstIn);
OSErr InsertEmptyTrackSegment(Track dstTrack, TimeValue dstIn, TimeValue dstDuration);
void SetMovieSelection(Movie m, TimeValue selectionTime, TimeValue selectionDuration);
void GetMovieSelection(Movie m, TimeValue* selectionTime, TimeValue* selectionDuration);
// Adds the source movie's tracks in parallel at the destination's selection.
void AddMovieSelection(Movie dst, Movie src);
// Whether any media of the movie refers to the file (compared as files, not as path spellings).
// The stand-in's short form of walking every media's data references and comparing each with
// FSCompareFSRefs.
Boolean MovieRefersToFile(Movie m, const FSRef* file);
OSErr DeleteMovieSegment(Movie m, TimeValue startTime, TimeValue duration);

// Matrices (16.16 fixed point).
Fixed X2Fix(double x);
Fixed Long2Fix(long x);
double Fix2X(Fixed x);
long Fix2Long(Fixed x);
Fixed FixMul(Fixed a, Fixed b);
void SetIdentityMatrix(MatrixRecord* m);
void ScaleMatrix(MatrixRecord* m, Fixed scaleX, Fixed scaleY, Fixed aboutX, Fixed aboutY);
void RotateMatrix(MatrixRecord* m, Fixed degrees, Fixed aboutX, Fixed aboutY);
void SetTrackMatrix(Track t, const MatrixRecord* m);
void GetTrackMatrix(Track t, MatrixRecord* m);

// Regions: rectangles only.
RgnHandle NewRgn();
void RectRgn(RgnHandle rgn, const Rect* r);
void DisposeRgn(RgnHandle rgn);
void SetMovieClipRgn(Movie m, RgnHandle rgn);
// A new region holding the movie's clip rectangle, or null when there is none.
RgnHandle GetMovieClipRgn(Movie m);

// Handles and data references.
Handle NewHandle(long size);
void DisposeHandle(Handle h);
long GetHandleSize(Handle h);
// Grows or shrinks a handle's block, keeping its bytes; new bytes are zero.
OSErr SetHandleSize(Handle h, long newSize);
OSErr QTNewDataReferenceFromFSRef(const FSRef* ref, UInt32 flags, Handle* dataRef,
                                  OSType* dataRefType);
// Opens a QuickTime movie file, or an audio file as a movie with one sound track.
OSErr NewMovieFromDataRef(Movie* m, short flags, short* id, Handle dataRef, OSType dataRefType);

// Movie files in data-fork form.
OSErr CreateMovieFile(const FSSpec* spec, OSType creator, ScriptCode script, long flags,
                      short* resRefNum, Movie* newMovie);
OSErr OpenMovieFile(const FSSpec* spec, short* resRefNum, int8_t permission);
OSErr AddMovieResource(Movie m, short resRefNum, short* resId, const unsigned char* resName);
OSErr CloseMovieFile(short resRefNum);
// Opens the movie stored in a movie file's data fork.
OSErr NewMovieFromFile(Movie* m, short resRefNum, short* resId, unsigned char* resName, short flags,
                       Boolean* changed);

// The model record behind a toolbox reference, for the readers built on this stand-in.
qt::Movie* movieModel(Movie m);
qt::Track* trackModel(Track t);
