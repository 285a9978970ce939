// The simulated cameras' shots: the items a Capture process makes, and the images ImageAcquire
// delivers to the client's data procedure in pieces, with progress.
#include "sim_capture.h"

#include "maid_control.h"
#include "sim_parts.h"
#include "test_card.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace maidsim {

namespace {

// Each MaidAsync call lowers a coming item's countdown by one, and the item is made once it
// reaches zero, so a shot's first item appears on the second call after the Capture start.
const int kFirstItemAfter = 2; // MaidAsync calls from the Capture start to the first item
const int kNextItemAfter = 3;  // and from one item to the next
const int kCardWidth = 320;
const int kCardHeight = 240;

// A queued item of a shot: on_async counts it down, and make_item then adds it to the camera along
// with its image.
struct ShotItem {
    uint32_t source;
    maidsim_image image;
    uint32_t status; // RawJpegImageStatus of its image
    int countdown;   // MaidAsync calls to go
};

// One ImageAcquire under way, keyed by its data object's serial; step delivers its bytes one piece
// per MaidAsync call.
struct Transfer {
    uint32_t serial; // the data object
    uint32_t source, item;
    maidsim_image image;
    std::vector<uint8_t> bytes;
    uint32_t pieces = 1;
    uint32_t piece = 0; // pieces delivered
    LPNkMAIDObject object = nullptr;
    LPMAIDCompletionProc proc = nullptr;
    NKREF ref = nullptr;
    bool busy = false; // inside a client procedure
};

// Fields in order: file type, size, pieces, row bytes, remove flag. This is a JPEG with size 0, so
// it becomes a test card, sent in 4 pieces, with the item removed afterwards.
const maidsim_image kDefaultImage = {kNkMAIDFileDataType_JPEG, 0, 4, 0, 1};

struct Capture {
    std::map<uint32_t, std::vector<maidsim_image>> shots;          // by camera
    std::map<std::pair<uint32_t, uint32_t>, maidsim_image> images; // by (camera, item)
    std::vector<ShotItem> coming;                                  // items not made yet
    std::map<uint32_t, std::shared_ptr<Transfer>> transfers;       // by data object
    int pictures = 0;                                              // own pictures taken
};

Capture& capture()
{
    static Capture* instance = new Capture; // lives as long as the process, as the module does
    return *instance;
}

std::vector<uint8_t> image_bytes(const maidsim_image& image)
{
    // A JPEG of size 0 gets a real test-card picture; each one advances the count of pictures
    // taken.
    if (image.fileType == kNkMAIDFileDataType_JPEG && image.size == 0)
        return encode_test_card(kCardWidth, kCardHeight, capture().pictures++);
    std::vector<uint8_t> bytes(image.size);
    // Any other image is a repeatable byte pattern built from the index and the file type, sized
    // exactly `size`.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + image.fileType) & 0xFF);
    return bytes;
}

// Units (bytes, or rows in the image form) before piece k of n.
uint64_t piece_start(uint64_t units, uint32_t k, uint32_t n) { return units * k / n; }

void complete(const std::shared_ptr<Transfer>& t, int32_t result)
{
    if (t->proc)
        t->proc(t->object, kNkMAIDCommand_CapStart, kNkMAIDCapability_Acquire, kNkMAIDDataType_Null,
                0, t->ref, result);
}

void progress(const Transfer& t, uint32_t done, uint32_t total)
{
    tagNkMAIDCallback proc;
    if (object_proc(t.serial, kNkMAIDCapability_ProgressProc, &proc) && proc.pProc)
        reinterpret_cast<LPMAIDProgressProc>(proc.pProc)(
            kNkMAIDCommand_CapStart, kNkMAIDCapability_Acquire, proc.refProc, done, total);
}

// Delivers the next piece to the data procedure; false when the transfer cannot go on.
bool deliver_piece(Transfer& t, LPMAIDDataProc data, NKREF ref)
{
    bool imageForm = t.image.fileType == MAIDSIM_IMAGE_FORM;
    uint64_t units = t.bytes.size();
    // A row width of 0 counts as 1, so the division below cannot fault and each byte becomes a
    // row.
    uint32_t rowBytes = t.image.rowBytes ? t.image.rowBytes : 1;
    if (imageForm)
        units /= rowBytes;
    // Example: 10000 bytes with 100 row bytes gives 100 rows; piece 1 of 4 covers rows 25 to 50
    // and starts at byte 2500.
    uint64_t from = piece_start(units, t.piece, t.pieces);
    uint64_t to = piece_start(units, t.piece + 1, t.pieces);
    NKERROR answer;
    if (imageForm) {
        tagNkMAIDImageInfo info = {};
        info.base.ulType = kNkMAIDDataObjType_Image;
        info.ulTotalWidth = rowBytes;
        info.ulTotalRows = static_cast<uint32_t>(units);
        info.ulDataY = static_cast<uint32_t>(from);
        info.ulDataWidth = rowBytes;
        info.ulDataRows = static_cast<uint32_t>(to - from);
        info.ulRowBytes = rowBytes;
        info.fRemoveObject = t.image.removeObject ? 1 : 0;
        answer = data(ref, &info, t.bytes.data() + from * rowBytes);
    } else {
        tagNkMAIDFileInfo info = {};
        info.base.ulType = kNkMAIDDataObjType_File | kNkMAIDDataObjType_Image;
        info.ulFileDataType = t.image.fileType;
        info.ulTotalLength = static_cast<uint32_t>(units);
        info.ulStart = static_cast<uint32_t>(from);
        info.ulLength = static_cast<uint32_t>(to - from);
        info.fRemoveObject = t.image.removeObject ? 1 : 0;
        answer = data(ref, &info, t.bytes.data() + from);
    }
    // Any answer other than NoError ends the transfer, and step completes it as aborted.
    return answer == kNkMAIDResult_NoError;
}

// One step of a transfer: its next piece, with progress; the last piece completes it.
void step(uint32_t serial)
{
    auto found = capture().transfers.find(serial);
    // A transfer whose client procedure is running is skipped, so a MaidAsync call made from
    // inside that procedure cannot deliver the same piece twice.
    if (found == capture().transfers.end() || found->second->busy)
        return;
    std::shared_ptr<Transfer> t = found->second;
    tagNkMAIDCallback data;
    // If the object is closed or has no data procedure, the transfer ends at once with
    // MAIDSIM_ERR_GONE.
    if (!object_live(serial) || !object_proc(serial, kNkMAIDCapability_DataProc, &data) ||
        !data.pProc) {
        capture().transfers.erase(serial);
        complete(t, MAIDSIM_ERR_GONE);
        return;
    }
    t->busy = true;
    auto total = static_cast<uint32_t>(t->bytes.size());
    if (t->piece == 0)
        progress(*t, 0, total);
    // Liveness is checked again because the progress procedure may have closed the object.
    bool ok = object_live(serial) &&
        deliver_piece(*t, reinterpret_cast<LPMAIDDataProc>(data.pProc), data.refProc);
    t->piece += 1;
    if (ok)
        progress(*t, static_cast<uint32_t>(piece_start(total, t->piece, t->pieces)), total);
    t->busy = false;
    // A close during the client's procedures has completed the transfer already.
    auto still = capture().transfers.find(serial);
    // The pointer is compared as well, because an ImageAcquire started again on the same serial
    // may have put a new transfer under this key.
    if (still == capture().transfers.end() || still->second != t)
        return;
    // If pieces remain, the next MaidAsync call delivers the next one.
    if (ok && t->piece < t->pieces)
        return;
    capture().transfers.erase(serial);
    // The item leaves the camera only after a successful transfer whose image asks for removal.
    if (ok && t->image.removeObject)
        maidsim_remove_item(t->source, t->item);
    complete(t, ok ? kNkMAIDResult_NoError : kNkMAIDResult_Aborted);
}

// Images of items that have left the module, and that the client no longer holds open, are
// forgotten: a camera in a long session takes shot after shot.
void forget_gone_items()
{
    std::erase_if(capture().images, [](const auto& entry) {
        return !caps_of(entry.first.first, entry.first.second, 0);
    });
}

void make_item(const ShotItem& shot)
{
    forget_gone_items();
    // Stale image records are dropped before each new item, so the images map cannot grow without
    // bound over a long session.
    uint32_t item = maidsim_add_item(shot.source, 1);
    if (!item)
        return; // the camera has left
    maidsim_set_capability(shot.source, item, 1, kNkMAIDCapability_RawJpegImageStatus,
                           kNkMAIDCapType_Unsigned, kNkMAIDCapOperation_Get, shot.status,
                           "Raw+JPEG image status");
    capture().images[{shot.source, item}] = shot.image;
}

} // namespace

