// The MAID camera control module interface, as the Nikon bridge uses it.
//
// A module bundle ("Type0001 Module.bundle" and its siblings) exports one function, MAIDEntryPoint.
// Everything goes through it: a command on an object, with a parameter (a capability id, a child id
// or a count), a data type saying what `data` holds, and an optional completion procedure. Records
// hold pointers at the host's width; the 32-bit words stay 32-bit.
//
// The contract the bridge relies on:
// - A command given a completion gets exactly one completion call, failures included: before the
//   command returns 0 or an error, or during a later kNkMAIDCommand_Async when it returned
//   kNkMAIDResult_Pending.
// - kNkMAIDCommand_Async answers 0 or 1 while the module is well.
// - kNkMAIDCommand_Open (data type kNkMAIDDataType_ObjectPtr) fills the new object's type, id and
//   module reference and keeps the client reference.
// - Every client procedure runs inside a MAIDEntryPoint call, on the caller's thread.
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t NKERROR;
typedef void* NKREF;
typedef uintptr_t NKPARAM; // a value or a pointer, at the host's width

enum eNkMAIDCommand : uint32_t {
    kNkMAIDCommand_Async = 0,
    kNkMAIDCommand_Open = 1,
    kNkMAIDCommand_Close = 2,
    kNkMAIDCommand_GetCapCount = 3,
    kNkMAIDCommand_GetCapInfo = 4,
    kNkMAIDCommand_CapStart = 5,
    kNkMAIDCommand_CapSet = 6,
    kNkMAIDCommand_CapGet = 7,
    kNkMAIDCommand_CapGetDefault = 8,
    kNkMAIDCommand_CapGetArray = 9,
    kNkMAIDCommand_Abort = 12,
    kNkMAIDCommand_EnumChildren = 13,
};

enum eNkMAIDObjectType : uint32_t {
    kNkMAIDObjectType_Module = 1,
    kNkMAIDObjectType_Source = 2, // a camera
    kNkMAIDObjectType_Item = 3,   // a shot
    kNkMAIDObjectType_DataObj = 4,
};

enum eNkMAIDDataType : uint32_t {
    kNkMAIDDataType_Null = 0,
    kNkMAIDDataType_Boolean = 1,
    kNkMAIDDataType_Unsigned = 3,
    kNkMAIDDataType_BooleanPtr = 4,
    kNkMAIDDataType_IntegerPtr = 5,
    kNkMAIDDataType_UnsignedPtr = 6,
    kNkMAIDDataType_PointPtr = 8,
    kNkMAIDDataType_CallbackPtr = 13,
    kNkMAIDDataType_RangePtr = 14,
    kNkMAIDDataType_ArrayPtr = 15,
    kNkMAIDDataType_EnumPtr = 16,
    kNkMAIDDataType_ObjectPtr = 17,
    kNkMAIDDataType_CapInfoPtr = 18, // an array of tagNkMAIDCapInfo
};

enum eNkMAIDCapType : uint32_t {
    kNkMAIDCapType_Boolean = 1,
    kNkMAIDCapType_Unsigned = 3,
    kNkMAIDCapType_Array = 11,
    kNkMAIDCapType_Enum = 12,
};

enum eNkMAIDCapOperation : uint32_t {
    kNkMAIDCapOperation_Start = 0x1,
    kNkMAIDCapOperation_Get = 0x2,
    kNkMAIDCapOperation_Set = 0x4,
    kNkMAIDCapOperation_GetArray = 0x8,
};

// Capabilities the bridge names itself; the settings it reads are further capability ids.
enum eNkMAIDCapability : uint32_t {
    kNkMAIDCapability_ProgressProc = 2,
    kNkMAIDCapability_EventProc = 3,
    kNkMAIDCapability_DataProc = 4,
    kNkMAIDCapability_UIRequestProc = 5,
    kNkMAIDCapability_Children = 7, // SourceChildren on the module
    kNkMAIDCapability_Capture = 17,
    kNkMAIDCapability_Acquire = 20, // ImageAcquire
    kNkMAIDCapability_ModuleMode = 0x8101,
    kNkMAIDCapability_RemainContinuousShooting = 0x818F,
    kNkMAIDCapability_RawJpegImageStatus = 0x81B5,
};

