// The executable of a simulated module bundle ("Type0001 Module.bundle/Contents/MacOS/Type0001
// Module"): the module's single entry point, served by the simulation in the stand-in PTP driver.
#include "maid.h"
#include "maid_control.h"

extern "C" __attribute__((visibility("default"))) NKERROR
MAIDEntryPoint(LPNkMAIDObject object, uint32_t command, uint32_t param, uint32_t dataType,
               NKPARAM data, LPMAIDCompletionProc completion, NKREF refComplete)
{
    return maidsim_entry(object, command, param, dataType, data,
                         reinterpret_cast<void*>(completion), refComplete);
}
