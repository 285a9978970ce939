// The export-settings service's dialog run and settings files, over the QuickTime stand-in.
//
// The settings file is the exporter's settings as the bytes of an atom container, nothing else.
#pragma once

#include "ExportRequest.h"
#include "quicktime/MovieExport.h"

// The movie in a movie file, or null (the file reference and resource id then 0).
Movie GetMovieFromFile(const char* path, short* movieRefNum, short* resId);
// The settings file as a container: 0 (made, or no file or an empty one: *container unchanged),
// 1 (the file has content that cannot be read: *container unchanged).
int loadAtomContainer(const char* path, QTAtomContainer* container);
// The container's bytes as the settings file: 0 (written, or nothing to write), 1 (the file cannot
// be written; it stays as it was).
int saveAtomContainer(QTAtomContainer container, const char* path);
