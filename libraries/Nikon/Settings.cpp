// The selected camera's settings, their option texts, the battery level and bracketing.
//
// A setting is an enum capability of the camera's source: its current value is the position of the
// current choice in the element list, so GetSetting answers, and SetSetting takes, an index into
// the array GetSettingOptions answers. The list is packed strings (one after another, each with
// its terminator, the element count being their total length in bytes) or 32-bit unsigned values,
// whose texts come from GetEnumString.
#include "Nikonjnilib.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace nikon {

namespace {

using Buffer = std::unique_ptr<uint8_t, decltype(&std::free)>;

// The enum's elements, in a buffer of element count × bytes per element (as the record described
// the list before the read; every later use goes by those two numbers). Null when the record names
// no bytes per element, or the buffer cannot be had, or the read fails.
Buffer read_elements(LPRefObj source, uint32_t capability, tagNkMAIDEnum* record)
{
    Buffer buffer(nullptr, std::free);
    if (record->wPhysicalBytes <= 0)
        return buffer;
    size_t size = static_cast<size_t>(record->ulElements) *
        static_cast<size_t>(record->wPhysicalBytes);
    buffer.reset(static_cast<uint8_t*>(std::malloc(size ? size : 1)));
    if (!buffer)
        return buffer;
    record->pData = buffer.get();
    if (!Command_CapGetArray(source, capability, kNkMAIDDataType_EnumPtr,
                             reinterpret_cast<NKPARAM>(record)))
        buffer.reset();
    record->pData = nullptr;
    return buffer;
}

// The packed strings of `length` bytes: calls `each` with every string in order (one without a
// terminator at the end of the bytes ends there) and answers how many there are.
template <typename Each> uint64_t packed_strings(const uint8_t* bytes, uint32_t length, Each each)
{
    uint64_t n = 0;
    for (uint32_t at = 0; at < length;) {
        const char* text = reinterpret_cast<const char*>(bytes + at);
        size_t size = strnlen(text, length - at);
        each(text, size);
        ++n;
        at += static_cast<uint32_t>(size) + (size < length - at ? 1 : 0);
    }
    return n;
}

} // namespace

char* GetEnumString(uint32_t capabilityId, uint32_t value, char* text)
{
    static const char* const kExposureModes[] = {"Program", "Aperture", "Speed", "Manual"};
    static const char* const kMeteringModes[] = {"Matrix", "CenterWeighted", "Spot"};
    static const char* const kFocusModes[] = {"MF", "AFs", "AFc"};
    static const char* const kColorAdjustments[] = {"-9 deg", "-6 deg", "-3 deg", " 0 deg",
                                                    "+3 deg", "+6 deg", "+9 deg"};
    static const char* const kPictureControls[] = {"Undefined", "Standard", "Neutral", "Vivid",
                                                   "Monochrome"};
    static const char* const kZoomRates[] = {"Full", "25%", "33%", "50%", "66%", "100%"};

    // A named value from a table, else the capability's name and the value.
    auto named = [&](const char* const* names, uint32_t count, const char* other) {
        if (value < count)
            std::snprintf(text, kEnumTextSize, "%s", names[value]);
        else
            std::snprintf(text, kEnumTextSize, other, value);
    };
    switch (capabilityId) {
    case kNkMAIDCapability_ExposureMode:
        named(kExposureModes, 4, "ExposureMode %u");
        break;
    case kNkMAIDCapability_MeteringMode:
        named(kMeteringModes, 3, "MeteringMode %u");
        break;
    case kNkMAIDCapability_FocusMode:
        named(kFocusModes, 3, "FocusMode %u");
        break;
    case kNkMAIDCapability_ColorAdjustment:
        named(kColorAdjustments, 7, "ColorAdjustment %u");
        break;
    case kNkMAIDCapability_PictureControl:
        if (value >= 101 && value <= 104)
            // One digit: the narrow type tells the compiler the text fits.
            std::snprintf(text, kEnumTextSize, "Option Picture Control %u",
                          static_cast<unsigned char>(value - 100));
        else if (value >= 201 && value <= 209)
            std::snprintf(text, kEnumTextSize, "Custom Picture Control %u",
                          static_cast<unsigned char>(value - 200));
        else
            named(kPictureControls, 5, "Picture Control %u");
        break;
    case kNkMAIDCapability_LiveViewImageZoomRate:
        named(kZoomRates, 6, "LiveViewImageZoomRate %u");
        break;
    case kNkMAIDCapability_FlashMode:
        std::snprintf(text, kEnumTextSize, "FlashMode %u", value);
        break;
    case kNkMAIDCapability_FocusPreferredArea:
        std::snprintf(text, kEnumTextSize, "FocusPreferredArea :%u", value);
        break;
    case 0x814E:
        std::snprintf(text, kEnumTextSize, "0x%08x", value);
        break;
    case kNkMAIDCapability_WBTuneColorTemp:
        std::snprintf(text, kEnumTextSize, "%u", value);
        break;
    default:
        std::snprintf(text, kEnumTextSize, "%s", "Undefined String");
        break;
    }
    return text;
}

} // namespace nikon

