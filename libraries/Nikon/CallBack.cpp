// The procedures the module calls: the completion of every waited command, and the event
// procedures that keep the object tree in step with the camera. Each runs inside a MAIDEntryPoint
// call on the thread that called into the bridge.
#include "Nikonjnilib.h"

#include <cstdlib>

namespace nikon {

namespace {

LPRefObj record_of(NKREF ref) { return static_cast<LPRefObj>(ref); }

unsigned datum(NKPARAM data) { return static_cast<unsigned>(data); }

// The newest child with this id: the one an AddChild has just opened.
LPRefObj newest_child(LPRefObj parent, int32_t id)
{
    for (uint32_t i = parent->childCount; i > 0; --i)
        if (parent->children[i - 1]->id == id)
            return parent->children[i - 1];
    return nullptr;
}

// Child added on the module or a source: open it, then have the module announce its own children,
// so that a camera's items and their data objects are opened through the same events.
void add_and_enumerate(LPRefObj ref, NKPARAM data)
{
    auto id = static_cast<int32_t>(data);
    if (AddChild(ref, id))
        if (LPRefObj child = newest_child(ref, id))
            EnumChildrten(child);
}

// Capability list changed: the old list goes, the module's current one is fetched.
int16_t refresh_caps(LPRefObj ref)
{
    std::free(ref->caps);
    ref->caps = nullptr;
    ref->capCount = 0;
    return ReadCapabilities(ref);
}

void value_changed(NKPARAM data)
{
    debug("The value of Capability(CapID=0x%X) was changed.\n", datum(data));
}

// The events the module, its sources and their items handle alike; false for any other.
bool tree_event(LPRefObj record, uint32_t event, NKPARAM data)
{
    switch (event) {
    case kNkMAIDEvent_RemoveChild:
        RemoveChild(record, static_cast<int32_t>(data));
        return true;
    case 2:
    case 3:
    case kNkMAIDEvent_OrphanedChildren:
        return true;
    case kNkMAIDEvent_CapChange:
        refresh_caps(record);
        return true;
    case kNkMAIDEvent_CapChangeValueOnly:
        value_changed(data);
        return true;
    default:
        return false;
    }
}

} // namespace

void CompletionProc(LPNkMAIDObject, uint32_t command, uint32_t param, uint32_t, NKPARAM,
                    NKREF refComplete, NKERROR result)
{
    auto* record = static_cast<CompletionRecord*>(refComplete);
    if (!record)
        return;
    if (command == kNkMAIDCommand_CapStart && param == kNkMAIDCapability_Capture)
        debug("Completed capture, result=%X\n", static_cast<unsigned>(result));
    record->result = result;
    record->counter += 1;
    if (command == kNkMAIDCommand_CapStart && param == kNkMAIDCapability_Acquire &&
        record->context) {
        FreeAcquireContext(record->context);
        record->context = nullptr;
    }
    if (--record->holders == 0)
        std::free(record);
}

void ModEventProc(NKREF ref, uint32_t event, NKPARAM data)
{
    LPRefObj record = record_of(ref);
    if (event == kNkMAIDEvent_AddChild)
        add_and_enumerate(record, data);
    else if (!tree_event(record, event, data))
        debug("Detected unknown Event to the Module object.\n");
}

void SrcEventProc(NKREF ref, uint32_t event, NKPARAM data)
{
    LPRefObj record = record_of(ref);
    if (event == kNkMAIDEvent_AddChild)
        add_and_enumerate(record, data);
    else if (event == kNkMAIDEvent_AddPreviewImage)
        debug("Received AddPreviewImage - [0x%08X] was preprared.\n", datum(data));
    else if (!tree_event(record, event, data))
        debug("Detected unknown Event to the Source object [%0X].\n", event);
}

void ItmEventProc(NKREF ref, uint32_t event, NKPARAM data)
{
    LPRefObj record = record_of(ref);
    if (event == kNkMAIDEvent_AddChild)
        AddChild(record, static_cast<int32_t>(data));
    else if (!tree_event(record, event, data))
        debug("Detected unknown Event to the Item object.\n");
}

void DatEventProc(NKREF ref, uint32_t event, NKPARAM data)
{
    LPRefObj record = record_of(ref);
    switch (event) {
    case kNkMAIDEvent_AddChild:
    case kNkMAIDEvent_RemoveChild:
    case 2:
    case 3:
        break;
    case kNkMAIDEvent_CapChange:
        if (refresh_caps(record))
            value_changed(data);
        break;
    case kNkMAIDEvent_OrphanedChildren:
        debug("Event_OrphanedChildren to Data object is not supported.\n");
        break;
    case kNkMAIDEvent_CapChangeValueOnly:
        value_changed(data);
        break;
    default:
        debug("Detected unknown Event to the Data object.\n");
        break;
    }
}

} // namespace nikon
