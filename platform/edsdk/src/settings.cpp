// The settings a simulated camera describes as a Canon EOS 50D with a 2.8 zoom lens does, in Tv
// mode: each with its current value and the list of values the camera accepts.
#include "sim.h"

#include <cstring>

namespace sim {

namespace {

// Whole stops from `first` to `last` (eighths of a stop apart) with the two thirds between them.
std::vector<EdsInt32> third_stops(EdsInt32 first, EdsInt32 last)
{
    std::vector<EdsInt32> values;
    for (EdsInt32 stop = first; stop < last; stop += 8)
        values.insert(values.end(), {stop, stop + 3, stop + 5});
    values.push_back(last);
    return values;
}

void describe(SimCamera* cam, EdsPropertyID id, EdsDataType type, EdsInt32 current,
              std::vector<EdsInt32> options)
{
    SimProperty& p = cam->properties[id];
    p.type = type;
    p.data.assign(4, 0);
    std::memcpy(p.data.data(), &current, 4);
    p.desc = std::move(options);
}

} // namespace

void describe_settings(SimCamera* cam)
{
    describe(cam, kEdsPropID_ImageQuality, kEdsDataType_UInt32, kEdsImageQuality_LJF,
             {kEdsImageQuality_LJF, kEdsImageQuality_LJN, kEdsImageQuality_MJF,
              kEdsImageQuality_MJN, kEdsImageQuality_SJF, kEdsImageQuality_SJN, kEdsImageQuality_LR,
              kEdsImageQuality_LRLJF, kEdsImageQuality_LRLJN, kEdsImageQuality_LRMJF,
              kEdsImageQuality_LRMJN, kEdsImageQuality_LRSJF, kEdsImageQuality_LRSJN,
              kEdsImageQuality_MR, kEdsImageQuality_SR});
    describe(cam, kEdsPropID_Tv, kEdsDataType_UInt32, kEdsTv_1_30,
             third_stops(kEdsTv_30s, kEdsTv_1_8000));
    describe(cam, kEdsPropID_Av, kEdsDataType_UInt32, kEdsAv_5_6,
             third_stops(kEdsAv_2_8, kEdsAv_22));
    std::vector<EdsInt32> iso = third_stops(kEdsISOSpeed_100, kEdsISOSpeed_3200);
    iso.insert(iso.begin(), kEdsISOSpeed_Auto);
    describe(cam, kEdsPropID_ISOSpeed, kEdsDataType_UInt32, kEdsISOSpeed_100, std::move(iso));
    describe(cam, kEdsPropID_WhiteBalance, kEdsDataType_Int32, kEdsWhiteBalance_Auto,
             {kEdsWhiteBalance_Auto, kEdsWhiteBalance_Daylight, kEdsWhiteBalance_Shade,
              kEdsWhiteBalance_Cloudy, kEdsWhiteBalance_Tungsten, kEdsWhiteBalance_Fluorescent,
              kEdsWhiteBalance_Flash, kEdsWhiteBalance_Custom, kEdsWhiteBalance_ColorTemperature});
    describe(cam, kEdsPropID_DriveMode, kEdsDataType_UInt32, kEdsDriveMode_Single,
             {kEdsDriveMode_Single, kEdsDriveMode_HighSpeedContinuous,
              kEdsDriveMode_LowSpeedContinuous, kEdsDriveMode_SelfTimer10,
              kEdsDriveMode_SelfTimer2});
    describe(cam, kEdsPropID_MeteringMode, kEdsDataType_UInt32, kEdsMeteringMode_Evaluative,
             {kEdsMeteringMode_Evaluative, kEdsMeteringMode_Partial, kEdsMeteringMode_Spot,
              kEdsMeteringMode_CenterWeighted});
}

} // namespace sim
