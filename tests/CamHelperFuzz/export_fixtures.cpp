/*
 * Makes the two fixture files in the current folder: an empty movie, stored by a movie resource in
 * its data fork, and the default movie exporter's settings. A failed step skips its file silently
 * instead of stopping.
 */
#include "export_fixtures.h"

#include "quicktime/MovieExport.h"
#include "quicktime/QuickTime.h"

#include <cstdio>

void make_export_fixtures()
{
    FSSpec spec;
    short file = 0;
    Movie movie = nullptr;
    NativePathNameToFSSpec("movie.mov", &spec, 0);
    if (CreateMovieFile(&spec, 0x54564F44 /* 'TVOD' */, -1, createMovieFileDeleteCurFile, &file,
                        &movie) == noErr) {
        short id = movieInDataForkResID;
        AddMovieResource(movie, file, &id, nullptr);
        CloseMovieFile(file);
        DisposeMovie(movie);
    }
    ComponentInstance exporter = 0;
    if (OpenADefaultComponent(MovieExportType, MovieFileType, &exporter) != noErr)
        return;
    QTAtomContainer settings = nullptr;
    MovieExportGetSettingsAsAtomContainer(exporter, &settings);
    FILE* f = settings ? std::fopen("settings", "wb") : nullptr;
    if (f) {
        // The handle's whole contents are written raw, as many bytes as GetHandleSize reports.
        std::fwrite(*settings, 1, static_cast<size_t>(GetHandleSize(settings)), f);
        std::fclose(f);
    }
    QTDisposeAtomContainer(settings);
    CloseComponent(exporter);
}
