// The movie exporter's settings dialog: a modal GTK window showing the exporter's settings for a
// movie, with OK (the default button: Return confirms) and Cancel (Escape cancels). It runs on the
// calling thread, which must be the one that runs the process's GTK loop (the main thread).
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <iterator>

#include "carbon_process.h"
#include "quicktime/MovieExport.h"

namespace {

struct Quality {
    uint32_t value;
    const char* name;
};
constexpr Quality kQualities[] = {
    {codecMinQuality, "Least"}, {codecLowQuality, "Low"},  {codecNormalQuality, "Medium"},
    {codecHighQuality, "High"}, {codecMaxQuality, "Best"}, {codecLosslessQuality, "Lossless"},
};

// Builds a drop-down from a fixed choice table, with N taken from the array's type. The code equal
// to `current` is selected. If none matches, the first entry is selected; if several match, the
// last one wins.
template <size_t N> GtkWidget* choiceBox(const ExportChoice (&choices)[N], OSType current)
{
    GtkWidget* box = gtk_combo_box_text_new();
    int active = 0;
    for (size_t i = 0; i < N; ++i) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(box), choices[i].name);
        if (choices[i].code == current)
            active = int(i);
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(box), active);
    return box;
}

GtkWidget* numberBox(double value, double max, int digits)
{
    // The step is 0.001 when decimals are shown and 1 otherwise, so the arrows move by one unit of
    // the last visible digit.
    GtkWidget* spin = gtk_spin_button_new_with_range(0, max, digits ? 0.001 : 1);
    gtk_spin_button_set_digits(GTK_SPIN_BUTTON(spin), guint(digits));
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), value);
    gtk_entry_set_activates_default(GTK_ENTRY(spin), TRUE);
    return spin;
}

// Fills one grid row: a label aligned right in column 0, the control in column 1, and an optional
// hint in column 2.
void addRow(GtkGrid* grid, int row, const char* label, GtkWidget* widget,
            const char* note = nullptr)
{
    GtkWidget* l = gtk_label_new(label);
    gtk_widget_set_halign(l, GTK_ALIGN_END);
    gtk_grid_attach(grid, l, 0, row, 1, 1);
    gtk_grid_attach(grid, widget, 1, row, 1, 1);
    if (note) {
        GtkWidget* n = gtk_label_new(note);
        gtk_widget_set_halign(n, GTK_ALIGN_START);
        gtk_grid_attach(grid, n, 2, row, 1, 1);
    }
}

// GTK rounds the spin value to the nearest integer.
int spinValue(GtkWidget* w) { return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(w)); }

} // namespace

