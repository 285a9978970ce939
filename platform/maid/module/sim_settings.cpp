// The simulated cameras' settings: the enums, battery level and bracketing every camera offers, and
// the value kinds beyond unsigned and boolean (signed integers, points, range records, enums
// written as their whole record).
#include "maid_control.h"
#include "sim_parts.h"

#include <cmath>
#include <cstring>

namespace maidsim {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Operations of a setting that can be read and written; kEnumOps adds reading its list of choices.
const uint32_t kGetSet = kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set;
const uint32_t kEnumOps = kGetSet | kNkMAIDCapOperation_GetArray;

// Builds an enum whose choices are the unsigned values 0 to count-1, each stored as a 4-byte
// element in host byte order: a count of 4 gives 16 bytes holding 0, 1, 2 and 3, and `current` is
// the chosen position.
Cap unsigned_enum(uint32_t id, uint32_t ops, uint32_t count, uint32_t current,
                  const char* description)
{
    Cap c = make_cap(id, kNkMAIDCapType_Enum, ops, current, description);
    c.ownElements = true;
    c.count = count;
    c.bytes = 4;
    for (uint32_t v = 0; v < count; ++v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        c.elements.insert(c.elements.end(), p, p + 4);
    }
    return c;
}

// Packs each string together with its terminating zero into one byte array, so count is a byte
// count rather than a string count: the three 9-character image sizes give a count of 30 with
// bytes set to 1.
Cap packed_string_enum(uint32_t id, const char* const* strings, size_t n, uint32_t current,
                       const char* description)
{
    Cap c = make_cap(id, kNkMAIDCapType_Enum, kEnumOps, current, description);
    c.ownElements = true;
    c.arrayType = kNkMAIDArrayType_PackedString;
    for (size_t i = 0; i < n; ++i)
        c.elements.insert(c.elements.end(), strings[i], strings[i] + std::strlen(strings[i]) + 1);
    c.count = static_cast<uint32_t>(c.elements.size());
    c.bytes = 1;
    return c;
}

// How many choices an enum offers: its strings, or its elements.
uint32_t choices(const Cap& c)
{
    // Packed strings are counted by the terminating zeros within the first count bytes, so the
    // 30-byte image-size list yields 3; any other array type gives count as it stands.
    if (c.arrayType != kNkMAIDArrayType_PackedString)
        return c.count;
    uint32_t n = 0;
    size_t end = std::min<size_t>(c.elements.size(), c.count);
    for (size_t at = 0; at < end; ++at)
        n += c.elements[at] == 0 ? 1 : 0;
    return n;
}

} // namespace

// Every enum and the bracketing switch start at position or value 0; the battery level is a
// signed, read-only 87, and the bracketing count can only be read.
void add_settings_caps(std::vector<Cap>& caps)
{
    static const char* const kImageSizes[] = {"4288x2848", "3216x2136", "2144x1424"};
    caps.push_back(unsigned_enum(kNkMAIDCapability_ExposureMode, kEnumOps, 4, 0, "Exposure mode"));
    caps.push_back(unsigned_enum(kNkMAIDCapability_LiveViewImageZoomRate, kEnumOps, 6, 0,
                                 "Live view zoom rate"));
    caps.push_back(packed_string_enum(MAIDSIM_CAP_IMAGE_SIZE, kImageSizes, 3, 0, "Image size"));
    caps.push_back(make_cap(kNkMAIDCapability_BatteryLevel, MAIDSIM_CAPTYPE_INTEGER,
                            kNkMAIDCapOperation_Get, 87, "Battery level"));
    caps.push_back(make_cap(kNkMAIDCapability_EnableBracketing, kNkMAIDCapType_Boolean, kGetSet, 0,
                            "Enable bracketing"));
    caps.push_back(make_cap(kNkMAIDCapability_BracketingCount, kNkMAIDCapType_Unsigned,
                            kNkMAIDCapOperation_Get, 0, "Bracketing count"));
}

// Answers only when the cap's kind matches the caller's data type; any other pairing returns
// kNotHandled so the caller can try another handler.
int32_t get_value(Cap& c, uint32_t dataType, NKPARAM data)
{
    if (c.type == MAIDSIM_CAPTYPE_INTEGER && dataType == kNkMAIDDataType_IntegerPtr) {
        *reinterpret_cast<int32_t*>(data) = static_cast<int32_t>(c.value);
        return kNkMAIDResult_NoError;
    }
    if (c.type == MAIDSIM_CAPTYPE_POINT && dataType == kNkMAIDDataType_PointPtr) {
        *reinterpret_cast<tagNkMAIDPoint*>(data) = c.point;
        return kNkMAIDResult_NoError;
    }
    if (c.type == MAIDSIM_CAPTYPE_RANGE && dataType == kNkMAIDDataType_RangePtr) {
        *reinterpret_cast<tagNkMAIDRange*>(data) = c.range;
        return kNkMAIDResult_NoError;
    }
    return kNotHandled;
}