void capture_started(uint32_t source)
{
    auto found = capture().shots.find(source);
    // A camera with no shot list falls back to one default JPEG. An empty list, set by "none" or
    // by a count of 0, makes no items at all.
    std::vector<maidsim_image> images = found == capture().shots.end()
        ? std::vector<maidsim_image>{kDefaultImage}
        : found->second;
    // Example: three images get countdowns of 2, 5 and 8. With more than one image, each item
    // reports a Raw+JPEG status of 1; otherwise it reports 0.
    int countdown = kFirstItemAfter;
    for (const maidsim_image& image : images) {
        capture().coming.push_back({source, image, images.size() > 1 ? 1u : 0u, countdown});
        countdown += kNextItemAfter;
    }
}

int32_t acquire_started(uint32_t serial, uint32_t source, uint32_t item, LPNkMAIDObject object,
                        LPMAIDCompletionProc proc, NKREF ref)
{
    auto t = std::make_shared<Transfer>();
    t->serial = serial;
    t->source = source;
    t->item = item;
    auto found = capture().images.find({source, item});
    // An item made before this simulation knew it, or one whose record was forgotten, gets the
    // default image.
    t->image = found == capture().images.end() ? kDefaultImage : found->second;
    t->bytes = image_bytes(t->image);
    if (t->image.fileType == MAIDSIM_IMAGE_FORM && t->image.rowBytes)
        t->bytes.resize(t->bytes.size() / t->image.rowBytes * t->image.rowBytes); // whole rows
    t->pieces = t->image.pieces ? t->image.pieces : 1;
    t->object = object;
    t->proc = proc;
    t->ref = ref;
    // The earlier transfer is erased before its completion runs, so the client's procedure never
    // finds it still registered.
    if (auto earlier = capture().transfers.find(serial); earlier != capture().transfers.end()) {
        std::shared_ptr<Transfer> old = earlier->second;
        capture().transfers.erase(earlier);
        complete(old, kNkMAIDResult_Aborted); // started again: the earlier one ends
    }
    capture().transfers[serial] = t;
    // The command finishes later, through `proc`, when step delivers the last piece or the
    // transfer fails.
    return kNkMAIDResult_Pending;
}

