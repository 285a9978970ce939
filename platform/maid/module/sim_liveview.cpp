// The simulated cameras' live view: its status, the frames of GetLiveViewImage (a header of 64 or
// 128 bytes, then a real JPEG picture), the manual focus drive and the autofocus area that moves
// the zoom area.
#include "maid_control.h"
#include "sim_parts.h"
#include "test_card.h"

#include <algorithm>
#include <deque>

namespace maidsim {

struct LiveView {
    uint16_t headerBytes = 64;
    // The header words: live-view width and height, full-image width and height, four kept words,
    // zoom area width, height, x and y.
    uint16_t words[12] = {640, 424, 4288, 2848, 0, 0, 0, 0, 1072, 712, 1608, 1068};
    std::vector<uint8_t> picture; // the JPEG of the live-view size, made when first needed
    uint16_t pictureWidth = 0;
    uint16_t pictureHeight = 0;
    std::deque<std::vector<uint8_t>> queued;
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

const uint32_t kGetSet = kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set;

std::vector<uint8_t> frame_of(LiveView& view)
{
    if (view.picture.empty() || view.pictureWidth != view.words[0] ||
        view.pictureHeight != view.words[1]) {
        // A picture needs at least a pixel each way; the header still tells the size asked for.
        view.picture = encode_test_card(std::max<int>(view.words[0], 8),
                                        std::max<int>(view.words[1], 8), 0);
        view.pictureWidth = view.words[0];
        view.pictureHeight = view.words[1];
    }
    std::vector<uint8_t> frame(view.headerBytes, 0);
    for (int i = 0; i < 12; ++i) {
        frame[2 * i] = static_cast<uint8_t>(view.words[i] >> 8);
        frame[2 * i + 1] = static_cast<uint8_t>(view.words[i] & 0xFF);
    }
    frame.insert(frame.end(), view.picture.begin(), view.picture.end());
    return frame;
}

LiveView* live_view_of(std::vector<Cap>& caps)
{
    Cap* c = find_cap(caps, kNkMAIDCapability_GetLiveViewImage);
    return c ? c->liveView.get() : nullptr;
}

// The live view of a camera, for the control interface; the caller holds the lock.
LiveView* live_view_of(uint32_t source)
{
    std::vector<Cap>* caps = caps_of(source, 0, 0);
    return caps ? live_view_of(*caps) : nullptr;
}

// The start of a span of `size` centred on `centre`, kept inside [0, whole).
uint16_t centred(int32_t centre, int size, int whole)
{
    int64_t start = static_cast<int64_t>(centre) - size / 2;
    start = std::min<int64_t>(start, whole - size);
    return static_cast<uint16_t>(std::max<int64_t>(start, 0));
}

} // namespace

void queue_frame(std::vector<Cap>& caps, const uint8_t* bytes, size_t size)
{
    if (LiveView* view = live_view_of(caps))
        view->queued.emplace_back(bytes, bytes + size);
}

void add_live_view_caps(std::vector<Cap>& caps)
{
    caps.push_back(make_cap(kNkMAIDCapability_LiveViewStatus, kNkMAIDCapType_Unsigned, kGetSet, 0,
                            "Live view status"));
    Cap frames = make_cap(kNkMAIDCapability_GetLiveViewImage, kNkMAIDCapType_Array,
                          kNkMAIDCapOperation_Get | kNkMAIDCapOperation_GetArray, 0,
                          "Live view image");
    frames.ownElements = true;
    frames.bytes = 1;
    frames.liveView = std::make_shared<LiveView>();
    caps.push_back(std::move(frames));
    Cap step = make_cap(kNkMAIDCapability_MFDriveStep, MAIDSIM_CAPTYPE_RANGE, kGetSet, 0,
                        "Manual focus drive step");
    step.range.lfValue = step.range.lfDefault = 100.0;
    step.range.lfLower = 1.0;
    step.range.lfUpper = 32767.0;
    caps.push_back(std::move(step));
    caps.push_back(make_cap(kNkMAIDCapability_MFDrive, kNkMAIDCapType_Unsigned,
                            kNkMAIDCapOperation_Set, 0, "Manual focus drive"));
    Cap area = make_cap(kNkMAIDCapability_ContrastAFArea, MAIDSIM_CAPTYPE_POINT, kGetSet, 0,
                        "Contrast AF area");
    area.point = {2144, 1424};
    caps.push_back(std::move(area));
}

int32_t take_array(std::vector<Cap>& caps, Cap& c)
{
    if (c.id != kNkMAIDCapability_GetLiveViewImage || !c.liveView)
        return kNkMAIDResult_NoError;
    Cap* status = find_cap(caps, kNkMAIDCapability_LiveViewStatus);
    if (!status || status->value == 0)
        return MAIDSIM_ERR_NOT_READY;
    LiveView& view = *c.liveView;
    if (!view.queued.empty()) {
        c.elements = std::move(view.queued.front());
        view.queued.pop_front();
    } else {
        c.elements = frame_of(view);
    }
    c.count = static_cast<uint32_t>(c.elements.size());
    c.bytes = 1;
    return kNkMAIDResult_NoError;
}

void point_written(std::vector<Cap>& caps, const Cap& c)
{
    LiveView* view = live_view_of(caps);
    if (c.id != kNkMAIDCapability_ContrastAFArea || !view)
        return;
    uint16_t* w = view->words;
    int height = w[9] ? w[9] : 2 * w[8] / 3;
    w[10] = centred(c.point.x, w[8], w[2]);
    w[11] = centred(c.point.y, height, w[3]);
}

} // namespace maidsim

using namespace maidsim;

extern "C" {

void maidsim_set_live_view(uint32_t source, uint16_t headerBytes, uint16_t width, uint16_t height,
                           uint16_t fullWidth, uint16_t fullHeight)
{
    Lock lock(sim_mutex());
    if (LiveView* view = live_view_of(source)) {
        view->headerBytes = headerBytes == 128 ? 128 : 64;
        view->words[0] = width;
        view->words[1] = height;
        view->words[2] = fullWidth;
        view->words[3] = fullHeight;
    }
}

void maidsim_set_live_view_zoom(uint32_t source, uint16_t width, uint16_t height, uint16_t x,
                                uint16_t y)
{
    Lock lock(sim_mutex());
    if (LiveView* view = live_view_of(source)) {
        view->words[8] = width;
        view->words[9] = height;
        view->words[10] = x;
        view->words[11] = y;
    }
}

void maidsim_queue_live_view_frame(uint32_t source, const void* bytes, uint32_t size)
{
    Lock lock(sim_mutex());
    if (std::vector<Cap>* caps = caps_of(source, 0, 0))
        queue_frame(*caps, static_cast<const uint8_t*>(bytes), bytes ? size : 0);
}

} // extern "C"