int32_t set_value(std::vector<Cap>& caps, Cap& c, uint32_t dataType, NKPARAM data)
{
    if (c.type == MAIDSIM_CAPTYPE_POINT && dataType == kNkMAIDDataType_PointPtr) {
        if (!data)
            return MAIDSIM_ERR_PARAMETER;
        c.point = *reinterpret_cast<const tagNkMAIDPoint*>(data);
        // The whole list goes to point_written, so a change can reach other caps after the point
        // is stored.
        point_written(caps, c);
        return kNkMAIDResult_NoError;
    }
    if (c.type == MAIDSIM_CAPTYPE_RANGE && dataType == kNkMAIDDataType_RangePtr) {
        if (!data)
            return MAIDSIM_ERR_PARAMETER;
        double value = reinterpret_cast<const tagNkMAIDRange*>(data)->lfValue;
        // The negated test also refuses NaN, since every comparison with NaN is false; both bounds
        // are inclusive, so with bounds 0 and 10 a value of 10 is taken and 10.5 is refused.
        if (!(value >= c.range.lfLower && value <= c.range.lfUpper))
            return MAIDSIM_ERR_PARAMETER;
        c.range.lfValue = value;
        return kNkMAIDResult_NoError;
    }
    if (c.type == kNkMAIDCapType_Enum && dataType == kNkMAIDDataType_EnumPtr) {
        // The record names the choice by its position; one beyond the list is refused.
        if (!data)
            return MAIDSIM_ERR_PARAMETER;
        uint32_t value = reinterpret_cast<const tagNkMAIDEnum*>(data)->ulValue;
        // Compared with the number of choices: the three image sizes accept positions 0 to 2 and
        // refuse 3.
        if (value >= choices(c))
            return MAIDSIM_ERR_PARAMETER;
        c.value = value;
        return kNkMAIDResult_NoError;
    }
    return kNotHandled;
}

} // namespace maidsim

using namespace maidsim;

extern "C" {

// Does nothing when no such cap exists. Switching a cap to packed strings changes how choices()
// counts its elements.
void maidsim_set_array_type(uint32_t source, uint32_t item, uint32_t data, uint32_t id,
                            uint32_t arrayType)
{
    Lock lock(sim_mutex());
    if (std::vector<Cap>* caps = caps_of(source, item, data))
        if (Cap* c = find_cap(*caps, id))
            c->arrayType = arrayType;
}

void maidsim_set_range(uint32_t source, uint32_t item, uint32_t data, uint32_t id, double value,
                       double lower, double upper)
{
    Lock lock(sim_mutex());
    if (std::vector<Cap>* caps = caps_of(source, item, data)) {
        if (Cap* c = find_cap(*caps, id)) {
            // Clearing the record first leaves every field but these four at zero, and makes the
            // default the starting value.
            c->range = {};
            c->range.lfValue = value;
            c->range.lfDefault = value;
            c->range.lfLower = lower;
            c->range.lfUpper = upper;
        }
    }
}

double maidsim_range_value(uint32_t source, uint32_t item, uint32_t data, uint32_t id)
{
    Lock lock(sim_mutex());
    if (std::vector<Cap>* caps = caps_of(source, item, data))
        if (Cap* c = find_cap(*caps, id))
            return c->range.lfValue;
    // NaN marks that no cap was found for these identifiers.
    return std::nan("");
}

bool maidsim_point_value(uint32_t source, uint32_t item, uint32_t data, uint32_t id, int32_t* x,
                         int32_t* y)
{
    Lock lock(sim_mutex());
    std::vector<Cap>* caps = caps_of(source, item, data);
    // When the list or the cap is missing, the call returns false and leaves x and y untouched; a
    // null x or y pointer simply skips that coordinate.
    Cap* c = caps ? find_cap(*caps, id) : nullptr;
    if (!c)
        return false;
    if (x)
        *x = c->point.x;
    if (y)
        *y = c->point.y;
    return true;
}

} // extern "C"