// Live view, focus and the settings the bridge names itself.
enum eNkMAIDLiveViewCapability : uint32_t {
    kNkMAIDCapability_BatteryLevel = 49,
    kNkMAIDCapability_FlashMode = 53,
    kNkMAIDCapability_ExposureMode = 0x8111,
    kNkMAIDCapability_MeteringMode = 0x8116,
    kNkMAIDCapability_FocusMode = 0x8120,
    kNkMAIDCapability_FocusPreferredArea = 0x8122,
    kNkMAIDCapability_ColorAdjustment = 0x815E,
    kNkMAIDCapability_WBTuneColorTemp = 0x818C,
    kNkMAIDCapability_EnableBracketing = 0x81AF,
    kNkMAIDCapability_BracketingCount = 0x81B3,
    kNkMAIDCapability_PictureControl = 0x822E,
    kNkMAIDCapability_LiveViewStatus = 0x823E,
    kNkMAIDCapability_LiveViewImageZoomRate = 0x823F,
    kNkMAIDCapability_GetLiveViewImage = 0x8247, // an array: the frame's bytes
    kNkMAIDCapability_MFDriveStep = 0x8248,      // a range: the step of the next drive
    kNkMAIDCapability_MFDrive = 0x8249,          // unsigned: drives the focus, 0 or 1 the direction
    kNkMAIDCapability_ContrastAFArea = 0x824A,   // a point, in full-image pixels
};

// The element types of an enum or array record that the bridge reads.
enum eNkMAIDArrayType : uint32_t {
    kNkMAIDArrayType_Unsigned = 2,     // 32-bit unsigned values
    kNkMAIDArrayType_PackedString = 7, // NUL-terminated strings one after another
};

enum eNkMAIDEvent : uint32_t {
    kNkMAIDEvent_AddChild = 0,
    kNkMAIDEvent_RemoveChild = 1,
    kNkMAIDEvent_CapChange = 4,
    kNkMAIDEvent_OrphanedChildren = 5,
    kNkMAIDEvent_CapChangeValueOnly = 6,
    kNkMAIDEvent_AddPreviewImage = 263,
};

enum eNkMAIDResult : int32_t {
    kNkMAIDResult_NoError = 0,
    kNkMAIDResult_Pending = 1,
    kNkMAIDResult_BufferSize = -117, // answers of the data procedure
    kNkMAIDResult_Aborted = -118,
    kNkMAIDResult_CapCountChanged = -124,
    kNkMAIDResult_NoEntryPoint = -1000, // the bridge's own: a record without an entry point
};

// The data-info kind bits (first word of every tagNkMAIDDataInfo).
enum : uint32_t {
    kNkMAIDDataObjType_Image = 0x01,
    kNkMAIDDataObjType_Thumbnail = 0x08,
    kNkMAIDDataObjType_File = 0x10,
};

// File types of the file form, with the extensions the bridge gives them.
enum : uint32_t {
    kNkMAIDFileDataType_JPEG = 1,    // ".jpg"
    kNkMAIDFileDataType_TIFF = 2,    // ".tif"
    kNkMAIDFileDataType_NIKON = 4,   // ".nef"
    kNkMAIDFileDataType_NDF = 0x101, // ".ndf"
};

struct tagNkMAIDObject {
    uint32_t ulType; // eNkMAIDObjectType
    uint32_t ulID;
    NKREF refClient; // the client's record for this object
    NKREF refModule; // the module's own
};
typedef tagNkMAIDObject* LPNkMAIDObject;

typedef void (*LPNKFUNC)();

// Client procedures.
typedef void (*LPMAIDCompletionProc)(LPNkMAIDObject object, uint32_t command, uint32_t param,
                                     uint32_t dataType, NKPARAM data, NKREF refComplete,
                                     NKERROR result);
typedef void (*LPMAIDProgressProc)(uint32_t command, uint32_t param, NKREF refProc, uint32_t done,
                                   uint32_t total);
