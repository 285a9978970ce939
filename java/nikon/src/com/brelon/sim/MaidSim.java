package com.brelon.sim;

/**
 * Control of the simulated MAID module, for tests and examples. Objects are addressed by (source,
 * item, data) ids, 0 leaving a level out: (0, 0, 0) is the module, (s, 0, 0) a camera.
 */
public final class MaidSim {
    static {
        System.loadLibrary("MaidSimJni");
    }

    private MaidSim() {}

    // MAID commands, for fail and defer
    public static final int ASYNC = 0;
    public static final int OPEN = 1;
    public static final int CLOSE = 2;
    public static final int GET_CAP_COUNT = 3;
    public static final int GET_CAP_INFO = 4;
    public static final int CAP_SET = 6;
    public static final int CAP_GET = 7;
    public static final int CAP_GET_ARRAY = 9;
    public static final int ENUM_CHILDREN = 13;
    public static final int ANY_COMMAND = -1;

    // Object types
    public static final int MODULE = 1;
    public static final int SOURCE = 2;
    public static final int ITEM = 3;
    public static final int DATA = 4;

    /** The module folder the build produces: libNkPTPDriver.dylib and "Type0001 Module.bundle". */
    public static native String moduleFolder();

    /** No cameras, no faults, no deferral, no queued events, an empty call log. */
    public static native void reset();
    public static native boolean loadScenario(String path);
    /** A camera arrives; answers its source id. */
    public static native int addCamera(int cameraType, String name);
    public static native void removeCamera(int source);
    public static native int cameraCount();
    /** A shot with data objects 1 to dataObjects arrives on the camera; answers the item id. */
    public static native int addItem(int source, int dataObjects);
    public static native void removeItem(int source, int item);

    /** The file type of an image in the image form, for setShotImages. */
    public static final int IMAGE_FORM = -1;

    /**
     * The images of the camera's shots, five numbers each: file type (or IMAGE_FORM), bytes (0 with
     * type 1: the camera's own JPEG picture), pieces, bytes per row, remove-object flag; an empty
     * array: shots deliver nothing; null: the default shot (one JPEG picture in 4 pieces).
     */
    public static native void setShotImages(int source, int[] images);
    /** A shot taken on the camera itself: items as the Capture process makes them. */
    public static native void takeShot(int source);
    public static native void setCapability(int source, int item, int data, int id, int type,
                                            int operations, int value, String description);
    public static native void removeCapability(int source, int item, int data, int id);
    /** The elements of an enum or array capability: count elements of bytes bytes each. */
    public static native void setElements(int source, int item, int data, int id, byte[] elements,
                                          int count, int bytes);
    public static native int capabilityValue(int source, int item, int data, int id);

    // Value kinds and element types beyond unsigned and boolean
    public static final int CAPTYPE_BOOLEAN = 1;
    public static final int CAPTYPE_INTEGER = 2;
    public static final int CAPTYPE_UNSIGNED = 3;
    public static final int CAPTYPE_POINT = 5;
    public static final int CAPTYPE_RANGE = 8;
    public static final int CAPTYPE_ARRAY = 11;
    public static final int CAPTYPE_ENUM = 12;
    public static final int ARRAY_UNSIGNED = 2;
    public static final int ARRAY_PACKED_STRING = 7;
    /** The packed-string enum every simulated camera offers (its image sizes). */
    public static final int CAP_IMAGE_SIZE = 0x8170;

    /** The element type an enum or array record reports (ARRAY_UNSIGNED unless set). */
    public static native void setArrayType(int source, int item, int data, int id, int arrayType);
    /** A range capability's value and bounds; a write outside them is refused. */
    public static native void setRange(int source, int item, int data, int id, double value,
                                       double lower, double upper);
    public static native double rangeValue(int source, int item, int data, int id);
    /** A point capability's value as {x, y}; null when it is missing. */
    public static native int[] pointValue(int source, int item, int data, int id);
    /**
     * The camera's live-view frames: headerBytes (64 or 128) of header, then a JPEG picture of the
     * live-view size; the full image's size goes into the header.
     */
    public static native void setLiveView(int source, int headerBytes, int width, int height,
                                          int fullWidth, int fullHeight);
    /** The zoom area the frame header reports, in full-image pixels. */
    public static native void setLiveViewZoom(int source, int width, int height, int x, int y);
    /** A frame given whole, header and all, for a coming read of the live-view image. */
    public static native void queueLiveViewFrame(int source, byte[] frame);
    /** Queues an event for the object's event procedure (delivered during the next MaidAsync). */
    public static native void raiseEvent(int source, int item, int data, int event, int datum);
    /** The next times calls (-1 always, 0 clears) of command on objects of objectType (0 any). */
    public static native void fail(int command, int objectType, int result, int times);
    /** Commands answer 1 and complete during the asyncCalls-th MaidAsync after (-1 never). */
    public static native void defer(int command, int asyncCalls);
    /** As defer, for the commands addressed to one camera's source only; 0 clears it. */
    public static native void deferOn(int source, int command, int asyncCalls);
    /**
     * Commands no deferral names answer 1 at random (percent of them) and complete 1 to
     * asyncCalls MaidAsync calls later; seeded; percent 0 ends it.
     */
    public static native void deferAtRandom(int seed, int percent, int asyncCalls);
    /** One MaidAsync in oneIn replaces a listed camera by one of the same type, name and shots. */
    public static native void churn(int seed, int oneIn);
    public static native void releaseHeld();
    public static native int pendingCount();
    /** The commands sent since the last take, one per line ("CapGet 1 0x0 0x7 16"). */
    public static native String takeCallLog();
    public static native int asyncCount();
    public static native long minAsyncGapMicros();
    public static native boolean isOpen(int source, int item, int data);
    public static native int openCount();
    public static native boolean hasEventProc(int source, int item, int data);
}
