// AppKit stand-in: the shared application object and the modal alert.
//
// An alert is a real modal window where an X display can be opened (DISPLAY, with libX11 found at
// run time); where none can, the alert writes its message and informative text, one line each, to
// standard error and counts as answered with its first button.
#pragma once

#include <string>
#include <vector>

enum NSAlertStyle {
    NSAlertStyleWarning = 0,
    NSAlertStyleInformational = 1,
    NSAlertStyleCritical = 2
};
inline constexpr long NSAlertFirstButtonReturn = 1000; // the second button gives 1001, and so on

struct NSAlert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons; // left to right in the order added; none means one "OK"
    NSAlertStyle alertStyle = NSAlertStyleWarning;
};

// Makes sure the application object exists. Nothing else here needs it first; kept so that callers
// read as they would on the platform.
void NSApplicationSharedApplication();

// Shows the alert and waits until the user answers it; returns the button's code.
long NSAlertRunModal(const NSAlert& alert);