using namespace nikon;

extern "C" {

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_GetSetting(JNIEnv*, jobject,
                                                                         jlong handle,
                                                                         jint capabilityId)
{
    BridgeLock lock;
    std::shared_ptr<CameraData> camera = AliveCamera(handle);
    if (!camera)
        return 0;
    LPRefObj source = camera->source;
    auto capability = static_cast<uint32_t>(capabilityId);
    tagNkMAIDEnum record;
    if (!source || !GetEnumCapability(source, capability, &record))
        return -1;
    if (record.ulElements == 0) {
        debug("There is no element in this capability. Enter '0' to exit.\n>");
        return -1;
    }
    if (!read_elements(source, capability, &record))
        return -1;
    return static_cast<jint>(record.ulValue);
}

JNIEXPORT void JNICALL Java_com_brelon_camera_nikon_NikonMaid_SetSetting(JNIEnv*, jobject,
                                                                         jlong handle,
                                                                         jint capabilityId,
                                                                         jint value)
{
    BridgeLock lock;
    LPRefObj source = AliveSource(handle);
    auto capability = static_cast<uint32_t>(capabilityId);
    tagNkMAIDEnum record;
    if (!source || !GetEnumCapability(source, capability, &record))
        return;
    record.ulValue = static_cast<uint32_t>(value);
    Command_CapSet(source, capability, kNkMAIDDataType_EnumPtr, reinterpret_cast<NKPARAM>(&record));
}

JNIEXPORT jobjectArray JNICALL Java_com_brelon_camera_nikon_NikonMaid_GetSettingOptions(
    JNIEnv* env, jobject, jlong handle, jint capabilityId)
{
    BridgeLock lock;
    LPRefObj source = AliveSource(handle);
    auto capability = static_cast<uint32_t>(capabilityId);
    tagNkMAIDEnum record;
    if (!source || !GetEnumCapability(source, capability, &record) || record.ulElements == 0)
        return nullptr;
    const uint32_t type = record.ulType;
    const uint32_t count = record.ulElements;
    const int16_t elementBytes = record.wPhysicalBytes;
    Buffer elements = read_elements(source, capability, &record);
    if (!elements)
        return nullptr;

    uint64_t options = 0;
    if (type == kNkMAIDArrayType_PackedString) {
        options = packed_strings(elements.get(), count, [](const char*, size_t) {});
    } else if (type == kNkMAIDArrayType_Unsigned) {
        if (elementBytes != sizeof(uint32_t))
            return nullptr; // values of another width are not the list this form describes
        options = count;
    } else {
        debug("Unsupported type!\n");
    }
    if (options > static_cast<uint64_t>(INT_MAX))
        return nullptr;
    jobjectArray array = nikon_host_new_string_array(env, static_cast<jsize>(options));
    if (!array)
        return nullptr;
    if (type == kNkMAIDArrayType_PackedString) {
        jsize index = 0;
        std::string option;
        packed_strings(elements.get(), count, [&](const char* text, size_t size) {
            option.assign(text, size);
            nikon_host_set_string(env, array, index++, option.c_str());
        });
    } else if (type == kNkMAIDArrayType_Unsigned) {
        char text[kEnumTextSize];
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t value;
            std::memcpy(&value, elements.get() + static_cast<size_t>(i) * sizeof value,
                        sizeof value);
            nikon_host_set_string(env, array, static_cast<jsize>(i),
                                  GetEnumString(capability, value, text));
        }
    }
    return array;
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_getBatteryLevel(JNIEnv*, jobject,
                                                                              jlong handle)
{
    BridgeLock lock;
    std::shared_ptr<CameraData> camera = AliveCamera(handle);
    if (!camera)
        return 0;
    LPRefObj source = camera->source;
    int32_t level = -1;
    if (!source ||
        !CheckCapabilityOperation(source, kNkMAIDCapability_BatteryLevel,
                                  kNkMAIDCapOperation_Get) ||
        !Command_CapGet(source, kNkMAIDCapability_BatteryLevel, kNkMAIDDataType_IntegerPtr,
                        reinterpret_cast<NKPARAM>(&level)))
        return -1;
    return level;
}

JNIEXPORT jboolean JNICALL Java_com_brelon_camera_nikon_NikonMaid_getBracketing(JNIEnv*, jobject,
                                                                                jlong handle)
{
    BridgeLock lock;
    LPRefObj source = AliveSource(handle);
    if (!source)
        return JNI_FALSE;
    // Every call switches bracketing off first.
    SetBoolCapability(source, kNkMAIDCapability_EnableBracketing, 0);
    uint32_t count = 0;
    if (!CheckCapabilityOperation(source, kNkMAIDCapability_BracketingCount,
                                  kNkMAIDCapOperation_Get) ||
        !Command_CapGet(source, kNkMAIDCapability_BracketingCount, kNkMAIDDataType_UnsignedPtr,
                        reinterpret_cast<NKPARAM>(&count)))
        return JNI_FALSE;
    return count != 0 ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"
