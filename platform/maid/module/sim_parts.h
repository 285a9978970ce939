// What the simulated module's core (sim.cpp) shares with the files that add live view
// (sim_liveview.cpp) and settings (sim_settings.cpp): the capability record and the hooks the core
// calls. Every hook runs with the simulation locked.
#pragma once

#include "maid.h"

#include <climits>
#include <cstdio>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace maidsim {

struct LiveView; // the frames of a GetLiveViewImage capability (sim_liveview.cpp)

struct Cap {
    uint32_t id = 0;
    uint32_t type = 0;
    uint32_t ops = 0;
    uint32_t value = 0; // unsigned, boolean and integer value; the current index of an enum
    std::string description;
    bool ownElements = false; // set apart; otherwise Children lists the object's children
    std::vector<uint8_t> elements;
    uint32_t count = 0;
    uint16_t bytes = 4;
    uint32_t arrayType = kNkMAIDArrayType_Unsigned; // what an enum or array record reports
    tagNkMAIDRange range{};                         // a range capability's record
    tagNkMAIDPoint point{};                         // a point capability's value
    std::shared_ptr<LiveView> liveView;             // GetLiveViewImage only
};

inline Cap make_cap(uint32_t id, uint32_t type, uint32_t ops, uint32_t value,
                    std::string description)
{
    Cap c;
    c.id = id;
    c.type = type;
    c.ops = ops;
    c.value = value;
    c.description = std::move(description);
    return c;
}

inline Cap* find_cap(std::vector<Cap>& caps, uint32_t id)
{
    for (auto& c : caps)
        if (c.id == id)
            return &c;
    return nullptr;
}

// The capabilities every simulated camera offers beyond its procedures, type and live-view modes.
void add_live_view_caps(std::vector<Cap>& caps);
void add_settings_caps(std::vector<Cap>& caps);

// A get or a set of the value kinds the core leaves to the settings file (integer, range and
// point capabilities, an enum written as its record); kNotHandled for any other.
const int32_t kNotHandled = INT32_MIN;
int32_t get_value(Cap& c, uint32_t dataType, NKPARAM data);
int32_t set_value(std::vector<Cap>& caps, Cap& c, uint32_t dataType, NKPARAM data);

// A capability's own elements: `count` elements of `bytes` bytes each.
void set_elements(Cap& c, const void* elements, uint32_t count, uint16_t bytes);
// Queues a whole frame for a coming read of the camera's GetLiveViewImage (none without one).
void queue_frame(std::vector<Cap>& caps, const uint8_t* bytes, size_t size);

// Before a get of an array capability describes its elements: GetLiveViewImage takes the next
// frame into the elements, or refuses while live view is off. Other arrays: kNkMAIDResult_NoError.
int32_t take_array(std::vector<Cap>& caps, Cap& c);
// After a point capability was written: ContrastAFArea moves the live view's zoom area.
void point_written(std::vector<Cap>& caps, const Cap& c);

// Scenario lines for what a test in another process cannot set up through the control interface
// (sim_scenario.cpp): false for a verb that is not theirs. Each MaidAsync raises what is staged
// (a shutter press, an event) once its object is open; the calls file, when the scenario names one,
// receives every call the call log records (null when there is none).
// `caps` are the camera's capabilities (null without a camera); the simulation is being set up and
// must not be asked for otherwise.
bool staged_scenario_line(const std::string& verb, std::istream& words, uint32_t camera,
                          std::vector<Cap>* caps);
void raise_staged();
std::FILE* calls_file();
void scenario_reset();

// For the control interface: the simulation's lock, and the capabilities of the object at
// (source, item, data) as maid_control.h addresses it (null when there is none; hold the lock).
std::recursive_mutex& sim_mutex();
std::vector<Cap>* caps_of(uint32_t source, uint32_t item, uint32_t data);

} // namespace maidsim
