// EDSDK stand-in: the calls, ids and values of Canon's camera SDK that the Canon bridge uses, over a
// simulated set of cameras (see edsdk_control.h for the control interface and the scenario file).
//
// Events, and the progress of downloads, are delivered on the thread that called EdsInitializeSDK,
// while that thread dispatches its Carbon event queue, as the SDK does on its event thread.
#pragma once

#include <cstdint>

extern "C" {

typedef uint32_t EdsError;
typedef uint32_t EdsUInt32;
typedef int32_t EdsInt32;
typedef uint64_t EdsUInt64;
typedef int32_t EdsBool;
typedef char EdsChar;
typedef void EdsVoid;
typedef uint32_t EdsPropertyID;
typedef uint32_t EdsCameraCommand;
typedef uint32_t EdsCameraStatusCommand;
typedef uint32_t EdsObjectEvent;
typedef uint32_t EdsPropertyEvent;
typedef uint32_t EdsStateEvent;

struct EdsObject;
typedef EdsObject* EdsBaseRef;
typedef EdsBaseRef EdsCameraListRef;
typedef EdsBaseRef EdsCameraRef;
typedef EdsBaseRef EdsDirectoryItemRef;
typedef EdsBaseRef EdsStreamRef;
typedef EdsBaseRef EdsEvfImageRef;

typedef const struct __CFURL* CFURLRef;

enum : EdsError {
    EDS_ERR_OK = 0x00,
    EDS_ERR_UNIMPLEMENTED = 0x01,
    EDS_ERR_INTERNAL_ERROR = 0x02, // also what a legacy camera answers to a repeated open
    EDS_ERR_MEM_ALLOC_FAILED = 0x03,
    EDS_ERR_NOT_SUPPORTED = 0x07,
    EDS_ERR_FILE_IO_ERROR = 0x20,
    EDS_ERR_FILE_NOT_FOUND = 0x22,
    EDS_ERR_FILE_OPEN_ERROR = 0x23,
    EDS_ERR_FILE_WRITE_ERROR = 0x26,
    EDS_ERR_DIR_NOT_FOUND = 0x40,
    EDS_ERR_PROPERTIES_UNAVAILABLE = 0x50, // the camera has no such property
    EDS_ERR_INVALID_PARAMETER = 0x60,      // also a value outside the property's option list
    EDS_ERR_INVALID_HANDLE = 0x61,
    EDS_ERR_INVALID_POINTER = 0x62,
    EDS_ERR_INVALID_INDEX = 0x63,
    EDS_ERR_DEVICE_BUSY = 0x81,
    EDS_ERR_SESSION_NOT_OPEN = 0x2003,
    EDS_ERR_COMM_DISCONNECTED = 0xC1,
    EDS_ERR_OPERATION_CANCELLED = 0xF6,
    EDS_ERR_OBJECT_NOTREADY = 0xA102,
};

enum EdsDataType : uint32_t {
    kEdsDataType_Unknown = 0,
    kEdsDataType_Bool = 1,
    kEdsDataType_String = 2,
    kEdsDataType_Int32 = 8,
    kEdsDataType_UInt32 = 9,
    kEdsDataType_Point = 31, // two signed 32-bit values
};

enum : EdsPropertyID {
    kEdsPropID_FirmwareVersion = 0x0007,
    kEdsPropID_SaveTo = 0x000B,
    kEdsPropID_ImageQuality = 0x0100,
    kEdsPropID_WhiteBalance = 0x0106,
    kEdsPropID_AEMode = 0x0400,
    kEdsPropID_DriveMode = 0x0401,
    kEdsPropID_ISOSpeed = 0x0402,
    kEdsPropID_MeteringMode = 0x0403,
    kEdsPropID_Av = 0x0405,
    kEdsPropID_Tv = 0x0406,
    kEdsPropID_Evf_OutputDevice = 0x0500,
    kEdsPropID_Evf_Mode = 0x0501,
    kEdsPropID_Evf_DepthOfFieldPreview = 0x0504,
    kEdsPropID_Evf_Zoom = 0x0507,
    kEdsPropID_Evf_ZoomPosition = 0x0508,
};

enum : EdsUInt32 {
    kEdsSaveTo_Host = 2,
    kEdsEvfOutputDevice_PC = 2,
};

// Image quality (0x100): the main image in the upper half word, size in bits 24-31 (0 large,
// 1 medium, 2 small), format in bits 20-23 (1 JPEG, 6 RAW), compression in bits 16-19 (2 normal,
// 3 fine, 4 lossless); the JPEG shot beside a RAW image in the lower half word, laid out alike (size
// in bits 8-15, format in bits 4-7, compression in bits 0-3), 0xFF0F when there is none.
enum : EdsUInt32 {
    kEdsImageQuality_LJF = 0x0013FF0F,
    kEdsImageQuality_LJN = 0x0012FF0F,
    kEdsImageQuality_MJF = 0x0113FF0F,
    kEdsImageQuality_MJN = 0x0112FF0F,
    kEdsImageQuality_SJF = 0x0213FF0F,
    kEdsImageQuality_SJN = 0x0212FF0F,
    kEdsImageQuality_LR = 0x0064FF0F,
    kEdsImageQuality_LRLJF = 0x00640013,
    kEdsImageQuality_LRLJN = 0x00640012,
    kEdsImageQuality_LRMJF = 0x00640113,
    kEdsImageQuality_LRMJN = 0x00640112,
    kEdsImageQuality_LRSJF = 0x00640213,
    kEdsImageQuality_LRSJN = 0x00640212,
    kEdsImageQuality_MR = 0x0164FF0F,
    kEdsImageQuality_SR = 0x0264FF0F,
};

// Tv (0x406), Av (0x405) and ISO (0x402) count eighths of a stop, a third of a stop being 3 or 5
// eighths past the whole stop: Tv 0x10 is 30", 0x60 1/30 and 0xA0 1/8000; Av 0x20 is f/2.8, 0x30 f/5.6
// and 0x50 f/22; ISO 0x48 is ISO 100, 0x70 ISO 3200, and ISO 0 lets the camera choose.
enum : EdsUInt32 {
    kEdsTv_30s = 0x10,
    kEdsTv_1_30 = 0x60,
    kEdsTv_1_8000 = 0xA0,
    kEdsAv_2_8 = 0x20,
    kEdsAv_5_6 = 0x30,
    kEdsAv_22 = 0x50,
    kEdsISOSpeed_Auto = 0x00,
    kEdsISOSpeed_100 = 0x48,
    kEdsISOSpeed_3200 = 0x70,
};

enum : EdsInt32 {
    kEdsWhiteBalance_Auto = 0,
    kEdsWhiteBalance_Daylight = 1,
    kEdsWhiteBalance_Cloudy = 2,
    kEdsWhiteBalance_Tungsten = 3,
    kEdsWhiteBalance_Fluorescent = 4,
    kEdsWhiteBalance_Flash = 5,
    kEdsWhiteBalance_Custom = 6, // measured from a white picture
    kEdsWhiteBalance_Shade = 8,
    kEdsWhiteBalance_ColorTemperature = 9,
};

enum : EdsUInt32 {
    kEdsDriveMode_Single = 0x00,
    kEdsDriveMode_HighSpeedContinuous = 0x04,
    kEdsDriveMode_LowSpeedContinuous = 0x05,
    kEdsDriveMode_SelfTimer10 = 0x10,
    kEdsDriveMode_SelfTimer2 = 0x11,
};

enum : EdsUInt32 {
    kEdsMeteringMode_Spot = 1,
    kEdsMeteringMode_Evaluative = 3,
    kEdsMeteringMode_Partial = 4,
    kEdsMeteringMode_CenterWeighted = 5,
};

enum : EdsCameraCommand {
    kEdsCameraCommand_TakePicture = 0x000,
    kEdsCameraCommand_ExtendShutDownTimer = 0x001,
    kEdsCameraCommand_DriveLensEvf = 0x103,
};

enum : EdsCameraStatusCommand {
    kEdsCameraStatusCommand_UILock = 0,
    kEdsCameraStatusCommand_UIUnLock = 1,
};

enum : EdsUInt32 {
    kEdsPropertyEvent_All = 0x100,
    kEdsPropertyEvent_PropertyChanged = 0x101,
    kEdsPropertyEvent_PropertyDescChanged = 0x102,
    kEdsObjectEvent_All = 0x200,
    kEdsObjectEvent_DirItemRequestTransfer = 0x208,
    kEdsStateEvent_All = 0x300,
    kEdsStateEvent_Shutdown = 0x301,
};

enum EdsFileCreateDisposition : uint32_t { kEdsFileCreateDisposition_CreateAlways = 1 };
enum EdsAccess : uint32_t { kEdsAccess_Read = 0, kEdsAccess_Write = 1, kEdsAccess_ReadWrite = 2 };
enum EdsProgressOption : uint32_t {
    kEdsProgressOption_NoReport = 0,
    kEdsProgressOption_Done = 1,
    kEdsProgressOption_Periodically = 2
};

struct EdsDeviceInfo {
    EdsChar szPortName[256];
    EdsChar szDeviceDescription[256];
    EdsUInt32 deviceSubType; // 0 marks a legacy camera
    EdsUInt32 reserved;
};

struct EdsDirectoryItemInfo {
    EdsUInt32 size;
    EdsBool isFolder;
    EdsUInt32 groupID;
    EdsUInt32 option;
    EdsChar szFileName[256];
    EdsUInt32 format;
    EdsUInt32 dateTime;
};

struct EdsPropertyDesc {
    EdsInt32 form;
    EdsInt32 access;
    EdsInt32 numElements;
    EdsInt32 propDesc[128];
};

struct EdsCapacity {
    EdsInt32 numberOfFreeClusters;
    EdsInt32 bytesPerSector;
    EdsBool reset;
};

struct EdsPoint {
    EdsInt32 x;
    EdsInt32 y;
};

typedef EdsError (*EdsObjectEventHandler)(EdsObjectEvent event, EdsBaseRef ref, EdsVoid* context);
typedef EdsError (*EdsPropertyEventHandler)(EdsPropertyEvent event, EdsPropertyID property,
                                            EdsUInt32 param, EdsVoid* context);
typedef EdsError (*EdsStateEventHandler)(EdsStateEvent event, EdsUInt32 param, EdsVoid* context);
typedef EdsError (*EdsProgressCallback)(EdsUInt32 percent, EdsVoid* context, EdsBool* outCancel);

EdsError EdsInitializeSDK();
EdsError EdsTerminateSDK();
EdsUInt32 EdsRetain(EdsBaseRef ref);
EdsUInt32 EdsRelease(EdsBaseRef ref);

EdsError EdsGetCameraList(EdsCameraListRef* outList);
EdsError EdsGetChildCount(EdsBaseRef ref, EdsUInt32* outCount);
EdsError EdsGetChildAtIndex(EdsBaseRef ref, EdsInt32 index, EdsBaseRef* outChild);
EdsError EdsGetDeviceInfo(EdsCameraRef camera, EdsDeviceInfo* outInfo);

EdsError EdsOpenSession(EdsCameraRef camera);
EdsError EdsCloseSession(EdsCameraRef camera);

EdsError EdsSetObjectEventHandler(EdsCameraRef camera, EdsObjectEvent event,
                                  EdsObjectEventHandler handler, EdsVoid* context);
EdsError EdsSetPropertyEventHandler(EdsCameraRef camera, EdsPropertyEvent event,
                                    EdsPropertyEventHandler handler, EdsVoid* context);
EdsError EdsSetCameraStateEventHandler(EdsCameraRef camera, EdsStateEvent event,
                                       EdsStateEventHandler handler, EdsVoid* context);

EdsError EdsGetPropertySize(EdsBaseRef ref, EdsPropertyID id, EdsInt32 param, EdsDataType* outType,
                            EdsUInt32* outSize);
EdsError EdsGetPropertyData(EdsBaseRef ref, EdsPropertyID id, EdsInt32 param, EdsUInt32 size,
                            EdsVoid* outData);
EdsError EdsSetPropertyData(EdsBaseRef ref, EdsPropertyID id, EdsInt32 param, EdsUInt32 size,
                            const EdsVoid* data);
EdsError EdsGetPropertyDesc(EdsBaseRef ref, EdsPropertyID id, EdsPropertyDesc* outDesc);

EdsError EdsSendCommand(EdsCameraRef camera, EdsCameraCommand command, EdsInt32 param);
EdsError EdsSendStatusCommand(EdsCameraRef camera, EdsCameraStatusCommand command, EdsInt32 param);
EdsError EdsSetCapacity(EdsCameraRef camera, EdsCapacity capacity);

EdsError EdsGetDirectoryItemInfo(EdsDirectoryItemRef item, EdsDirectoryItemInfo* outInfo);
EdsError EdsCreateFileStreamEx(CFURLRef url, EdsFileCreateDisposition disposition, EdsAccess access,
                               EdsStreamRef* outStream);
EdsError EdsSetProgressCallback(EdsBaseRef ref, EdsProgressCallback callback,
                                EdsProgressOption option, EdsVoid* context);
EdsError EdsDownload(EdsDirectoryItemRef item, EdsUInt64 size, EdsStreamRef stream);
EdsError EdsDownloadComplete(EdsDirectoryItemRef item);
EdsError EdsDownloadCancel(EdsDirectoryItemRef item);

EdsError EdsCreateMemoryStream(EdsUInt64 capacity, EdsStreamRef* outStream);
EdsError EdsCreateEvfImageRef(EdsStreamRef stream, EdsEvfImageRef* outImage);
EdsError EdsDownloadEvfImage(EdsCameraRef camera, EdsEvfImageRef image);
EdsError EdsGetLength(EdsStreamRef stream, EdsUInt32* outLength);
// A memory stream's bytes. After EdsDownloadEvfImage they are the delivered frame itself, shared
// with the camera: read them, never write through the pointer.
EdsError EdsGetPointer(EdsStreamRef stream, EdsVoid** outPointer);

} // extern "C"
