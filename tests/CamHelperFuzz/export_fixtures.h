// What an export-settings request of the fuzzer can name, made in the current folder:
// "movie.mov", an empty movie the exporter opens, and "settings", the exporter's own settings as a
// settings file.
#pragma once

void make_export_fixtures();