void on_async()
{
    std::vector<ShotItem> due;
    auto& coming = capture().coming;
    for (auto it = coming.begin(); it != coming.end();) {
        if (--it->countdown <= 0) {
            due.push_back(*it);
            it = coming.erase(it);
        } else {
            ++it;
        }
    }
    for (const ShotItem& shot : due)
        make_item(shot);
    // The serials are copied first, because step erases transfers and client procedures may start
    // or close others during the loop.
    std::vector<uint32_t> serials;
    for (auto& [serial, t] : capture().transfers)
        serials.push_back(serial);
    for (uint32_t serial : serials)
        step(serial);
}

void object_closed(uint32_t serial)
{
    auto found = capture().transfers.find(serial);
    if (found == capture().transfers.end())
        return;
    std::shared_ptr<Transfer> t = found->second;
    // The transfer is erased before its completion runs, which lets step notice, after returning
    // from a client procedure, that the transfer is gone.
    capture().transfers.erase(found);
    complete(t, MAIDSIM_ERR_GONE);
}

void on_reset()
{
    // Transfers and the picture count are left as they are, so completions already owed still
    // arrive.
    capture().shots.clear();
    capture().images.clear();
    capture().coming.clear();
}

bool scenario_line(const std::string& verb, std::istream& words, uint32_t camera)
{
    if (verb != "shot")
        return false;
    // Without a camera the line is accepted but changes nothing.
    if (!camera)
        return true;
    std::vector<maidsim_image>& images = capture().shots[camera];
    std::string first;
    words >> first;
    // "none" leaves the camera with an empty list, so its captures make no items.
    if (first == "none")
        return true;
    auto number = [&words]() {
        std::string w;
        words >> w;
        return static_cast<uint32_t>(std::strtoll(w.c_str(), nullptr, 0));
    };
    // Numbers are read with base 0, so hex such as 0x800 works. Pieces default to 1, removal to
    // on, and the row bytes and remove flag are optional.
    maidsim_image image = {static_cast<uint32_t>(std::strtoll(first.c_str(), nullptr, 0)), 0, 1, 0,
                           1};
    image.size = number();
    image.pieces = number();
    std::string rest;
    if (words >> rest) {
        image.rowBytes = static_cast<uint32_t>(std::strtoll(rest.c_str(), nullptr, 0));
        if (words >> rest)
            image.removeObject = static_cast<uint32_t>(std::strtoll(rest.c_str(), nullptr, 0));
    }
    images.push_back(image);
    return true;
}

int outstanding() { return static_cast<int>(capture().transfers.size()); }

void copy_shots(uint32_t from, uint32_t to)
{
    auto it = capture().shots.find(from);
    // If `from` has no list, `to` keeps whatever it already had.
    if (it != capture().shots.end())
        capture().shots[to] = it->second;
}

} // namespace maidsim

extern "C" void maidsim_set_shot_images(uint32_t source, const maidsim_image* images, int count)
{
    std::lock_guard<std::recursive_mutex> lock(maidsim::module_mutex());
    // A negative count brings back the default shot. A count of 0 or null images leaves an empty
    // list, which makes no items.
    if (count < 0) {
        maidsim::capture().shots.erase(source);
        return;
    }
    std::vector<maidsim_image>& shot = maidsim::capture().shots[source];
    shot.assign(images, images + (images ? count : 0));
}

extern "C" void maidsim_take_shot(uint32_t source)
{
    std::lock_guard<std::recursive_mutex> lock(maidsim::module_mutex());
    maidsim::capture_started(source);
}