ComponentResult MovieExportDoUserDialog(ComponentInstance ci, Movie theMovie,
                                        Track /*onlyThisTrack*/, TimeValue /*startTime*/,
                                        TimeValue duration, Boolean* canceledErr)
{
    // Set to true before anything else, so every early return, a Cancel, a closed window and
    // settings that the exporter refuses all report "canceled"; it becomes false only once new
    // settings are stored.
    if (canceledErr)
        *canceledErr = true;
    // A copy of this instance's current settings. It fills the controls, and it also supplies the
    // fields that the dialog does not show.
    ExportSettings s;
    if (!MovieExportGetSettings(ci, &s))
        return badComponentType;
    // Fails when GTK cannot open a display, so the error is returned before any widget is made.
    if (!gtk_init_check(nullptr, nullptr))
        return exportDialogNoDisplayErr;

    GtkWidget* dialog = gtk_dialog_new_with_buttons("Movie Settings", nullptr, GTK_DIALOG_MODAL,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_OK",
                                                    GTK_RESPONSE_OK, nullptr);
    // Together with gtk_entry_set_activates_default in numberBox, this lets Return in any number
    // field press OK.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // A process brought to the front shows its dialog above the other applications' windows.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), ProcessIsFront());
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 10);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);

    Rect box{};
    GetMovieBox(theMovie, &box);
    TimeScale scale = GetMovieTimeScale(theMovie);
    char about[160];
    // The size comes from the movie box and the length from duration divided by the time scale.
    // For example, 1800 units at scale 600 gives "3.00 s". A scale of 0 or less shows 0 rather
    // than dividing by it.
    std::snprintf(about, sizeof about, "Movie: %d x %d, %.2f s", box.right - box.left,
                  box.bottom - box.top, scale > 0 ? double(duration) / scale : 0.0);
    GtkWidget* heading = gtk_label_new(about);
    gtk_grid_attach(GTK_GRID(grid), heading, 0, 0, 3, 1);

    GtkWidget* codec = choiceBox(kExportVideoCodecs, s.videoCodec);
    GtkWidget* quality = gtk_combo_box_text_new();
    // Picks the entry whose value lies closest to the stored quality. The differences are taken as
    // long because subtracting uint32_t values could wrap. On a tie the earlier, lower entry
    // stays, since the test is strict.
    int nearest = 0;
    for (size_t i = 0; i < std::size(kQualities); ++i) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(quality), kQualities[i].name);
        if (std::labs(long(kQualities[i].value) - long(s.spatialQuality)) <
            std::labs(long(kQualities[nearest].value) - long(s.spatialQuality)))
            nearest = int(i);
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(quality), nearest);
    // Frame rate is stored as 16.16 fixed point and shown as a decimal. The upper limits of these
    // fields match the exporter's own limits: 1000 fps, 16384 pixels and 8 channels.
    GtkWidget* rate = numberBox(s.frameRate / 65536.0, 1000, 3);
    GtkWidget* width = numberBox(s.width, 16384, 0);
    GtkWidget* height = numberBox(s.height, 16384, 0);
    GtkWidget* sound = choiceBox(kExportSoundFormats, s.soundFormat);
    // Only the integer part of the 16.16 rate is shown. Any fraction is dropped and written back
    // as zero.
    GtkWidget* sampleRate = numberBox(s.sampleRate >> 16, 65535, 0);
    GtkWidget* channels = numberBox(s.channels, 8, 0);
    addRow(GTK_GRID(grid), 1, "Compression:", codec);
    addRow(GTK_GRID(grid), 2, "Quality:", quality);
    addRow(GTK_GRID(grid), 3, "Frames per second:", rate, "0: as the movie");
    addRow(GTK_GRID(grid), 4, "Width:", width, "0: as the movie; H.264: odd is one less");
    addRow(GTK_GRID(grid), 5, "Height:", height, "0: as the movie; H.264: odd is one less");
    addRow(GTK_GRID(grid), 6, "Sound:", sound);
    addRow(GTK_GRID(grid), 7, "Sample rate:", sampleRate, "0: as the movie; AAC: the nearest it takes");
    addRow(GTK_GRID(grid), 8, "Channels:", channels, "0: as the movie");

    gtk_widget_show_all(dialog);
    // Return confirms: the OK button starts with the keyboard (a list box would open its list).
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_widget_set_can_default(ok, TRUE);
    gtk_widget_grab_focus(ok);
    gtk_window_present(GTK_WINDOW(dialog));
    // Blocks in a nested main loop until a button, a key or closing the window gives a response.
    // Any response other than OK leaves the settings untouched.
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (response == GTK_RESPONSE_OK) {
        // Fields with no control, such as temporal quality, key frame rate and depth, carry over
        // unchanged.
        ExportSettings chosen = s;
        // gtk_combo_box_get_active returns -1 when nothing is selected. The clamp turns that into
        // the first entry instead of indexing before the table.
        chosen.videoCodec =
            kExportVideoCodecs[std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(codec)))].code;
        chosen.spatialQuality =
            kQualities[std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(quality)))].value;
        // Back to 16.16 with rounding. For example, 29.97 × 65536 = 1964113.92, which becomes
        // 1964114.
        chosen.frameRate = Fixed(
            std::lround(gtk_spin_button_get_value(GTK_SPIN_BUTTON(rate)) * 65536.0));
        chosen.width = spinValue(width);
        chosen.height = spinValue(height);
        // The exporter accepts a width and height only as both zero or both set, so a single zero
        // would otherwise make the whole OK be refused.
        if (chosen.width == 0 || chosen.height == 0)
            chosen.width = chosen.height = 0; // a size needs both
        chosen.soundFormat =
            kExportSoundFormats[std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(sound)))].code;
        // Below the lowest rate taken, the lowest.
        int hz = spinValue(sampleRate);
        // A nonzero rate below the minimum is raised to the minimum. Zero stays zero and means "as
        // the movie". Shifting into 16.16 keeps 65535 Hz within 32 bits.
        chosen.sampleRate = UnsignedFixed(hz > 0 ? std::max<int>(hz, kMinExportSampleRate) : 0) << 16;
        chosen.channels = int16_t(spinValue(channels));
        // The exporter can still refuse the settings here, for example 16384 × 16384, which fails
        // its encoder size check. In that case the dialog reports "canceled" even though OK was
        // pressed.
        if (MovieExportSetSettings(ci, chosen) && canceledErr)
            *canceledErr = false;
    }
    gtk_widget_destroy(dialog);
    // Let the window's removal reach the display before the caller goes on.
    while (gtk_events_pending())
        gtk_main_iteration();
    return noErr;
}
