// Scenario lines that set up what a test in another process cannot reach through the control
// interface: the elements of an enum, live-view frames, a shutter press and events that wait until
// the client has opened their object, and a file that receives each call as the call log records
// it.
#include "maid_control.h"
#include "sim_parts.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace maidsim {

namespace {

// A shutter press or an event of the scenario, staged until its object is open.
struct Staged {
    bool press; // the shutter release of the camera `source`; else an event
    uint32_t source, item, data;
    uint32_t event, datum;
};

struct Scenario {
    std::deque<Staged> staged;
    std::FILE* calls = nullptr;
};

Scenario& scenario()
{
    static Scenario* instance = new Scenario; // lives as long as the process, as the module does
    return *instance;
}

uint32_t number(std::istream& words)
{
    std::string w;
    words >> w;
    return static_cast<uint32_t>(std::strtoll(w.c_str(), nullptr, 0));
}

} // namespace

bool staged_scenario_line(const std::string& verb, std::istream& words, uint32_t camera,
                          std::vector<Cap>* caps)
{
    if (verb == "elements") {
        uint32_t id = number(words);
        std::vector<uint32_t> values;
        for (std::string w; words >> w;)
            values.push_back(static_cast<uint32_t>(std::strtoll(w.c_str(), nullptr, 0)));
        if (Cap* c = caps ? find_cap(*caps, id) : nullptr)
            set_elements(*c, values.data(), static_cast<uint32_t>(values.size()), 4);
    } else if (verb == "frame") {
        std::string hex;
        words >> hex;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(
                static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        if (caps)
            queue_frame(*caps, bytes.data(), bytes.size());
    } else if (verb == "press") {
        if (camera)
            scenario().staged.push_back({true, camera, 0, 0, 0, 0});
    } else if (verb == "event") {
        Staged e{};
        e.source = number(words);
        e.item = number(words);
        e.data = number(words);
        e.event = number(words);
        e.datum = number(words);
        scenario().staged.push_back(e);
    } else if (verb == "calls") {
        std::string path;
        std::getline(words >> std::ws, path);
        if (scenario().calls)
            std::fclose(scenario().calls);
        scenario().calls = std::fopen(path.c_str(), "a"); // a reload goes on after what is there
    } else {
        return false;
    }
    return true;
}

void raise_staged()
{
    auto& staged = scenario().staged;
    while (!staged.empty()) {
        const Staged& s = staged.front();
        if (!maidsim_is_open(s.source, s.item, s.data))
            return; // it and those after it wait
        if (s.press)
            maidsim_take_shot(s.source);
        else
            maidsim_raise_event(s.source, s.item, s.data, s.event, s.datum);
        staged.pop_front();
    }
}

std::FILE* calls_file() { return scenario().calls; }

void scenario_reset()
{
    scenario().staged.clear();
    if (scenario().calls)
        std::fclose(scenario().calls);
    scenario().calls = nullptr;
}

} // namespace maidsim
