// The service's main-thread handler installed on the application, as the helper process's start-up
// does. A file of its own: the Carbon stand-in's header does not go with the QuickTime stand-in's
// that the tests use.
#include "ExportEvent.h"

bool installExportSettingsHandler()
{
    static const bool installed = InstallApplicationEventHandler(QtAppEventHandler,
                                                                 std::size(kQtEvents), kQtEvents,
                                                                 nullptr) == noErr;
    return installed;
}