typedef void (*LPMAIDEventProc)(NKREF refProc, uint32_t event, NKPARAM data);
typedef NKERROR (*LPMAIDDataProc)(NKREF refProc, void* dataInfo, void* data);
typedef NKERROR (*LPMAIDUIRequestProc)(NKREF refProc, void* request);

struct tagNkMAIDCallback { // CallbackRecord
    LPNKFUNC pProc;
    NKREF refProc;
};

struct tagNkMAIDPoint { // PointRecord
    int32_t x;
    int32_t y;
};

struct tagNkMAIDRange { // RangeRecord: its first field is the current value
    double lfValue;
    double lfDefault;
    uint32_t ulValueIndex;
    uint32_t ulDefaultIndex;
    double lfLower;
    double lfUpper;
    uint32_t ulSteps;
};

struct tagNkMAIDEnum { // EnumRecord
    uint32_t ulType;
    uint32_t ulElements;
    uint32_t ulValue; // index of the current element
    uint32_t ulDefault;
    int16_t wPhysicalBytes; // bytes per element
    void* pData;            // allocated by the caller before kNkMAIDCommand_CapGetArray
};

struct tagNkMAIDArray {
    uint32_t ulType;
    uint32_t ulElements;
    uint32_t ulDimSize1;
    uint32_t ulDimSize2;
    uint32_t ulDimSize3;
    uint16_t wPhysicalBytes; // bytes per element
    uint16_t wLogicalBits;
    void* pData; // allocated by the caller
};

// What the module passes to the data procedure with each delivery. The first word holds the kind
// bits; the file form (kNkMAIDDataObjType_File) delivers bytes of a file, the image form rows of an
// image.
struct tagNkMAIDDataInfo {
    uint32_t ulType; // kind bits
};

struct tagNkMAIDFileInfo {
    tagNkMAIDDataInfo base;
    uint32_t ulFileDataType; // 1 JPEG, 2 TIFF, 4 NEF, 0x101 NDF, ...
    uint32_t ulTotalLength;  // bytes of the whole file
    uint32_t ulStart;        // where this delivery starts
    uint32_t ulLength;       // bytes in this delivery
    uint16_t fDiskFile;
    uint16_t fRemoveObject; // the client should remove the item once it has the data
};

struct tagNkMAIDImageInfo {
    tagNkMAIDDataInfo base;
    uint32_t ulTotalWidth;
    uint32_t ulTotalRows;
    uint32_t ulColorSpace;
    uint32_t ulDataX, ulDataY, ulDataWidth;
    uint32_t ulDataRows; // rows in this delivery
    uint32_t ulRowBytes;
    uint16_t wBits[4];
    uint16_t wPlane;
    uint16_t fRemoveObject;
};
static_assert(__builtin_offsetof(tagNkMAIDFileInfo, ulLength) == 16 &&
                  __builtin_offsetof(tagNkMAIDFileInfo, fRemoveObject) == 22,
              "file info layout");
static_assert(__builtin_offsetof(tagNkMAIDImageInfo, ulDataRows) == 28 &&
                  __builtin_offsetof(tagNkMAIDImageInfo, ulRowBytes) == 32 &&
                  __builtin_offsetof(tagNkMAIDImageInfo, fRemoveObject) == 46,
              "image info layout");

struct tagNkMAIDCapInfo { // 272 bytes
    uint32_t ulID;
    uint32_t ulType; // eNkMAIDCapType
    uint32_t ulVisibility;
    uint32_t ulOperations; // eNkMAIDCapOperation bits
    char szDescription[256];
};
static_assert(sizeof(tagNkMAIDCapInfo) == 272, "capability entries are 272 bytes");

// The entry point every module bundle exports.
typedef NKERROR (*LPMAIDEntryPointProc)(LPNkMAIDObject object, uint32_t command, uint32_t param,
                                        uint32_t dataType, NKPARAM data,
                                        LPMAIDCompletionProc completion, NKREF refComplete);
NKERROR MAIDEntryPoint(LPNkMAIDObject object, uint32_t command, uint32_t param, uint32_t dataType,
                       NKPARAM data, LPMAIDCompletionProc completion, NKREF refComplete);

} // extern "C"
